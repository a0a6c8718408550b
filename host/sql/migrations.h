// The schema migrations of tolvan.db and the runner that applies them.
//
// The schema is built by 13 forward migrations, each a block of SQL statements
// compiled in from migrations/NNNN_<description>.sql. The runner records every
// migration it applies in the bookkeeping table `_schema_migrations` of the
// same file, together with the SHA-384 digest of its SQL text, and refuses a
// file whose record does not match the list it is given.
//
// A migration's text must never change once released: the digest covers it
// byte for byte (comments included), and a changed text makes every file that
// recorded it unusable.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan::host::sql {

namespace embedded {
// The migration files as the build compiles them in: name is the file name
// ("0001_initial_schema.sql"), data the file's exact bytes. Sorted by name.
struct File { std::string_view name; std::string_view data; };
extern const File kMigrations[];
extern const std::size_t kMigrationCount;
}  // namespace embedded

// One forward migration.
struct Migration {
  std::int64_t version;
  std::string description;
  std::string sql;  // one or more statements separated by ";", with comments
};

// The 13 migrations in version order ("initial schema" to "product edit
// fields"), with the compiled-in file texts. Built once and kept.
// Throws std::logic_error if the compiled-in files do not hold exactly the
// versions 1 to 13 (a fault of the build).
const std::vector<Migration>& builtinMigrations();

// A refused database or a failed migration. what() names the version:
//   "migration 4 (product flags) failed: <SQLite's message>"
//   "migration 3 was applied before but has been changed in the list"
//   "migration 14 was applied before but is missing from the list"
//   "migration 5 was partly applied"
class MigrationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Brings the open connection `db` to the last migration of `list`:
//  1. creates `_schema_migrations` when it is missing;
//  2. verifies everything already recorded before writing anything: a row
//     with success false, a recorded version that `list` lacks, or a recorded
//     checksum that differs from the digest of the list's text refuses the
//     file, which is then left exactly as it was;
//  3. applies each pending migration, in list order, in a transaction of its
//     own (BEGIN IMMEDIATE, its statements, its bookkeeping row with
//     execution_time -1, COMMIT), then records its execution time in
//     nanoseconds in a statement of its own.
// A migration that fails is rolled back completely (statements and row); the
// ones before it stay applied and no later one is tried.
// Throws MigrationError. The caller turns on foreign keys beforehand.
void applyMigrations(sqlite3* db, const std::vector<Migration>& list);

// SHA-384 digest of `data`: the checksum stored for a migration's text.
std::array<unsigned char, 48> sha384(std::string_view data);

}  // namespace tolvan::host::sql
