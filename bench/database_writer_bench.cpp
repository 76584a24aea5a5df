// Writes N rows per frame four ways on one database: upserts through the pipelined writer (one
// sync per frame; the frame waits for nothing), one statement per row and then the frame's rows
// gathered into array statements; the same upserts as synchronous statements row by row; and
// COPY of the same rows. Reports rows per second and, for the writer, the main
// thread's milliseconds per frame (send, sync and pump; the database's work happens meanwhile).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_database.h"
#include "engine/format.h"
#include "engine/memory.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_row_batch.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/database/database_table_storage.h"

namespace {

std::string database_url;
std::string table;

constexpr const char* UPSERT_TEMPLATE =
    "INSERT INTO % (id, owner_id, x, y, state) VALUES ($1, $2, $3, $4, $5) "
    "ON CONFLICT (id) DO UPDATE SET owner_id = EXCLUDED.owner_id, x = EXCLUDED.x, y = EXCLUDED.y, "
    "state = EXCLUDED.state";

constexpr const char* ROW_BATCH_UPSERT_TEMPLATE =
    "INSERT INTO % (id, owner_id, x, y, state) SELECT * FROM unnest($1::int8[], $2::int8[], $3::int8[], $4::int8[], "
    "$5::int8[]) ON CONFLICT (id) DO UPDATE SET owner_id = EXCLUDED.owner_id, x = EXCLUDED.x, y = EXCLUDED.y, "
    "state = EXCLUDED.state";

bool requeue_nothing(void*, u64) { return true; }

struct Row_Params {
  Db_Int8_Param id, owner, x, y, state;
  const char* values[5];
  s32 lengths[5] = {8, 8, 8, 8, 8};
  s32 formats[5] = {1, 1, 1, 1, 1};
  Oid types[5] = {DB_OID_INT8, DB_OID_INT8, DB_OID_INT8, DB_OID_INT8, DB_OID_INT8};
  Row_Params(s64 row, s64 frame) : id(row + 1), owner(row % 97), x(row * 3 + frame), y(row * 7), state(frame) {
    values[0] = id.bytes;
    values[1] = owner.bytes;
    values[2] = x.bytes;
    values[3] = y.bytes;
    values[4] = state.bytes;
  }
};

void connect_or_die(DatabaseState& db) {
  if (!db_connect(db, database_url).ok) std::exit(1);
}

// Frames through the pipelined writer: `send_row(db, row, frame)` sends one row's write and
// `end_frame(db)` anything the frame gathered, then the frame's sync and pump.
template <typename Send_Row, typename End_Frame>
void run_writer_frames(benchmark::State& state, Send_Row send_row, End_Frame end_frame) {
  const s64 rows = state.range(0);
  DatabaseState db;
  connect_or_die(db);
  db_add_requeue_rule(db, "upsert", "bench_rows", requeue_nothing, nullptr);
  exec_or_die(db.connection, tprint("TRUNCATE %", table));
  if (!db_async_start(db)) std::exit(1);
  f64 main_thread_seconds = 0;
  s64 frame = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    db.async_flushing = true;
    for (s64 row = 0; row < rows; ++row) {
      if (!send_row(db, row, frame)) {
        state.SkipWithError("send failed");
        break;
      }
    }
    if (!end_frame(db)) state.SkipWithError("send failed");
    db_async_sync_frame(db);
    db_async_pump(db);
    db.async_flushing = false;
    auto sent = std::chrono::steady_clock::now();
    main_thread_seconds += std::chrono::duration<f64>(sent - start).count();
    // Rows count once they are committed. A server loop would pump again next frame; here the
    // thread waits on the socket so that it does not take the server's processor time.
    if (!db_async_drain(db)) state.SkipWithError("drain failed");
    reset_temporary_storage();
    ++frame;
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows * frame), benchmark::Counter::kIsRate);
  state.counters["main_ms_per_frame"] = frame ? main_thread_seconds * 1000.0 / static_cast<f64>(frame) : 0;
  db_async_shutdown(db);
  db_disconnect(db);
}

void BM_PipelinedWriter(benchmark::State& state) {
  const std::string upsert = tprint(UPSERT_TEMPLATE, table);
  run_writer_frames(
      state,
      [&](DatabaseState& db, s64 row, s64 frame) {
        Row_Params p(row, frame);
        return db_async_send_params(db, "upsert", "bench_rows", static_cast<u64>(row + 1), upsert, 5, p.types,
                                    p.values, p.lengths, p.formats, 0, PGRES_COMMAND_OK);
      },
      [](DatabaseState&) { return true; });
}

// The same frames with the frame's rows gathered into array statements.
void BM_PipelinedRowBatch(benchmark::State& state) {
  const Oid types[5] = {DB_OID_INT8, DB_OID_INT8, DB_OID_INT8, DB_OID_INT8, DB_OID_INT8};
  Db_Row_Batch batch;
  if (!db_row_batch_begin(batch, "upsert", "bench_rows", tprint(ROW_BATCH_UPSERT_TEMPLATE, table), 5, types)) {
    std::exit(1);
  }
  run_writer_frames(
      state,
      [&](DatabaseState& db, s64 row, s64 frame) {
        Row_Params p(row, frame);
        return db_row_batch_add(db, batch, static_cast<u64>(row + 1), p.values, p.lengths);
      },
      [&](DatabaseState& db) { return db_row_batch_send(db, batch); });
}

void BM_SynchronousRowByRow(benchmark::State& state) {
  const s64 rows = state.range(0);
  DatabaseState db;
  connect_or_die(db);
  exec_or_die(db.connection, tprint("TRUNCATE %", table));
  const std::string upsert = tprint(UPSERT_TEMPLATE, table);
  s64 frame = 0;
  for (auto _ : state) {
    exec_or_die(db.connection, "BEGIN");
    for (s64 row = 0; row < rows; ++row) {
      Row_Params p(row, frame);
      PGresult* r = PQexecParams(db.connection, upsert.c_str(), 5, p.types, p.values, p.lengths, p.formats, 0);
      if (PQresultStatus(r) != PGRES_COMMAND_OK) state.SkipWithError("upsert failed");
      PQclear(r);
    }
    exec_or_die(db.connection, "COMMIT");
    ++frame;
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows * frame), benchmark::Counter::kIsRate);
  db_disconnect(db);
}

void BM_Copy(benchmark::State& state) {
  const s64 rows = state.range(0);
  DatabaseState db;
  connect_or_die(db);
  const std::string copy_table = table + "_copy";
  exec_or_die(db.connection, tprint("CREATE TABLE IF NOT EXISTS % (LIKE % INCLUDING ALL)", copy_table, table));
  std::string data;
  s64 frame = 0;
  for (auto _ : state) {
    state.PauseTiming();
    exec_or_die(db.connection, tprint("TRUNCATE %", copy_table));
    data.clear();
    for (s64 row = 0; row < rows; ++row) {
      data += tprint("%\t%\t%\t%\t%\n", row + 1, row % 97, row * 3 + frame, row * 7, frame);
    }
    state.ResumeTiming();
    exec_or_die(db.connection, tprint("COPY % (id, owner_id, x, y, state) FROM STDIN", copy_table));
    if (PQputCopyData(db.connection, data.data(), static_cast<int>(data.size())) != 1 ||
        PQputCopyEnd(db.connection, nullptr) != 1) {
      state.SkipWithError("copy failed");
    }
    PGresult* r = PQgetResult(db.connection);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) state.SkipWithError("copy failed");
    PQclear(r);
    while ((r = PQgetResult(db.connection))) PQclear(r);
    ++frame;
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows * frame), benchmark::Counter::kIsRate);
  exec_or_die(db.connection, tprint("DROP TABLE %", copy_table));
  db_disconnect(db);
}

BENCHMARK(BM_PipelinedWriter)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PipelinedRowBatch)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SynchronousRowByRow)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Copy)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const char* url = std::getenv("QUORLS_TEST_DATABASE_URL");
  if (!url || !*url) url = std::getenv("QUORLS_DATABASE_URL");
  if (!url || !*url) {
    std::printf("database_writer_bench: skipped, no database (set QUORLS_TEST_DATABASE_URL or QUORLS_DATABASE_URL)\n");
    return 0;
  }
  database_url = url;
  std::printf("database: %s\n", db_redacted_url(database_url).c_str());
  table = tprint("quorls_bench_rows_%", getpid());
  DatabaseState setup;
  connect_or_die(setup);
  // The shape of a block row: an id key and a few integers, stored as the server stores the
  // tables its frames rewrite. The COPY baseline's table keeps PostgreSQL's default storage,
  // which suits bulk loading best.
  exec_or_die(setup.connection, tprint("CREATE TABLE IF NOT EXISTS % (id int8 PRIMARY KEY, owner_id int8 NOT NULL, "
                                       "x int8 NOT NULL, y int8 NOT NULL, state int8 NOT NULL)",
                                       table));
  std::string storage_error = db_apply_rewritten_table_storage(setup, table);
  if (!storage_error.empty()) {
    std::printf("database_writer_bench: %s\n", storage_error.c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  exec_or_die(setup.connection, tprint("DROP TABLE %", table));
  db_disconnect(setup);
  return 0;
}
