#include "ui/core/dispatcher_host.h"

#include <memory>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvan::ui {

DispatcherHost::DispatcherHost(const host::Dispatcher& dispatcher)
    : dispatcher_(dispatcher), caller_{"main", "main", host::config::Origin::Local, ""} {}

Task<host::CommandResult> DispatcherHost::send(host::CommandRequest request) {
  request.caller = caller_;
  // Everything that crosses the suspension lives in named locals: g++ 12 mishandles
  // temporaries with non-trivial members inside a co_await expression.
  auto pending = std::make_shared<host::CommandRequest>(std::move(request));
  const host::Dispatcher* dispatcher = &dispatcher_;
  auto initiation = [dispatcher, pending](auto handler) {
    auto executor = boost::asio::get_associated_executor(handler);
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    dispatcher->dispatch(std::move(*pending), [shared, executor](host::CommandResult result) {
      // Always resume on the interface loop, never inside the host's thread.
      boost::asio::post(executor, [shared, result = std::move(result)]() mutable { (*shared)(std::move(result)); });
    });
  };
  auto operation = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(host::CommandResult)>(
      initiation, boost::asio::use_awaitable);
  host::CommandResult result = co_await std::move(operation);
  co_return result;
}

Task<host::CommandResult> DispatcherHost::sendChecked(host::CommandRequest request) {
  host::CommandResult result = co_await send(std::move(request));
  if (!result.ok) throw HostError(result.error);
  co_return result;
}

Task<Json> DispatcherHost::call(std::string key, Json args) {
  host::CommandRequest request{.key = std::move(key), .args = std::move(args)};
  host::CommandResult result = co_await sendChecked(std::move(request));
  co_return std::move(result.value);
}

Task<Bytes> DispatcherHost::callForBytes(std::string key, Json args) {
  host::CommandRequest request{.key = std::move(key), .args = std::move(args)};
  host::CommandResult result = co_await sendChecked(std::move(request));
  co_return std::move(result.bytes);
}

Task<Json> DispatcherHost::callWithBytes(std::string key, Bytes body, Headers headers) {
  host::CommandRequest request{.key = std::move(key), .body = std::move(body), .headers = std::move(headers)};
  host::CommandResult result = co_await sendChecked(std::move(request));
  co_return std::move(result.value);
}

}  // namespace tolvan::ui
