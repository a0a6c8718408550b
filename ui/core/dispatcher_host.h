// Host over the in-process dispatcher. Every call goes through the command policy
// as window "main" on the local page; answers resume the caller on the interface loop.
#pragma once

#include <cstdint>

#include "host/command.h"
#include "host/dispatcher.h"
#include "ui/core/host.h"

namespace tolvan::ui {

class DispatcherHost : public Host {
 public:
  explicit DispatcherHost(const host::Dispatcher& dispatcher);

  Task<Json> call(std::string key, Json args) override;
  Task<Bytes> callForBytes(std::string key, Json args) override;
  Task<Json> callWithBytes(std::string key, Bytes body, Headers headers) override;
  Task<Json> callWithChannel(std::string key, Json args, std::string channelField,
                             std::function<void(const Json& message)> onMessage) override;

 private:
  Task<host::CommandResult> send(host::CommandRequest request);
  // As send, with a failure thrown as HostError.
  Task<host::CommandResult> sendChecked(host::CommandRequest request);

  const host::Dispatcher& dispatcher_;
  host::config::Caller caller_;
  std::int64_t nextChannel_ = 1;
};

}  // namespace tolvan::ui
