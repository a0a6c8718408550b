// The interface's only road to the host: named commands with one argument record.
//
// A failure arrives as HostError, whose message is the host's plain text,
// unchanged. The product implements Host over the dispatcher; tests may put a
// fake in its place where a fault must be injected.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/core/ui_loop.h"

namespace tolvan::ui {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;
using Headers = std::map<std::string, std::string>;

class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Host {
 public:
  virtual ~Host() = default;

  // A command that answers JSON.
  virtual Task<Json> call(std::string key, Json args) = 0;
  // A command that answers raw bytes ("plugin:http|fetch_read_body").
  virtual Task<Bytes> callForBytes(std::string key, Json args) = 0;
  // A command whose argument is raw bytes with request headers ("plugin:fs|write_file").
  virtual Task<Json> callWithBytes(std::string key, Bytes body, Headers headers) = 0;
  // A command that reports on a channel while it runs
  // ("plugin:updater|download_and_install"): the channel is opened here and named in
  // the argument `channelField` as "__CHANNEL__:<id>". `onMessage` gets each of its
  // messages on the interface loop, in the host's order, before the answer
  // resumes the caller. Hosts that offer no channels fail the call.
  virtual Task<Json> callWithChannel(std::string key, Json args, std::string channelField,
                                     std::function<void(const Json& message)> onMessage);

  // The database address that getDb holds for this host, once an open succeeded.
  std::optional<std::string> heldDatabase;
};

inline Task<Json> Host::callWithChannel(std::string key, Json, std::string, std::function<void(const Json&)>) {
  throw HostError("this host offers no channel for " + key);
  co_return nullptr;
}

}  // namespace tolvan::ui
