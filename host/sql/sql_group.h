// The SQL command group: "plugin:sql|load", "plugin:sql|select",
// "plugin:sql|execute", and the transaction commands "plugin:sql|begin",
// "plugin:sql|commit" and "plugin:sql|rollback".
//
// An address "sqlite:<file name>" names a file in the data folder. The first load
// of an address in a run creates the folder (owner-only) and the file (owner-only),
// applies the migrations attached to the address, and registers a pool of
// connections under it; concurrent loads wait for that and answer the same.
// A load that fails registers nothing, and the next load tries again.
//
// Statements outside a transaction are committed by themselves. A transaction
// (`begin` answers its id) pins one connection; statements that carry {txn: id}
// run on it until `commit` or `rollback`.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/command.h"
#include "host/sql/migrations.h"

namespace tolvan::host {
class Dispatcher;
class WorkerPool;
}  // namespace tolvan::host

namespace tolvan::host::sql {

class ConnectionPool;

class SqlGroup {
 public:
  SqlGroup(WorkerPool& workers, std::filesystem::path dataDir,
           std::map<std::string, std::vector<Migration>> migrationsByAddress, std::size_t poolSize = 4);
  ~SqlGroup();
  SqlGroup(const SqlGroup&) = delete;
  SqlGroup& operator=(const SqlGroup&) = delete;

  void registerWith(Dispatcher& dispatcher);

  // The file an address names. Throws CommandError for an address that is not
  // "sqlite:" followed by a plain file name.
  std::filesystem::path fileFor(const std::string& address) const;

  // Closes every open database (at exit).
  void closeAll();

 private:
  struct Database;
  void load(const CommandRequest& request, const Reply& reply);
  void statement(CommandRequest& request, const Reply& reply, bool rows);
  void begin(const CommandRequest& request, const Reply& reply);
  void finish(const CommandRequest& request, const Reply& reply, bool commit);
  std::shared_ptr<ConnectionPool> poolFor(const Json& args) const;
  Database& entry(const std::string& address);

  WorkerPool& workers_;
  std::filesystem::path dataDir_;
  std::map<std::string, std::vector<Migration>> migrations_;
  std::size_t poolSize_;
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Database>> databases_;
};

}  // namespace tolvan::host::sql
