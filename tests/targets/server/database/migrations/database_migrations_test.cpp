/*
 * Runs the migration runner against a real PostgreSQL database and checks what it leaves behind:
 * recorded versions, seed rows, constraints, log lines and the advisory lock. The fixture only
 * connects, so each test decides what schema the runner meets: none, the first two versions, a
 * damaged one, or one built from a list of its own. The runner works on db while sql() looks on
 * from another session, which is what lets a test hold the lock against it. Where log lines are
 * counted, the capture starts after the preparation or is cleared between runs.
 */
#include "targets/server/database/migrations/database_migrations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/database_fixture.h"
#include "support/log_capture.h"
#include "targets/server/database/captured_log_text.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/database/database_table_storage.h"

namespace {

// Compared in full by the refusal test, so a change of wording in the runner has to be repeated
// here.
constexpr const char* INCOMPATIBLE =
    "Database uses an incompatible schema; create a fresh database for protocol version 1.";

class Migrations_Test : public Database_Test {
 protected:
  void SetUp() override {
    Database_Test::SetUp();
    // An ASSERT in the base SetUp returns only from that function, so the derived one has to look
    // for a skip or failure itself before it connects.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db_connect(db, database_url()).ok);
  }
  // GoogleTest calls this even when SetUp stopped early, so db may arrive here without ever having
  // been connected.
  void TearDown() override {
    db_disconnect(db);
    Database_Test::TearDown();
  }
  // Counts holders and waiters alike, so "0" means the runner has let go and nobody is queued. The
  // two keys given to pg_advisory_lock show up in pg_locks as classid and objid, with objsubid 2
  // marking the two-key form; the database filter is needed because the view covers the whole
  // server.
  std::string migration_lock_holders() {
    return sql(
        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database = (SELECT oid FROM pg_database WHERE datname = current_database()) AND classid = 1414682190 AND objid = 1296843847 "
        "AND objsubid = 2");
  }
  std::string versions() { return sql("SELECT string_agg(version::text, ',' ORDER BY version) FROM schema_migrations"); }

  DatabaseState db;
};

}  // namespace

TEST_F(Migrations_Test, EmptyDatabaseGetsEveryMigrationAndTheSeedRows) {
  Captured_Log log;
  Db_Result<bool> r = run_migrations(db);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value);
  EXPECT_EQ(versions(), "1,2,3,4,5");
  for (const char* line : {"Applied migration 1.", "Applied migration 2.", "Applied migration 3.", "Applied migration 4.",
                           "Database migrations: applied 5 (schema now at version 5)."}) {
    // Exactly one match is required, so a migration that is applied or reported twice fails as
    // well as a missing one.
    EXPECT_EQ(log.count_containing(std::string("[Info] [Database] ") + line), 1u) << line << "\n" << log_dump(log);
  }
  EXPECT_EQ(log.count_containing("[Error]"), 0u) << log_dump(log);
  EXPECT_EQ(sql("SELECT min_x || ',' || min_y || ',' || size || ',' || topology_revision || ',' || structural_tick "
                "FROM world_topology"),
            "-1,-1,2,1,-1");
  EXPECT_EQ(sql("SELECT elapsed_game_seconds FROM world_clock WHERE id = 1"), "21600");
  EXPECT_EQ(sql("SELECT username || ' ' || firstname || ' ' || lastname || ' ' || colour FROM users WHERE id = 0"),
            "gaia Gaia World -1");
  // Accounts registered outside the game servers are numbered from 2, below every node prefix.
  EXPECT_EQ(sql("INSERT INTO users (username, password, firstname, lastname, email) "
                "VALUES ('ann', 'x', 'Ann', 'A', 'ann@example.invalid') RETURNING id"),
            "2");
  EXPECT_EQ(migration_lock_holders(), "0");

  // Without this the "Applied migration" lines of the first run would still be counted, and the
  // zero expected of the second run could not hold.
  log.clear();
  ASSERT_TRUE(run_migrations(db).ok);
  EXPECT_EQ(log.count_containing("[Info] [Database] Database schema up to date (version 5)."), 1u) << log_dump(log);
  EXPECT_EQ(log.count_containing("Applied migration"), 0u);
}

// Each rejected row breaks one rule of the migrated schema, and the two inserts at the end stay
// just inside the rules. The id counter, for example, is 2^50 + 1 = 1125899906842625, the first
// value past the limit.
TEST_F(Migrations_Test, TheSchemaEnforcesItsRules) {
  ASSERT_TRUE(run_migrations(db).ok);
  struct Row {
    const char* name;
    const char* statement;
  } rejected[] = {
      {"stockpile crossing a chunk column",
       "INSERT INTO stockpiles VALUES (1, 0, 30, 0, 34, 2)"},
      {"overlapping stockpiles",
       "INSERT INTO stockpiles VALUES (2, 0, 0, 0, 4, 4); INSERT INTO stockpiles VALUES (3, 0, 2, 2, 6, 6)"},
      {"unit side not a power of two", "INSERT INTO simulation_units (id, min_x, min_y, size) VALUES (1, -1, -1, 3)"},
      {"unit corner off the grid", "INSERT INTO simulation_units (id, min_x, min_y, size) VALUES (1, 0, -1, 2)"},
      {"navigation mask of the wrong size",
       "INSERT INTO simulation_units (id, min_x, min_y, size) VALUES (9, -1, -1, 2); "
       "INSERT INTO chunk_navigation_summaries VALUES (0, 0, 9, 1, 1, '\\x00'::bytea)"},
      {"second world clock row", "INSERT INTO world_clock VALUES (2, 0)"},
      {"id counter above 2^50",
       "INSERT INTO game_nodes (node_id) VALUES ('n'); INSERT INTO game_id_counters VALUES ('n', 1125899906842625)"},
      {"two active lieges",
       "INSERT INTO users (id, username, password, firstname, lastname, email) VALUES (5, 'a', '', '', '', ''), "
       "(6, 'b', '', '', '', ''), (7, 'c', '', '', '', ''); "
       "INSERT INTO player_contracts (id, liege_id, vassal_id, proposed_by, status) VALUES (1, 5, 7, 5, 2), "
       "(2, 6, 7, 6, 2)"},
  };
  for (const Row& row : rejected) {
    // PQexec returns the result of the last command it ran. If the statement fails, COMMIT is
    // never reached and the error comes back; if the statement were accepted, the result would be
    // COMMIT's own status. An error raised only at commit time is caught too.
    PGresult* r = PQexec(connection(), (std::string("BEGIN; ") + row.statement + "; COMMIT").c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_FATAL_ERROR) << row.name;
    PQclear(r);
    // The failed batch leaves the session inside an aborted transaction that refuses further
    // statements. Rolling back also removes helper rows such as node 'n' or users 5 to 7, so no
    // row depends on the one before.
    PQclear(PQexec(connection(), "ROLLBACK"));
  }
  // An upper edge of exactly 32 is accepted, while the span from 30 to 34 above is refused for
  // crossing a chunk column.
  EXPECT_EQ(sql("INSERT INTO stockpiles VALUES (4, 0, 0, 0, 32, 32) RETURNING id"), "4");
  // Corner 3 is -1 plus one whole side of 4, whereas the refused corner 0 lies only half a side of
  // 2 away from -1. The epoch is not supplied, so the 1 comes from the schema.
  EXPECT_EQ(sql("INSERT INTO simulation_units (id, min_x, min_y, size) VALUES (2, 3, -1, 4) RETURNING authority_epoch"),
            "1");
}

TEST_F(Migrations_Test, MissingLaterVersionsAreAppliedAlone) {
  ASSERT_TRUE(run_migrations(db, database_migrations().first(2)).ok);
  EXPECT_EQ(versions(), "1,2");
  // An id given explicitly does not advance an identity sequence in PostgreSQL. User 41 therefore
  // shows whether the later migrations move the sequence past rows that already exist: the next id
  // must be 42.
  sql("INSERT INTO users (id, username, password, firstname, lastname, email) VALUES (41, 'x', '', '', '', '')");
  Captured_Log log;
  ASSERT_TRUE(run_migrations(db).ok);
  EXPECT_EQ(versions(), "1,2,3,4,5");
  EXPECT_EQ(log.count_containing("Applied migration 3."), 1u);
  EXPECT_EQ(log.count_containing("Database migrations: applied 3 (schema now at version 5)."), 1u) << log_dump(log);
  // The identity continues after the largest existing id.
  EXPECT_EQ(sql("INSERT INTO users (username, password, firstname, lastname, email) VALUES ('y', '', '', '', '') "
                "RETURNING id"),
            "42");
}

// Each row migrates to version 2, damages the result in one way and runs the full list. The runner
// must notice before it applies version 3, whether the damage is in the recorded versions or in
// the tables themselves.
TEST_F(Migrations_Test, ForeignOrNewerSchemasAreRefusedAndNothingIsApplied) {
  struct Row {
    const char* name;
    const char* damage;
  } rows[] = {
      {"newer version recorded", "INSERT INTO schema_migrations (version) VALUES (6)"},
      {"finance_operations missing", "DROP TABLE finance_operations"},
      {"old topology column", "ALTER TABLE world_topology ADD COLUMN allocated_cell_count int8"},
      {"old unit column", "ALTER TABLE simulation_units ADD COLUMN capacity_cell_rank int8"},
      {"entities without execution_state", "ALTER TABLE entities DROP COLUMN execution_state"},
      {"version 1 not recorded", "DELETE FROM schema_migrations WHERE version = 1"},
  };
  for (const Row& row : rows) {
    // Removes the tables and the recorded versions of the previous row, so that every kind of
    // damage is judged alone.
    sql("DROP SCHEMA public CASCADE; CREATE SCHEMA public");
    ASSERT_TRUE(run_migrations(db, database_migrations().first(2)).ok) << row.name;
    sql(row.damage);
    // Created after the preparing run, whose own "Applied migration" lines would otherwise break
    // the zero below.
    Captured_Log log;
    Db_Result<bool> r = run_migrations(db);
    EXPECT_FALSE(r.ok) << row.name;
    EXPECT_EQ(r.error, INCOMPATIBLE) << row.name;
    EXPECT_EQ(log.count_containing("Applied migration"), 0u) << row.name;
    // Asks for version 3 alone because two of the rows change the recorded list on purpose, by
    // adding 6 or deleting 1.
    EXPECT_EQ(sql("SELECT count(*) FROM schema_migrations WHERE version = 3"), "0") << row.name;
    EXPECT_EQ(migration_lock_holders(), "0") << row.name;
  }
}

// With no version recorded, a stray users table is not reported as an incompatible schema; the
// runner starts with migration 1 and fails on the name clash.
TEST_F(Migrations_Test, HalfMadeSchemaFailsTheFirstMigrationRollsBackAndReleasesTheLock) {
  sql("CREATE TABLE users (id BIGINT PRIMARY KEY)");
  Captured_Log log;
  Db_Result<bool> r = run_migrations(db);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.error.starts_with("migration 1 failed: migrate.v1 failed: ERROR:  relation \"users\" already exists"))
      << r.error;
  EXPECT_EQ(log.count_containing("[Error] [Database] migration 1 failed: "), 1u) << log_dump(log);
  // The count can only be read if schema_migrations exists, so that table outlives the rollback of
  // migration 1 while block_types does not.
  EXPECT_EQ(sql("SELECT count(*) FROM schema_migrations"), "0");
  EXPECT_EQ(sql("SELECT to_regclass('block_types') IS NULL"), "t");
  EXPECT_EQ(migration_lock_holders(), "0");
  // The connection is usable again: nothing is left of the aborted transaction.
  PGresult* ok = db_pq_exec(db, "SELECT 1");
  EXPECT_EQ(PQresultStatus(ok), PGRES_TUPLES_OK);
  PQclear(ok);
}

TEST_F(Migrations_Test, FailingLaterMigrationKeepsTheEarlierOnesAndStopsThere) {
  // Version 2 holds nothing but white space: the runner passes over it without an error and
  // records no row, which is why versions() is "1" and not "1,2". Version 3 creates b before it
  // divides by zero, so a missing b proves the rollback, and a missing c proves that version 4 was
  // not tried.
  static constexpr Migration broken[] = {
      {1, "CREATE TABLE a (x int);"},
      {2, "   \n\t"},
      {3, "CREATE TABLE b (x int); SELECT 1/0;"},
      {4, "CREATE TABLE c (x int);"},
  };
  Db_Result<bool> r = run_migrations(db, broken);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.error.starts_with("migration 3 failed: migrate.v3 failed: ERROR:  division by zero")) << r.error;
  EXPECT_EQ(versions(), "1");
  EXPECT_EQ(sql("SELECT to_regclass('b') IS NULL AND to_regclass('c') IS NULL AND to_regclass('a') IS NOT NULL"), "t");
  EXPECT_EQ(migration_lock_holders(), "0");
}

TEST_F(Migrations_Test, TwoNodesStartingTogetherMigrateOnce) {
  // Hold the lock so both runners queue on it, then let them race.
  sql("SELECT pg_advisory_lock(1414682190, 1296843847)");
  // The second runner needs its own connection: a libpq connection cannot be used by two threads
  // at once, and an advisory lock does not block the session that already holds it.
  DatabaseState second;
  ASSERT_TRUE(db_connect(second, database_url()).ok);
  Captured_Log log;
  Db_Result<bool> first_result, second_result;
  std::thread a([&] { first_result = run_migrations(db); });
  std::thread b([&] { second_result = run_migrations(second); });
  // Waits at most 500 * 10 ms = 5 seconds for both runners to queue. The session holding the lock
  // is not counted, because its entry is granted.
  for (int i = 0; i < 500; ++i) {
    std::string waiting = sql(
        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database = (SELECT oid FROM pg_database WHERE datname = current_database()) AND classid = 1414682190 AND NOT granted");
    if (waiting == "2") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // EXPECT rather than ASSERT: returning here would skip the unlock and destroy threads that are
  // still joinable, which ends the process.
  EXPECT_EQ(sql("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database = (SELECT oid FROM pg_database WHERE datname = current_database()) AND classid = 1414682190 AND NOT granted"),
            "2");
  sql("SELECT pg_advisory_unlock(1414682190, 1296843847)");
  a.join();
  b.join();
  db_disconnect(second);
  EXPECT_TRUE(first_result.ok) << first_result.error;
  EXPECT_TRUE(second_result.ok) << second_result.error;
  // Whoever gets the lock first applies all five; the other must read the recorded versions after
  // its wait, or it would try to apply them again.
  EXPECT_EQ(log.count_containing("[Info] [Database] Database migrations: applied 5 (schema now at version 5)."), 1u)
      << log_dump(log);
  EXPECT_EQ(log.count_containing("[Info] [Database] Database schema up to date (version 5)."), 1u) << log_dump(log);
  EXPECT_EQ(log.count_containing("Applied migration 1."), 1u);
  EXPECT_EQ(versions(), "1,2,3,4,5");
}

// The tables the frame flush rewrites keep half of each page free, so that rewriting a row stays
// on its page (a heap-only update, no index entry); an old database gets the setting at its next
// start, and a second start changes nothing.
TEST_F(Migrations_Test, RewrittenTablesLeaveRoomForUpdatesInPlace) {
  // Naming the list explicitly leaves the storage setting alone, as the zero below shows; the
  // calls without a list bring it in.
  ASSERT_TRUE(run_migrations(db, database_migrations()).ok);
  EXPECT_EQ(sql("SELECT count(*) FROM pg_class WHERE reloptions @> ARRAY['fillfactor=50']"), "0");
  Captured_Log log;
  ASSERT_TRUE(run_migrations(db).ok);
  ASSERT_TRUE(run_migrations(db).ok);
  EXPECT_EQ(log.count_containing("[Warning]"), 0u) << log_dump(log);
  // Indexes can carry a fillfactor as well, so relkind 'r' keeps the list to ordinary tables.
  EXPECT_EQ(sql("SELECT string_agg(relname, ',' ORDER BY relname) FROM pg_class "
                "WHERE reloptions @> ARRAY['fillfactor=50'] AND relkind = 'r'"),
            "blocks,entities,item_slots,item_stacks,tasks");

  // A full frame's rewrite of 2,000 stacks: each new row version fits beside the old one.
  auto run = [&](const char* statement) {
    PGresult* result = db_pq_exec(db, statement);
    ExecStatusType status = PQresultStatus(result);
    // Copied into a string before PQclear, since PQgetvalue points into the result. Anything other
    // than a single row gives an empty string.
    std::string value = status == PGRES_TUPLES_OK && PQntuples(result) == 1 ? PQgetvalue(result, 0, 0) : "";
    EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << statement << ": "
                                                                         << PQresultErrorMessage(result);
    PQclear(result);
    return value;
  };
  run("INSERT INTO item_types (id, name) VALUES (900, 'BenchLog') ON CONFLICT DO NOTHING");
  run("INSERT INTO item_stacks (id, item_type, count, state) SELECT g, 900, 1, 0 FROM generate_series(1, 2000) g");
  // pg_stat_xact_user_tables counts only the current transaction of the current session, so the
  // update and the query must share one transaction on db.
  run("BEGIN");
  // Changes only count and revision; an update that touched an indexed column could not be
  // heap-only, however much room the page had.
  run("UPDATE item_stacks SET count = count + 1, revision = revision + 1");
  std::string heap_only = run("SELECT n_tup_hot_upd FROM pg_stat_xact_user_tables WHERE relname = 'item_stacks'");
  run("COMMIT");
  // Allows 100 of the 2,000 rows to move to another page. An empty value is read as 0 because
  // stoll throws on an empty string.
  EXPECT_GE(std::stoll(heap_only.empty() ? "0" : heap_only), 1900) << heap_only;
}

TEST_F(Migrations_Test, StorageSettingOfAMissingTableIsAnErrorNotACrash) {
  EXPECT_NE(db_apply_rewritten_table_storage(db, "no_such_table"), "");
  // Never connected, and no migration has run in this test either, so the connection has to be
  // checked before the table is looked up.
  DatabaseState disconnected;
  EXPECT_EQ(db_apply_rewritten_table_storage(disconnected, "blocks"), "no database connection");
}
