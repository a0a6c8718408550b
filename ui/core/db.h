// The interface's road to the local database.
//
// `getDb` gives the DatabaseHandle for "sqlite:tolvan.db"; the first call opens
// the database (the host applies the migrations then), and a failed open holds
// nothing, so the next call tries again. Every statement is one SQL statement
// with "?" placeholders and positional values. Outside a transaction each is
// committed by itself; `transaction` groups writes that must be all or nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "ui/core/host.h"

namespace tolvan::ui {

inline constexpr const char* kDatabaseAddress = "sqlite:tolvan.db";

struct ExecuteResult {
  double rowsAffected = 0;
  double lastInsertId = 0;
};

class Transaction;

// Where statements run: the database itself (each statement committed by itself)
// or one open transaction. Operations that must be all or nothing take a Sql and
// are handed the transaction they belong to.
class Sql {
 public:
  virtual ~Sql() = default;
  virtual Task<Json> select(std::string query, Json values = Json::array()) const = 0;
  virtual Task<ExecuteResult> execute(std::string query, Json values = Json::array()) const = 0;
};

class DatabaseHandle : public Sql {
 public:
  DatabaseHandle() = default;
  DatabaseHandle(Host& host, std::string address) : host_(&host), address_(std::move(address)) {}

  const std::string& address() const { return address_; }

  // Rows in the order the database yields them, each a record from column name
  // (or alias) to value.
  Task<Json> select(std::string query, Json values = Json::array()) const override;
  Task<ExecuteResult> execute(std::string query, Json values = Json::array()) const override;

  // Runs `body` in one transaction on a connection of its own: committed when the
  // body returns, rolled back when it throws (the failure then passes on). While
  // it runs, other flows' writes wait for it; their reads do not.
  Task<void> transaction(std::function<Task<void>(Transaction&)> body) const;

 private:
  Host* host_ = nullptr;
  std::string address_;
};

// The statements of one open transaction.
class Transaction : public Sql {
 public:
  Transaction(Host& host, std::string address, Json id) : host_(&host), address_(std::move(address)), id_(std::move(id)) {}
  Task<Json> select(std::string query, Json values = Json::array()) const override;
  Task<ExecuteResult> execute(std::string query, Json values = Json::array()) const override;

 private:
  Host* host_;
  std::string address_;
  Json id_;
};

Task<DatabaseHandle> getDb(Host& host);

// Runs `body` in one transaction of the database (getDb, then transaction).
Task<void> inTransaction(Host& host, std::function<Task<void>(Transaction&)> body);

// Reading values from rows: a number whether SQLite held it as INTEGER or REAL.
std::optional<double> numberOf(const Json& value);
// A text column's value; null (or a missing column) reads as the empty text.
std::string textOf(const Json& value);
// A row's column, or null when the row is no record or lacks the column.
const Json& columnOf(const Json& row, const char* name);

}  // namespace tolvan::ui
