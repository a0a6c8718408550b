// The host's end of a channel: a one-way stream of messages to the caller of a
// command that reports while it runs ("plugin:updater|download_and_install").
//
// The caller opens the channel and names it in the argument record as the text
// "__CHANNEL__:" followed by its id; the request carries the caller's end as
// CommandRequest::channel. The host numbers its messages from 0 and sends each as
// {index, message}; after the last one it sends {index, end: true}, index being one
// past the last message. Sends come from one thread at a time, in order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "host/command.h"

namespace tolvan::host {

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

class ChannelWriter {
 public:
  // The channel that argument `field` of `request` names. Throws CommandError when
  // the field does not name a channel or the caller gave none.
  ChannelWriter(const CommandRequest& request, std::string_view field) : sink_(request.channel) {
    auto it = request.args.find(std::string(field));
    const bool named = it != request.args.end() && it->is_string() &&
                       it->get_ref<const std::string&>().starts_with(kChannelPrefix) &&
                       it->get_ref<const std::string&>().size() > kChannelPrefix.size();
    if (!named || !sink_) throw CommandError("missing argument `" + std::string(field) + "`: a channel");
  }

  void send(Json message) {
    if (ended_) return;
    Json envelope = Json::object();
    envelope["index"] = next_++;
    envelope["message"] = std::move(message);
    sink_(std::move(envelope));
  }

  // The end notice; later sends are dropped.
  void end() {
    if (ended_) return;
    ended_ = true;
    Json envelope = Json::object();
    envelope["index"] = next_;
    envelope["end"] = true;
    sink_(std::move(envelope));
  }

 private:
  std::function<void(Json)> sink_;
  std::int64_t next_ = 0;
  bool ended_ = false;
};

}  // namespace tolvan::host
