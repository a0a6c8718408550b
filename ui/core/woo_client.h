// The store's REST client: addresses, HTTP Basic authentication, JSON bodies,
// one error text for every answer outside 200-299, and paged reads.
//
// Every request travels through the host's HTTP commands. A client holds only
// the values it was built with, so callers build one per operation.
#pragma once

#include <cstddef>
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

// A failed store request; its message is "METHOD path -> status body".
class StoreError : public std::runtime_error {
 public:
  StoreError(std::string text, int status) : std::runtime_error(std::move(text)), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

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

  // Reads page 1, 2, ... of a collection, handing each page to `onPage`, until a
  // page holds fewer items than perPage.
  Task<void> forEachPage(std::string path, Query query, std::function<Task<void>(const Json& page)> onPage) const;
  Task<Json> getAll(std::string path, Query query = {}) const;

  // None when the store answered; else the failure's text. Never throws.
  Task<std::optional<std::string>> testConnection() const;

 private:
  Task<Json> send(std::string method, std::string path, std::string address, std::optional<Json> body) const;

  Host* host_;
  std::string base_;
  std::string auth_;
  int perPage_;
};

}  // namespace tolvan::ui
