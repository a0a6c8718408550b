/*
 * Talks to a store's REST interface under /wp-json/ with JSON bodies and Basic authorization, as
 * coroutines. Each call first builds its address with url and then goes through send, which
 * returns the parsed answer for a 2xx status and throws StoreError for any other. forEachPage
 * repeats this page by page, and getAll gathers those pages into one array. The functions outside
 * the class sort failures into refusals by the store and other errors, and prepare settings and
 * text for the requests. Address, credentials and page size are fixed at construction, so changed
 * settings need a new client.
 */
#include "ui/core/woo_client.h"

#include <curl/curl.h>

#include <cctype>
#include <cmath>
#include <memory>
#include <unordered_set>

#include "ui/core/http_client.h"
#include "ui/core/json_text.h"
#include "ui/core/numbers.h"

namespace tolvan::ui {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Gives "" both when the part is absent and when reading it fails. The text is allocated by
// libcurl, so it is copied and released with curl_free.
std::string urlPart(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string s(text);
  curl_free(text);
  return s;
}

// Characters a path may not hold as they are: percent-encoded, as the URL
// Standard's path percent-encode set does.
std::string encodePath(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    // '%' is not in the list, so sequences that are already encoded stay as they are; '/' also
    // stays and keeps separating segments. "é" is the bytes C3 A9 and becomes "%C3%A9". Encoding
    // '?' and '#' keeps a path from starting a query or fragment.
    const bool encode = c <= 0x20 || c >= 0x7f || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
                        c == '`' || c == '{' || c == '}';
    if (encode) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string formUrlDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string queryText(const QueryValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return jsNumberToString(std::get<double>(v));
}

// Sets a parameter in its place, or appends it.
void setParam(std::vector<std::pair<std::string, std::string>>& params, const std::string& name, std::string value) {
  for (auto& [n, v] : params) {
    if (n == name) {
      // Setting a to 9 in a=1, b=2, a=3 leaves a=9, b=2. The erase invalidates the loop's
      // iterators, so the function must return straight after it.
      v = std::move(value);
      // A later parameter of the same name goes: setting leaves one.
      bool first = true;
      std::erase_if(params, [&](const auto& p) {
        if (p.first != name) return false;
        if (first) {
          first = false;
          return false;
        }
        return true;
      });
      return;
    }
  }
  params.emplace_back(name, std::move(value));
}

// Decodes UTF-8 into code points; throws for a code point above U+00FF.
std::string latin1Bytes(std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    unsigned cp;
    std::size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xe0) == 0xc0 && i + 1 < utf8.size()) {
      // Joins the low five bits of the first byte with the low six of the second: C3 A9 gives E9,
      // "é".
      cp = ((c & 0x1fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3fu);
      len = 2;
    } else {
      // Longer sequences and stray bytes get a value just above the limit, so the check below
      // throws for them too; "€" ends here.
      cp = 0x100;
      len = 1;
    }
    if (cp > 0xff) throw std::invalid_argument("The string to be encoded contains characters outside of the Latin1 range.");
    out += static_cast<char>(cp);
    i += len;
  }
  return out;
}

// The store's error object in an answer body: its code and message, or two
// empty texts when the body is not one.
std::pair<std::string, std::string> storeErrorOf(const std::string& text) {
  // With exceptions turned off, text that is not JSON, such as an HTML error page, yields a value
  // that is not an object.
  Json body = Json::parse(text, nullptr, false);
  if (!body.is_object()) return {};
  auto code = body.find("code");
  if (code == body.end() || !code->is_string() || code->get<std::string>().empty()) return {};
  auto message = body.find("message");
  return {code->get<std::string>(),
          message != body.end() && message->is_string() ? message->get<std::string>() : std::string()};
}

// X-WP-TotalPages read as a number; none when it is missing or not a finite one.
std::optional<double> totalPagesOf(const HttpResponse& response) {
  for (const auto& [name, value] : response.headers) {
    // The length test skips most headers before any lowercasing is done. Names are compared
    // without regard to case, as HTTP requires, and the first match decides.
    if (name.size() != 15) continue;
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "x-wp-totalpages") continue;
    const double n = jsToNumber(value);
    if (std::isfinite(n) && n >= 0) return n;
    return std::nullopt;
  }
  return std::nullopt;
}

// What tells one page from another: the items' ids when every item has one,
// else the page's whole text.
std::string pageSignature(const Json& items) {
  std::string ids;
  for (const Json& item : items) {
    // A single item without a usable id switches the whole page to its full text. Items with ids 7
    // and 9 give "ids:7,9,"; the prefixes keep the two kinds of signature apart.
    const Json* id = item.is_object() && item.contains("id") ? &item["id"] : nullptr;
    if (id == nullptr || !(id->is_number() || id->is_string())) return "page:" + toJsonText(items);
    ids += toJsonText(*id);
    ids += ',';
  }
  return "ids:" + ids;
}

// Pages of up to this many items are freed on the interface loop, where
// handing them over would cost more.
constexpr std::size_t kPageFreedOnLoop = 10;

}  // namespace

// True for a 4xx answer with an error code in its body, except for the statuses excluded below. A
// 400 with a code counts; a 404, a 500 or a 400 with a plain HTML body does not. failure must hold
// an exception, since rethrowing a null one is undefined.
bool isStoreRefusal(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const StoreError& e) {
    const int s = e.status();
    if (s < 400 || s > 499 || s == 401 || s == 403 || s == 404 || s == 408 || s == 429) return false;
    return !e.code().empty();
  } catch (...) {
    return false;
  }
}

std::string failureReason(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const StoreError& e) {
    // The store's own message is used for refusals only. Other store errors give what(), which
    // send fills with method, path, status and body.
    if (isStoreRefusal(failure) && !e.storeMessage().empty()) return e.storeMessage();
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Error";
  }
}

int clampPageSize(std::optional<std::string_view> text) {
  if (!text) return DEFAULT_SYNC_PAGE_SIZE;
  const double n = wholePart(jsToNumber(*text));
  if (!std::isfinite(n) || n < 1) return DEFAULT_SYNC_PAGE_SIZE;
  // The cap is applied while the number is still a double, so a huge setting cannot overflow the
  // conversion to int.
  return static_cast<int>(std::min<double>(n, MAX_SYNC_PAGE_SIZE));
}

// Encodes one byte per character, not the UTF-8 bytes, and throws for text outside Latin-1. "é" is
// therefore the single byte E9 and gives "6Q==".
std::string base64Latin1(std::string_view utf8) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string bytes = latin1Bytes(utf8);
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One or two bytes may be left over. "M" (4D) gives the indexes 19 and 16, so "TQ==", and "Ma"
  // gives "TWE=".
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// The counterpart of formUrlDecode: "a b&c" becomes "a+b%26c", and a literal '+' becomes "%2B" so
// that it is not read back as a space.
std::string formUrlEncode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The Host is kept by pointer and must outlive the client. Credentials with characters outside
// Latin-1 make the constructor throw.
WooClient::WooClient(Host& host, const Settings& settings, std::string ns)
    : host_(&host),
      base_(normalizeStoreUrl(settings.get("woo_url")) + "/wp-json/" + ns),
      auth_("Basic " + base64Latin1(settings.get("consumer_key") + ":" + settings.get("consumer_secret"))),
      perPage_(clampPageSize(settings.contains("sync_page_size")
                                 ? std::optional<std::string_view>(settings.get("sync_page_size"))
                                 : std::nullopt)) {}

std::string WooClient::url(std::string_view path, const Query& query) const {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string full = base_ + "/" + encodePath(path);
  UrlHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, full.c_str(), 0) != CURLUE_OK) {
    throw std::invalid_argument("Invalid URL: " + full);
  }
  std::string hostName = urlPart(u.get(), CURLUPART_HOST);
  for (char& c : hostName) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  curl_url_set(u.get(), CURLUPART_HOST, hostName.c_str(), 0);

  std::vector<std::pair<std::string, std::string>> params;
  // encodePath has turned any '?' of the path into "%3F", so a query found here can only come from
  // base_. Its parameters stay first, and those passed in replace ones of the same name.
  const std::string existing = urlPart(u.get(), CURLUPART_QUERY);
  for (std::size_t start = 0; start < existing.size();) {
    std::size_t end = existing.find('&', start);
    if (end == std::string::npos) end = existing.size();
    std::string_view item(existing.data() + start, end - start);
    if (!item.empty()) {
      const auto eq = item.find('=');
      params.emplace_back(formUrlDecode(item.substr(0, eq)),
                          eq == std::string_view::npos ? std::string() : formUrlDecode(item.substr(eq + 1)));
    }
    start = end + 1;
  }
  for (const auto& [name, value] : query) setParam(params, name, queryText(value));

  // Both parts must go before the address is read back. The old query would otherwise appear
  // twice, and a '?' added after a fragment would belong to the fragment.
  curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  std::string address = urlPart(u.get(), CURLUPART_URL);
  if (!params.empty()) {
    address += '?';
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (i) address += '&';
      address += formUrlEncode(params[i].first) + "=" + formUrlEncode(params[i].second);
    }
  }
  return address;
}

// The strings are taken by value so that they live in the coroutine's frame across the wait. The
// client itself is reached through this and must outlive the task.
Task<WooClient::Answer> WooClient::send(std::string method, std::string path, std::string address,
                                        std::optional<Json> body) const {
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("authorization", auth_);
  std::optional<Bytes> bytes;
  if (body) {
    headers.emplace_back("content-type", "application/json");
    const std::string text = toJsonText(*body);
    bytes = Bytes(text.begin(), text.end());
  }
  HttpResponse response =
      co_await httpRequest(*host_, method, std::move(address), std::move(headers), std::move(bytes), kMaxStoreBodyBytes);
  if (response.status >= 200 && response.status <= 299) {
    Answer answer;
    // Read before the response is moved into the parser on the next line.
    answer.totalPages = totalPagesOf(response);
    answer.value = co_await parseBodyJson(std::move(response));
    co_return answer;
  }
  std::string text = bodyText(response);
  auto [code, message] = storeErrorOf(text);
  // The message names the path and not the full address, so query parameters stay out of it.
  throw StoreError(method + " " + path + " -> " + std::to_string(response.status) + " " + text, response.status,
                   std::move(code), std::move(message));
}

Task<Json> WooClient::get(std::string path, Query query) const {
  // Built in its own statement because path is moved from in the next one; post, put and del keep
  // the same order.
  std::string address = url(path, query);
  Answer answer = co_await send("GET", std::move(path), std::move(address), std::nullopt);
  co_return std::move(answer.value);
}

Task<Json> WooClient::post(std::string path, Json body) const {
  std::string address = url(path);
  Answer answer = co_await send("POST", std::move(path), std::move(address), std::move(body));
  co_return std::move(answer.value);
}

Task<Json> WooClient::put(std::string path, Json body) const {
  std::string address = url(path);
  Answer answer = co_await send("PUT", std::move(path), std::move(address), std::move(body));
  co_return std::move(answer.value);
}

Task<Json> WooClient::del(std::string path) const {
  // The WooCommerce REST API takes force=true as a request to delete for good, not to move the
  // item to the trash.
  Query force;
  force.emplace_back("force", std::string("true"));
  std::string address = url(path, force);
  Answer answer = co_await send("DELETE", std::move(path), std::move(address), std::nullopt);
  co_return std::move(answer.value);
}

// Reads pages from 1 upwards and waits for onPage before asking for the next one, so pages arrive
// in order and one at a time. The reference handed to onPage is good only until its task ends. An
// empty first page is still passed on.
Task<void> WooClient::forEachPage(std::string path, Query query,
                                  std::function<Task<void>(const Json& page)> onPage) const {
  std::unordered_set<std::string> seen;  // the pages read so far, by their items
  for (double page = 1;; ++page) {
    Query q = query;
    bool hasPerPage = false, hasPage = false;
    // The client's page size and the running page number override values the caller put in the
    // query, keeping their position.
    for (auto& [name, value] : q) {
      if (name == "per_page") {
        value = static_cast<double>(perPage_);
        hasPerPage = true;
      } else if (name == "page") {
        value = page;
        hasPage = true;
      }
    }
    if (!hasPerPage) q.emplace_back("per_page", static_cast<double>(perPage_));
    if (!hasPage) q.emplace_back("page", page);
    std::string address = url(path, q);
    Answer answer = co_await send("GET", path, std::move(address), std::nullopt);
    Json& items = answer.value;
    if (!items.is_array()) throw std::runtime_error("GET " + path + ": the store's answer is not a list");
    if (!items.empty()) {
      std::string signature = pageSignature(items);
      // Without this check a store that ignores the page parameter would send full pages for ever.
      // It runs before onPage, so a repeat is not handed over, though earlier pages already have
      // been.
      if (!seen.insert(std::move(signature)).second) {
        throw std::runtime_error("GET " + path + ": page " + jsNumberToString(page) +
                                 " repeats an earlier page; the store (or a proxy in front of it) does not page "
                                 "its answers, so the read cannot finish");
      }
    }
    co_await onPage(items);
    // Must be worked out before items is moved away below. With a page size of 100 and 200 items,
    // a page total of 2 ends the read after page 2; without that header a third, empty page ends
    // it. The header can only end the read sooner, since a short page is the last one in either
    // case.
    const bool last = items.size() < static_cast<std::size_t>(perPage_) ||
                      (answer.totalPages && page >= *answer.totalPages);
    if (items.size() > kPageFreedOnLoop) releaseOffLoop(std::move(items));
    if (last) co_return;
  }
}

Task<Json> WooClient::getAll(std::string path, Query query) const {
  Json all = Json::array();
  Json* target = &all;
  // The lambda is itself a coroutine and reads target through the lambda object, which forEachPage
  // holds in onPage while it awaits each call. Items are copied because the page is const. If a
  // page fails, the exception leaves getAll and no partial list is returned.
  auto append = [target](const Json& page) -> Task<void> {
    for (const Json& item : page) target->push_back(item);
    co_return;
  };
  co_await forEachPage(std::move(path), std::move(query), append);
  co_return all;
}

// Reads one product with the configured credentials. No value means success; otherwise the result
// is the failure text, so standard exceptions do not reach the caller.
Task<std::optional<std::string>> WooClient::testConnection() const {
  std::optional<std::string> failure;
  try {
    Query q;
    q.emplace_back("per_page", 1.0);
    co_await get("products", std::move(q));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return failure;
}

}  // namespace tolvan::ui
