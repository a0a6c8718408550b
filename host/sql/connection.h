// One SQLite connection of a pool, with its statement cache.
//
// Values cross as JSON: a number is bound as REAL (whole numbers too), a text as
// TEXT, null and a non-finite number as NULL, and true, false, lists and records
// as their compact JSON text. Rows come back typed by how SQLite holds each
// value: INTEGER as a whole number, REAL as a number, TEXT as text, BLOB as a list
// of byte values, NULL as null.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

struct sqlite3;
struct sqlite3_stmt;

namespace tolvan::host::sql {

using Json = nlohmann::ordered_json;

class Connection {
 public:
  // Opens (creating when missing) the file with foreign keys enforced, a 5 s
  // busy wait, write-ahead logging and synchronous=FULL. Throws CommandError.
  explicit Connection(const std::filesystem::path& file);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement. Answers the list of row records.
  Json select(const std::string& query, const Json& values);
  // Runs one statement. Answers [rows affected, last insert id].
  Json execute(const std::string& query, const Json& values);
  // Runs statement text without values or answer (transaction control).
  void exec(const char* sql);

  sqlite3* raw() { return db_; }

 private:
  sqlite3_stmt* prepare(const std::string& query);
  // sqlite3_step for a statement's first row, compiled again after a schema change.
  int firstStep(sqlite3_stmt* stmt);
  void bindAll(sqlite3_stmt* stmt, const Json& values);
  [[noreturn]] void fail(int code) const;

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// The text of a failure reported by the database, as the SQL group passes it on.
std::string databaseErrorText(int code, const char* message);

}  // namespace tolvan::host::sql
