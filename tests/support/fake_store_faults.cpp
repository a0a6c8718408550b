// Faults a test puts on the fake store's requests.

#include "tests/support/fake_store.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>

#include "tests/support/fake_store_internal.h"

namespace tolvan::testing {

namespace fake_store_internal {

// A path against a pattern in which each "*" stands for any run of characters.
bool pathMatches(std::string_view pattern, std::string_view path) {
  // Two pointers walk pattern and path, and only the latest "*" is remembered for going back: star
  // is its place in the pattern, resume the place in the path where its run ends for now. Matching
  // "a*c" against "abcbc", the "*" first takes "b", the "c" matches too early, and the run then
  // grows to "bcb" before the last "c" fits. No recursion is needed, since an earlier "*" never
  // has to be tried again.
  std::size_t p = 0, s = 0, star = std::string_view::npos, resume = 0;
  while (s < path.size()) {
    // The "*" test comes before the letter test, so a "*" in the pattern is a wildcard even when
    // the path holds a "*" at that place.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      // The run starts out empty: the text after the "*" is tried at this same path position
      // first.
      resume = s;
    } else if (p < pattern.size() && pattern[p] == path[s]) {
      ++p;
      ++s;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last "*" takes one more character of the path, and the rest of the
      // pattern starts over behind it.
      p = star + 1;
      s = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // With the path used up, the pattern must be too, apart from trailing "*" that stand for
  // nothing. So "/a*" matches "/a", while "/a/b" does not.
  return p == pattern.size();
}

}  // namespace fake_store_internal

// Routes a copy of the received request without its "page" parameter, so that paging falls back to
// the first page whatever was asked for. The other parameters, such as per_page, stay in the copy,
// and rec itself is left as it was received.
TestResponse FakeStore::Impl::ignoringPage(const StoreFault& f, const TestRequest& req, const ReceivedRequest& rec) {
  ReceivedRequest firstPage = rec;
  // Erases each "page" pair, as a name may be given more than once and one left over would still
  // count.
  std::erase_if(firstPage.query, [](const auto& p) { return p.first == "page"; });
  TestResponse answer = route(req, firstPage);
  if (f.stripPagingHeaders) {
    // The names are compared exactly, in the spelling pageAnswer writes them.
    std::erase_if(answer.headers, [](const auto& h) { return h.first == "X-WP-Total" || h.first == "X-WP-TotalPages"; });
  }
  return answer;
}

// Turns the store's own answer into the faulty one. Answer, Redirect and HugeBody throw the given
// answer away and build a new one; the other kinds keep it and change its delay, its fault mark or
// its body.
TestResponse FakeStore::Impl::faultAnswer(const StoreFault& f, TestResponse answer) {
  switch (f.kind) {
    case StoreFault::Kind::Answer: {
      TestResponse r;
      r.status = f.status;
      r.headers.emplace_back("Content-Type", f.contentType);
      r.body = f.body;
      return r;
    }
    case StoreFault::Kind::Slow:
      answer.delay = f.delay;
      return answer;
    case StoreFault::Kind::Drop:
      answer.fault = TestResponse::Fault::DropBeforeResponse;
      return answer;
    case StoreFault::Kind::DropMidBody:
      answer.fault = TestResponse::Fault::DropMidBody;
      return answer;
    case StoreFault::Kind::Redirect: {
      TestResponse r;
      r.status = f.status;
      r.headers.emplace_back("Location", f.location);
      return r;
    }
    case StoreFault::Kind::HugeBody: {
      TestResponse r;
      r.headers.emplace_back("Content-Type", kJsonType);
      // The brackets and quotes take four characters, so a smaller size is raised to 4. Without
      // that, size - 4 would wrap round to a huge unsigned number. A size of 10 gives six "x", ten
      // characters in all, and still valid JSON.
      const std::size_t size = std::max<std::size_t>(f.size, 4);
      r.body.reserve(size);
      r.body = "[\"";
      r.body.append(size - 4, 'x');
      r.body += "\"]";
      return r;
    }
    case StoreFault::Kind::IgnorePage:  // answered before the store routes it
      return answer;
    case StoreFault::Kind::MalformedBody:
      // Without a text of its own the fault puts a PHP warning in front of the real body, so the
      // JSON is still there behind it. With a text, that replaces the whole body. Status and
      // headers stay those of the real answer.
      answer.body = f.body.empty() ? "<br />\n<b>Warning</b>:  Undefined array key \"price\" in "
                                     "<b>/var/www/html/index.php</b> on line <b>42</b><br />\n" +
                                         answer.body
                                   : f.body;
      return answer;
  }
  return answer;
}

namespace {

// Sets what the factories below have in common; fields they don't set afterwards keep StoreFault's
// defaults.
StoreFault faultOf(StoreFault::Kind kind, std::string method, std::string path, bool apply) {
  StoreFault f;
  f.kind = kind;
  f.method = std::move(method);
  f.path = std::move(path);
  f.apply = apply;
  return f;
}

}  // namespace

// The status goes both on the answer and into the body's data.status, so the two agree, as they do
// in errorAnswer.
StoreFault StoreFault::refuse(std::string method, std::string path, int status, std::string code,
                              std::string message) {
  StoreFault f = faultOf(Kind::Answer, std::move(method), std::move(path), false);
  f.status = status;
  f.body = storeJsonText(errorBody(status, std::move(code), std::move(message)));
  return f;
}

StoreFault StoreFault::serverError(std::string method, std::string path, int status) {
  StoreFault f = faultOf(Kind::Answer, std::move(method), std::move(path), false);
  f.status = status;
  // A 500 is the JSON error WordPress itself gives; other statuses get an HTML page of the kind a
  // proxy in front of it sends, so a client can't count on JSON there.
  if (status == 500) {
    Json body = errorBody(500, "internal_server_error", "<p>There has been a critical error on this website.</p>");
    body["additional_errors"] = Json::array();
    f.body = storeJsonText(body);
    return f;
  }
  // 502 gives "502 Bad Gateway"; a status without a text here, such as 520, gives "520 Error".
  const std::string title = std::to_string(status) + (status == 502   ? " Bad Gateway"
                                                      : status == 503 ? " Service Temporarily Unavailable"
                                                      : status == 504 ? " Gateway Time-out"
                                                                      : " Error");
  f.contentType = "text/html";
  f.body = "<html>\r\n<head><title>" + title + "</title></head>\r\n<body>\r\n<center><h1>" + title +
           "</h1></center>\r\n</body>\r\n</html>\r\n";
  return f;
}

StoreFault StoreFault::slow(std::string method, std::string path, std::chrono::milliseconds delay) {
  StoreFault f = faultOf(Kind::Slow, std::move(method), std::move(path), true);
  f.delay = delay;
  return f;
}

// Differs from dropBeforeApply only in apply: the client sees the same lost connection in both
// cases and can't tell from it whether its write took effect.
StoreFault StoreFault::dropAfterApply(std::string method, std::string path) {
  return faultOf(Kind::Drop, std::move(method), std::move(path), true);
}

StoreFault StoreFault::dropBeforeApply(std::string method, std::string path) {
  return faultOf(Kind::Drop, std::move(method), std::move(path), false);
}

StoreFault StoreFault::dropMidBody(std::string method, std::string path) {
  return faultOf(Kind::DropMidBody, std::move(method), std::move(path), true);
}

StoreFault StoreFault::redirect(std::string method, std::string path, std::string location, int status) {
  StoreFault f = faultOf(Kind::Redirect, std::move(method), std::move(path), false);
  f.status = status;
  f.location = std::move(location);
  return f;
}

// The size is that of the whole body in bytes, with a minimum of 4 set in faultAnswer.
StoreFault StoreFault::hugeBody(std::string method, std::string path, std::size_t size) {
  StoreFault f = faultOf(Kind::HugeBody, std::move(method), std::move(path), false);
  f.size = size;
  return f;
}

// An empty text doesn't mean an empty body: faultAnswer then puts its PHP warning before the real
// one.
StoreFault StoreFault::malformedBody(std::string method, std::string path, std::string text) {
  StoreFault f = faultOf(Kind::MalformedBody, std::move(method), std::move(path), true);
  f.body = std::move(text);
  return f;
}

StoreFault StoreFault::ignorePage(std::string method, std::string path, bool stripPagingHeaders) {
  StoreFault f = faultOf(Kind::IgnorePage, std::move(method), std::move(path), true);
  f.stripPagingHeaders = stripPagingHeaders;
  return f;
}

FakeStore::FaultId FakeStore::addFault(StoreFault fault) {
  std::lock_guard lock(impl_->mu);
  // Ids only go up and clearFaults doesn't reset the counter, so an old id can't come to remove a
  // newer fault.
  const FaultId id = impl_->nextFaultId++;
  impl_->faults.push_back({id, std::move(fault)});
  return id;
}

void FakeStore::removeFault(FaultId id) {
  std::lock_guard lock(impl_->mu);
  auto& f = impl_->faults;
  // An id that is unknown or already removed matches nothing and is no error.
  f.erase(std::remove_if(f.begin(), f.end(), [&](const Impl::FaultRec& r) { return r.id == id; }), f.end());
}

void FakeStore::clearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

}  // namespace tolvan::testing
