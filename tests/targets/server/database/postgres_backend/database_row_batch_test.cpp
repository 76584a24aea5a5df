// Row batches: every column type and NULL arrive intact, a repeated object keeps write order,
// and a rolled-back batch asks for every row's object again.
#include "targets/server/database/postgres_backend/database_row_batch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "support/database_fixture.h"
#include "support/log_capture.h"
#include "targets/server/database/captured_log_text.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"

namespace {

constexpr const char* UPSERT =
    "INSERT INTO t (id, v) SELECT * FROM unnest($1::int8[], $2::int8[]) "
    "ON CONFLICT (id) DO UPDATE SET v = EXCLUDED.v";

struct Requeued {
  std::set<u64> ids;
  std::set<u64> gone;
  static bool requeue(void* context, u64 id) {
    auto* self = static_cast<Requeued*>(context);
    if (self->gone.count(id)) return false;
    self->ids.insert(id);
    return true;
  }
};

class Row_Batch_Test : public Database_Test {
 protected:
  void SetUp() override {
    Database_Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sql("CREATE TABLE t (id int8 PRIMARY KEY, v int8 NOT NULL CHECK (v >= 0))");
    ASSERT_TRUE(db_connect(db, database_url()).ok);
    db_add_requeue_rule(db, "upsert", "t", &Requeued::requeue, &requeued);
    ASSERT_TRUE(db_async_start(db));
    const Oid types[2] = {DB_OID_INT8, DB_OID_INT8};
    ASSERT_TRUE(db_row_batch_begin(batch, "upsert", "t", UPSERT, 2, types));
  }
  void TearDown() override {
    db_disconnect(db);
    Database_Test::TearDown();
  }
  bool add(u64 id, s64 v) {
    Db_Int8_Param pid(static_cast<s64>(id)), pv(v);
    const char* values[2] = {pid.bytes, pv.bytes};
    const s32 lengths[2] = {8, 8};
    return db_row_batch_add(db, batch, id, values, lengths);
  }
  // Sends the batch, closes the frame and waits until every result is matched.
  void finish_frame() {
    ASSERT_TRUE(db_row_batch_send(db, batch));
    ASSERT_TRUE(db_async_sync_frame(db));
    for (int i = 0; i < 2000 && db.async_result_read < static_cast<s64>(db.async_results.size()); ++i) {
      db_async_pump(db);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(db.async_result_read, static_cast<s64>(db.async_results.size()));
  }
  std::string rows() { return sql("SELECT coalesce(string_agg(id || '=' || v, ',' ORDER BY id), '') FROM t"); }

  DatabaseState db;
  Db_Row_Batch batch;
  Requeued requeued;
};

}  // namespace

TEST_F(Row_Batch_Test, EveryColumnTypeAndNullArriveAsSent) {
  sql("CREATE TABLE all_types (a int2, b int4, c int8, d float4, e float8, f bool, g text, h bytea)");
  const Oid types[8] = {21, 23, DB_OID_INT8, 700, DB_OID_FLOAT8, 16, DB_OID_TEXT, DB_OID_BYTEA};
  Db_Row_Batch all;
  ASSERT_TRUE(db_row_batch_begin(all, "insert", "all_types",
                                 "INSERT INTO all_types SELECT * FROM unnest($1::int2[], $2::int4[], $3::int8[], "
                                 "$4::float4[], $5::float8[], $6::bool[], $7::text[], $8::bytea[])",
                                 8, types));
  const char a[2] = {'\xff', '\xfe'};                 // -2
  const char b[4] = {0, 0, 1, 0};                     // 256
  Db_Int8_Param c(-(s64(1) << 40));
  const char d[4] = {'\x3f', '\xc0', 0, 0};           // 1.5f
  const char e[8] = {'\xc0', '\x04', 0, 0, 0, 0, 0, 0};  // -2.5
  const char f[1] = {1};
  const char g[] = "caf\xc3\xa9";
  const char h[3] = {0, '\x01', '\x7f'};
  const char* row[8] = {a, b, c.bytes, d, e, f, g, h};
  const s32 lengths[8] = {2, 4, 8, 4, 8, 1, static_cast<s32>(std::strlen(g)), 3};
  ASSERT_TRUE(db_row_batch_add(db, all, 1, row, lengths));
  const char* nulls[8] = {};
  ASSERT_TRUE(db_row_batch_add(db, all, 2, nulls, lengths));
  ASSERT_TRUE(db_row_batch_send(db, all));
  ASSERT_TRUE(db_sync_barrier_begin(db, "check"));
  EXPECT_EQ(sql("SELECT a || '|' || b || '|' || c || '|' || d || '|' || e || '|' || f || '|' || g || '|' || "
                "encode(h, 'hex') FROM all_types WHERE a IS NOT NULL"),
            "-2|256|-1099511627776|1.5|-2.5|true|caf\xc3\xa9|00017f");
  EXPECT_EQ(sql("SELECT count(*) FROM all_types WHERE num_nulls(a, b, c, d, e, f, g, h) = 8"), "1");

  const Oid unsupported[1] = {1114};  // timestamp
  Captured_Log log;
  EXPECT_FALSE(db_row_batch_begin(all, "insert", "x", "SELECT 1", 1, unsupported));
  EXPECT_EQ(log.count_containing("db row batch insert.x column 1 has unsupported type 1114"), 1u) << log_dump(log);
}

TEST_F(Row_Batch_Test, ARepeatedObjectOrAFullBatchStartsANewStatementAndTheLatestRowWins) {
  ASSERT_TRUE(add(1, 10));
  ASSERT_TRUE(add(2, 20));
  ASSERT_TRUE(add(1, 11));  // an upsert may not touch one key twice: the first two rows go out first
  EXPECT_EQ(db_row_batch_rows(batch), 1);
  for (s64 i = 0; i < DB_ROW_BATCH_MAX_ROWS; ++i) ASSERT_TRUE(add(100 + static_cast<u64>(i), i));
  Captured_Log log;
  finish_frame();
  // Statements: {1, 2}, {1, 100.. } full, then the last row; one sync.
  EXPECT_EQ(db.async_next_batch_id, 2u);
  EXPECT_EQ(log.count_containing("[Error]"), 0u) << log_dump(log);
  EXPECT_EQ(sql("SELECT v FROM t WHERE id = 1"), "11");
  EXPECT_EQ(sql("SELECT count(*) FROM t"), std::to_string(DB_ROW_BATCH_MAX_ROWS + 2));
}

TEST_F(Row_Batch_Test, ARolledBackBatchRequeuesEveryRowsObject) {
  ASSERT_TRUE(add(1, 1));
  ASSERT_TRUE(add(2, -2));  // breaks the CHECK: the whole statement and its frame roll back
  ASSERT_TRUE(add(3, 3));
  requeued.gone = {3};      // destroyed before the rollback is read
  Captured_Log log;
  finish_frame();
  EXPECT_EQ(rows(), "");
  EXPECT_EQ(requeued.ids, (std::set<u64>{1, 2}));
  EXPECT_EQ(log.count_containing("db batch=1 sequence=1 upsert.t id=1 failed status=PGRES_FATAL_ERROR"), 1u)
      << log_dump(log);
  EXPECT_EQ(log.count_containing("db pipeline batch rolled back id=1 statements=1 requeued=1 retry_unavailable=0"),
            1u)
      << log_dump(log);
  EXPECT_FALSE(db.async_tracker_failed);

  // The owner writes its objects again with their current state.
  ASSERT_TRUE(add(1, 1));
  ASSERT_TRUE(add(2, 2));
  finish_frame();
  EXPECT_EQ(rows(), "1=1,2=2");
}
