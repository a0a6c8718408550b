// The interface's HTTP client over the real host, against an HTTPS server on loopback.
#include "ui/core/http_client.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/test_ca.h"
#include "tests/support/test_host.h"
#include "tests/support/tls_test_server.h"

namespace tolvan::ui {
namespace {

using testing::TestHost;
using testing::TestRequest;
using testing::TestResponse;
using testing::TlsTestServer;
using ::testing::HasSubstr;

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

TestHost::OptionsTweak trustingTestCa() {
  return [](host::HostOptions& o) { o.extraCaFile = testing::testCa().caCertFile; };
}

Task<HttpResponse> request(Host& host, std::string method, std::string url, HeaderPairs headers = {},
                           std::optional<Bytes> body = std::nullopt, std::size_t maxBodyBytes = SIZE_MAX) {
  co_return co_await httpRequest(host, std::move(method), std::move(url), std::move(headers), std::move(body),
                                 maxBodyBytes);
}

std::string failureOf(TestHost& t, Task<HttpResponse> flow) {
  try {
    t.run(std::move(flow));
  } catch (const HostError& e) {
    return e.what();
  }
  return "(no failure)";
}

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

HttpResponse withBody(std::string_view body) {
  HttpResponse r;
  r.body = bytesOf(body);
  r.hasBody = true;
  return r;
}

// Passes every call on to the real host and keeps the keys, in order.
class RecordingHost : public Host {
 public:
  explicit RecordingHost(Host& inner) : inner_(inner) {}
  Task<Json> call(std::string key, Json args) override {
    keys.push_back(key);
    co_return co_await inner_.call(std::move(key), std::move(args));
  }
  Task<Bytes> callForBytes(std::string key, Json args) override {
    keys.push_back(key);
    co_return co_await inner_.callForBytes(std::move(key), std::move(args));
  }
  Task<Json> callWithBytes(std::string key, Bytes body, Headers headers) override {
    keys.push_back(key);
    co_return co_await inner_.callWithBytes(std::move(key), std::move(body), std::move(headers));
  }
  std::vector<std::string> keys;

 private:
  Host& inner_;
};

struct LastRequest {
  std::mutex mutex;
  TestRequest seen;
  void set(const TestRequest& r) {
    std::lock_guard lock(mutex);
    seen = r;
  }
  TestRequest get() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

TEST(HttpClient, GetsJsonAndPostsBodiesIntact) {
  LastRequest last;
  TlsTestServer server([&](const TestRequest& r) {
    last.set(r);
    TestResponse res;
    res.headers = {{"Content-Type", "application/json"}};
    res.body = r.method == "GET" ? R"({"name":"Café","ids":[1,2]})" : R"({"id":9})";
    if (r.method == "POST") res.status = 201;
    return res;
  });
  TestHost t({}, trustingTestCa());

  HttpResponse got = t.run(request(t.host(), "GET", server.baseUrl() + "/wp-json/wc/v3/products?page=2",
                                   {{"Authorization", "Basic a2V5OnNlY3JldA=="}, {"X-Till", "1"}}));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.statusText, "OK");
  EXPECT_TRUE(got.hasBody);
  EXPECT_EQ(bodyJson(got), Json::parse(R"({"name":"Café","ids":[1,2]})"));
  EXPECT_THAT(got.headers, ::testing::Contains(std::pair<std::string, std::string>("content-type", "application/json")));
  EXPECT_EQ(last.get().target, "/wp-json/wc/v3/products?page=2");
  EXPECT_EQ(last.get().headers.at("authorization"), "Basic a2V5OnNlY3JldA==");
  EXPECT_EQ(last.get().headers.at("x-till"), "1");

  // Every byte value, and a content type the caller chose.
  std::string payload;
  for (int i = 0; i < 256; ++i) payload += static_cast<char>(i);
  payload += "{\"name\":\"Ñandú\"}";
  HttpResponse posted = t.run(request(t.host(), "POST", server.baseUrl() + "/orders",
                                      {{"Content-Type", "application/json"}}, bytesOf(payload)));
  EXPECT_EQ(posted.status, 201);
  EXPECT_EQ(bodyJson(posted)["id"], 9);
  const TestRequest seen = last.get();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_TRUE(seen.body == payload);
  EXPECT_EQ(seen.headers.at("content-type"), "application/json");
}

TEST(HttpClient, StatusesWithoutABodyReadNothing) {
  TlsTestServer server([](const TestRequest& r) {
    TestResponse res;
    res.status = std::stoi(r.target.substr(1));
    return res;
  });
  TestHost t({}, trustingTestCa());
  for (int status : {204, 205, 304}) {
    RecordingHost host(t.host());
    HttpResponse r = t.run(request(host, "GET", server.baseUrl() + "/" + std::to_string(status)));
    EXPECT_EQ(r.status, status);
    EXPECT_FALSE(r.hasBody);
    EXPECT_THROW(bodyJson(r), Json::parse_error);
    // No read; the body the host made is released at once.
    EXPECT_EQ(host.keys, (std::vector<std::string>{"plugin:http|fetch", "plugin:http|fetch_send",
                                                   "plugin:http|fetch_cancel_body"}));
  }
  // An empty 200 body is a body, just an empty one.
  HttpResponse empty = t.run(request(t.host(), "GET", server.baseUrl() + "/200"));
  EXPECT_TRUE(empty.hasBody);
  EXPECT_TRUE(empty.body.empty());
  EXPECT_THROW(bodyJson(empty), Json::parse_error);
}

TEST(HttpClient, ReadsLargeBodiesWholeAndStopsAtTheLimit) {
  std::string big(3 * 1024 * 1024 + 11, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + i / 1000) & 0xff);
  TlsTestServer server([&](const TestRequest& r) {
    TestResponse res;
    res.body = big;
    if (r.target == "/drop") res.fault = TestResponse::Fault::DropMidBody;
    return res;
  });
  TestHost t({}, trustingTestCa());

  HttpResponse whole = t.run(request(t.host(), "GET", server.baseUrl() + "/"));
  EXPECT_TRUE(whole.body == bytesOf(big)) << "the body arrived altered or out of order";

  // Past the limit the body is given up and released.
  RecordingHost limited(t.host());
  EXPECT_EQ(failureOf(t, request(limited, "GET", server.baseUrl() + "/", {}, std::nullopt, big.size() - 1)),
            "response body too large");
  EXPECT_EQ(limited.keys.back(), "plugin:http|fetch_cancel_body");
  EXPECT_EQ(t.run(request(t.host(), "GET", server.baseUrl() + "/", {}, std::nullopt, big.size())).body.size(),
            big.size());

  // A connection that ends halfway through the body fails the read.
  RecordingHost dropped(t.host());
  EXPECT_THAT(failureOf(t, request(dropped, "GET", server.baseUrl() + "/drop")),
              HasSubstr("error reading the response body"));
  EXPECT_EQ(dropped.keys.back(), "plugin:http|fetch_cancel_body");
}

TEST(HttpClient, FailuresOfTheHostPassOnUnchanged) {
  TestHost t({}, trustingTestCa());
  EXPECT_EQ(failureOf(t, request(t.host(), "GET", "http://example.com/")),
            "url not allowed on the configured scope: http://example.com/");
}

TEST(HttpClient, BodyTextIsUtf8WithReplacements) {
  struct Case {
    std::string_view bytes;
    std::string text;
  } cases[] = {
      {"plain", "plain"},
      {"\xEF\xBB\xBF{\"a\":1}", "{\"a\":1}"},        // the byte-order mark is dropped
      {"caf\xC3\xA9", "caf\xC3\xA9"},                 // é stays
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},             // a byte that starts nothing
      {"\xC3", "\xEF\xBF\xBD"},                       // cut short at the end
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},           // cut short before an ASCII byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},       // an overlong form
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},       // a four-byte character
  };
  for (const Case& c : cases) EXPECT_EQ(bodyText(withBody(c.bytes)), c.text) << c.text;
  EXPECT_EQ(bodyJson(withBody("\xEF\xBB\xBF[1]")), Json::parse("[1]"));
}

// What a flow sees of work it hands off the loop: where it ran, where the flow
// went on, and its result or failure.
struct OffLoopSeen {
  bool ranOnLoop = true;
  bool resumedOnLoop = false;
  int value = 0;
  std::string failure;
};

Task<OffLoopSeen> handOff(UiLoop& loop, bool fail) {
  OffLoopSeen seen;
  auto work = [&loop, fail] {
    if (fail) throw std::invalid_argument("a record without an id");
    return loop.inLoop() ? -1 : 42;
  };
  try {
    seen.value = co_await offLoop(work);
    seen.ranOnLoop = seen.value == -1;
  } catch (const std::invalid_argument& e) {
    seen.failure = e.what();
  }
  seen.resumedOnLoop = loop.inLoop();
  co_return seen;
}

TEST(OffLoop, RunsAwayFromTheLoopAndTheFlowGoesOnOnIt) {
  UiLoop loop;
  const OffLoopSeen done = runOn(loop, handOff(loop, false));
  EXPECT_FALSE(done.ranOnLoop);
  EXPECT_TRUE(done.resumedOnLoop);
  EXPECT_EQ(done.value, 42);

  const OffLoopSeen failed = runOn(loop, handOff(loop, true));
  EXPECT_EQ(failed.failure, "a record without an id");  // the work's own exception, type and text
  EXPECT_TRUE(failed.resumedOnLoop);
}

TEST(OffLoop, ALoopThatGoesWaitsForTheWorkItHandedOff) {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool resumed = false;  // touched on the loop only
  auto loop = std::make_unique<UiLoop>();
  auto flow = [&]() -> Task<void> {
    auto work = [&started, released] {
      started.set_value();
      released.wait();
      return 1;
    };
    co_await offLoop(work);
    resumed = true;
  };
  loop->spawn(flow());
  started.get_future().wait();
  // The loop goes while the work is under way: its answer must not reach a loop that is gone.
  std::thread releaser([&release] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.set_value();
  });
  loop->stop();
  loop.reset();
  releaser.join();
  EXPECT_FALSE(resumed);
}

struct ParsedOnTheSide {
  std::optional<Json> value;  // none when the text is no JSON
  bool resumedOnLoop = false;
};

Task<ParsedOnTheSide> parseAside(UiLoop& loop, HttpResponse response) {
  ParsedOnTheSide out;
  try {
    Json value = co_await parseBodyJson(std::move(response));
    out.value = std::move(value);
  } catch (const Json::parse_error&) {
  }
  out.resumedOnLoop = loop.inLoop();
  co_return out;
}

TEST(HttpClient, ParsingOffTheLoopGivesWhatBodyJsonGives) {
  // A page of records past the size parsed in place, with non-ASCII text.
  std::string page = "[";
  for (int i = 0; page.size() < 3 * kParseOffLoopBytes; ++i) {
    page += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + R"(,"name":"Café \u00d1and\u00fa"})";
  }
  page += "]";
  std::string malformed = page;
  malformed.insert(malformed.find("Caf"), "\xFF");  // replaced, as bodyText does
  struct Case {
    std::string body;
    bool json;
  } cases[] = {
      {R"({"value":"yes"})", true},  // small: parsed in place
      {"\xEF\xBB\xBF" + page, true},  // the byte-order mark is dropped
      {malformed, true},
      {page.substr(0, page.size() - 1), false},  // cut short
      {"{", false},
  };
  UiLoop loop;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    std::optional<Json> expected;
    try {
      expected = bodyJson(withBody(c.body));
    } catch (const Json::parse_error&) {
    }
    ASSERT_EQ(expected.has_value(), c.json);
    const ParsedOnTheSide got = runOn(loop, parseAside(loop, withBody(c.body)));
    EXPECT_EQ(got.value, expected);
    EXPECT_TRUE(got.resumedOnLoop);
  }
}

}  // namespace
}  // namespace tolvan::ui
