// A raw SQLite handle on a benchmark's database file: the reference that a
// figure measured through the whole road is printed beside.
#pragma once

#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "ui/core/host.h"

namespace tolvan::bench {

// The same statement run on a raw handle, values bound as the road binds them
// (numbers as REAL, texts as TEXT), every column of every row read.
class RawDatabase {
 public:
  explicit RawDatabase(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      throw std::runtime_error("cannot open " + file.string());
    }
    sqlite3_exec(db_, "PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
  }
  ~RawDatabase() {
    for (auto& [q, s] : cache_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  std::size_t run(const std::string& query, const ui::Json& values) {
    sqlite3_stmt* stmt = prepare(query);
    for (std::size_t i = 0; i < values.size(); ++i) {
      const int index = static_cast<int>(i) + 1;
      if (values[i].is_number()) {
        sqlite3_bind_double(stmt, index, values[i].get<double>());
      } else {
        const auto& s = values[i].get_ref<const std::string&>();
        sqlite3_bind_text(stmt, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      }
    }
    std::size_t rows = 0;
    const int columns = sqlite3_column_count(stmt);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      ++rows;
      for (int c = 0; c < columns; ++c) {
        switch (sqlite3_column_type(stmt, c)) {
          case SQLITE_INTEGER: benchmark::DoNotOptimize(sqlite3_column_int64(stmt, c)); break;
          case SQLITE_FLOAT: benchmark::DoNotOptimize(sqlite3_column_double(stmt, c)); break;
          case SQLITE_TEXT: benchmark::DoNotOptimize(sqlite3_column_text(stmt, c)); break;
          default: break;
        }
      }
    }
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return rows;
  }

 private:
  sqlite3_stmt* prepare(const std::string& query) {
    if (auto it = cache_.find(query); it != cache_.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, query.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
    cache_.emplace(query, stmt);
    return stmt;
  }

  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> cache_;
};

}  // namespace tolvan::bench
