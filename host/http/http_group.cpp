/*
 * Carries out HTTP requests with libcurl's multi interface on one engine thread. A command checks
 * its arguments on the caller's thread and posts a job; the loop in run() executes the jobs,
 * drives libcurl and collects finished transfers. A request is stored under a rid by fetch, and
 * fetch_send consumes that rid and answers the response head with a new rid for the body.
 * fetch_read_body then takes the body piece by piece up to an end mark, and fetch_cancel_body
 * drops either kind of rid. Redirects are followed here, one transfer per hop, so that each target
 * passes the scope check.
 */
#include "host/http/http_group.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "host/command.h"
#include "host/config/url_pattern.h"
#include "host/dispatcher.h"

namespace tolvan::host::http {
namespace {

// Default and ceiling at once: a caller can lower the number of redirects but not raise it.
constexpr int kMaxRedirects = 10;
// What waits for the reader before the transfer pauses, and the largest piece one
// read answers.
constexpr std::size_t kBufferBytes = 256 * 1024;
constexpr std::size_t kPieceBytes = kMaxBodyPieceBytes;
// The body of a redirect is thrown away; past this much the hop is cut short.
constexpr std::size_t kMaxRedirectBodyBytes = 64 * 1024;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// ASCII only and independent of the locale; other bytes pass unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool sameName(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// The characters HTTP allows in a method or header name. Blanks, colons and control characters are
// not among them, so a name that passes cannot end its line or begin another header.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

// Line ends are cut at the back only, where libcurl's header lines carry them. The line "\r\n"
// thus becomes empty, which is how onHeader recognises the end of a head.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Headers that belong to the transfer itself; libcurl writes them.
bool isTransferHeader(std::string_view name) {
  static const char* const kNames[] = {"host",    "content-length", "transfer-encoding", "connection", "keep-alive",
                                       "te",      "trailer",        "upgrade",           "expect"};
  const std::string n = lower(name);
  return std::any_of(std::begin(kNames), std::end(kNames), [&](const char* k) { return n == k; });
}

// Headers that describe a request body; dropped with the body.
bool isBodyHeader(std::string_view name) {
  const std::string n = lower(name);
  return n == "content-type" || n == "content-encoding" || n == "content-language" || n == "content-location";
}

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// libcurl allocates the text it hands out, so it is copied and then released with curl_free. A
// part the address lacks comes back as an error code and gives nullopt.
std::optional<std::string> urlPart(CURLU* h, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(h, part, &value, flags) != CURLUE_OK) return std::nullopt;
  std::string out = value != nullptr ? value : "";
  curl_free(value);
  return out;
}

// An http or https address with a host, in libcurl's normalised form.
std::optional<std::string> normalisedUrl(CURLU* h) {
  std::optional<std::string> scheme = urlPart(h, CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
  std::optional<std::string> host = urlPart(h, CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  return urlPart(h, CURLUPART_URL);
}

std::optional<std::string> parseUrl(const std::string& text) {
  UrlHandle h(curl_url(), &curl_url_cleanup);
  // Without flags libcurl refuses a text that has no scheme instead of guessing one.
  if (!h || curl_url_set(h.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return normalisedUrl(h.get());
}

// `location` read against `base`, as a redirect names its target.
std::optional<std::string> resolveLocation(const std::string& base, const std::string& location) {
  UrlHandle h(curl_url(), &curl_url_cleanup);
  if (!h || curl_url_set(h.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // Setting a URL on a handle that already holds one resolves it as a relative reference: against
  // the path /x/y, "z" gives /x/z and "/z" gives /z. A complete address replaces the base.
  if (curl_url_set(h.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return normalisedUrl(h.get());
}

std::string schemeOf(const std::string& url) {
  UrlHandle h(curl_url(), &curl_url_cleanup);
  if (!h || curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  return lower(urlPart(h.get(), CURLUPART_SCHEME).value_or(""));
}

// Scheme, host and port (the default port written out).
std::string originOf(const std::string& url) {
  UrlHandle h(curl_url(), &curl_url_cleanup);
  if (!h || curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  // With the default port written out, an https address without a port and the same one with :443
  // compare equal.
  return lower(urlPart(h.get(), CURLUPART_SCHEME).value_or("")) + "://" +
         lower(urlPart(h.get(), CURLUPART_HOST).value_or("")) + ":" +
         urlPart(h.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::int64_t ridArg(const Json& args) {
  auto it = args.find("rid");
  if (it == args.end() || !it->is_number_integer()) throw CommandError("missing argument `rid`");
  return it->get<std::int64_t>();
}

// The request as "plugin:http|fetch" prepared it.
struct Prepared {
  std::string method;
  std::string url;
  HeaderList headers;
  // Absent and empty differ: an empty `data` list still counts as a body.
  std::optional<std::string> body;
  int maxRedirects = kMaxRedirects;
  // Kept because nextHop checks redirect targets long after the command's own request is gone.
  config::CommandScope scope;
};

// Runs on the caller's thread before anything is stored, so a request refused here leaves no rid
// behind.
Prepared readClientConfig(const CommandRequest& request) {
  auto cfgIt = request.args.find("clientConfig");
  if (cfgIt == request.args.end() || !cfgIt->is_object()) throw CommandError("missing argument `clientConfig`");
  const Json& cfg = *cfgIt;
  Prepared p;

  auto urlIt = cfg.find("url");
  if (urlIt == cfg.end() || !urlIt->is_string()) throw CommandError("missing `url` in the request");
  const std::string& url = urlIt->get_ref<const std::string&>();
  std::optional<std::string> parsed = parseUrl(url);
  if (!parsed) throw CommandError("invalid url: " + url);
  // The scope must admit both the text as given and the normalised address that is really sent,
  // since normalising can change the spelling the patterns are matched against.
  if (!config::urlAllowed(request.scope, url) || !config::urlAllowed(request.scope, *parsed))
    throw CommandError(config::urlScopeRefusal(url));
  p.url = *parsed;
  p.scope = request.scope;

  p.method = "GET";
  if (auto it = cfg.find("method"); it != cfg.end() && !it->is_null()) {
    if (!it->is_string() || !isToken(it->get_ref<const std::string&>())) throw CommandError("invalid request method");
    p.method = it->get<std::string>();
    // Method names are case-sensitive on the wire, so the usual ones are put in capitals: "post"
    // becomes "POST", while an unlisted "Purge" stays as written. The body check below and
    // startHop compare against the capitals and depend on this step.
    const std::string upper = [&] {
      std::string u = p.method;
      for (char& c : u)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      return u;
    }();
    for (const char* known : {"DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT"})
      if (upper == known) p.method = upper;
  }

  if (auto it = cfg.find("headers"); it != cfg.end() && !it->is_null()) {
    if (!it->is_array()) throw CommandError("`headers` must be a list of [name, value] pairs");
    for (const Json& pair : *it) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        throw CommandError("`headers` must be a list of [name, value] pairs");
      const std::string& name = pair[0].get_ref<const std::string&>();
      const std::string& value = pair[1].get_ref<const std::string&>();
      // The texts name the header, never its value.
      if (!isToken(name)) throw CommandError("invalid header name");
      // The length 3 keeps the NUL in the search set. A CR or LF would start a new line in the
      // request head, and a NUL would cut the text short when it reaches libcurl as a C string.
      if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        throw CommandError("invalid value for the header " + name);
      // Dropped without an error, so that a caller's own length or host cannot contradict what
      // libcurl writes.
      if (isTransferHeader(name)) continue;
      p.headers.emplace_back(name, std::string(trimBlanks(value)));
    }
  }

  if (auto it = cfg.find("data"); it != cfg.end() && !it->is_null()) {
    if (!it->is_array()) throw CommandError("`data` must be a list of byte values");
    std::string body;
    body.reserve(it->size());
    for (const Json& b : *it) {
      // The range is checked on the 64-bit value before it is narrowed to a byte; a single 256, -1
      // or 1.5 refuses the whole body.
      if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
        throw CommandError("`data` must be a list of byte values");
      body.push_back(static_cast<char>(b.get<int>()));
    }
    p.body = std::move(body);
  }
  if (p.body && (p.method == "GET" || p.method == "HEAD"))
    throw CommandError("a " + p.method + " request cannot carry a body");

  if (auto it = cfg.find("maxRedirections"); it != cfg.end() && it->is_number()) {
    const double n = it->get<double>();
    // Fractions are cut off, so 3.7 allows three redirects. A negative number, or one of 10 and
    // above, leaves the default in place.
    if (n >= 0 && n < kMaxRedirects) p.maxRedirects = static_cast<int>(n);
  }
  if (auto it = cfg.find("danger"); it != cfg.end() && it->is_object()) {
    for (const char* flag : {"acceptInvalidCerts", "acceptInvalidHostnames"}) {
      auto f = it->find(flag);
      // Only an explicit true is refused; a caller may send the flag as false.
      if (f != it->end() && f->is_boolean() && f->get<bool>())
        throw CommandError("TLS verification cannot be turned off");
    }
  }
  return p;
}

// A request on its way (through its redirects), then the body of its response.
struct Exchange {
  HttpGroup::Engine* engine = nullptr;

  // The request of the current hop.
  std::string method;
  // Changes with each redirect; error texts name the hop that failed, not the first address.
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;
  int maxRedirects = kMaxRedirects;
  int hops = 0;
  config::CommandScope scope;
  // Origin of the address first sent, against which nextHop decides whether the authorization
  // header may stay.
  std::string firstOrigin;

  // The transfer of the current hop.
  CURL* easy = nullptr;
  // libcurl keeps only the pointer, so the list must live until the easy handle is gone;
  // stopTransfer frees both in that order.
  curl_slist* headerList = nullptr;
  // libcurl writes here during the transfer, so the exchange must stay at its address while `easy`
  // exists.
  char errorText[CURL_ERROR_SIZE] = "";

  // The head of the current response.
  std::string statusText;
  HeaderList responseHeaders;
  long status = 0;
  bool headDone = false;
  bool redirecting = false;  // a redirect to follow; its body is dropped
  std::size_t discarded = 0;

  Reply sendReply;  // until the head of the final response is answered
  bool headAnswered = false;

  // The body.
  std::int64_t bodyRid = 0;
  // Bytes received but not yet read. The limit is tested before a piece is added, so the size can
  // pass kBufferBytes by one piece.
  std::string buffer;
  bool paused = false;
  // The transfer is over, though `buffer` may still hold bytes to read.
  bool finished = false;
  // Told to the reader only after the buffered bytes have been handed out.
  std::optional<std::string> failure;
  std::optional<Reply> pendingRead;
};

}  // namespace

// The four command methods run on the caller's thread and touch nothing but the queue. Transfers
// and both maps belong to the engine's thread until the destructor has joined it, so they need no
// lock.
class HttpGroup::Engine {
 public:
  explicit Engine(HttpOptions options);
  ~Engine();

  void fetch(CommandRequest request, Reply reply);
  void send(CommandRequest request, Reply reply);
  void read(CommandRequest request, Reply reply);
  void cancel(CommandRequest request, Reply reply);

 private:
  using Resource = std::variant<std::shared_ptr<Prepared>, std::shared_ptr<Exchange>>;

  void post(std::function<void()> job);
  void run();
  void drainFinished();

  void startHop(const std::shared_ptr<Exchange>& ex);
  void nextHop(const std::shared_ptr<Exchange>& ex);
  void failSend(Exchange& ex, std::string text);
  void answerHead(Exchange& ex);
  void serveRead(Exchange& ex);
  void stopTransfer(Exchange& ex);
  std::string transferFailure(const Exchange& ex, CURLcode code) const;

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user);
  static CURLcode onSslContext(CURL* easy, void* sslContext, void* user);

  HttpOptions options_;
  // Owned here and unchanged once the thread runs; onSslContext reads the list through a pointer.
  std::vector<X509*> extraCerts_;
  CURLM* multi_ = nullptr;

  std::mutex queueMutex_;
  std::vector<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;

  // Touched on the engine's thread only.
  std::int64_t nextRid_ = 1;
  // A rid is never reused: the prepared request and the response body get different numbers from
  // nextRid_.
  std::map<std::int64_t, Resource> resources_;
  // Keeps an exchange alive while libcurl holds bare pointers to it. Once the head is answered,
  // resources_ shares the ownership.
  std::map<CURL*, std::shared_ptr<Exchange>> active_;
};

namespace {

std::vector<X509*> loadCertificates(const std::filesystem::path& file) {
  std::vector<X509*> certs;
  if (file.empty()) return certs;
  BIO* bio = BIO_new_file(file.c_str(), "r");
  if (bio == nullptr) throw std::runtime_error("cannot read the CA file " + file.string());
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(cert);
  BIO_free(bio);
  ERR_clear_error();  // the end of the file reads as an error
  if (certs.empty()) throw std::runtime_error("no certificate in the CA file " + file.string());
  return certs;
}

void initCurlOnce() {
  static std::once_flag once;
  // If the start throws, the flag stays unset and the next Engine tries again.
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl failed to start");
  });
}

}  // namespace

HttpGroup::Engine::Engine(HttpOptions options) : options_(std::move(options)) {
  initCurlOnce();
  extraCerts_ = loadCertificates(options_.extraCaFile);
  multi_ = curl_multi_init();
  if (multi_ == nullptr) throw std::runtime_error("libcurl failed to start");
  // Last, because run() uses multi_ at once. Started in the body, the thread also finds resources_
  // and active_ constructed, although they are declared after thread_.
  thread_ = std::thread([this] { run(); });
}

HttpGroup::Engine::~Engine() {
  {
    std::lock_guard lock(queueMutex_);
    stopping_ = true;
  }
  // Otherwise the loop could sleep in its poll for up to a second before it sees stopping_.
  curl_multi_wakeup(multi_);
  thread_.join();

  // Calls that arrived after the loop's last turn are carried out here, so that
  // each one answers; then every transfer stops and whatever still waits fails.
  std::vector<std::function<void()>> jobs;
  jobs.swap(queue_);
  for (auto& job : jobs) job();
  const CommandResult stopped = CommandResult::failure("the HTTP client has stopped");
  std::map<CURL*, std::shared_ptr<Exchange>> active;
  // Swapped out first because stopTransfer erases from active_, which would invalidate the
  // iterator of this loop.
  active.swap(active_);
  for (auto& [easy, ex] : active) {
    stopTransfer(*ex);
    if (!ex->headAnswered && ex->sendReply) ex->sendReply(stopped);
  }
  // Exchanges whose head was answered may still have a read waiting. For those stopped above, the
  // second stopTransfer does nothing; prepared requests have no reply outstanding.
  for (auto& [rid, resource] : resources_) {
    if (auto* ex = std::get_if<std::shared_ptr<Exchange>>(&resource)) {
      stopTransfer(**ex);
      if ((*ex)->pendingRead) (*(*ex)->pendingRead)(stopped);
    }
  }
  resources_.clear();
  // The multi handle goes after all its easy handles, and the certificates after the last transfer
  // that could read them.
  curl_multi_cleanup(multi_);
  for (X509* cert : extraCerts_) X509_free(cert);
}

void HttpGroup::Engine::post(std::function<void()> job) {
  {
    std::lock_guard lock(queueMutex_);
    queue_.push_back(std::move(job));
  }
  // May be called from another thread, unlike the rest of the multi interface. A wake-up sent
  // before the loop reaches its poll is not lost: that poll then returns at once.
  curl_multi_wakeup(multi_);
}

void HttpGroup::Engine::run() {
  while (true) {
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard lock(queueMutex_);
      if (stopping_) return;
      // Taken out so that the jobs run without the lock; a reply that issues another command would
      // otherwise block on the same mutex in post().
      jobs.swap(queue_);
    }
    for (auto& job : jobs) job();
    int running = 0;
    // Calls onHeader and onBody from inside, so heads and waiting reads are answered during this
    // call.
    curl_multi_perform(multi_, &running);
    drainFinished();
    // Waits for socket activity, one of libcurl's timers or a wake-up, for at most 1000 ms.
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
}

void HttpGroup::Engine::fetch(CommandRequest request, Reply reply) {
  auto prepared = std::make_shared<Prepared>(readClientConfig(request));
  post([this, prepared = std::move(prepared), reply = std::move(reply)] {
    const std::int64_t rid = nextRid_++;
    resources_.emplace(rid, prepared);
    reply(CommandResult::json(rid));
  });
}

void HttpGroup::Engine::send(CommandRequest request, Reply reply) {
  const std::int64_t rid = ridArg(request.args);
  post([this, rid, reply = std::move(reply)] {
    auto it = resources_.find(rid);
    auto* prepared = it == resources_.end() ? nullptr : std::get_if<std::shared_ptr<Prepared>>(&it->second);
    if (prepared == nullptr) {
      reply(CommandResult::failure("no prepared request with rid " + std::to_string(rid)));
      return;
    }
    auto ex = std::make_shared<Exchange>();
    Prepared& p = **prepared;
    ex->method = std::move(p.method);
    ex->url = std::move(p.url);
    ex->headers = std::move(p.headers);
    ex->body = std::move(p.body);
    ex->maxRedirects = p.maxRedirects;
    ex->scope = std::move(p.scope);
    ex->firstOrigin = originOf(ex->url);
    ex->sendReply = reply;
    ex->engine = this;
    // The rid is used up: a second send with it is answered as unknown. `p` refers into this
    // entry, so everything needed is moved out before.
    resources_.erase(it);
    startHop(ex);
  });
}

void HttpGroup::Engine::read(CommandRequest request, Reply reply) {
  const std::int64_t rid = ridArg(request.args);
  post([this, rid, reply = std::move(reply)] {
    auto it = resources_.find(rid);
    auto* ex = it == resources_.end() ? nullptr : std::get_if<std::shared_ptr<Exchange>>(&it->second);
    if (ex == nullptr) {
      reply(CommandResult::failure("no response body with rid " + std::to_string(rid)));
      return;
    }
    // One read at a time, because pendingRead holds a single reply; overwriting it would leave the
    // first caller without an answer.
    if ((*ex)->pendingRead) {
      reply(CommandResult::failure("a read of the response body " + std::to_string(rid) + " is already waiting"));
      return;
    }
    (*ex)->pendingRead = reply;
    // Answers at once when bytes are buffered or the body has ended; otherwise the read waits for
    // onBody or drainFinished.
    serveRead(**ex);
  });
}

void HttpGroup::Engine::cancel(CommandRequest request, Reply reply) {
  const std::int64_t rid = ridArg(request.args);
  post([this, rid, reply = std::move(reply)] {
    auto it = resources_.find(rid);
    if (it != resources_.end()) {
      // Moved out so that the exchange outlives stopTransfer, which drops the other owner in
      // active_.
      Resource resource = std::move(it->second);
      resources_.erase(it);
      if (auto* ex = std::get_if<std::shared_ptr<Exchange>>(&resource)) {
        stopTransfer(**ex);
        if ((*ex)->pendingRead) {
          Reply waiting = std::move(*(*ex)->pendingRead);
          (*ex)->pendingRead.reset();
          waiting(CommandResult::failure("the response body was cancelled"));
        }
      }
    }
    // An unknown or already released rid gets the same answer, so cancelling twice is no error.
    reply(CommandResult::json(nullptr));
  });
}

// Can be called repeatedly, since each pointer is cleared once freed. The caller must hold its own
// share of the exchange: erasing it from active_ may drop the last other one. The handle leaves
// the multi before it is cleaned up, as libcurl requires.
void HttpGroup::Engine::stopTransfer(Exchange& ex) {
  if (ex.easy != nullptr) {
    active_.erase(ex.easy);
    curl_multi_remove_handle(multi_, ex.easy);
    curl_easy_cleanup(ex.easy);
    ex.easy = nullptr;
  }
  if (ex.headerList != nullptr) {
    curl_slist_free_all(ex.headerList);
    ex.headerList = nullptr;
  }
}

CURLcode HttpGroup::Engine::onSslContext(CURL*, void* sslContext, void* user) {
  const auto* certs = static_cast<const std::vector<X509*>*>(user);
  // The store belongs to the context and is not freed here. Adding a certificate takes a reference
  // of its own, so extraCerts_ keeps its ownership, and the system's certificates stay in the
  // store beside these.
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  for (X509* cert : *certs) X509_STORE_add_cert(store, cert);  // a certificate already there is no error
  ERR_clear_error();
  return CURLE_OK;
}

// Starts one transfer for the exchange's current request. The head's state is reset because a
// redirect leaves its own behind; the buffer needs no reset, as a redirect's body never enters it.
void HttpGroup::Engine::startHop(const std::shared_ptr<Exchange>& ex) {
  ex->statusText.clear();
  ex->responseHeaders.clear();
  ex->status = 0;
  ex->headDone = false;
  ex->redirecting = false;
  ex->discarded = 0;
  ex->errorText[0] = '\0';

  CURL* e = curl_easy_init();
  if (e == nullptr) {
    failSend(*ex, "error sending request for url (" + ex->url + "): libcurl failed to start a transfer");
    return;
  }
  ex->easy = e;
  curl_easy_setopt(e, CURLOPT_URL, ex->url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A redirect libcurl followed by itself would bypass the checks in nextHop.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!extraCerts_.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Engine::onSslContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &extraCerts_);
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
  // Less than one byte per second throughout the stall time ends the transfer. There is no limit
  // on the total time, so a slow but steady download can finish.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stallTimeout.count()));
  // Without this, a proxy's answer to CONNECT would reach onHeader and be taken for the response
  // head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_USERAGENT, "Tolvan");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, ex->errorText);
  curl_easy_setopt(e, CURLOPT_PRIVATE, ex.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, ex.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, ex.get());

  if (ex->method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (ex->method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // A request that is not idempotent goes on a new connection. On a kept
    // connection that the server has meanwhile closed, libcurl sends the
    // request again by itself, and when the close came after the server had
    // carried the request out (an order stored, points credited), the server
    // carries it out twice. On a new connection it is sent once, and a
    // failure reaches the caller, who can find out whether it was applied.
    if (ex->method == "POST" || ex->method == "PATCH") curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    // Replaces only the method's name; whether a body goes out is decided by the options below. A
    // DELETE without `data` thus sends none.
    if (ex->method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, ex->method.c_str());
    // A POST without a body still comes here, so that it goes out with length 0.
    if (ex->body || ex->method == "POST") {
      const std::string& body = ex->body ? *ex->body : std::string();
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      // libcurl does not copy these bytes, so the pointer leads into the exchange's own body, not
      // to the local `body`, which may be a temporary copy.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, ex->body ? ex->body->data() : "");
    }
  }

  bool hasContentType = false;
  for (const auto& [name, value] : ex->headers) {
    hasContentType = hasContentType || sameName(name, "content-type");
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    ex->headerList = curl_slist_append(ex->headerList, line.c_str());
  }
  // A body goes as the caller's bytes: no form content type, no waiting for 100-continue.
  if (!hasContentType) ex->headerList = curl_slist_append(ex->headerList, "Content-Type:");
  ex->headerList = curl_slist_append(ex->headerList, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, ex->headerList);

  // Entered before libcurl can call back, because answerHead finds the shared owner here. If
  // adding the handle fails, stopTransfer takes the entry out again.
  active_.emplace(e, ex);
  if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
    stopTransfer(*ex);
    failSend(*ex, "error sending request for url (" + ex->url + "): libcurl refused the transfer");
  }
}


std::size_t HttpGroup::Engine::onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (ex.headDone || n == 0) return n;  // trailers
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found": a new head (after an interim 1xx one). HTTP/2 has no reason phrase.
    ex.responseHeaders.clear();
    ex.statusText.clear();
    // From "HTTP/1.1 404 Not Found" the first cut leaves "404 Not Found" and the second "Not
    // Found". "HTTP/2 200 " is trimmed to end at 200, so no second blank is found and the text
    // stays empty.
    std::string_view rest = trimBlanks(line);
    std::size_t sp = rest.find(' ');
    if (sp != std::string_view::npos) {
      rest = rest.substr(sp + 1);
      sp = rest.find(' ');
      if (sp != std::string_view::npos) ex.statusText = std::string(trimBlanks(rest.substr(sp + 1)));
    }
    return n;
  }
  if (trimBlanks(line).empty()) {
    long status = 0;
    curl_easy_getinfo(ex.easy, CURLINFO_RESPONSE_CODE, &status);
    // 101 counts as final here and is answered like any other head.
    if (status >= 100 && status < 200 && status != 101) return n;  // interim; the real head follows
    ex.status = status;
    ex.headDone = true;
    const bool hasLocation = std::any_of(ex.responseHeaders.begin(), ex.responseHeaders.end(),
                                         [](const auto& h) { return h.first == "location"; });
    // A redirect status without a location is answered as an ordinary response. With one, the
    // caller hears nothing until the last hop or a failure.
    if (isRedirectStatus(status) && hasLocation) {
      ex.redirecting = true;
    } else {
      ex.engine->answerHead(ex);
    }
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !ex.responseHeaders.empty()) {
    ex.responseHeaders.back().second += " " + std::string(trimBlanks(line));  // a folded line
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  // Names are stored in lower case, so the searches for "location" compare directly. Repeated
  // headers stay separate pairs in the order received.
  ex.responseHeaders.emplace_back(lower(trimBlanks(line.substr(0, colon))),
                                  std::string(trimBlanks(line.substr(colon + 1))));
  return n;
}

std::size_t HttpGroup::Engine::onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  // Returning 0 makes libcurl end the transfer with a write error. drainFinished tests
  // `redirecting` before the result code, so the redirect is followed all the same.
  if (ex.redirecting) {
    ex.discarded += n;
    return ex.discarded > kMaxRedirectBodyBytes ? 0 : n;  // 0 cuts the hop short
  }
  if (!ex.headAnswered) return n;
  if (ex.buffer.size() >= kBufferBytes) {
    // libcurl keeps these bytes and hands them over again once the reader has made room.
    ex.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  ex.buffer.append(data, n);
  ex.engine->serveRead(ex);
  return n;
}

void HttpGroup::Engine::answerHead(Exchange& ex) {
  ex.headAnswered = true;
  ex.bodyRid = nextRid_++;
  auto self = active_.find(ex.easy);
  // From here the body outlives its transfer: the entry stays until the body is read to its end or
  // cancelled.
  resources_.emplace(ex.bodyRid, self->second);

  char* effective = nullptr;
  curl_easy_getinfo(ex.easy, CURLINFO_EFFECTIVE_URL, &effective);
  Json headers = Json::array();
  for (const auto& [name, value] : ex.responseHeaders) {
    Json pair = Json::array();
    pair.push_back(name);
    pair.push_back(value);
    headers.push_back(std::move(pair));
  }
  Json head = Json::object();
  head["status"] = ex.status;
  head["statusText"] = ex.statusText;
  head["url"] = effective != nullptr ? std::string(effective) : ex.url;
  head["headers"] = std::move(headers);
  head["rid"] = ex.bodyRid;
  // Taken out before the call, so that a later failure finds no reply and cannot answer a second
  // time.
  Reply reply = std::move(ex.sendReply);
  ex.sendReply = nullptr;
  reply(CommandResult::json(std::move(head)));
}

void HttpGroup::Engine::serveRead(Exchange& ex) {
  if (!ex.pendingRead) return;
  if (!ex.buffer.empty()) {
    const std::size_t n = std::min(ex.buffer.size(), kPieceBytes);
    Bytes piece(ex.buffer.begin(), ex.buffer.begin() + static_cast<std::ptrdiff_t>(n));
    // The last byte is a mark, not content: 0 after a piece, and a lone 1 at the end of the body.
    // The bytes "abc" go out as four bytes, the fourth being 0.
    piece.push_back(0);
    ex.buffer.erase(0, n);
    Reply reply = std::move(*ex.pendingRead);
    ex.pendingRead.reset();
    reply(CommandResult::raw(std::move(piece)));
    if (ex.paused && ex.buffer.size() < kBufferBytes && ex.easy != nullptr) {
      // Cleared before the call, because a nested onBody may pause again; clearing it afterwards
      // would erase that and the transfer would never be resumed.
      ex.paused = false;
      curl_easy_pause(ex.easy, CURLPAUSE_CONT);  // may hand the held bytes to onBody at once
    }
    return;
  }
  if (!ex.finished) return;  // the read waits for the next bytes
  Reply reply = std::move(*ex.pendingRead);
  ex.pendingRead.reset();
  // Moved to a local because the exchange may be destroyed by the erase below. A read after this
  // one is answered as an unknown rid.
  std::optional<std::string> failure = std::move(ex.failure);
  resources_.erase(ex.bodyRid);  // the body is released; `ex` may be gone after this line
  if (failure) {
    reply(CommandResult::failure(std::move(*failure)));
  } else {
    reply(CommandResult::raw(Bytes{1}));
  }
}

std::string HttpGroup::Engine::transferFailure(const Exchange& ex, CURLcode code) const {
  std::string reason = curl_easy_strerror(code);
  if (ex.errorText[0] != '\0') reason += std::string(" (") + ex.errorText + ")";
  return reason;
}

void HttpGroup::Engine::failSend(Exchange& ex, std::string text) {
  // Empty once the send has been answered, which makes a further call do nothing.
  if (!ex.sendReply) return;
  Reply reply = std::move(ex.sendReply);
  ex.sendReply = nullptr;
  reply(CommandResult::failure(std::move(text)));
}

void HttpGroup::Engine::drainFinished() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto it = active_.find(msg->easy_handle);
    if (it == active_.end()) continue;
    // A share of its own, as stopTransfer removes the entry `it` points to.
    std::shared_ptr<Exchange> ex = it->second;
    const CURLcode code = msg->data.result;
    // The reason is read before the transfer's error buffer goes with it.
    const std::string reason = code == CURLE_OK ? std::string() : transferFailure(*ex, code);
    stopTransfer(*ex);  // `msg` is not valid past this line

    // The order matters: after the head is answered, an error belongs to the reader of the body,
    // and a redirect is followed even when its transfer was cut short.
    if (ex->headAnswered) {
      ex->finished = true;
      if (code != CURLE_OK) ex->failure = "error reading the response body of " + ex->url + ": " + reason;
      serveRead(*ex);
    } else if (ex->redirecting) {
      nextHop(ex);
    } else if (code != CURLE_OK) {
      failSend(*ex, "error sending request for url (" + ex->url + "): " + reason);
    } else {
      failSend(*ex, "error sending request for url (" + ex->url + "): the response had no head");
    }
  }
}

void HttpGroup::Engine::nextHop(const std::shared_ptr<Exchange>& ex) {
  std::string location;
  for (const auto& [name, value] : ex->responseHeaders)
    if (name == "location") location = value;
  // With a limit of 0 the first redirect already fails, since 0 >= 0; it is not handed over as a
  // response. With 10, ten are followed and the eleventh fails.
  if (ex->hops >= ex->maxRedirects) {
    failSend(*ex, "error following redirect for url (" + ex->url + "): too many redirects");
    return;
  }
  std::optional<std::string> target = resolveLocation(ex->url, location);
  if (!target) {
    failSend(*ex, "error following redirect for url (" + ex->url + "): invalid location " + location);
    return;
  }
  // Tested on the resolved address, so a relative location is judged by where it really leads.
  if (!config::urlAllowed(ex->scope, *target)) {
    failSend(*ex, config::urlScopeRefusal(*target));
    return;
  }
  // Going from http to https is allowed, as is staying on http.
  if (schemeOf(ex->url) == "https" && schemeOf(*target) != "https") {
    failSend(*ex, "error following redirect for url (" + ex->url + "): refused to leave https for " + *target);
    return;
  }
  const long status = ex->status;
  // 303 turns everything but HEAD into a GET, while 301 and 302 do so for POST only. A PUT
  // answered with 302 is repeated as a PUT with its body, and 307 and 308 repeat any method.
  if ((status == 303 && ex->method != "HEAD") || ((status == 301 || status == 302) && ex->method == "POST")) {
    ex->method = "GET";
    ex->body.reset();
    std::erase_if(ex->headers, [](const auto& h) { return isBodyHeader(h.first); });
  }
  // Compared with the first origin, not the previous hop. The header is erased for good, so a
  // chain that later returns to the first origin goes on without it.
  if (originOf(*target) != ex->firstOrigin)
    std::erase_if(ex->headers, [](const auto& h) { return sameName(h.first, "authorization"); });
  // Set only after all checks, so the error texts above name the address that sent the redirect.
  ex->url = std::move(*target);
  ++ex->hops;
  startHop(ex);
}

HttpGroup::HttpGroup(HttpOptions options) : engine_(std::make_unique<Engine>(std::move(options))) {}

// Defined here because destroying the unique_ptr needs the complete Engine. It blocks until the
// engine's thread has ended.
HttpGroup::~HttpGroup() = default;

void HttpGroup::registerWith(Dispatcher& dispatcher) {
  // The handlers keep this bare pointer, so the group must outlive every call made through the
  // dispatcher.
  Engine* engine = engine_.get();
  dispatcher.registerCommand("plugin:http|fetch",
                             [engine](CommandRequest req, Reply reply) { engine->fetch(std::move(req), std::move(reply)); });
  dispatcher.registerCommand("plugin:http|fetch_send",
                             [engine](CommandRequest req, Reply reply) { engine->send(std::move(req), std::move(reply)); });
  dispatcher.registerCommand("plugin:http|fetch_read_body",
                             [engine](CommandRequest req, Reply reply) { engine->read(std::move(req), std::move(reply)); });
  dispatcher.registerCommand("plugin:http|fetch_cancel_body", [engine](CommandRequest req, Reply reply) {
    engine->cancel(std::move(req), std::move(reply));
  });
}

}  // namespace tolvan::host::http
