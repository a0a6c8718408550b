/*
 * Sends SQL to the host as "plugin:sql" commands and reads the answers. DatabaseHandle and
 * Transaction build the same argument record, except that a Transaction adds its id as "txn",
 * which ties the statement to the open transaction. getDb comes first, since it loads the database
 * and prepares the schema; inTransaction chains it with begin, body, and commit or rollback.
 */
#include "ui/core/db.h"

#include "ui/core/runtime_indexes.h"

#include <exception>

namespace tolvan::ui {
namespace {

Json statementArgs(const std::string& address, std::string query, Json values, const Json* txn) {
  Json args = {{"db", address}, {"query", std::move(query)}, {"values", std::move(values)}};
  if (txn != nullptr) args["txn"] = *txn;
  return args;
}

Json dbArgs(const std::string& address, const Json* txn) {
  Json args = {{"db", address}};
  if (txn != nullptr) args["txn"] = *txn;
  return args;
}

// The answer is read as the pair [rows affected, last insert id]: [1, 42] gives 1 and 42. Another
// shape, or an element that is no number, leaves zeros instead of failing.
ExecuteResult executeResult(const Json& answer) {
  ExecuteResult r;
  if (answer.is_array() && answer.size() == 2) {
    r.rowsAffected = numberOf(answer[0]).value_or(0);
    r.lastInsertId = numberOf(answer[1]).value_or(0);
  }
  return r;
}

}  // namespace

// Argument records are built in statements of their own: g++ 12 miscompiles
// braced lists that live across a co_await.
Task<Json> DatabaseHandle::select(std::string query, Json values) const {
  Json args = statementArgs(address_, std::move(query), std::move(values), nullptr);
  co_return co_await host_->call("plugin:sql|select", std::move(args));
}

Task<ExecuteResult> DatabaseHandle::execute(std::string query, Json values) const {
  Json args = statementArgs(address_, std::move(query), std::move(values), nullptr);
  Json answer = co_await host_->call("plugin:sql|execute", std::move(args));
  co_return executeResult(answer);
}

Task<void> DatabaseHandle::transaction(std::function<Task<void>(Transaction&)> body) const {
  Json beginArgs = dbArgs(address_, nullptr);
  Json id = co_await host_->call("plugin:sql|begin", std::move(beginArgs));
  // The transaction object lives in this coroutine's frame, so the body must not keep its
  // reference after it finishes.
  Transaction tx(*host_, address_, id);
  std::exception_ptr failure;
  try {
    co_await body(tx);
  } catch (...) {
    // C++ forbids co_await inside a catch handler, so the failure is stored and the rollback runs
    // after the block.
    failure = std::current_exception();
  }
  if (failure) {
    try {
      Json rollbackArgs = dbArgs(address_, &id);
      co_await host_->call("plugin:sql|rollback", std::move(rollbackArgs));
    } catch (...) {
      // The body's failure is the one worth reporting.
    }
    std::rethrow_exception(failure);
  }
  Json commitArgs = dbArgs(address_, &id);
  co_await host_->call("plugin:sql|commit", std::move(commitArgs));
}

Task<Json> Transaction::select(std::string query, Json values) const {
  Json args = statementArgs(address_, std::move(query), std::move(values), &id_);
  co_return co_await host_->call("plugin:sql|select", std::move(args));
}

Task<ExecuteResult> Transaction::execute(std::string query, Json values) const {
  Json args = statementArgs(address_, std::move(query), std::move(values), &id_);
  Json answer = co_await host_->call("plugin:sql|execute", std::move(args));
  co_return executeResult(answer);
}

Task<DatabaseHandle> getDb(Host& host) {
  if (host.heldDatabase) co_return DatabaseHandle(host, *host.heldDatabase);
  Json args = dbArgs(kDatabaseAddress, nullptr);
  Json answer = co_await host.call("plugin:sql|load", std::move(args));
  std::string address = answer.is_string() ? answer.get<std::string>() : std::string(kDatabaseAddress);
  DatabaseHandle db(host, address);
  // Runs before the address is stored: if it throws, heldDatabase stays empty and the next getDb
  // loads and prepares again.
  co_await prepareRuntimeSchema(db);
  host.heldDatabase = address;
  co_return db;
}

Task<void> inTransaction(Host& host, std::function<Task<void>(Transaction&)> body) {
  DatabaseHandle db = co_await getDb(host);
  co_await db.transaction(std::move(body));
}

std::optional<double> numberOf(const Json& value) {
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

const Json& columnOf(const Json& row, const char* name) {
  // Gives the missing cases something to refer to after the return. Otherwise the result points
  // into the row itself, so it must not outlive that row; don't pass a temporary row and keep the
  // reference.
  static const Json null;
  if (!row.is_object()) return null;
  auto it = row.find(name);
  return it == row.end() ? null : *it;
}

std::string textOf(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return {};
}

}  // namespace tolvan::ui
