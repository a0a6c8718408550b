/*
 * Compares a list of migrations with the rows a database keeps about earlier runs, then applies
 * whatever the database lacks. builtinMigrations pairs the description table with the compiled-in
 * texts, and applyMigrations takes such a list with a connection the caller owns. All recorded
 * rows are checked before the first applyOne call, so a refusal comes before any migration
 * statement runs. The sha384 digest ties the runs together: applyOne stores it with the row, and
 * each later run computes it again from the list's text. Failure messages come from the
 * connection's last error, so they must be read before another SQLite call replaces it.
 */
#include "host/sql/migrations.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace tolvan::host::sql {
namespace {

// Versions and descriptions of the compiled-in migrations, in order. The file
// of a version supplies its text.
constexpr std::pair<std::int64_t, std::string_view> kDescriptions[] = {
    {1, "initial schema"},
    {2, "ticket number"},
    {3, "fiscal ledger"},
    {4, "product flags"},
    {5, "category fields"},
    {6, "per-product tax rate"},
    {7, "tax rate per order line"},
    {8, "list price per order line"},
    {9, "product stock status"},
    {10, "split payments"},
    {11, "loyalty points"},
    {12, "top sellers index"},
    {13, "product edit fields"},
};

// Run at the start of each applyMigrations call; IF NOT EXISTS leaves a table that is already
// there, and its rows, untouched.
constexpr const char* kCreateBookkeeping =
    "CREATE TABLE IF NOT EXISTS _schema_migrations ("
    " version BIGINT PRIMARY KEY,"
    " description TEXT NOT NULL,"
    " installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,"
    " success BOOLEAN NOT NULL,"
    " checksum BLOB NOT NULL,"
    " execution_time BIGINT NOT NULL)";

// The version a migration file is named for ("0004_product_flags.sql" -> 4).
std::optional<std::int64_t> versionOfFileName(std::string_view name) {
  const auto underscore = name.find('_');
  // A name with no underscore, or with nothing before it, has no version.
  if (underscore == 0 || underscore == std::string_view::npos) return std::nullopt;
  std::int64_t version = 0;
  const char* first = name.data();
  const char* last = name.data() + underscore;
  const auto [end, ec] = std::from_chars(first, last, version);
  // The digits must reach right up to the underscore: "0004_x" gives 4, while "12a_x" stops at the
  // "a" and is refused, as is a number too large for 64 bits.
  if (ec != std::errc{} || end != last) return std::nullopt;
  return version;
}

struct StatementDeleter {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// Prepares one statement; returns null and leaves the error on `db` on failure.
Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  // The result code is dropped because a null statement already tells the caller of the failure.
  sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  return Statement{stmt};
}

// Runs `sql` (any number of statements); returns SQLite's message on failure.
std::optional<std::string> execute(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return std::nullopt;
  // Copied before the free below, since SQLite allocated the message and the caller gets a string
  // of its own.
  std::string text = message ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return text;
}

// The checksum is held as a byte string with its length, so zero bytes inside it count and a
// stored value of another length never equals a digest.
struct AppliedVersion {
  std::int64_t version;
  std::string checksum;  // the stored bytes
};

[[noreturn]] void refuseBookkeeping(sqlite3* db) {
  throw MigrationError(std::string("cannot read _schema_migrations: ") + sqlite3_errmsg(db));
}

// Steps before any write: a partly applied version refuses the file.
void refusePartlyApplied(sqlite3* db) {
  // applyOne only ever inserts TRUE, inside the migration's own transaction, so a row found here
  // was not written by it. The lowest such version is the one reported.
  const Statement stmt =
      prepare(db, "SELECT version FROM _schema_migrations WHERE NOT success ORDER BY version LIMIT 1");
  if (!stmt) refuseBookkeeping(db);
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_ROW) {
    throw MigrationError("migration " + std::to_string(sqlite3_column_int64(stmt.get(), 0)) +
                         " was partly applied");
  }
  if (rc != SQLITE_DONE) refuseBookkeeping(db);
}

std::vector<AppliedVersion> readApplied(sqlite3* db) {
  const Statement stmt = prepare(db, "SELECT version, checksum FROM _schema_migrations ORDER BY version");
  if (!stmt) refuseBookkeeping(db);
  std::vector<AppliedVersion> applied;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    // The blob is fetched before its size, and copied because the next step invalidates the
    // pointer. SQLite gives null for an empty blob, which becomes an empty string.
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt.get(), 1));
    const int size = sqlite3_column_bytes(stmt.get(), 1);
    applied.push_back({sqlite3_column_int64(stmt.get(), 0),
                       bytes ? std::string(bytes, static_cast<std::size_t>(size)) : std::string()});
  }
  if (rc != SQLITE_DONE) refuseBookkeeping(db);
  return applied;
}

std::string failureText(const Migration& migration, std::string_view message) {
  return "migration " + std::to_string(migration.version) + " (" + migration.description +
         ") failed: " + std::string(message);
}

// Applies one pending migration in its own transaction, then records how long
// it took. On failure nothing of the migration remains.
void applyOne(sqlite3* db, const Migration& migration) {
  const auto start = std::chrono::steady_clock::now();

  // IMMEDIATE takes the write lock now, so a busy database fails here, before the migration's
  // statements. Nothing has been opened yet, hence the plain throw without a rollback.
  if (auto error = execute(db, "BEGIN IMMEDIATE")) throw MigrationError(failureText(migration, *error));

  // From here on the transaction is ours; undo it before reporting.
  const auto fail = [&](std::string message) {
    // Some errors make SQLite roll back by itself, and a second ROLLBACK would then fail. The
    // message came in as a string of its own, so the rollback cannot overwrite it.
    if (!sqlite3_get_autocommit(db)) execute(db, "ROLLBACK");
    throw MigrationError(failureText(migration, message));
  };

  // The text runs inside the transaction opened above and must hold no BEGIN or COMMIT: a BEGIN
  // would fail, and a COMMIT would keep changes that a later failure could no longer undo.
  if (auto error = execute(db, migration.sql.c_str())) fail(std::move(*error));

  {
    // Inserted in the same transaction as the schema change, so that both are kept or neither is.
    // The enclosing block finalizes the statement before COMMIT.
    const Statement insert = prepare(db,
                                     "INSERT INTO _schema_migrations"
                                     " (version, description, success, checksum, execution_time)"
                                     " VALUES (?1, ?2, TRUE, ?3, -1)");
    if (!insert) fail(sqlite3_errmsg(db));
    const auto checksum = sha384(migration.sql);
    sqlite3_bind_int64(insert.get(), 1, migration.version);
    sqlite3_bind_text(insert.get(), 2, migration.description.data(),
                      static_cast<int>(migration.description.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert.get(), 3, checksum.data(), static_cast<int>(checksum.size()),
                      SQLITE_TRANSIENT);
    if (sqlite3_step(insert.get()) != SQLITE_DONE) fail(sqlite3_errmsg(db));
  }

  // A deferred foreign key violation shows up only here and leaves the transaction open, so this
  // failure goes through the rollback too.
  if (auto error = execute(db, "COMMIT")) fail(std::move(*error));

  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  // The time includes the COMMIT, so it can only be written afterwards. A row still at -1 counts
  // as applied all the same, because readApplied looks at version and checksum alone.
  const Statement update =
      prepare(db, "UPDATE _schema_migrations SET execution_time = ?1 WHERE version = ?2");
  if (!update) throw MigrationError(failureText(migration, sqlite3_errmsg(db)));
  sqlite3_bind_int64(update.get(), 1, static_cast<std::int64_t>(elapsed));
  sqlite3_bind_int64(update.get(), 2, migration.version);
  if (sqlite3_step(update.get()) != SQLITE_DONE) {
    throw MigrationError(failureText(migration, sqlite3_errmsg(db)));
  }
}

}  // namespace

std::array<unsigned char, 48> sha384(std::string_view data) {
  std::array<unsigned char, 48> digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha384(), nullptr) != 1 ||
      size != digest.size()) {
    throw std::runtime_error("SHA-384 digest failed");
  }
  return digest;
}

const std::vector<Migration>& builtinMigrations() {
  static const std::vector<Migration> list = [] {
    constexpr std::size_t count = std::size(kDescriptions);
    // Equal counts, together with each distinct version being found below, leave no room for a
    // surplus or duplicate file.
    if (embedded::kMigrationCount != count) {
      throw std::logic_error("expected " + std::to_string(count) + " compiled-in migrations, found " +
                             std::to_string(embedded::kMigrationCount));
    }
    std::vector<Migration> result;
    result.reserve(count);
    for (const auto& [version, description] : kDescriptions) {
      const auto* end = embedded::kMigrations + embedded::kMigrationCount;
      const auto* file = std::find_if(embedded::kMigrations, end, [v = version](const embedded::File& f) {
        return versionOfFileName(f.name) == v;
      });
      if (file == end) {
        throw std::logic_error("compiled-in migration " + std::to_string(version) + " is missing");
      }
      // Copying into a string also supplies the terminating zero that applyOne relies on when it
      // passes the text to SQLite.
      result.push_back({version, std::string(description), std::string(file->data)});
    }
    return result;
  }();
  return list;
}

void applyMigrations(sqlite3* db, const std::vector<Migration>& list) {
  if (auto error = execute(db, kCreateBookkeeping)) {
    throw MigrationError("cannot create _schema_migrations: " + *error);
  }

  // Verify everything recorded before writing anything, so that a refused
  // file is left exactly as it was.
  refusePartlyApplied(db);
  const std::vector<AppliedVersion> applied = readApplied(db);

  const auto inList = [&](std::int64_t version) -> const Migration* {
    const auto it = std::find_if(list.begin(), list.end(),
                                 [&](const Migration& m) { return m.version == version; });
    return it == list.end() ? nullptr : &*it;
  };
  // Catches a database that is ahead of the list: with versions 1 to 13 listed, a recorded 14
  // stops the run.
  for (const AppliedVersion& row : applied) {
    if (!inList(row.version)) {
      throw MigrationError("migration " + std::to_string(row.version) +
                           " was applied before but is missing from the list");
    }
  }

  // Pointers into `list`, which stays unchanged during the call. With 1 to 11 recorded out of 13,
  // this ends up holding 12 and 13.
  std::vector<const Migration*> pending;
  for (const Migration& migration : list) {
    const auto row = std::find_if(applied.begin(), applied.end(),
                                  [&](const AppliedVersion& a) { return a.version == migration.version; });
    if (row == applied.end()) {
      pending.push_back(&migration);
      continue;
    }
    const auto digest = sha384(migration.sql);
    if (row->checksum != std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) {
      throw MigrationError("migration " + std::to_string(migration.version) +
                           " was applied before but has been changed in the list");
    }
  }

  // The first failure throws out of the loop, so a later migration never runs on a schema that
  // lacks an earlier pending one.
  for (const Migration* migration : pending) applyOne(db, *migration);
}

}  // namespace tolvan::host::sql
