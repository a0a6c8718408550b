// The store's REST client: addresses, HTTP Basic authentication, JSON bodies,
// one error text for every answer outside 200-299, and paged reads.
//
// Every request travels through the host's HTTP commands. A client holds only
// the values it was built with, so callers build one per operation.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ui/core/host.h"
#include "ui/core/settings.h"

namespace tolvan::ui {

using QueryValue = std::variant<std::string, double>;
using Query = std::vector<std::pair<std::string, QueryValue>>;

// A failed store request; its message is "METHOD path -> status body". When the
// body is the store's error object {"code", "message", "data"}, its code and
// message are kept as well.
class StoreError : public std::runtime_error {
 public:
  StoreError(std::string text, int status, std::string code = {}, std::string storeMessage = {})
      : std::runtime_error(std::move(text)),
        status_(status),
        code_(std::move(code)),
        storeMessage_(std::move(storeMessage)) {}
  int status() const { return status_; }
  // The store's error code ("rest_invalid_param"); "" when the body was not its error object.
  const std::string& code() const { return code_; }
  // The store's own words ("Missing parameter(s): email"); "" when it gave none.
  const std::string& storeMessage() const { return storeMessage_; }

 private:
  int status_;
  std::string code_;
  std::string storeMessage_;
};

// Whether a failed request was the store refusing what was sent, as opposed to
// a failure of the link. A refusal is a 4xx answer carrying the store's error
// object: the same request gets the same answer, and nothing was written. Not
// refusals: no answer at all, 5xx, an answer that is not the store's (a proxy's
// page), and the 4xx statuses that refuse the link itself rather than the
// record (401 and 403 for the keys, 404 for a missing route, 408 and 429).
// Those say nothing about the record, and for a write nothing about whether
// it was applied.
bool isStoreRefusal(const std::exception_ptr& failure);

// The reason to show for a failure: the store's own message for a refusal that
// carries one, else the failure's whole text.
std::string failureReason(const std::exception_ptr& failure);

// A page size from 1 to MAX_SYNC_PAGE_SIZE; DEFAULT_SYNC_PAGE_SIZE for anything unusable.
int clampPageSize(std::optional<std::string_view> text);

// Standard Base64 of the text taken as one byte per character (characters up to
// U+00FF); throws for a character above it.
std::string base64Latin1(std::string_view utf8);

// application/x-www-form-urlencoded serialisation of one name or value.
std::string formUrlEncode(std::string_view text);

// The largest answer body a store request accepts.
inline constexpr std::size_t kMaxStoreBodyBytes = 64u * 1024 * 1024;

class WooClient {
 public:
  WooClient(Host& host, const Settings& settings, std::string ns = "wc/v3");

  const std::string& base() const { return base_; }
  int perPage() const { return perPage_; }

  // The full address of a path with a query. Throws for a base that is not an
  // absolute address (no store address).
  std::string url(std::string_view path, const Query& query = {}) const;

  Task<Json> get(std::string path, Query query = {}) const;
  Task<Json> post(std::string path, Json body) const;
  Task<Json> put(std::string path, Json body) const;
  Task<Json> del(std::string path) const;

  // Reads page 1, 2, ... of a collection, handing each page to `onPage`. It
  // stops after a page that holds fewer items than perPage, or after the last
  // page that the store's X-WP-TotalPages header names. A page whose items are
  // those of an earlier page (a store or proxy that ignores `page` answers page
  // 1 again and again) ends the read with an error before it is handed on, so
  // a read always ends.
  Task<void> forEachPage(std::string path, Query query, std::function<Task<void>(const Json& page)> onPage) const;
  Task<Json> getAll(std::string path, Query query = {}) const;

  // None when the store answered; else the failure's text. Never throws.
  Task<std::optional<std::string>> testConnection() const;

 private:
  struct Answer {
    Json value;
    std::optional<double> totalPages;  // X-WP-TotalPages, when sent and a number
  };
  Task<Answer> send(std::string method, std::string path, std::string address, std::optional<Json> body) const;

  Host* host_;
  std::string base_;
  std::string auth_;
  int perPage_;
};

}  // namespace tolvan::ui
