#include "host/dispatcher.h"

#include <atomic>
#include <exception>
#include <memory>
#include <utility>

namespace tolvan::host {

Dispatcher::Dispatcher(const config::CommandPolicy& policy) : policy_(policy) {}

void Dispatcher::registerCommand(std::string key, CommandHandler handler) {
  handlers_[std::move(key)] = std::move(handler);
}

void Dispatcher::dispatch(CommandRequest request, Reply reply) const {
  config::PolicyDecision decision = config::checkCommand(policy_, request.key, request.caller);
  if (!decision.allowed) {
    reply(CommandResult::failure(std::move(decision.refusal)));
    return;
  }
  auto it = handlers_.find(request.key);
  if (it == handlers_.end()) {
    reply(CommandResult::failure("command " + request.key + " not found"));
    return;
  }
  request.scope = std::move(decision.scope);
  // A handler that throws before it has taken charge of the reply still answers.
  auto shared = std::make_shared<Reply>(std::move(reply));
  auto answered = std::make_shared<std::atomic<bool>>(false);
  Reply once = [shared, answered](CommandResult r) {
    if (answered->exchange(true)) return;
    (*shared)(std::move(r));
  };
  try {
    it->second(std::move(request), once);
  } catch (const std::exception& e) {
    once(CommandResult::failure(e.what()));
  }
}

}  // namespace tolvan::host
