// The dispatcher: the one door through which every command reaches a group.
//
// Each call is checked against the compiled-in command policy before anything
// runs; a refused call fails with the policy's text and its handler is never
// invoked. Granted calls are handed to the handler that the group registered,
// together with the scope the policy granted.
#pragma once

#include <string>
#include <unordered_map>

#include "host/command.h"
#include "host/config/command_policy.h"

namespace tolvan::host {

class Dispatcher {
 public:
  explicit Dispatcher(const config::CommandPolicy& policy);

  // Groups register their commands at start-up, before the first call.
  void registerCommand(std::string key, CommandHandler handler);

  // Checks the policy, then runs the command. `reply` is called exactly once,
  // possibly on another thread, possibly before dispatch returns.
  void dispatch(CommandRequest request, Reply reply) const;

 private:
  const config::CommandPolicy& policy_;
  std::unordered_map<std::string, CommandHandler> handlers_;
};

}  // namespace tolvan::host
