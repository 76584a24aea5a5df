#include "targets/server/database/postgres_backend/database_statements.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/timing.h"
#include "support/database_fixture.h"
#include "support/assert_capture.h"
#include "support/log_capture.h"
#include "targets/server/database/captured_log_text.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"

namespace {

std::string conninfo_value(PGconn* conn, std::string_view keyword) {
  std::string value;
  PQconninfoOption* options = PQconninfo(conn);
  for (PQconninfoOption* o = options; o && o->keyword; ++o) {
    if (keyword == o->keyword && o->val) value = o->val;
  }
  PQconninfoFree(options);
  return value;
}

std::string show(DatabaseState& db, const char* setting) {
  PGresult* r = db_pq_exec(db, std::string("SHOW ") + setting);
  std::string value(db_text_value(r, 0, 0));
  PQclear(r);
  return value;
}

}  // namespace

TEST(DatabaseConnect, UnreachableServerFailsWithOneErrorLineAndNoConnection) {
  Captured_Log log;
  DatabaseState db;
  // Port 1 on the loopback refuses at once.
  Db_Result<bool> r = db_connect(db, "postgresql://quorls:secret@127.0.0.1:1/quorls");
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.value);
  EXPECT_TRUE(r.error.starts_with("Connection to database failed: ")) << r.error;
  EXPECT_GT(r.error.size(), std::string("Connection to database failed: ").size());
  EXPECT_EQ(db.connection, nullptr);
  auto errors = lines_containing(log, "[Error]");
  ASSERT_EQ(errors.size(), 1u) << log_dump(log);
  EXPECT_EQ(errors[0], "[Error] [Database] " + r.error + (r.error.ends_with("\n") ? "" : "\n"));
  EXPECT_EQ(log_dump(log).find("secret"), std::string::npos);
  EXPECT_EQ(log.count_containing("[Info] [Database] Database connection starting."), 1u);
}

TEST_F(Database_Test, ConnectAppliesTimeoutsAndKeepalivesAndWorkersGetAStatementTimeout) {
  DatabaseState main_db;
  ASSERT_TRUE(db_connect(main_db, database_url()).ok);
  EXPECT_EQ(conninfo_value(main_db.connection, "connect_timeout"), "10");
  EXPECT_EQ(conninfo_value(main_db.connection, "keepalives"), "1");
  EXPECT_EQ(show(main_db, "statement_timeout"), "0");

  DatabaseState worker;
  ASSERT_TRUE(db_connect(worker, database_url(), db_worker_connection_settings()).ok);
  EXPECT_EQ(show(worker, "statement_timeout"), "30s");

  // What the operator writes in the URL wins over the defaults.
  DatabaseState tuned;
  ASSERT_TRUE(db_connect(tuned, database_url() + " connect_timeout=3").ok);
  EXPECT_EQ(conninfo_value(tuned.connection, "connect_timeout"), "3");
  db_disconnect(main_db);
  db_disconnect(worker);
  db_disconnect(tuned);
  EXPECT_EQ(main_db.connection, nullptr);
}

TEST(DatabaseConnect, RedactedUrlHidesEveryPassword) {
  struct Row {
    const char* name;
    const char* url;
    const char* want;
  } rows[] = {
      {"uri user password", "postgresql://quorls:hunter2@db.local:5432/world", "postgresql://quorls:****@db.local:5432/world"},
      {"uri without password", "postgresql://quorls@db.local/world", "postgresql://quorls@db.local/world"},
      {"uri query password", "postgres://db/world?user=q&password=hunter2&sslmode=require",
       "postgres://db/world?user=q&password=****&sslmode=require"},
      {"key value", "host=db password=hunter2 dbname=world", "host=db password=**** dbname=world"},
      {"key value quoted", "host=db password = 'hun ter\\'2' dbname=world", "host=db password = **** dbname=world"},
      {"no password", "host=/tmp dbname=world", "host=/tmp dbname=world"},
  };
  for (const Row& row : rows) EXPECT_EQ(db_redacted_url(row.url), row.want) << row.name;
}

TEST(DatabaseDisconnect, NeverConnectedStateOnlyClearsPipelineFields) {
  DatabaseState db;
  db.async_next_batch_id = 7;
  db.async_active = true;
  db.async_tracker_failed = true;
  db.async_owner_thread_set = true;
  db.async_owner_thread = 3;
  db.async_sent_since_sync = 2;
  db.block_types_loaded = true;
  db.block_type_to_id.set("Bed", 1);
  db_disconnect(db);
  EXPECT_FALSE(db.async_active);
  EXPECT_FALSE(db.async_tracker_failed);
  EXPECT_FALSE(db.async_owner_thread_set);
  EXPECT_EQ(db.async_owner_thread, 0u);
  EXPECT_EQ(db.async_sent_since_sync, 0);
  EXPECT_EQ(db.async_next_batch_id, 7u);
  EXPECT_FALSE(db.block_types_loaded);
  EXPECT_EQ(db.block_type_to_id.count(), 1);  // the maps outlive a disconnect
}

TEST(DatabaseResult, NullResultFailsNamingTheStatementAndLogsOnce) {
  Captured_Log log;
  Db_Check check = db_result_ok(nullptr, PGRES_TUPLES_OK, "read", "game_nodes");
  EXPECT_FALSE(check.ok);
  EXPECT_EQ(check.error, "read.game_nodes failed: no PGresult");
  EXPECT_EQ(log.count_containing("[Error] [Database] read.game_nodes failed: no PGresult"), 1u);
  EXPECT_EQ(log.texts().size(), 1u);
}

TEST_F(Database_Test, ResultCheckAndCellParsing) {
  Captured_Log log;
  DatabaseState db;
  ASSERT_TRUE(db_connect(db, database_url()).ok);
  PGresult* r = db_pq_exec(db, "SELECT '4095' AS a, '12a' AS b, NULL::text AS c, '' AS d, '-9223372036854775808' AS e, '9223372036854775808' AS f");
  EXPECT_TRUE(db_result_ok(r, PGRES_TUPLES_OK, "read", "t").ok);
  struct Row {
    const char* column;
    bool ok;
    s64 value;
  } rows[] = {
      {"a", true, 4095}, {"b", false, 0}, {"c", false, 0},        {"d", false, 0},
      {"e", true, INT64_MIN}, {"f", false, 0}, {"missing", false, 0},
  };
  for (const Row& row : rows) {
    Db_Parsed_S64 p = parse_s64_column(r, 0, row.column);
    EXPECT_EQ(p.ok, row.ok) << row.column;
    EXPECT_EQ(p.value, row.value) << row.column;
  }
  EXPECT_EQ(db_text_value(r, 0, 2), "");
  EXPECT_EQ(db_text_value(r, 0, 0), "4095");

  // A status other than the expected one names the statement and carries the server's text.
  Db_Check wrong = db_result_ok(r, PGRES_COMMAND_OK, "read", "t");
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.error, "read.t failed: ");  // a successful result has no error text
  PQclear(r);
  r = db_pq_exec(db, "SELECT * FROM no_such_table");
  Db_Check failed = db_result_ok(r, PGRES_TUPLES_OK, "read", "no_such_table");
  PQclear(r);
  EXPECT_TRUE(failed.error.starts_with("read.no_such_table failed: ERROR:  relation \"no_such_table\" does not exist"))
      << failed.error;
  EXPECT_EQ(log.count_containing("[Error] [Database] read.no_such_table failed: "), 1u);
  db_disconnect(db);
}

TEST(DatabaseHexPreview, PrintsLowerCaseBytesAndMarksTruncation) {
  struct Row {
    const char* name;
    std::string text;
    s64 max_bytes;
    const char* want;
  } rows[] = {
      {"truncated", "\x7b\x22\x61", 2, "7b 22 ..."},
      {"exact", "\x7b\x22\x61", 3, "7b 22 61"},
      {"longer limit", "\x7b\x22\x61", 64, "7b 22 61"},
      {"empty", "", 64, ""},
      {"high bytes", "\xff\x00", 2, "ff 00"},
  };
  rows[4].text = std::string("\xff\x00", 2);
  for (const Row& row : rows) EXPECT_EQ(db_hex_preview(row.text, row.max_bytes), row.want) << row.name;
}

TEST(DatabaseTiming, SlowOperationWarningStartsAtOneSecond) {
  Captured_Log log;
  db_log_finish("connect", "database", db_log_begin() - 0.95, -1, "");
  EXPECT_EQ(log.texts().size(), 0u);
  db_log_finish("connect", "database", db_log_begin() - 1.0, -1, "");
  auto lines = lines_containing(log, "Slow database operation=connect.database elapsed_ms=");
  ASSERT_EQ(lines.size(), 1u) << log_dump(log);
  EXPECT_TRUE(lines[0].starts_with("[Warning] [Database] "));
  EXPECT_TRUE(lines[0].ends_with(" rows=-1 \n")) << lines[0];
  // A clock that reads earlier than the start counts as no time at all.
  EXPECT_EQ(db_elapsed_ms(db_log_begin() + 100.0), 0.0);
}

TEST(DatabaseParams, InvalidParameterArraysAssert) {
  Assert_Capture asserts;
  char value[8] = {};
  struct Row {
    const char* name;
    const char* value;
    s32 length;
    s32 binary;
    const char* want;  // "" when valid
  } rows[] = {
      {"negative length", value, -1, 0, "upsert.blocks param 0 has negative length -1"},
      {"length without value", nullptr, 4, 0, "upsert.blocks param 0 has length 4 but null value"},
      {"short binary", value, 4, 1, "upsert.blocks binary param 0 length 4 != size_of(s64)"},
      {"sql null", nullptr, 0, 1, ""},
      {"int8", value, 8, 1, ""},
      {"text", value, 3, 0, ""},
  };
  for (const Row& row : rows) {
    size_t before = asserts.all().size();
    db_assert_params_valid("upsert.blocks", 1, &row.value, &row.length, &row.binary);
    auto reports = asserts.all();
    if (row.want[0] == 0) {
      EXPECT_EQ(reports.size(), before) << row.name;
    } else {
      ASSERT_EQ(reports.size(), before + 1) << row.name;
      EXPECT_EQ(reports.back(), row.want) << row.name;
    }
  }
}

TEST(DatabaseParams, Int8ParametersAreBigEndianTwosComplement) {
  Db_Int8_Param minus_two(-2);
  EXPECT_EQ(std::string(minus_two.bytes, 8), std::string("\xff\xff\xff\xff\xff\xff\xff\xfe", 8));
  Db_Int8_Param prefix_one(s64(1) << 50 | 1);
  EXPECT_EQ(std::string(prefix_one.bytes, 8), std::string("\x00\x04\x00\x00\x00\x00\x00\x01", 8));
}

// A session plans a prepared statement from the table sizes of that moment. The statement is
// prepared again each time its runs double, so a plan made on a one-row table stops scanning the
// table once it has grown; every run answers right across the renewals, and the session holds
// the statement once.
TEST_F(Database_Test, APreparedStatementIsPlannedAgainAsItsRunsDouble) {
  DatabaseState db;
  ASSERT_TRUE(db_connect(db, database_url()).ok);
  // No autovacuum: only the renewal may replace the plan made on the small table.
  sql("CREATE TABLE grown (id int8 PRIMARY KEY, v int8 NOT NULL) WITH (autovacuum_enabled = false)");
  sql("INSERT INTO grown VALUES (1, 10)");
  sql("ANALYZE grown");
  const Oid types[] = {20};
  auto lookup = [&](s64 id) {
    std::string text = std::to_string(id);
    const char* values[] = {text.c_str()};
    PGresult* r = db_pq_exec_prepared(db, "grown_lookup", "SELECT v FROM grown WHERE id = $1", 1, types, values,
                                      nullptr, nullptr, 0);
    std::string out = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 ? std::string(db_text_value(r, 0, 0))
                                                                                 : PQresultErrorMessage(r);
    PQclear(r);
    return out;
  };
  auto session_text = [&](const char* query) {
    PGresult* r = db_pq_exec(db, query);
    std::string text;
    for (s32 row = 0; row < PQntuples(r); ++row) text += std::string(db_text_value(r, row, 0)) + "\n";
    if (PQresultStatus(r) != PGRES_TUPLES_OK) text = PQresultErrorMessage(r);
    PQclear(r);
    return text;
  };

  for (s64 run = 1; run <= 31; ++run) ASSERT_EQ(lookup(1), "10") << "run " << run;
  EXPECT_NE(session_text("EXPLAIN EXECUTE grown_lookup(1)").find("Seq Scan on grown"), std::string::npos)
      << "the plan made on one row scans the table";
  sql("INSERT INTO grown SELECT g, g * 10 FROM generate_series(2, 20000) g");
  // Growth alone does not replace the plan. Under heavy load elsewhere on the cluster a backend
  // can miss invalidation messages and drop every cached plan at once; then there is nothing
  // left for the renewal to show.
  if (session_text("EXPLAIN EXECUTE grown_lookup(1)").find("Seq Scan on grown") == std::string::npos)
    GTEST_SKIP() << "PostgreSQL replanned the statement on its own before the renewal";

  EXPECT_EQ(lookup(20000), "200000") << "run 32 prepares the statement again";
  std::string plan = session_text("EXPLAIN EXECUTE grown_lookup(1)");
  EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << plan;
  EXPECT_NE(plan.find("Index"), std::string::npos) << plan;
  for (s64 run = 33; run <= 70; ++run) ASSERT_EQ(lookup(run), std::to_string(run * 10)) << "run " << run;
  EXPECT_EQ(session_text("SELECT count(*) FROM pg_prepared_statements WHERE name = 'grown_lookup'"), "1\n");
  db_disconnect(db);
}

namespace statement_deadline_test {
namespace {

// A TCP port on the loopback that takes connections and never answers.
struct Silent_Host {
  int fd = -1;
  int port = 0;
  Silent_Host() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 8) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
  }
  ~Silent_Host() { close(fd); }
};

struct Silent_Connect_Case {
  const char* name;
  const char* url_options;
  f64 stop_after_seconds;  // < 0: nobody asks to stop
  std::string error;
  f64 min_seconds;
  f64 max_seconds;
  const char* level;  // of the one line reporting the outcome
};

TEST(DatabaseConnect, ASilentHostIsGivenUpOnAStopRequestOrAtTheConnectTimeout) {
  const Silent_Connect_Case cases[] = {
      {"stop requested", "connect_timeout=60&sslmode=disable", 0.2, std::string(DB_CONNECT_ABANDONED_ERROR), 0.15,
       0.6, "[Info]"},
      {"connect timeout", "connect_timeout=2&sslmode=disable", -1, "Connection to database failed: timeout expired",
       1.9, 3.0, "[Error]"},
  };
  for (const Silent_Connect_Case& c : cases) {
    SCOPED_TRACE(c.name);
    Silent_Host host;
    ASSERT_GT(host.port, 0);
    Captured_Log log;
    std::atomic<bool> keep_waiting{true};
    Db_Connection_Settings settings;
    settings.keep_waiting = &keep_waiting;
    std::thread stopper([&] {
      if (c.stop_after_seconds < 0) return;
      std::this_thread::sleep_for(std::chrono::duration<f64>(c.stop_after_seconds));
      keep_waiting.store(false);
    });
    DatabaseState db;
    f64 started = seconds_since_init();
    Db_Result<bool> r = db_connect(
        db, "postgresql://quorls@127.0.0.1:" + std::to_string(host.port) + "/quorls?" + c.url_options, settings);
    f64 took = seconds_since_init() - started;
    stopper.join();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(db.connection, nullptr);
    EXPECT_GE(took, c.min_seconds);
    EXPECT_LT(took, c.max_seconds);
    EXPECT_EQ(log.count_containing(std::string(c.level) + " [Database] " + c.error), 1u) << log_dump(log);
  }
}

TEST_F(Database_Test, NoWaitOutlastsTheReplyDeadlineAndAStalledConnectionTakesNothingMore) {
  Captured_Log log;
  DatabaseState db;
  ASSERT_TRUE(db_connect(db, database_url()).ok);

  // Before the deadline replies are read as without one: the last result, or the error.
  db.reply_deadline = seconds_since_init() + 30;
  PGresult* r = db_pq_exec(db, "SELECT 1; SELECT 2");
  EXPECT_EQ(db_text_value(r, 0, 0), "2");
  PQclear(r);
  r = db_pq_exec(db, "SELECT nope; SELECT 2");
  EXPECT_EQ(PQresultStatus(r), PGRES_FATAL_ERROR);
  PQclear(r);
  EXPECT_FALSE(db.stalled);

  // A statement the server takes longer to answer than the deadline allows; a wait begun at or
  // near the deadline still gets the shortest wait.
  db.reply_deadline = seconds_since_init() + 1.5;
  f64 started = seconds_since_init();
  EXPECT_EQ(db_pq_exec(db, "SELECT pg_sleep(4)"), nullptr);
  f64 took = seconds_since_init() - started;
  EXPECT_GE(took, 1.49);
  EXPECT_LT(took, 2.0);
  EXPECT_TRUE(db.stalled);
  EXPECT_EQ(log.count_containing("[Error] [Database] Database connection stalled: PostgreSQL sent no reply for"), 1u)
      << log_dump(log);

  // Nothing more goes out, and nothing waits.
  db.reply_deadline = seconds_since_init() + 30;
  started = seconds_since_init();
  const char* values[] = {"1"};
  EXPECT_EQ(db_pq_exec_params(db, "SELECT $1::int", 1, nullptr, values, nullptr, nullptr, 0), nullptr);
  EXPECT_FALSE(db_async_start(db));
  db_disconnect(db);
  EXPECT_LT(seconds_since_init() - started, 0.5);
  EXPECT_EQ(db.connection, nullptr);
  EXPECT_FALSE(db.stalled);
  EXPECT_EQ(db.reply_deadline, 0);
}

TEST_F(Database_Test, APipelineDrainGivesUpAtTheReplyDeadline) {
  Captured_Log log;
  DatabaseState db;
  ASSERT_TRUE(db_connect(db, database_url()).ok);
  ASSERT_TRUE(db_async_start(db));
  ASSERT_TRUE(db_async_send_params(db, "read", "sleep", 1, "SELECT pg_sleep(3)", 0, nullptr, nullptr, nullptr, nullptr,
                                   0, PGRES_TUPLES_OK));
  db.reply_deadline = seconds_since_init();  // asked when the deadline is already due
  f64 started = seconds_since_init();
  EXPECT_FALSE(db_sync_barrier_begin(db, "test"));
  f64 took = seconds_since_init() - started;
  EXPECT_GE(took, DB_MIN_REPLY_WAIT_SECONDS - 0.01);
  EXPECT_LT(took, DB_MIN_REPLY_WAIT_SECONDS + 0.5);
  EXPECT_TRUE(db.stalled);
  EXPECT_EQ(log.count_containing("Database connection stalled: PostgreSQL sent no reply for"), 1u) << log_dump(log);
  EXPECT_FALSE(db_async_send_params(db, "read", "one", 2, "SELECT 1", 0, nullptr, nullptr, nullptr, nullptr, 0,
                                    PGRES_TUPLES_OK));
  started = seconds_since_init();
  db_disconnect(db);
  EXPECT_LT(seconds_since_init() - started, 0.5);
}

}  // namespace
}  // namespace statement_deadline_test
