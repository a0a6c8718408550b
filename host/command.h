// The command contract between the interface and the host.
//
// A call names a command by its key ("plugin:" + group + "|" + command), carries one
// argument record (JSON), or raw bytes plus headers for the commands that move file
// content, and ends in exactly one answer: a JSON value, raw bytes, or a failure
// that is a plain text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/config/command_policy.h"

namespace tolvan::host {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;
using Headers = std::map<std::string, std::string>;

// A failure as the host reports it: the message is the whole text the caller sees.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CommandRequest {
  std::string key;
  Json args = Json::object();
  Bytes body;        // raw bytes, for the commands that take them
  Headers headers;   // request headers that travel with raw bytes
  config::Caller caller;
  config::CommandScope scope;  // what the policy granted for this call
  // The caller's end of the channel its arguments name ("__CHANNEL__:<id>"), for
  // the commands that report while they run (host/channel.h); empty otherwise.
  std::function<void(Json envelope)> channel;
};

struct CommandResult {
  bool ok = true;
  Json value;          // the answer, when the command answers JSON
  Bytes bytes;         // the answer, when the command answers raw bytes
  bool isBytes = false;
  std::string error;   // the failure text, when !ok

  static CommandResult json(Json v) { return {true, std::move(v), {}, false, {}}; }
  static CommandResult raw(Bytes b) { return {true, nullptr, std::move(b), true, {}}; }
  static CommandResult failure(std::string text) { return {false, nullptr, {}, false, std::move(text)}; }
};

// Called exactly once, from any thread.
using Reply = std::function<void(CommandResult)>;

// What a command group registers for each of its commands.
using CommandHandler = std::function<void(CommandRequest, Reply)>;

}  // namespace tolvan::host
