#include "host/sql/connection.h"

#include <sqlite3.h>

#include <cmath>
#include <fmt/format.h>

#include "host/command.h"
#include "ui/core/json_text.h"

namespace tolvan::host::sql {
namespace {

constexpr std::size_t kStatementCacheSize = 128;

// SQLITE_SCHEMA means a statement was compiled against a schema that another
// connection of the pool changed meanwhile (the kept tables and triggers made
// again at open, say). SQLite compiles it again once by itself and gives up when
// that second compile meets a change too, which compiling the triggers that
// write to a full-text table can do on a connection that had not yet read the
// latest schema. Nothing of the statement has run then: it is compiled again,
// against the schema as it now stands, a few times more before the failure is
// passed on.
constexpr int kSchemaAttempts = 5;

// Resets a cached statement when the run is over, however it ends.
struct StatementRun {
  sqlite3_stmt* stmt;
  ~StatementRun() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

Json readColumn(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return Json(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT:
      return Json(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return Json(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, i));
      const int size = sqlite3_column_bytes(stmt, i);
      Json bytes = Json::array();
      for (int k = 0; k < size; ++k) bytes.push_back(static_cast<int>(data[k]));
      return bytes;
    }
    default:
      return Json(nullptr);
  }
}

}  // namespace

std::string databaseErrorText(int code, const char* message) {
  return fmt::format("error returned from database: ({}) {}", code, message ? message : "unknown error");
}

Connection::Connection(const std::filesystem::path& file) {
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(file.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = databaseErrorText(rc, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    sqlite3_close(db_);
    db_ = nullptr;
    throw CommandError(text);
  }
  sqlite3_extended_result_codes(db_, 1);
  try {
    exec("PRAGMA foreign_keys = ON");
    sqlite3_busy_timeout(db_, 5000);
    exec("PRAGMA journal_mode = WAL");
    exec("PRAGMA synchronous = FULL");
    // A catalogue of 100,000 products and its indexes take some tens of MiB:
    // SQLite's default page cache of 2 MiB per connection would read most
    // pages of a search from the file again each time. At most this much per
    // connection, and only as pages are read.
    exec("PRAGMA cache_size = -32768");
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

Connection::~Connection() {
  for (auto& [query, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

void Connection::fail(int code) const { throw CommandError(databaseErrorText(code, sqlite3_errmsg(db_))); }

void Connection::exec(const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string text = databaseErrorText(rc, message ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    throw CommandError(text);
  }
}

sqlite3_stmt* Connection::prepare(const std::string& query) {
  if (auto it = cache_.find(query); it != cache_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = SQLITE_SCHEMA;
  for (int attempt = 0; rc == SQLITE_SCHEMA && attempt < kSchemaAttempts; ++attempt) {
    rc = sqlite3_prepare_v3(db_, query.c_str(), static_cast<int>(query.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                            &tail);
  }
  if (rc != SQLITE_OK) fail(rc);
  if (stmt == nullptr) throw CommandError("the query holds no SQL statement");
  // One statement per call: whatever follows may only be blanks or comments.
  if (tail != nullptr && *tail != '\0') {
    sqlite3_stmt* next = nullptr;
    rc = sqlite3_prepare_v2(db_, tail, -1, &next, nullptr);
    sqlite3_finalize(next);
    if (rc != SQLITE_OK || next != nullptr) {
      sqlite3_finalize(stmt);
      throw CommandError("the query holds more than one SQL statement");
    }
  }
  if (cache_.size() >= kStatementCacheSize) {
    for (auto& [q, s] : cache_) sqlite3_finalize(s);
    cache_.clear();
  }
  cache_.emplace(query, stmt);
  return stmt;
}

void Connection::bindAll(sqlite3_stmt* stmt, const Json& values) {
  if (!values.is_null() && !values.is_array()) throw CommandError("values must be a list");
  const int expected = sqlite3_bind_parameter_count(stmt);
  const int given = values.is_array() ? static_cast<int>(values.size()) : 0;
  if (given != expected) {
    throw CommandError(fmt::format("the statement takes {} values, {} were given", expected, given));
  }
  for (int i = 0; i < given; ++i) {
    const Json& v = values[static_cast<std::size_t>(i)];
    const int index = i + 1;
    int rc = SQLITE_OK;
    if (v.is_null()) {
      rc = sqlite3_bind_null(stmt, index);
    } else if (v.is_number()) {
      const double d = v.get<double>();
      rc = std::isfinite(d) ? sqlite3_bind_double(stmt, index, d) : sqlite3_bind_null(stmt, index);
    } else if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      rc = sqlite3_bind_text(stmt, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    } else {
      const std::string text = ui::toJsonText(v);
      rc = sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) fail(rc);
  }
}

int Connection::firstStep(sqlite3_stmt* stmt) {
  // A statement that fails with SQLITE_SCHEMA has not begun: run it again, which
  // compiles it again (its values stay bound).
  int rc = sqlite3_step(stmt);
  for (int attempt = 1; rc == SQLITE_SCHEMA && attempt < kSchemaAttempts; ++attempt) {
    sqlite3_reset(stmt);
    rc = sqlite3_step(stmt);
  }
  return rc;
}

Json Connection::select(const std::string& query, const Json& values) {
  sqlite3_stmt* stmt = prepare(query);
  StatementRun run{stmt};
  bindAll(stmt, values);
  const int columns = sqlite3_column_count(stmt);
  Json rows = Json::array();
  for (bool first = true;; first = false) {
    int rc = first ? firstStep(stmt) : sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail(rc);
    Json row = Json::object();
    for (int i = 0; i < columns; ++i) row[sqlite3_column_name(stmt, i)] = readColumn(stmt, i);
    rows.push_back(std::move(row));
  }
  return rows;
}

Json Connection::execute(const std::string& query, const Json& values) {
  sqlite3_stmt* stmt = prepare(query);
  StatementRun run{stmt};
  bindAll(stmt, values);
  int rc = firstStep(stmt);
  while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE) fail(rc);
  return Json::array({static_cast<std::int64_t>(sqlite3_changes64(db_)),
                      static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_))});
}

}  // namespace tolvan::host::sql
