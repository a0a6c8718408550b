// The HTTP commands through the whole road (interface loop, dispatcher with its
// policy, the group's transfer thread) against HTTPS servers on loopback.
#include "host/http/http_group.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/test_ca.h"
#include "tests/support/test_host.h"
#include "tests/support/tls_test_server.h"

namespace tolvan {
namespace {

using testing::TestHost;
using testing::TestRequest;
using testing::TestResponse;
using testing::TlsTestServer;
using ui::Bytes;
using ui::HostError;
using ui::Json;
using ui::Task;
using ::testing::HasSubstr;
using ::testing::Not;

// Tests look for the fragment s3cr3t in failure texts to prove that no request header leaks into
// them. A changed value must keep that fragment, or those checks would pass without checking
// anything.
constexpr const char* kSecret = "Bearer s3cr3t-token";

// The returned function runs after this call has ended, so it holds `stall` by value. Without this
// tweak the host knows only the system's CA store and refuses the test server's certificate.
TestHost::OptionsTweak trustingTestCa(std::chrono::seconds stall = std::chrono::seconds(60)) {
  return [stall](host::HostOptions& o) {
    o.extraCaFile = testing::testCa().caCertFile;
    o.httpStallTimeout = stall;
  };
}

// `data` stays null for a request without a body. maxRedirections and danger are left out, so a
// test that needs them adds them to `clientConfig` in the result.
Json fetchArgs(std::string method, std::string url, Json headers = Json::array(), Json data = nullptr) {
  Json config = Json::object();
  config["method"] = std::move(method);
  config["url"] = std::move(url);
  config["headers"] = std::move(headers);
  config["data"] = std::move(data);
  Json args = Json::object();
  args["clientConfig"] = std::move(config);
  return args;
}

Json withSecret() {
  Json headers = Json::array();
  headers.push_back(Json::array({"Authorization", kSecret}));
  return headers;
}

Json ridArgs(const Json& rid) {
  Json args = Json::object();
  args["rid"] = rid;
  return args;
}

Json bytesOf(const std::string& text) {
  Json data = Json::array();
  // The unsigned loop variable keeps bytes above 127 as 128 to 255; a signed char would turn them
  // into negative numbers. The text "x" becomes [120].
  for (unsigned char c : text) data.push_back(c);
  return data;
}

Task<Json> call(ui::Host& host, std::string key, Json args) {
  co_return co_await host.call(std::move(key), std::move(args));
}

// fetch, then fetch_send: the response head.
Task<Json> send(ui::Host& host, Json fetch) {
  Json rid = co_await host.call("plugin:http|fetch", std::move(fetch));
  Json args = ridArgs(rid);
  co_return co_await host.call("plugin:http|fetch_send", std::move(args));
}

Task<Bytes> readOnce(ui::Host& host, Json rid) {
  Json args = ridArgs(rid);
  co_return co_await host.callForBytes("plugin:http|fetch_read_body", std::move(args));
}

// Every piece of the body up to the end byte, each without its flag byte.
Task<std::vector<std::string>> readPieces(ui::Host& host, Json rid) {
  std::vector<std::string> pieces;
  while (true) {
    Bytes piece = co_await readOnce(host, rid);
    // The end byte cannot be mistaken for data: a piece with even one byte of body is two bytes
    // long, the last being the flag 0. A bare flag 0 would come out as an empty string, which the
    // callers' checks on the pieces catch.
    if (piece == Bytes{1}) co_return pieces;
    if (piece.empty() || piece.back() != 0) throw std::runtime_error("piece without its flag byte");
    pieces.emplace_back(piece.begin(), piece.end() - 1);
  }
}

// Only HostError counts as a refusal; another exception passes through and fails the test. The
// text for a flow that succeeded also satisfies a "does not contain" check, so such a check needs
// a positive match on the failure beside it.
template <class T>
std::string failureOf(TestHost& t, Task<T> flow) {
  try {
    t.run(std::move(flow));
  } catch (const HostError& e) {
    return e.what();
  }
  return "(no failure)";
}

std::string patterned(std::size_t size, unsigned seed = 7) {
  std::string s(size, '\0');
  // `i * 31` alone repeats every 256 bytes, so a lost or swapped block could go unnoticed. Adding
  // `i / 251` shifts the pattern: bytes 64 KiB apart differ by 5 or 6 (modulo 256). With seed 7,
  // byte 0 is 7 and byte 251 is 109.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + seed + i / 251) & 0xff);
  return s;
}

// The requests a server saw, kept for the test thread.
struct Seen {
  std::mutex mutex;
  std::vector<TestRequest> requests;
  void add(const TestRequest& r) {
    std::lock_guard lock(mutex);
    requests.push_back(r);
  }
  // Answers a copy, so the caller can inspect it after the lock is gone while the server goes on
  // adding. With no request seen it answers a blank one instead of reading an empty vector.
  TestRequest last() {
    std::lock_guard lock(mutex);
    return requests.empty() ? TestRequest{} : requests.back();
  }
};

TestResponse ok(std::string body) {
  TestResponse r;
  r.body = std::move(body);
  return r;
}

TEST(HttpCommands, BodiesComeInBoundedPiecesAndEndWithTheEndByte) {
  // The 7 bytes over 1 MiB rule out a body made only of full pieces: at 64 KiB each, it takes at
  // least 17 pieces, and at least one of them is short.
  const std::string big = patterned(1024 * 1024 + 7);
  TlsTestServer server([&](const TestRequest& r) { return ok(r.target == "/big" ? big : ""); });
  TestHost t({}, trustingTestCa());

  Json head = t.run(send(t.host(), fetchArgs("GET", server.baseUrl() + "/empty")));
  EXPECT_EQ(head["status"], 200);
  EXPECT_EQ(head["statusText"], "OK");
  EXPECT_EQ(head["url"], server.baseUrl() + "/empty");
  // An empty body answers the end byte on its very first read, with no empty piece before it.
  EXPECT_EQ(t.run(readOnce(t.host(), head["rid"])), Bytes{1});
  // The end released the body.
  EXPECT_THAT(failureOf(t, readOnce(t.host(), head["rid"])), HasSubstr("no response body"));

  head = t.run(send(t.host(), fetchArgs("GET", server.baseUrl() + "/big")));
  std::vector<std::string> pieces = t.run(readPieces(t.host(), head["rid"]));
  std::string whole;
  for (const std::string& p : pieces) {
    EXPECT_GT(p.size(), 0u);
    EXPECT_LE(p.size(), host::http::kMaxBodyPieceBytes);
    whole += p;
  }
  EXPECT_GT(pieces.size(), 1u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of bytes.
  EXPECT_TRUE(whole == big) << "the body arrived altered or out of order";
}

TEST(HttpCommands, BodiesReadInTurnsEachArriveWhole) {
  // Several transfers at once, each paused while its reader is elsewhere.
  constexpr std::size_t kSize = 600 * 1024;
  TlsTestServer server(
      [](const TestRequest& r) { return ok(patterned(kSize, static_cast<unsigned char>(r.target.back()))); });
  TestHost t({}, trustingTestCa());
  std::vector<Json> rids;
  for (char c = 'a'; c < 'a' + 5; ++c) {
    // Only the head is awaited here, so all five bodies are open before the first is read. The
    // last character of the path seeds the pattern ("/a" gives 97), so a piece handed to the wrong
    // reader shows up as a mismatch.
    Json head = t.run(send(t.host(), fetchArgs("GET", server.baseUrl() + "/" + c)));
    rids.push_back(head["rid"]);
  }

  std::vector<std::string> bodies(rids.size());
  std::vector<bool> ended(rids.size(), false);
  for (std::size_t done = 0; done < rids.size();) {
    for (std::size_t i = 0; i < rids.size(); ++i) {
      // The end byte released this body, so another read would fail with "no response body"
      // instead of repeating the end.
      if (ended[i]) continue;
      Bytes piece = t.run(readOnce(t.host(), rids[i]));
      if (piece == Bytes{1}) {
        ended[i] = true;
        ++done;
      } else {
        bodies[i].append(piece.begin(), piece.end() - 1);
      }
    }
  }
  for (std::size_t i = 0; i < rids.size(); ++i)
    EXPECT_TRUE(bodies[i] == patterned(kSize, static_cast<unsigned>('a' + i))) << "body " << i;
}

TEST(HttpCommands, CancelReleasesTheBody) {
  // At 4 MiB the body is far larger than one piece, so the cancel after a single read meets a body
  // with most of its bytes still unread.
  TlsTestServer server([](const TestRequest&) { return ok(patterned(4 * 1024 * 1024)); });
  TestHost t({}, trustingTestCa());
  Json head = t.run(send(t.host(), fetchArgs("GET", server.baseUrl() + "/")));
  EXPECT_GT(t.run(readOnce(t.host(), head["rid"])).size(), 1u);

  EXPECT_TRUE(t.run(call(t.host(), "plugin:http|fetch_cancel_body", ridArgs(head["rid"]))).is_null());
  EXPECT_THAT(failureOf(t, readOnce(t.host(), head["rid"])), HasSubstr("no response body"));
  // Nothing is left to release.
  EXPECT_TRUE(t.run(call(t.host(), "plugin:http|fetch_cancel_body", ridArgs(head["rid"]))).is_null());

  // A fresh request shows that the group's transfer thread still works after a cancel.
  head = t.run(send(t.host(), fetchArgs("GET", server.baseUrl() + "/")));
  EXPECT_EQ(head["status"], 200);
}

TEST(HttpCommands, FetchRefusesWhatItMustNotSend) {
  TestHost t({}, trustingTestCa());
  Json danger = fetchArgs("GET", "https://127.0.0.1:1/");
  Json dangerFlags = Json::object();
  dangerFlags["acceptInvalidCerts"] = true;
  danger["clientConfig"]["danger"] = dangerFlags;
  Json splitting = Json::array();
  // Sent as it stands, the line break in this value would start a second header, x-b. The expected
  // failure names the header but does not repeat its value.
  splitting.push_back(Json::array({"x-a", "1\r\nx-b: 2"}));
  struct Case {
    const char* what;
    Json args;
    std::string failure;
  } cases[] = {
      {"plain http to another machine", fetchArgs("GET", "http://example.com/"),
       "url not allowed on the configured scope: http://example.com/"},
      {"credentials in the address", fetchArgs("GET", "https://user:pw@example.com/"),
       "url not allowed on the configured scope: https://user:pw@example.com/"},
      {"not an address", fetchArgs("GET", "not a url"), "invalid url: not a url"},
      {"a scheme the group does not fetch", fetchArgs("GET", "ftp://127.0.0.1/x"), "invalid url: ftp://127.0.0.1/x"},
      {"a GET with a body", fetchArgs("GET", "https://example.com/", Json::array(), bytesOf("x")),
       "a GET request cannot carry a body"},
      {"a header value that splits the head", fetchArgs("GET", "https://example.com/", splitting),
       "invalid value for the header x-a"},
      {"TLS checks turned off", danger, "TLS verification cannot be turned off"},
  };
  // Only fetch is called, never fetch_send, so each refusal must come while the request is being
  // prepared. The texts are compared whole, so a change of wording breaks this test.
  for (const Case& c : cases)
    EXPECT_EQ(failureOf(t, call(t.host(), "plugin:http|fetch", c.args)), c.failure) << c.what;
}

TEST(HttpCommands, AnUntrustedCertificateFailsAtSend) {
  TlsTestServer server([](const TestRequest&) { return ok("never"); });
  TestHost t;  // the system's CA store only
  // Preparing the request succeeds because the certificate is judged only once fetch_send
  // connects.
  Json rid = t.run(call(t.host(), "plugin:http|fetch", fetchArgs("GET", server.baseUrl() + "/", withSecret())));
  std::string failure = failureOf(t, call(t.host(), "plugin:http|fetch_send", ridArgs(rid)));
  EXPECT_THAT(failure, HasSubstr("certificate"));
  EXPECT_THAT(failure, HasSubstr(server.baseUrl()));
  EXPECT_THAT(failure, Not(HasSubstr("s3cr3t")));
}

TEST(HttpCommands, RedirectsAreFollowedHopByHop) {
  Seen seen;
  std::string crossOrigin;
  std::atomic<int> status{0};
  TlsTestServer server([&](const TestRequest& r) {
    seen.add(r);
    TestResponse res;
    if (r.target == "/same") {
      res.status = status;
      res.headers = {{"Location", "/end"}};
    } else if (r.target == "/cross") {
      res.status = status;
      res.headers = {{"Location", crossOrigin + "/end"}};
    } else {
      res.body = "done";
    }
    return res;
  });
  // The port is known only once the server exists, so the handler holds this string by reference
  // and it is filled in before the first request. It names the same server as localhost, and the
  // different host name makes it another origin.
  crossOrigin = server.baseUrlAs("localhost");
  TestHost t({}, trustingTestCa());

  struct Case {
    int status;
    std::string method;
    std::string start;
    std::string methodAtEnd;
    bool bodyKept;
    bool authKept;
  } cases[] = {
      {302, "GET", "/same", "GET", false, true},    {302, "GET", "/cross", "GET", false, false},
      {303, "POST", "/same", "GET", false, true},   {301, "POST", "/same", "GET", false, true},
      {302, "POST", "/cross", "GET", false, false}, {307, "POST", "/cross", "POST", true, false},
      {308, "PUT", "/same", "PUT", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method + " " + c.start);
    status = c.status;
    Json headers = withSecret();
    Json data = nullptr;
    if (c.method != "GET") {
      headers.push_back(Json::array({"Content-Type", "application/json"}));
      data = bytesOf("{\"n\":1}");
    }
    Json head = t.run(send(t.host(), fetchArgs(c.method, server.baseUrl() + c.start, headers, data)));
    EXPECT_EQ(head["status"], 200);
    EXPECT_EQ(head["url"], (c.start == "/cross" ? crossOrigin : server.baseUrl()) + "/end");
    EXPECT_EQ(t.run(readPieces(t.host(), head["rid"])), std::vector<std::string>{"done"});

    const TestRequest end = seen.last();
    // Fatal, because the checks below would otherwise judge a request that is not the end of the
    // redirect.
    ASSERT_EQ(end.target, "/end");
    EXPECT_EQ(end.method, c.methodAtEnd);
    EXPECT_EQ(end.body, c.bodyKept ? "{\"n\":1}" : "");
    // Content-Type describes the body and must go when the body does. After 302 to POST /cross,
    // the last request is a GET with no body, no Content-Type and no Authorization; after 307 it
    // is still a POST with both body and type, but no Authorization.
    EXPECT_EQ(end.headers.count("content-type"), c.bodyKept ? 1u : 0u);
    EXPECT_EQ(end.headers.count("authorization"), c.authKept ? 1u : 0u);
    if (c.authKept) {
      EXPECT_EQ(end.headers.at("authorization"), kSecret);
    }
  }
}

TEST(HttpCommands, RedirectsThatBreakTheRulesFailTheSend) {
  std::mutex mutex;
  std::string location;
  TlsTestServer server([&](const TestRequest& r) {
    TestResponse res;
    res.status = 302;
    std::lock_guard lock(mutex);
    // "/twice" leads to "/start", which leads to the case's location. With maxRedirections 1, the
    // first hop is allowed and the hop on to "/end" is refused.
    res.headers = {{"Location", r.target == "/twice" ? "/start" : location}};
    return res;
  });
  TestHost t({}, trustingTestCa());
  const std::string downgrade = "http://127.0.0.1:" + std::to_string(server.port()) + "/end";
  struct Case {
    std::string location;
    std::string start;
    int maxRedirections;  // -1: not given
    std::string failure;
  } cases[] = {
      {"http://example.com/", "/start", -1, "url not allowed on the configured scope: http://example.com/"},
      {downgrade, "/start", -1, "refused to leave https for " + downgrade},
      {"/start", "/start", -1, "too many redirects"},
      {"/end", "/twice", 1, "too many redirects"},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mutex);
      location = c.location;
    }
    Json args = fetchArgs("GET", server.baseUrl() + c.start, withSecret());
    if (c.maxRedirections >= 0) args["clientConfig"]["maxRedirections"] = c.maxRedirections;
    std::string failure = failureOf(t, send(t.host(), args));
    EXPECT_THAT(failure, HasSubstr(c.failure)) << c.location;
    EXPECT_THAT(failure, Not(HasSubstr("s3cr3t")));
  }
}

TEST(HttpCommands, AStalledServerIsCutByTheStallTimeout) {
  TlsTestServer server([](const TestRequest&) {
    TestResponse res = ok("late");
    // Far longer than the one second stall timeout, so the answer cannot arrive before the
    // transfer is cut.
    res.delay = std::chrono::seconds(30);
    return res;
  });
  TestHost t({}, trustingTestCa(std::chrono::seconds(1)));
  std::string failure = failureOf(t, send(t.host(), fetchArgs("GET", server.baseUrl() + "/", withSecret())));
  EXPECT_THAT(failure, HasSubstr("Timeout"));
  EXPECT_THAT(failure, Not(HasSubstr("s3cr3t")));
}

}  // namespace
}  // namespace tolvan
