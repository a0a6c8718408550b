#include "ui/core/http_client.h"

#include <condition_variable>
#include <mutex>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tolvan::ui {
namespace {

// The threads for work off the interface loop. Two are enough: a flow waits for
// its own work, and a second thread keeps one flow's long parse from holding up
// another's. They are never torn down: a loop destroyed late, as the program
// ends, still finds them to finish the work it waits for.
boost::asio::thread_pool& offLoopThreads() {
  static auto* pool = new boost::asio::thread_pool(2);
  return *pool;
}

// The work a loop has handed off and not yet answered. It lives in the loop's
// execution context, whose destruction begins by shutting it down: that waits
// for the work under way (a parse or a page of rows, milliseconds), so that no
// answer is posted to a context that is gone.
class HandedOff : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  struct Count {
    std::mutex mutex;
    std::condition_variable none;
    int underWay = 0;
  };

  explicit HandedOff(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context), count_(std::make_shared<Count>()) {}

  const std::shared_ptr<Count>& count() const { return count_; }

 private:
  void shutdown() override {
    std::unique_lock lock(count_->mutex);
    count_->none.wait(lock, [this] { return count_->underWay == 0; });
  }

  std::shared_ptr<Count> count_;
};

std::string lowerCase(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Argument records are built in functions of their own: g++ 12 mishandles braced
// lists and temporaries that live across a co_await.
Json fetchArgs(const std::string& method, const std::string& url,
               const std::vector<std::pair<std::string, std::string>>& headers, const std::optional<Bytes>& body) {
  Json headerList = Json::array();
  for (const auto& [name, value] : headers) {
    Json pair = Json::array();
    pair.push_back(lowerCase(name));
    pair.push_back(value);
    headerList.push_back(std::move(pair));
  }
  Json data = nullptr;
  if (body && !body->empty()) {
    data = Json::array();
    for (std::uint8_t b : *body) data.push_back(b);
  }
  Json config = Json::object();
  config["method"] = method;
  config["url"] = url;
  config["headers"] = std::move(headerList);
  config["data"] = std::move(data);
  Json args = Json::object();
  args["clientConfig"] = std::move(config);
  return args;
}

Json ridArgs(const Json& rid) {
  Json args = Json::object();
  args["rid"] = rid;
  return args;
}

HttpResponse responseHead(const Json& head) {
  HttpResponse r;
  r.status = head.value("status", 0);
  r.statusText = head.value("statusText", std::string());
  r.url = head.value("url", std::string());
  if (auto it = head.find("headers"); it != head.end() && it->is_array()) {
    for (const Json& pair : *it) {
      if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
        r.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  }
  return r;
}

// Releases the body; the failure that led here is the one worth reporting.
Task<void> cancelBody(Host& host, Json rid) {
  Json args = ridArgs(rid);
  try {
    co_await host.call("plugin:http|fetch_cancel_body", std::move(args));
  } catch (const std::exception&) {
  }
}

// Reads the body into `out` until the end byte.
Task<void> readBody(Host& host, Json rid, std::size_t maxBodyBytes, Bytes& out) {
  while (true) {
    Json args = ridArgs(rid);
    Bytes piece = co_await host.callForBytes("plugin:http|fetch_read_body", std::move(args));
    if (piece.size() == 1 && piece[0] == 1) co_return;
    if (piece.empty() || piece.back() != 0) throw HostError("malformed response body piece");
    const std::size_t n = piece.size() - 1;
    if (n > maxBodyBytes || out.size() > maxBodyBytes - n) throw HostError("response body too large");
    out.insert(out.end(), piece.begin(), piece.end() - 1);
  }
}

void appendReplacement(std::string& out) { out += "\xEF\xBF\xBD"; }

}  // namespace

bool isNullBodyStatus(int status) {
  return status == 101 || status == 103 || status == 204 || status == 205 || status == 304;
}

Task<HttpResponse> httpRequest(Host& host, std::string method, std::string url,
                               std::vector<std::pair<std::string, std::string>> headers, std::optional<Bytes> body,
                               std::size_t maxBodyBytes) {
  Json args = fetchArgs(method, url, headers, body);
  Json requestRid = co_await host.call("plugin:http|fetch", std::move(args));
  Json sendArgs = ridArgs(requestRid);
  Json head = co_await host.call("plugin:http|fetch_send", std::move(sendArgs));
  HttpResponse response = responseHead(head);
  Json bodyRid = head.contains("rid") ? head["rid"] : Json(nullptr);

  if (isNullBodyStatus(response.status)) {
    co_await cancelBody(host, bodyRid);
    co_return response;
  }
  std::exception_ptr failure;
  try {
    co_await readBody(host, bodyRid, maxBodyBytes, response.body);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await cancelBody(host, bodyRid);
    std::rethrow_exception(failure);
  }
  response.hasBody = true;
  co_return response;
}

std::string bodyText(const HttpResponse& response) {
  const Bytes& b = response.body;
  std::string out;
  out.reserve(b.size());
  std::size_t i = 0;
  if (b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) i = 3;
  while (i < b.size()) {
    const std::uint8_t c = b[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The length of the sequence and the range of its second byte (which rules out
    // overlong forms, surrogates and code points past U+10FFFF).
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      appendReplacement(out);
      ++i;
      continue;
    }
    // A malformed sequence is replaced as far as it was valid: one U+FFFD for the
    // longest valid prefix, as decoders on the web platform do.
    std::size_t j = 1;
    while (j < len && i + j < b.size()) {
      const std::uint8_t lower = j == 1 ? lo : 0x80;
      const std::uint8_t upper = j == 1 ? hi : 0xBF;
      if (b[i + j] < lower || b[i + j] > upper) break;
      ++j;
    }
    if (j == len) {
      out.append(reinterpret_cast<const char*>(&b[i]), len);
    } else {
      appendReplacement(out);
    }
    i += j;
  }
  return out;
}

Json bodyJson(const HttpResponse& response) { return Json::parse(bodyText(response)); }

Task<Json> parseBodyJson(HttpResponse response) {
  if (response.body.size() < kParseOffLoopBytes) co_return bodyJson(response);
  auto body = std::make_shared<const HttpResponse>(std::move(response));
  auto parse = [body] { return bodyJson(*body); };
  Json value = co_await offLoop(std::move(parse));
  co_return value;
}

void releaseOffLoop(Json value) {
  auto held = std::make_shared<Json>(std::move(value));
  // The job is the last holder: the value goes with it, on the thread that ran it.
  boost::asio::post(offLoopThreads(), [held] {});
}

void handOff(const boost::asio::any_io_executor& home, std::function<void()> work, std::function<void()> done) {
  boost::asio::execution_context& context = boost::asio::query(home, boost::asio::execution::context);
  std::shared_ptr<HandedOff::Count> count = boost::asio::use_service<HandedOff>(context).count();
  {
    std::lock_guard lock(count->mutex);
    ++count->underWay;
  }
  boost::asio::post(offLoopThreads(), [count, home, work = std::move(work), done = std::move(done)]() mutable {
    work();
    std::lock_guard lock(count->mutex);
    boost::asio::post(home, std::move(done));
    if (--count->underWay == 0) count->none.notify_all();
  });
}

}  // namespace tolvan::ui
