/*
 * Answers the SQL commands by finding the connection pool of the given address and handing it a
 * job that replies when it is done. `load` has to succeed first: it runs on a worker, prepares the
 * file, migrates it and publishes the pool that the other commands look up. `mutex_` guards the
 * table of databases and their pool pointers, and is held for short lookups, not while SQL runs.
 * Errors inside a job or a load go out through the reply, while bad arguments, unloaded databases
 * and unknown transactions throw CommandError to the caller.
 */
#include "host/sql/sql_group.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/dispatcher.h"
#include "host/sql/connection_pool.h"
#include "host/worker_pool.h"

namespace tolvan::host::sql {
namespace {

constexpr std::string_view kScheme = "sqlite:";

// Returns a reference into `args`, so a caller that needs the text after the request is gone must
// copy it.
const std::string& textArg(const Json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) throw CommandError(std::string("missing text argument `") + name + "`");
  return it->get_ref<const std::string&>();
}

std::int64_t txnArg(const Json& args) {
  auto it = args.find("txn");
  if (it == args.end() || !it->is_number()) throw CommandError("missing argument `txn`");
  return it->get<std::int64_t>();
}

// The statement's values, taken out of the arguments rather than copied: a page
// of rows holds thousands, and this runs on the caller's thread.
Json takeValues(Json& args) {
  // A missing or null `values` means a statement without parameters. The other arguments stay
  // usable after the move.
  auto it = args.find("values");
  if (it == args.end() || it->is_null()) return Json::array();
  return std::move(*it);
}

// The data folder and the database file are readable by their owner only.
void prepareFile(const std::filesystem::path& file) {
  std::error_code ec;
  const auto dir = file.parent_path();
  // Permissions are set on a folder created here; one that already exists keeps its own.
  if (!std::filesystem::exists(dir)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) throw CommandError("unable to create the folder " + dir.string() + ": " + ec.message());
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  // The mode given to open applies only to a new file, so fchmod also covers an existing one. The
  // descriptor is closed before this load opens its connection, because POSIX drops a process's
  // locks on a file when any of its descriptors for that file closes.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw CommandError("unable to open the database file " + file.string() + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  ::close(fd);
}

}  // namespace

// An entry can exist without a pool, while a load is running or after one failed. `pool` is read
// and written under `mutex_`; `loading` only puts loads of the same address in line.
struct SqlGroup::Database {
  std::mutex loading;                    // held while a load opens and migrates
  std::shared_ptr<ConnectionPool> pool;  // set once a load has succeeded
};

SqlGroup::SqlGroup(WorkerPool& workers, std::filesystem::path dataDir,
                   std::map<std::string, std::vector<Migration>> migrationsByAddress, std::size_t poolSize)
    : workers_(workers),
      dataDir_(std::move(dataDir)),
      migrations_(std::move(migrationsByAddress)),
      poolSize_(poolSize) {}

SqlGroup::~SqlGroup() { closeAll(); }

void SqlGroup::closeAll() {
  // The entries are moved out under the lock and destroyed after it is released, so waiting for
  // pool threads does not block other users of `mutex_`. A second call finds an empty map.
  std::map<std::string, std::unique_ptr<Database>> open;
  {
    std::lock_guard lock(mutex_);
    open.swap(databases_);
  }
  // Pools join their threads as they are destroyed here.
}

std::filesystem::path SqlGroup::fileFor(const std::string& address) const {
  if (address.rfind(kScheme, 0) != 0) throw CommandError("invalid database address " + address);
  // "sqlite:tolvan.db" gives "tolvan.db". The explicit length 3 in the check below makes the zero
  // byte one of the refused characters, and the colon rule refuses names such as ":memory:".
  const std::string name = address.substr(kScheme.size());
  // Only a plain file name inside the data folder: no folders, no parent steps.
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string("/\\\0", 3)) != std::string::npos ||
      name.front() == ':') {
    throw CommandError("invalid database address " + address);
  }
  return dataDir_ / name;
}

SqlGroup::Database& SqlGroup::entry(const std::string& address) {
  std::lock_guard lock(mutex_);
  // The map holds pointers, so the returned reference stays valid when other addresses are added,
  // until closeAll removes the entry.
  auto& slot = databases_[address];
  if (!slot) slot = std::make_unique<Database>();
  return *slot;
}

std::shared_ptr<ConnectionPool> SqlGroup::poolFor(const Json& args) const {
  const std::string& address = textArg(args, "db");
  std::lock_guard lock(mutex_);
  auto it = databases_.find(address);
  if (it == databases_.end() || !it->second->pool) throw CommandError("database " + address + " is not loaded");
  // The caller gets shared ownership, so the pool outlives the lookup even if closeAll drops the
  // entry meanwhile.
  return it->second->pool;
}

void SqlGroup::registerWith(Dispatcher& dispatcher) {
  dispatcher.registerCommand("plugin:sql|load", [this](CommandRequest req, Reply reply) {
    // Opening and migrating can take long, so this runs on a worker. The handlers capture `this`,
    // so the group must outlive them and any posted load.
    workers_.post([this, req = std::move(req), reply = std::move(reply)] { load(req, reply); });
  });
  dispatcher.registerCommand("plugin:sql|select",
                             [this](CommandRequest req, Reply reply) { statement(req, reply, true); });
  dispatcher.registerCommand("plugin:sql|execute",
                             [this](CommandRequest req, Reply reply) { statement(req, reply, false); });
  dispatcher.registerCommand("plugin:sql|begin", [this](CommandRequest req, Reply reply) { begin(req, reply); });
  dispatcher.registerCommand("plugin:sql|commit",
                             [this](CommandRequest req, Reply reply) { finish(req, reply, true); });
  dispatcher.registerCommand("plugin:sql|rollback",
                             [this](CommandRequest req, Reply reply) { finish(req, reply, false); });
}

void SqlGroup::load(const CommandRequest& request, const Reply& reply) {
  try {
    const std::string address = textArg(request.args, "db");
    const auto file = fileFor(address);
    Database& db = entry(address);
    // Taken before `mutex_`, and that order must be kept. After the wait the pool is checked
    // again, since the load ahead may have finished the work.
    std::lock_guard loading(db.loading);  // every other load of the address waits here
    {
      std::lock_guard lock(mutex_);
      if (db.pool) {
        reply(CommandResult::json(address));
        return;
      }
    }
    prepareFile(file);
    // Migrations run on this single connection before the pool exists, so no statement can see a
    // half-migrated schema. The connection then becomes the pool's first.
    auto first = std::make_unique<Connection>(file);
    if (auto it = migrations_.find(address); it != migrations_.end()) {
      try {
        applyMigrations(first->raw(), it->second);
      } catch (const MigrationError& e) {
        throw CommandError(e.what());
      }
    }
    auto pool = std::make_shared<ConnectionPool>(file, std::move(first), poolSize_);
    {
      std::lock_guard lock(mutex_);
      // Published last: an exception in any earlier step leaves the pool null, which lets a later
      // load start over.
      db.pool = std::move(pool);
    }
    reply(CommandResult::json(address));
  } catch (const std::exception& e) {
    reply(CommandResult::failure(e.what()));
  }
}

void SqlGroup::statement(CommandRequest& request, const Reply& reply, bool rows) {
  auto pool = poolFor(request.args);
  Json values = takeValues(request.args);
  const Json& args = request.args;
  std::string query = textArg(args, "query");
  // The job owns its query, values and reply, because the request may be gone by the time it runs.
  auto job = [query = std::move(query), values = std::move(values), reply, rows](Connection& c) {
    try {
      reply(CommandResult::json(rows ? c.select(query, values) : c.execute(query, values)));
    } catch (const std::exception& e) {
      reply(CommandResult::failure(e.what()));
    }
  };
  // A null `txn` counts as absent, and the statement then goes to the pool without a pinned
  // connection.
  if (args.contains("txn") && !args["txn"].is_null()) {
    if (!pool->runPinned(txnArg(args), std::move(job))) throw CommandError("no such transaction");
  } else {
    pool->run(std::move(job));
  }
}

void SqlGroup::begin(const CommandRequest& request, const Reply& reply) {
  auto pool = poolFor(request.args);
  pool->begin([reply](Connection& c, std::int64_t id) {
    try {
      // IMMEDIATE takes the write lock now, so the transaction never fails later
      // for a lock it could not upgrade.
      c.exec("BEGIN IMMEDIATE");
    } catch (const std::exception& e) {
      reply(CommandResult::failure(e.what()));
      // False tells the pool that no transaction was started. The id is sent only after BEGIN has
      // succeeded, so a client never receives one for a transaction that failed to open.
      return false;
    }
    reply(CommandResult::json(id));
    return true;
  });
}

void SqlGroup::finish(const CommandRequest& request, const Reply& reply, bool commit) {
  auto pool = poolFor(request.args);
  const bool found = pool->finish(txnArg(request.args), [reply, commit](Connection& c) {
    try {
      c.exec(commit ? "COMMIT" : "ROLLBACK");
      reply(CommandResult::json(nullptr));
    } catch (const std::exception& e) {
      // A commit that fails leaves nothing half done behind it.
      try {
        // SQLite can leave the transaction open when COMMIT fails, for example when the database
        // is busy. An error from this rollback is swallowed so that the reply carries the first
        // one.
        c.exec("ROLLBACK");
      } catch (...) {
      }
      reply(CommandResult::failure(e.what()));
    }
  });
  if (!found) throw CommandError("no such transaction");
}

}  // namespace tolvan::host::sql
