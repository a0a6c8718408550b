/*
 * Carries the interface's commands to the host's dispatcher and resumes the waiting coroutine with
 * the result. The call methods build a request and pass it through sendChecked, which turns a
 * failed result into a HostError, to send, which bridges the dispatcher's callback to co_await.
 * Channel messages travel beside the answer: they are posted to the calling coroutine's executor
 * and put in order by a ChannelInbox.
 */
#include "ui/core/dispatcher_host.h"

#include <map>
#include <memory>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/channel.h"

namespace tolvan::ui {

namespace {

// The interface's end of one channel: hands the messages to the handler in index
// order, holding back any that come early, until the end notice.
class ChannelInbox {
 public:
  explicit ChannelInbox(std::function<void(const Json&)> onMessage) : onMessage_(std::move(onMessage)) {}

  // Stores the envelope under its index, then delivers the unbroken run that starts at next_. If 1
  // arrives before 0, it waits; when 0 comes, both are handed over and next_ becomes 2. An
  // envelope without an integer index is dropped.
  void accept(const host::Json& envelope) {
    auto index = envelope.find("index");
    if (index == envelope.end() || !index->is_number_integer()) return;
    held_[index->get<std::int64_t>()] = envelope;
    for (auto it = held_.find(next_); it != held_.end(); it = held_.find(next_)) {
      const host::Json ready = std::move(it->second);
      held_.erase(it);
      if (ended_) return;
      // The end notice carries an index too, so it takes effect only after the messages numbered
      // before it. From then on nothing reaches the handler.
      if (ready.contains("end")) {
        ended_ = true;
        held_.clear();
        return;
      }
      // Moves on before the handler runs, so a handler that throws or calls back in cannot get the
      // same message twice. An envelope with no "message" still uses up its index.
      ++next_;
      if (auto message = ready.find("message"); message != ready.end()) onMessage_(Json(*message));
    }
  }

 private:
  std::function<void(const Json&)> onMessage_;
  std::map<std::int64_t, host::Json> held_;
  std::int64_t next_ = 0;
  bool ended_ = false;
};

}  // namespace

DispatcherHost::DispatcherHost(const host::Dispatcher& dispatcher)
    : dispatcher_(dispatcher), caller_{"main", "main", host::config::Origin::Local, ""} {}

Task<host::CommandResult> DispatcherHost::send(host::CommandRequest request) {
  // Replaces whatever caller the request carried, so each command goes out under this host's own
  // identity.
  request.caller = caller_;
  // Everything that crosses the suspension lives in named locals: g++ 12 mishandles
  // temporaries with non-trivial members inside a co_await expression.
  auto pending = std::make_shared<host::CommandRequest>(std::move(request));
  const host::Dispatcher* dispatcher = &dispatcher_;
  auto initiation = [dispatcher, pending](auto handler) {
    // Must be read before the next line moves the handler away.
    auto executor = boost::asio::get_associated_executor(handler);
    // The completion handler can only be moved; shared ownership lets the callback that holds it
    // be copied. It may be invoked only once, as it resumes the coroutine.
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

// The host learns of the channel through an argument: the prefix plus a running number is written
// into channelField, replacing any value there. With nextChannel_ at 3, this call's id ends in 3
// and the next one's in 4.
Task<Json> DispatcherHost::callWithChannel(std::string key, Json args, std::string channelField,
                                           std::function<void(const Json& message)> onMessage) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto inbox = std::make_shared<ChannelInbox>(std::move(onMessage));
  args[channelField] = std::string(host::kChannelPrefix) + std::to_string(nextChannel_++);
  host::CommandRequest request{.key = std::move(key), .args = std::move(args)};
  // Messages come from the host's thread in order; each is handled on the loop,
  // ahead of the answer that the host sends after them.
  request.channel = [executor, inbox](host::Json envelope) {
    // Each posted task shares ownership of the inbox, so a message still queued when this
    // coroutine ends has a live inbox to land in.
    boost::asio::post(executor, [inbox, envelope = std::move(envelope)] { inbox->accept(envelope); });
  };
  host::CommandResult result = co_await sendChecked(std::move(request));
  co_return std::move(result.value);
}

}  // namespace tolvan::ui
