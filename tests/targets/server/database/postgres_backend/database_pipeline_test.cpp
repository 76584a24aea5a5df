#include "targets/server/database/postgres_backend/database_pipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "generated/records.h"
#include "support/database_fixture.h"
#include "support/log_capture.h"
#include "targets/server/database/captured_log_text.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/postgres_backend/database_round_trip.h"
#include "targets/server/database/migrations/database_migrations.h"

namespace {

// A tiny object store: rows of (id, v) that the frame flush upserts while dirty.
struct Test_Store {
  std::map<u64, s64> objects;
  std::set<u64> dirty;
  s64 requeue_calls = 0;

  static bool requeue(void* context, u64 id) {
    auto* store = static_cast<Test_Store*>(context);
    ++store->requeue_calls;
    if (!store->objects.count(id)) return false;
    store->dirty.insert(id);
    return true;
  }
};

class Pipeline_Test : public Database_Test {
 protected:
  void SetUp() override {
    Database_Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sql("CREATE TABLE t (id int8 PRIMARY KEY, v int8 NOT NULL CHECK (v >= 0))");
    sql("CREATE TABLE parent (id int8 PRIMARY KEY)");
    sql("CREATE TABLE child (id int8 PRIMARY KEY, parent_id int8 NOT NULL REFERENCES parent(id))");
    ASSERT_TRUE(db_connect(db, database_url()).ok);
    db_add_requeue_rule(db, "upsert", "t", &Test_Store::requeue, &store);
  }
  void TearDown() override {
    db_disconnect(db);
    Database_Test::TearDown();
  }

  bool send_upsert(u64 id, s64 v) {
    Db_Int8_Param pid(static_cast<s64>(id)), pv(v);
    const char* values[2] = {pid.bytes, pv.bytes};
    s32 lengths[2] = {8, 8};
    s32 formats[2] = {1, 1};
    Oid types[2] = {DB_OID_INT8, DB_OID_INT8};
    return db_async_send_params(db, "upsert", "t", id,
                                "INSERT INTO t (id, v) VALUES ($1, $2) ON CONFLICT (id) DO UPDATE SET v = EXCLUDED.v",
                                2, types, values, lengths, formats, 0, PGRES_COMMAND_OK);
  }
  bool send_child(u64 id, u64 parent) {
    std::string a = std::to_string(id), b = std::to_string(parent);
    const char* values[2] = {a.c_str(), b.c_str()};
    return db_async_send_params(db, "create", "child", id, "INSERT INTO child (id, parent_id) VALUES ($1, $2)", 2,
                                nullptr, values, nullptr, nullptr, 0, PGRES_COMMAND_OK);
  }

  // The persistence flush of one frame: every dirty object, then the frame's sync and a pump.
  // pump=false leaves every result unread, for a test that must act before the batch's outcome
  // is known (a fast server can otherwise answer within the frame's own pump).
  bool flush_frame(bool pump = true) {
    db.async_flushing = true;
    bool ok = true;
    for (u64 id : store.dirty) ok = send_upsert(id, store.objects[id]) && ok;
    store.dirty.clear();
    ok = db_async_sync_frame(db) && ok;
    if (pump) db_async_pump(db);
    db.async_flushing = false;
    return ok;
  }
  // Pumps, as the next frames' network phases would, until every tracked entry is matched.
  void pump_until_read() {
    for (int i = 0; i < 2000 && db.async_result_read < static_cast<s64>(db.async_results.size()); ++i) {
      db_async_pump(db);
      if (db.async_result_read < static_cast<s64>(db.async_results.size())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    ASSERT_EQ(db.async_result_read, static_cast<s64>(db.async_results.size()));
  }
  std::string rows() { return sql("SELECT coalesce(string_agg(id || '=' || v, ',' ORDER BY id), '') FROM t"); }

  DatabaseState db;
  Test_Store store;
};

}  // namespace

TEST_F(Pipeline_Test, EmptyFrameSendsNoSyncAndBarriersDrainEveryBatchInOrder) {
  ASSERT_TRUE(db_async_start(db));
  ASSERT_TRUE(db_async_sync_frame(db));
  EXPECT_TRUE(db.async_results.empty());
  EXPECT_EQ(db.async_next_batch_id, 1u);

  store.objects = {{1, 10}, {2, 20}};
  store.dirty = {1, 2};
  ASSERT_TRUE(flush_frame());
  store.objects[1] = 11;
  store.dirty = {1};
  ASSERT_TRUE(flush_frame());
  EXPECT_EQ(db.async_next_batch_id, 3u);

  Captured_Log log;
  ASSERT_TRUE(db_sync_barrier_begin(db, "test"));
  EXPECT_FALSE(db.async_active);
  EXPECT_TRUE(db.async_results.empty());
  EXPECT_EQ(rows(), "1=11,2=20");  // the second batch ran after the first
  EXPECT_EQ(log.count_containing("[Error]"), 0u) << log_dump(log);
  ASSERT_TRUE(db_sync_barrier_end(db));
  EXPECT_TRUE(db.async_active);
}

// The progress mark: batches opened before it count until their sync has been read, whatever
// is opened after it does not; a failed tracker never answers.
TEST_F(Pipeline_Test, TheProgressMarkWaitsForEveryBatchOpenedBeforeIt) {
  ASSERT_TRUE(db_async_start(db));
  EXPECT_TRUE(db_async_answered_before(db, db_async_batch_mark(db))) << "nothing was sent";
  store.objects = {{1, 10}};
  store.dirty = {1};
  db.async_flushing = true;
  ASSERT_TRUE(send_upsert(1, 10));
  db.async_flushing = false;
  const u64 mark = db_async_batch_mark(db);
  EXPECT_FALSE(db_async_answered_before(db, mark)) << "the open batch is not synced yet";
  ASSERT_TRUE(flush_frame(false));
  EXPECT_FALSE(db_async_answered_before(db, mark)) << "synced, not answered";
  db.async_flushing = true;
  ASSERT_TRUE(send_upsert(2, 20));  // a batch opened after the mark, left open
  db.async_flushing = false;
  for (int i = 0; i < 2000 && !db_async_answered_before(db, mark); ++i) {
    db_async_pump(db);
    if (!db_async_answered_before(db, mark)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(db_async_answered_before(db, mark)) << "the later open batch does not count";
  EXPECT_FALSE(db_async_answered_before(db, db_async_batch_mark(db)));
  db.async_tracker_failed = true;
  EXPECT_FALSE(db_async_answered_before(db, mark));
  db.async_tracker_failed = false;
  ASSERT_TRUE(db_async_sync_frame(db));
  ASSERT_TRUE(db_async_drain(db));
  EXPECT_EQ(rows(), "1=10,2=20");
}

TEST_F(Pipeline_Test, FailedStatementRollsBackTheWholeBatchAndEveryWriteIsWrittenNextFrame) {
  ASSERT_TRUE(db_async_start(db));
  Captured_Log log;
  store.objects = {{1, 1}, {2, 2}, {3, -3}, {4, 4}, {5, 5}};  // 3 breaks the CHECK
  // Send order is the store's order: 1..5, so the third statement fails.
  store.dirty = {1, 2, 3, 4, 5};
  ASSERT_TRUE(flush_frame());
  pump_until_read();

  EXPECT_EQ(log.count_containing("[Error] [Database] db batch=1 sequence=3 upsert.t id=3 failed status=PGRES_FATAL_ERROR: ERROR:  "
                      "new row for relation \"t\" violates check constraint"),
            1u)
      << log_dump(log);
  for (int seq : {4, 5}) {
    EXPECT_EQ(log.count_containing(tprint("[Error] [Database] db batch=1 sequence=% upsert.t id=% skipped because its frame batch "
                               "was aborted.",
                               seq, seq)),
              1u)
        << log_dump(log);
  }
  EXPECT_EQ(log.count_containing("[Error] [Database] db pipeline batch rolled back id=1 statements=5 requeued=5 "
                      "retry_unavailable=0 elapsed_ms="),
            1u)
      << log_dump(log);
  EXPECT_EQ(rows(), "");  // statements 1 and 2 were rolled back with the rest
  EXPECT_EQ(store.dirty, (std::set<u64>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(db.async_tracker_failed);

  // The object changed meanwhile; the next frame writes every object with its current state.
  store.objects[3] = 3;
  log.clear();
  ASSERT_TRUE(flush_frame());
  pump_until_read();
  EXPECT_EQ(rows(), "1=1,2=2,3=3,4=4,5=5");
  EXPECT_EQ(log.count_containing("[Error]"), 0u) << log_dump(log);
}

TEST_F(Pipeline_Test, WritesWithoutAnObjectRuleAreSentAgainAsTheyWere) {
  // A transient failure: the parent row arrives after the batch that needs it was rolled back.
  sql("INSERT INTO parent VALUES (0)");
  ASSERT_TRUE(db_async_start(db));
  Captured_Log log;
  ASSERT_TRUE(send_child(1, 0));
  ASSERT_TRUE(send_child(2, 7));
  ASSERT_TRUE(send_child(3, 0));
  ASSERT_TRUE(db_async_sync_frame(db));
  pump_until_read();
  EXPECT_EQ(log.count_containing("db pipeline batch rolled back id=1 statements=3 requeued=3 retry_unavailable=0"), 1u)
      << log_dump(log);
  EXPECT_EQ(db.async_retry_statements.size(), 3u);
  EXPECT_FALSE(db.async_tracker_failed);

  ASSERT_TRUE(db_sync_barrier_begin(db, "create parent"));
  sql("INSERT INTO parent VALUES (7)");
  ASSERT_TRUE(db_sync_barrier_end(db));
  log.clear();
  // A frame of its own: the kept statements go first, ahead of the frame's new writes.
  ASSERT_TRUE(send_child(4, 7));
  ASSERT_TRUE(db_async_sync_frame(db));
  pump_until_read();
  EXPECT_EQ(sql("SELECT string_agg(id || '>' || parent_id, ',' ORDER BY id) FROM child"), "1>0,2>7,3>0,4>7");
  EXPECT_EQ(db.async_results.size(), 0u);
  EXPECT_TRUE(db.async_retry_statements.empty());
  EXPECT_EQ(log.count_containing("[Error]"), 0u) << log_dump(log);
}

TEST_F(Pipeline_Test, AKeptStatementThatKeepsFailingIsDroppedAndStopsPoisoningBatches) {
  sql("INSERT INTO parent VALUES (0)");
  ASSERT_TRUE(db_async_start(db));
  Captured_Log log;
  ASSERT_TRUE(send_child(1, 0));
  ASSERT_TRUE(send_child(2, 404));  // its parent never arrives
  ASSERT_TRUE(db_async_sync_frame(db));
  pump_until_read();
  for (s32 frame = 1; frame < DB_RETAINED_STATEMENT_MAX_FAILURES; ++frame) {
    ASSERT_TRUE(db_async_sync_frame(db)) << frame;  // the kept statements alone make a batch
    pump_until_read();
  }
  EXPECT_EQ(log.count_containing("db pipeline batch rolled back"), size_t(DB_RETAINED_STATEMENT_MAX_FAILURES))
      << log_dump(log);
  EXPECT_EQ(log.count_containing(tprint("[Error] [Database] db pipeline dropped create.child id=2 after % failed "
                                        "attempts",
                                        DB_RETAINED_STATEMENT_MAX_FAILURES)),
            1u)
      << log_dump(log);
  EXPECT_EQ(log.count_containing("db pipeline batch retry unavailable id=5 count=1 first=create.child object_id=2"),
            1u);
  EXPECT_FALSE(db.async_tracker_failed);
  // The innocent write rides along once more and commits.
  ASSERT_TRUE(db_async_sync_frame(db));
  pump_until_read();
  EXPECT_EQ(sql("SELECT string_agg(id::text, ',') FROM child"), "1");
  EXPECT_TRUE(db.async_retry_statements.empty());
}

TEST_F(Pipeline_Test, RequeuedWritesOfDestroyedObjectsDoNotStopTheWriter) {
  ASSERT_TRUE(db_async_start(db));
  store.objects = {{1, 1}, {2, -2}};
  store.dirty = {1, 2};
  ASSERT_TRUE(flush_frame(false));
  store.objects.erase(2);  // destroyed before the rollback is read
  Captured_Log log;
  pump_until_read();
  EXPECT_EQ(log.count_containing("[Error] [Database] db pipeline batch rolled back id=1 statements=2 requeued=1 "
                      "retry_unavailable=1"),
            1u)
      << log_dump(log);
  EXPECT_EQ(log.count_containing("[Warning] [Database] db pipeline batch retry unavailable id=1 count=1 first=upsert.t "
                      "object_id=2"),
            1u)
      << log_dump(log);
  EXPECT_FALSE(db.async_tracker_failed);
  ASSERT_TRUE(flush_frame());
  ASSERT_TRUE(db_sync_barrier_begin(db, "check"));
  EXPECT_EQ(rows(), "1=1");
}

TEST_F(Pipeline_Test, UnexpectedStatusWithoutAbortIsLoggedAndTheBatchCommits) {
  ASSERT_TRUE(db_async_start(db));
  Captured_Log log;
  ASSERT_TRUE(send_upsert(1, 1));
  ASSERT_TRUE(db_async_send_params(db, "read", "t", 9, "SELECT 1", 0, nullptr, nullptr, nullptr, nullptr, 0,
                                   PGRES_COMMAND_OK));
  ASSERT_TRUE(send_upsert(2, 2));
  ASSERT_TRUE(db_async_sync_frame(db));
  pump_until_read();
  EXPECT_EQ(log.count_containing("[Error] [Database] db batch=1 sequence=2 read.t id=9 failed status=PGRES_TUPLES_OK: "), 1u)
      << log_dump(log);
  EXPECT_EQ(log.count_containing("rolled back"), 0u);
  EXPECT_EQ(rows(), "1=1,2=2");
}

TEST_F(Pipeline_Test, OnlyTheOwnerThreadMayUseThePipeline) {
  ASSERT_TRUE(db_async_start(db));
  u32 owner = db.async_owner_thread;
  Captured_Log log;
  bool sent = true, synced = true;
  u32 other = 0;
  std::thread intruder([&] {
    other = db_current_thread_index();
    sent = send_upsert(1, 1);
    db_async_pump(db);
    synced = db_async_sync_frame(db);  // nothing sent: an empty frame is not an owner matter
  });
  intruder.join();
  EXPECT_FALSE(sent);
  EXPECT_TRUE(synced);
  EXPECT_EQ(log.count_containing(tprint("[Error] [Database] db pipeline thread violation operation=send owner_thread=% "
                             "current_thread=%",
                             owner, other)),
            1u)
      << log_dump(log);
  EXPECT_EQ(log.count_containing("operation=pump"), 1u);
  EXPECT_TRUE(db.async_results.empty());

  // The owner keeps working; a sync from the intruder with a batch open is refused too.
  ASSERT_TRUE(send_upsert(1, 1));
  std::thread late([&] { synced = db_async_sync_frame(db); });
  late.join();
  EXPECT_FALSE(synced);
  EXPECT_EQ(log.count_containing("operation=sync"), 1u);
  ASSERT_TRUE(db_async_sync_frame(db));
  ASSERT_TRUE(db_sync_barrier_begin(db, "check"));
  EXPECT_EQ(rows(), "1=1");
}

TEST_F(Pipeline_Test, BarrierOnAnInactivePipelineTouchesNothing) {
  DatabaseState closed;
  EXPECT_TRUE(db_sync_barrier_begin(closed, "idle"));
  EXPECT_TRUE(db_async_drain(closed));
  EXPECT_TRUE(db_async_sync_frame(closed));
  EXPECT_FALSE(db_async_start(closed));  // no connection
  Db_Check sync_write = db_send_or_exec_params(db, "INSERT INTO t VALUES (5, 5)", 0, nullptr, nullptr, nullptr,
                                               nullptr, "insert", "t", 5);
  EXPECT_TRUE(sync_write.ok) << sync_write.error;
  EXPECT_EQ(rows(), "5=5");
  Db_Check refused = db_send_or_exec_params(db, "INSERT INTO t VALUES (6, -6)", 0, nullptr, nullptr, nullptr,
                                            nullptr, "insert", "t", 6);
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.error.starts_with("insert.t failed: ERROR:  new row for relation \"t\"")) << refused.error;
}

TEST_F(Pipeline_Test, AFailedTrackerRefusesEverythingUntilDisconnectAndBatchIdsContinue) {
  ASSERT_TRUE(db_async_start(db));
  ASSERT_TRUE(send_upsert(1, 1));
  ASSERT_TRUE(db_async_sync_frame(db));
  pump_until_read();
  // A result that no entry expects: the writer can no longer match results to writes.
  Captured_Log log;
  PGresult* stray = PQmakeEmptyPGresult(db.connection, PGRES_COMMAND_OK);
  db_async_handle_result(db, stray);
  PQclear(stray);
  EXPECT_EQ(log.count_containing("[Error] [Database] db pipeline returned an untracked result status=PGRES_COMMAND_OK"), 1u);
  EXPECT_TRUE(db.async_tracker_failed);
  EXPECT_FALSE(send_upsert(2, 2));
  EXPECT_FALSE(db_async_drain(db));
  EXPECT_FALSE(db_sync_barrier_begin(db, "lease"));

  db_disconnect(db);
  EXPECT_FALSE(db.async_tracker_failed);
  ASSERT_TRUE(db_connect(db, database_url()).ok);
  ASSERT_TRUE(db_async_start(db));
  ASSERT_TRUE(send_upsert(2, 2));
  EXPECT_EQ(db.async_current_batch_id, 2u);
  ASSERT_TRUE(db_async_shutdown(db));
  EXPECT_EQ(log.count_containing("[Info] [Database] db pipeline shutdown drain begin pending_results=1 unsynced=1"), 1u)
      << log_dump(log);
  EXPECT_EQ(log.count_containing("[Info] [Database] db pipeline shutdown drain complete elapsed_ms="), 1u);
  EXPECT_EQ(rows(), "1=1,2=2");
}

TEST_F(Pipeline_Test, ALostConnectionFailsTheBarrierInsteadOfWaitingForever) {
  ASSERT_TRUE(db_async_start(db));
  ASSERT_TRUE(send_upsert(1, 1));
  sql(tprint("SELECT pg_terminate_backend(%)", PQbackendPID(db.connection)));
  Captured_Log log;
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(db_sync_barrier_begin(db, "lease"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// Each barrier is one round trip under its reason, timed from its drain to the pipeline's restart,
// with the statements it ran; statements outside any barrier are each their own round trip.
TEST_F(Pipeline_Test, RoundTripsAreCountedAndTimedByBarrierReason) {
  auto exec = [&](const char* statement) {
    PGresult* result = db_pq_exec(db, statement);
    EXPECT_EQ(PQresultStatus(result), PGRES_TUPLES_OK) << statement;
    PQclear(result);
  };
  db_round_trips_reset(db);
  exec("SELECT 1");  // before the pipeline starts: a statement by itself
  ASSERT_TRUE(db_async_start(db));
  ASSERT_TRUE(send_upsert(1, 1));  // the first barrier drains this write inside its time
  ASSERT_TRUE(db_sync_barrier_begin(db, "slow lease"));
  exec("SELECT pg_sleep(0.03)");
  exec("SELECT 2");
  ASSERT_TRUE(db_sync_barrier_end(db));
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(db_sync_barrier_begin(db, "quick fence"));
    exec("SELECT 3");
    ASSERT_TRUE(db_async_start(db));  // the other way a barrier ends
  }
  // A round trip a caller opened itself and never closed is closed by the next barrier.
  db_round_trip_begin(db, "left open");
  ASSERT_TRUE(db_sync_barrier_begin(db, "quick fence"));
  exec("SELECT 4");
  ASSERT_TRUE(db_sync_barrier_end(db));

  struct Expected {
    const char* label;
    s64 count, statements;
    f64 min_max_ms;
  };
  const Expected table[] = {
      {"slow lease", 1, 2, 30.0},
      {"quick fence", 3, 3, 0.0},
      {"left open", 1, 0, 0.0},
      {DB_ROUND_TRIP_UNBARRIERED.data(), 1, 1, 0.0},
  };
  for (const Expected& row : table) {
    const Db_Round_Trip_Label* entry = db_round_trip_find(db, row.label);
    ASSERT_NE(entry, nullptr) << row.label;
    EXPECT_EQ(entry->count, row.count) << row.label;
    EXPECT_EQ(entry->statements, row.statements) << row.label;
    EXPECT_GE(entry->max_ms, row.min_max_ms) << row.label;
    EXPECT_GE(entry->total_ms, entry->max_ms) << row.label;
  }
  EXPECT_LT(db_round_trip_find(db, "quick fence")->max_ms, 30.0);
  EXPECT_EQ(db.round_trips.used, 4);
  EXPECT_EQ(rows(), "1=1");

  // A reset forgets the counts but keeps timing a barrier that is open.
  ASSERT_TRUE(db_sync_barrier_begin(db, "across reset"));
  db_round_trips_reset(db);
  EXPECT_EQ(db_round_trip_find(db, "slow lease"), nullptr);
  exec("SELECT 5");
  ASSERT_TRUE(db_sync_barrier_end(db));
  const Db_Round_Trip_Label* across = db_round_trip_find(db, "across reset");
  ASSERT_NE(across, nullptr);
  EXPECT_EQ(across->count, 1);
  EXPECT_EQ(across->statements, 1);
  EXPECT_EQ(db.round_trips.used, 1);
}

// The table holds a fixed number of labels; the rest are counted together, never dropped.
// A batch answered in one round trip counts every statement it sent: under its own label on the
// pipelined connection, into the barrier it runs in (a train that fails runs each statement again,
// alone), and as a round trip of its own on a synchronous connection outside any barrier.
TEST_F(Pipeline_Test, BatchStatementsAreCountedUnderTheLabelTheyRunIn) {
  std::vector<std::string> texts;
  std::vector<const char*> values;
  auto batch = [&](std::initializer_list<s64> vs) {
    texts.clear();
    for (s64 v : vs) texts.push_back(std::to_string(v));
    values.clear();
    for (const std::string& t : texts) values.push_back(t.c_str());
    std::vector<Db_Batch_Statement> out(values.size());
    for (size_t i = 0; i < out.size(); ++i) {
      out[i].text = "INSERT INTO t (id, v) VALUES ($1::int8 + 100, $1::int8)";
      out[i].nparams = 1;
      out[i].values = &values[i];
    }
    return out;
  };
  db_round_trips_reset(db);
  // No pipeline and no barrier yet: the batch is a round trip of its own.
  std::vector<Db_Batch_Statement> two = batch({7, 8});
  EXPECT_TRUE(db_run_batch(db, two, "not used").read);
  ASSERT_TRUE(db_async_start(db));
  std::vector<Db_Batch_Statement> three = batch({1, 2, 3});
  EXPECT_TRUE(db_run_batch(db, three, "own batch").read);
  ASSERT_TRUE(db_sync_barrier_begin(db, "train barrier"));
  // The second fails its check, so the three go again one by one: six statements in all.
  std::vector<Db_Batch_Statement> train = batch({4, -5, 6});
  for (PGresult* r : db_exec_each_in_one_round_trip(db, train)) PQclear(r);
  ASSERT_TRUE(db_sync_barrier_end(db));

  struct Expected {
    const char* label;
    s64 count, statements;
  };
  const Expected table[] = {
      {"own batch", 1, 3},
      {"train barrier", 1, 6},
      {DB_ROUND_TRIP_UNBARRIERED.data(), 1, 2},
  };
  for (const Expected& row : table) {
    const Db_Round_Trip_Label* entry = db_round_trip_find(db, row.label);
    ASSERT_NE(entry, nullptr) << row.label;
    EXPECT_EQ(entry->count, row.count) << row.label;
    EXPECT_EQ(entry->statements, row.statements) << row.label;
  }
  EXPECT_EQ(db_round_trip_find(db, "not used"), nullptr);
  EXPECT_EQ(db.round_trips.used, 3);
  EXPECT_EQ(sql("SELECT string_agg(v::text, ',' ORDER BY v) FROM t"), "1,2,3,4,6,7,8");
}

TEST_F(Pipeline_Test, RoundTripLabelsPastTheTableAreCountedAsOverflow) {
  db_round_trips_reset(db);
  ASSERT_TRUE(db_async_start(db));
  for (s32 i = 0; i < DB_ROUND_TRIP_LABELS + 3; i++) {
    std::string label = "barrier " + std::to_string(i);
    ASSERT_TRUE(db_sync_barrier_begin(db, label));
    ASSERT_TRUE(db_sync_barrier_end(db));
  }
  EXPECT_EQ(db.round_trips.used, DB_ROUND_TRIP_LABELS);
  EXPECT_EQ(db.round_trips.overflow, 3);
  EXPECT_EQ(db_round_trip_find(db, "barrier 0")->count, 1);
  EXPECT_EQ(db_round_trip_find(db, tprint("barrier %", DB_ROUND_TRIP_LABELS)), nullptr);
}

// A rolled-back item slot write rewrites its stack and slot rows; the batch's other writes
// survive with it.
TEST_F(Database_Test, RolledBackItemSlotWritesRewriteStackAndSlot) {
  DatabaseState db;
  ASSERT_TRUE(db_connect(db, database_url()).ok);
  ASSERT_TRUE(run_migrations(db).ok);
  ASSERT_TRUE(db_seed_item_types(db).ok);
  s64 berry = db_item_type_id(db, &type_info_Berry);

  struct Item_Store {
    std::map<u64, s64> stacks;  // id -> count
    std::set<u64> dirty;
    std::vector<u64> timetable_retries;
  } items;
  Db_Requeue_Fn mark_item_dirty = [](void* c, u64 id) {
    auto* s = static_cast<Item_Store*>(c);
    if (!s->stacks.count(id)) return false;
    s->dirty.insert(id);
    return true;
  };
  Db_Requeue_Fn queue_timetable_retry = [](void* c, u64 id) {
    auto* s = static_cast<Item_Store*>(c);
    for (u64 x : s->timetable_retries) {
      if (x == id) return true;
    }
    s->timetable_retries.push_back(id);
    return true;
  };
  // A stack and its slot are rewritten together, so both tables mark the stack.
  db_add_requeue_rule(db, "upsert", "item_stacks", mark_item_dirty, &items);
  db_add_requeue_rule(db, "upsert", "item_slots", mark_item_dirty, &items);
  db_add_requeue_rule(db, "upsert", "users.timetable", queue_timetable_retry, &items);

  auto send_stack = [&](u64 id, s64 item_type) {
    Db_Int8_Param pid(static_cast<s64>(id)), ptype(item_type), pcount(items.stacks[id]);
    const char* values[3] = {pid.bytes, ptype.bytes, pcount.bytes};
    s32 lengths[3] = {8, 8, 8}, formats[3] = {1, 1, 1};
    return db_async_send_params(db, "upsert", "item_stacks", id,
                                "INSERT INTO item_stacks (id, item_type, count, state) VALUES ($1, $2, $3, 0) "
                                "ON CONFLICT (id) DO UPDATE SET count = EXCLUDED.count",
                                3, nullptr, values, lengths, formats, 0, PGRES_COMMAND_OK);
  };
  auto send_slot = [&](u64 id) {
    Db_Int8_Param pid(static_cast<s64>(id));
    const char* values[1] = {pid.bytes};
    s32 lengths[1] = {8}, formats[1] = {1};
    return db_async_send_params(db, "upsert", "item_slots", id,
                                "INSERT INTO item_slots (stack_id, owner_kind, owner_key, x, y, state) "
                                "VALUES ($1, 1, 0, 3, 4, 1) ON CONFLICT (stack_id) DO UPDATE SET x = EXCLUDED.x",
                                1, nullptr, values, lengths, formats, 0, PGRES_COMMAND_OK);
  };
  auto send_timetable = [&](u64 player) {
    std::string id = std::to_string(player);
    const char* values[1] = {id.c_str()};
    return db_async_send_params(db, "upsert", "users.timetable", player,
                                "UPDATE users SET timetable = '{}'::jsonb WHERE id = $1", 1, nullptr, values, nullptr,
                                nullptr, 0, PGRES_COMMAND_OK);
  };

  ASSERT_TRUE(db_async_start(db));
  items.stacks = {{10, 3}, {11, 5}};
  Captured_Log log;
  ASSERT_TRUE(send_stack(10, berry));
  ASSERT_TRUE(send_slot(10));
  ASSERT_TRUE(send_timetable(0));
  ASSERT_TRUE(send_timetable(0));
  ASSERT_TRUE(send_stack(11, 9999));  // no such item kind: the batch fails
  ASSERT_TRUE(db_async_sync_frame(db));
  ASSERT_TRUE(db_async_drain(db));
  EXPECT_EQ(log.count_containing("db pipeline batch rolled back id=1 statements=5 requeued=5 retry_unavailable=0"), 1u)
      << log_dump(log);
  EXPECT_EQ(items.dirty, (std::set<u64>{10, 11}));
  EXPECT_EQ(items.timetable_retries, (std::vector<u64>{0}));
  EXPECT_FALSE(db.async_tracker_failed);

  // The item store's next flush writes each dirty stack with its slot.
  for (u64 id : items.dirty) {
    ASSERT_TRUE(send_stack(id, berry));
    ASSERT_TRUE(send_slot(id));
  }
  ASSERT_TRUE(db_sync_barrier_begin(db, "check"));
  EXPECT_EQ(sql("SELECT string_agg(s.id || ':' || s.count || '@' || l.x || ',' || l.y, ' ' ORDER BY s.id) "
                "FROM item_stacks s JOIN item_slots l ON l.stack_id = s.id"),
            "10:3@3,4 11:5@3,4");
  db_disconnect(db);
}
