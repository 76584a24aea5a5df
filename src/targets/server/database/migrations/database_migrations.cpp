// The migration runner. State: main thread only, on the main connection in synchronous mode.
#include "targets/server/database/migrations/database_migrations.h"

#include <algorithm>
#include <vector>

#include "engine/log/log.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/database/database_table_storage.h"

namespace {

// Brings a database up to the migration list it is given, holding one advisory lock from before
// the first read until the outcome is known. It creates the version table if needed, reads which
// versions are recorded, and refuses a database that has records but does not match the baseline.
// Each remaining migration then runs in its own transaction together with the row that records it.
// A failure therefore keeps the earlier migrations, and the next run continues from the one that
// failed. This text is the refusal's error message.
constexpr std::string_view INCOMPATIBLE_SCHEMA =
    "Database uses an incompatible schema; create a fresh database for protocol version 1.";

// "1" when the recorded versions and the tables they imply are this schema's, else "0".
constexpr std::string_view BASELINE_QUERY = R"SQL(
SELECT CASE WHEN
      EXISTS (SELECT 1 FROM schema_migrations WHERE version = 1)
  AND NOT EXISTS (SELECT 1 FROM schema_migrations WHERE version NOT IN (1, 2, 3, 4, 5))
  AND to_regclass('world_topology') IS NOT NULL
  AND to_regclass('simulation_units') IS NOT NULL
  AND to_regclass('chunk_navigation_summaries') IS NOT NULL
  AND to_regclass('finance_operations') IS NOT NULL
  AND EXISTS (SELECT 1 FROM information_schema.columns WHERE table_schema = current_schema()
              AND table_name = 'entities' AND column_name = 'execution_state')
  AND EXISTS (SELECT 1 FROM information_schema.columns WHERE table_schema = current_schema()
              AND table_name = 'world_topology' AND column_name = 'structural_tick')
  AND NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_schema = current_schema()
              AND ((table_name = 'world_topology' AND column_name = 'allocated_cell_count')
                OR (table_name = 'simulation_units' AND column_name = 'capacity_cell_rank')))
THEN '1' ELSE '0' END AS current_baseline
)SQL";

// Runs a statement expecting `expected`; returns the check's error ("" on success).
std::string exec_checked(DatabaseState& db, std::string_view sql, ExecStatusType expected, std::string_view operation,
                         std::string_view table) {
  PGresult* result = db_pq_exec(db, sql);
  Db_Check check = db_result_ok(result, expected, operation, table);
  // The result is freed on success and failure alike, so callers get only the error text and have
  // nothing to release.
  PQclear(result);
  return check.error;
}

// True for an empty text as well, since the search then finds no character either. A text holding
// only an SQL comment is not blank and would be run.
bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Every way out of the runner after the lock was taken goes through here.
Db_Result<bool> release_lock(DatabaseState& db, Db_Result<bool> result) {
  // A failed unlock is only logged and the given result is passed on unchanged, because the
  // migrations' outcome is already settled. The lock belongs to the session, so PostgreSQL drops
  // it at the latest when the connection closes.
  std::string error =
      exec_checked(db, tprint("SELECT pg_advisory_unlock(%, %)", DB_MIGRATION_LOCK_KEY_1, DB_MIGRATION_LOCK_KEY_2),
                   PGRES_TUPLES_OK, "migrate", "advisory_unlock");
  if (!error.empty()) log_error(DB, "Failed to release the database migration lock: %", error);
  return result;
}

// Sets only the error and leaves ok and value at their defaults. It does not unlock, so once the
// lock is held its result has to pass through release_lock.
Db_Result<bool> failure(std::string error) {
  Db_Result<bool> result;
  result.error = std::move(error);
  return result;
}

// ok separates a failed read from a new database, as both leave versions empty. Taking the first
// for the second would skip the baseline check and run the list from the start.
struct Recorded_Versions {
  bool ok = false;
  std::string error;
  std::vector<s64> versions;
};

Recorded_Versions read_recorded_versions(DatabaseState& db) {
  Recorded_Versions recorded;
  // Binary format is requested because parse_binary_s64 reads the raw integer. No order is asked
  // for, as the runner only searches the list and takes its maximum.
  PGresult* result = db_pq_exec_params(db, "SELECT version FROM schema_migrations", 0, nullptr, nullptr,
                                       nullptr, nullptr, /*resultFormat=*/1);
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, "migrate", "schema_migrations");
  if (!check.ok) {
    recorded.error = check.error;
    PQclear(result);
    return recorded;
  }
  for (s32 row = 0; row < PQntuples(result); ++row) {
    Db_Parsed_S64 v = parse_binary_s64(result, row, 0);
    if (v.ok) recorded.versions.push_back(v.value);
  }
  PQclear(result);
  recorded.ok = true;
  return recorded;
}

// Empty when the database holds this schema, else the reason to refuse it.
std::string check_baseline(DatabaseState& db) {
  // Uses text format, unlike the version read, because the query answers with the character 1 or 0
  // and that text is compared.
  PGresult* result = db_pq_exec_params(db, BASELINE_QUERY, 0, nullptr, nullptr, nullptr, nullptr, 0);
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, "validate", "schema_baseline");
  std::string error;
  // A query that failed keeps its own database error. The incompatible-schema text is kept for a
  // query that ran and did not answer 1, so the two causes can be told apart.
  if (!check.ok) {
    error = check.error;
  } else if (PQntuples(result) != 1 || db_text_value(result, 0, 0) != "1") {
    error = std::string(INCOMPATIBLE_SCHEMA);
  }
  PQclear(result);
  return error;
}

}  // namespace

Db_Result<bool> run_migrations(DatabaseState& db) {
  Db_Result<bool> result = run_migrations(db, database_migrations());
  // Runs after each successful pass, including one that found nothing to apply, and is skipped
  // when a migration failed or the schema was refused.
  if (result.ok) db_apply_rewritten_tables_storage(db);
  return result;
}

// Applies the list in the order given, without sorting it, so the caller must supply ascending
// versions where later texts build on earlier ones. Success covers the case where nothing was left
// to do.
Db_Result<bool> run_migrations(DatabaseState& db, std::span<const Migration> migrations) {
  std::string error =
      exec_checked(db, tprint("SELECT pg_advisory_lock(%, %)", DB_MIGRATION_LOCK_KEY_1, DB_MIGRATION_LOCK_KEY_2),
                   PGRES_TUPLES_OK, "migrate", "advisory_lock");
  // The one failure that returns without release_lock, because the lock was not obtained.
  if (!error.empty()) return failure(error);

  error = exec_checked(db,
                       "CREATE TABLE IF NOT EXISTS schema_migrations (version BIGINT PRIMARY KEY, applied_at "
                       "timestamptz NOT NULL DEFAULT now())",
                       PGRES_COMMAND_OK, "migrate", "schema_migrations");
  if (!error.empty()) return release_lock(db, failure(error));

  // Read only after the lock is held. A second server starting at the same time waits at the lock,
  // then sees the versions the first one committed and skips them.
  Recorded_Versions recorded = read_recorded_versions(db);
  if (!recorded.ok) return release_lock(db, failure(recorded.error));
  s64 current = 0;
  // The maximum is used only for the closing log lines. Which migrations run is decided by looking
  // up each version in the recorded list.
  for (s64 v : recorded.versions) current = std::max(current, v);
  // A new database has no recorded versions and none of the tables the check looks for, so it
  // would be refused if checked. With 1 and 2 recorded the check can pass, and 3, 4 and 5 are then
  // applied; a recorded 6 is refused.
  if (!recorded.versions.empty()) {
    error = check_baseline(db);
    if (!error.empty()) return release_lock(db, failure(error));
  }

  s64 applied = 0;
  for (const Migration& migration : migrations) {
    // A blank text is passed over without being recorded, so the same version would still run
    // later if its text were filled in.
    if (is_blank(migration.sql)) continue;
    // Membership is tested, not a high-water mark: with 1 and 3 recorded, 2 is still applied. The
    // list is not extended during the loop, so a version given twice is tried twice, and the
    // second attempt fails on the primary key and is rolled back.
    if (std::find(recorded.versions.begin(), recorded.versions.end(), migration.version) != recorded.versions.end()) {
      continue;
    }
    f64 started = db_log_begin();
    // The version row is inserted in the same transaction as the change, so neither can be
    // committed without the other. The last command is COMMIT, which is why PGRES_COMMAND_OK is
    // expected even for a text containing a SELECT, such as version 3. It also means a migration
    // cannot contain statements that PostgreSQL refuses inside a transaction block.
    std::string script = tprint("BEGIN;\n%\nINSERT INTO schema_migrations(version) VALUES (%);\nCOMMIT;",
                                migration.sql, migration.version);
    std::string table = tprint("v%", migration.version);
    error = exec_checked(db, script, PGRES_COMMAND_OK, "migrate", table);
    if (!error.empty()) {
      // The failed script leaves its explicit transaction open and aborted, and PostgreSQL refuses
      // further commands until it ends. Without this rollback the unlock that follows would fail
      // too. A session-level advisory lock survives a rollback, so it still has to be released
      // afterwards.
      PQclear(db_pq_exec(db, "ROLLBACK"));
      std::string message = tprint("migration % failed: %", migration.version, error);
      // The message goes in as an argument, not as the format, because database error text may
      // itself contain percent signs.
      log_error(DB, "%", message);
      return release_lock(db, failure(message));
    }
    db_log_finish("migrate", "schema", started, -1, tprint("version %", migration.version));
    log_info(DB, "Applied migration %.", migration.version);
    ++applied;
    current = std::max(current, migration.version);
  }
  if (applied == 0) {
    log_info(DB, "Database schema up to date (version %).", current);
  } else {
    log_info(DB, "Database migrations: applied % (schema now at version %).", applied, current);
  }
  Db_Result<bool> result;
  result.ok = true;
  result.value = true;
  // The lock is held until the last migration has been committed, so a waiting server does not see
  // a half-finished list.
  return release_lock(db, result);
}
