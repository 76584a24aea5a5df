// Two parts, each measured beside its baselines in the same run.
//
// Generic rows: N rows per frame of a five-int8 table four ways on one database: upserts through
// the pipelined writer (one sync per frame; the frame waits for nothing), one statement per row
// and then the frame's rows gathered into array statements; the same upserts as synchronous
// statements row by row; and COPY of the same rows.
//
// Creature and block rows: 1,000, 10,000 and 50,000 rows per frame of the server's own tables
// (entities: quorls with their kind data; blocks: player walls and overrides of generated trees,
// alternately), written through the store's writers in a migrated scratch database: the frame's
// rows gathered into row batches (the frame flush's path), the same rows one statement per row
// (the writers' single-row path), and COPY of the same rows into a copy of the table (text made
// before the clock starts, no constraints beyond the indexes: the server's bulk-load rate).
// Reports rows per second and, for the writer, the main thread's milliseconds per frame (gather,
// send, sync and pump; the database's work happens meanwhile). Target: gathered creature and block
// rows reach at least 30 % of COPY's rows per second at 10,000 and 50,000 rows per frame. The
// writers' rows carry their ownership fence: the writing node owns the unit holding every row
// under a live lease, as a running node does.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/format.h"
#include "engine/memory.h"
#include "game/entity/creatures.h"
#include "game/simulation/changes/block_kind_data.h"
#include "game/simulation/changes/entity_kind_data.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "store/bench_database.h"
#include "support/database_fixture.h"
#include "targets/server/database/database_blocks.h"
#include "targets/server/database/database_entity_store.h"
#include "targets/server/database/migrations/database_migrations.h"
#include "targets/server/database/postgres_backend/database_fenced_writes.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/postgres_backend/database_startup_caches.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_row_batch.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/database/database_table_storage.h"
#include "targets/server/database/topology/database_node_authority.h"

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

// ---- Creature and block rows through the store's writers ----

std::string store_url;  // the migrated scratch database
constexpr u64 STORE_OWNER = 7;
constexpr u64 STORE_UNIT = 1;
constexpr std::string_view STORE_NODE = "bench-node";
constexpr u64 STORE_LEASE = 4242;
constexpr s64 MAX_STORE_ROWS = 50000;
std::vector<Quorl> quorls;
std::vector<Wall> walls;  // even rows
std::vector<Tree> trees;  // odd rows: generated trees' overrides

void make_store_objects() {
  // One unit of 8 x 8 chunks holds every creature; the writer checks only that it contains them.
  if (!create_simulation_unit(STORE_UNIT, 1, {-1, -1}, 8, true)) std::exit(1);
  quorls.resize(MAX_STORE_ROWS);
  for (s64 i = 0; i < MAX_STORE_ROWS; ++i) {
    Quorl& q = quorls[static_cast<size_t>(i)];
    init(q, u64(100000 + i), STORE_OWNER, {static_cast<f32>(i % 4000) + 0.5f, static_cast<f32>(i / 4000) * 32.25f});
    q.entity.unit_id = simulation_unit_id{STORE_UNIT};
    q.hunger = static_cast<f32>(i % 100) * 0.37f;
  }
  walls.resize(MAX_STORE_ROWS / 2);
  trees.resize(MAX_STORE_ROWS / 2);
  for (s64 i = 0; i < MAX_STORE_ROWS / 2; ++i) {
    Block& wall = walls[static_cast<size_t>(i)].block;
    wall.id = u64(200000 + i);
    wall.owner_id = STORE_OWNER;
    wall.pos = {i % 256, i / 256};
    Block& tree = trees[static_cast<size_t>(i)].block;
    tree.id = PERSISTENT_ID_GENERATED_BIT | u64(300000 + i);
    tree.pos = {i % 256, 1000 + i / 256};
  }
}

Block* block_row(s64 row) {
  return row % 2 == 0 ? &walls[static_cast<size_t>(row / 2)].block : &trees[static_cast<size_t>(row / 2)].block;
}

// Frames of `rows` creature or block rows: each frame changes every row (a new revision, health)
// and hands it to the writer under the flush flag; gathered rows are sent at the frame's end.
template <typename Write_Row, typename End_Frame>
void run_store_frames(benchmark::State& state, const char* table, Write_Row write_row, End_Frame end_frame) {
  const s64 rows = state.range(0);
  DatabaseState db;
  if (!db_connect(db, store_url).ok || !db_load_kind_registries(db).ok) std::exit(1);
  // As the server has them: a rolled-back row is requeued by its object, not kept as sent.
  db_install_entity_requeue_rules(db);
  db_install_block_requeue_rules(db);
  exec_or_die(db.connection, tprint("DELETE FROM %", table));
  if (!db_async_start(db)) std::exit(1);
  // One frame; false when a write or a send failed.
  auto write_frame = [&](s64 frame) {
    bool ok = true;
    db.async_flushing = true;
    for (s64 row = 0; row < rows && ok; ++row) ok = write_row(db, row, frame);
    ok = end_frame(db) && ok;
    db_async_sync_frame(db);
    db_async_pump(db);
    db.async_flushing = false;
    return ok;
  };
  // The server rewrites rows it already holds: the first frame, which inserts them, is not timed.
  if (!write_frame(0) || !db_async_drain(db)) std::exit(1);
  reset_temporary_storage();
  f64 main_thread_seconds = 0;
  s64 frame = 1;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!write_frame(frame)) state.SkipWithError("write failed");
    main_thread_seconds += std::chrono::duration<f64>(std::chrono::steady_clock::now() - start).count();
    if (!db_async_drain(db) || db.async_tracker_failed) state.SkipWithError("drain failed");
    reset_temporary_storage();
    ++frame;
  }
  const s64 frames = frame - 1;
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows * frames), benchmark::Counter::kIsRate);
  state.counters["main_ms_per_frame"] = frames ? main_thread_seconds * 1000.0 / static_cast<f64>(frames) : 0;
  db_async_shutdown(db);
  const std::string stored = query_text(db.connection, tprint("SELECT count(*) FROM %", table));
  if (stored != std::to_string(rows)) state.SkipWithError("rows missing from the table");
  if (db_fenced_writes_refused(db, table) != 0) state.SkipWithError("rows refused by the ownership fence");
  db_disconnect(db);
}

Entity* creature_row(s64 row, s64 frame) {
  Entity& e = quorls[static_cast<size_t>(row)].entity;
  e.revision = u64(frame + 1);
  e.health = static_cast<s32>(100 - frame % 50);
  return &e;
}

void BM_CreatureRows_Gathered(benchmark::State& state) {
  Db_Entity_Rows rows;
  db_entity_rows_begin(rows);
  run_store_frames(
      state, "entities",
      [&](DatabaseState& db, s64 row, s64 frame) { return db_upsert_entity(db, creature_row(row, frame), &rows).ok; },
      [&](DatabaseState& db) { return db_entity_rows_send(db, rows); });
}

void BM_CreatureRows_StatementPerRow(benchmark::State& state) {
  run_store_frames(
      state, "entities",
      [](DatabaseState& db, s64 row, s64 frame) { return db_upsert_entity(db, creature_row(row, frame)).ok; },
      [](DatabaseState&) { return true; });
}

Block* changed_block(s64 row, s64 frame) {
  Block* block = block_row(row);
  block->health = static_cast<s32>(100 - frame % 50);
  return block;
}

void BM_BlockRows_Gathered(benchmark::State& state) {
  Db_Block_Rows rows;
  db_block_rows_begin(rows);
  run_store_frames(
      state, "blocks",
      [&](DatabaseState& db, s64 row, s64 frame) {
        Block* block = changed_block(row, frame);
        return (block->owner_id ? db_upsert_block_row(db, block, false, false, &rows)
                                : db_upsert_generated_block_override(db, block, &rows))
            .ok;
      },
      [&](DatabaseState& db) { return db_block_rows_send(db, rows); });
}

void BM_BlockRows_StatementPerRow(benchmark::State& state) {
  run_store_frames(
      state, "blocks",
      [](DatabaseState& db, s64 row, s64 frame) {
        Block* block = changed_block(row, frame);
        return (block->owner_id ? db_upsert_block_row(db, block, false, false)
                                : db_upsert_generated_block_override(db, block))
            .ok;
      },
      [](DatabaseState&) { return true; });
}

// COPY's text form of one value: backslash, tab and line breaks escaped.
void append_copy_text(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
}

// COPY of the same rows into an empty copy of the table, as text made before the clock starts.
template <typename Row_Text>
void run_copy_frames(benchmark::State& state, const char* table, const char* columns, Row_Text row_text) {
  const s64 rows = state.range(0);
  DatabaseState db;
  if (!db_connect(db, store_url).ok || !db_load_kind_registries(db).ok) std::exit(1);
  const std::string copy_table = tprint("%_copy", table);
  exec_or_die(db.connection, tprint("CREATE TABLE IF NOT EXISTS % (LIKE % INCLUDING ALL)", copy_table, table));
  std::string data;
  s64 frame = 0;
  for (auto _ : state) {
    state.PauseTiming();
    exec_or_die(db.connection, tprint("TRUNCATE %", copy_table));
    data.clear();
    for (s64 row = 0; row < rows; ++row) row_text(db, data, row, frame);
    reset_temporary_storage();
    state.ResumeTiming();
    exec_or_die(db.connection, tprint("COPY % (%) FROM STDIN", copy_table, columns));
    if (PQputCopyData(db.connection, data.data(), static_cast<int>(data.size())) != 1 ||
        PQputCopyEnd(db.connection, nullptr) != 1) {
      state.SkipWithError("copy failed");
    }
    PGresult* r = PQgetResult(db.connection);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) state.SkipWithError(PQresultErrorMessage(r));
    PQclear(r);
    while ((r = PQgetResult(db.connection))) PQclear(r);
    ++frame;
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows * frame), benchmark::Counter::kIsRate);
  exec_or_die(db.connection, tprint("DROP TABLE %", copy_table));
  db_disconnect(db);
}

void BM_CreatureRows_Copy(benchmark::State& state) {
  run_copy_frames(state, "entities",
                  "id, entity_type, owner_id, x, y, health, data, deleted, simulation_unit_id, revision, "
                  "execution_state",
                  [](DatabaseState& db, std::string& out, s64 row, s64 frame) {
                    Entity* e = creature_row(row, frame);
                    out += tprint("%\t%\t%\t%\t%\t%\t", static_cast<u64>(e->id), db_entity_type_id(db, e->entity_type),
                                  static_cast<u64>(e->owner_id), e->p.x, e->p.y, e->health);
                    append_copy_text(out, entity_specialization_to_json(e));
                    out += tprint("\tf\t%\t%\t\\\\x\n", static_cast<u64>(e->unit_id), e->revision);
                  });
}

void BM_BlockRows_Copy(benchmark::State& state) {
  run_copy_frames(state, "blocks",
                  "id, block_type, owner_id, x, y, health, state, build_progress, needed_materials, data, generated, "
                  "deleted, generator_version",
                  [](DatabaseState& db, std::string& out, s64 row, s64 frame) {
                    Block* b = changed_block(row, frame);
                    const bool generated = b->owner_id == 0;
                    out += tprint("%\t%\t%\t%\t%\t%\t%\t%\t", b->id, db_block_type_id(db, b->block_type),
                                  generated ? std::string("\\N") : std::to_string(b->owner_id), b->pos.x, b->pos.y,
                                  b->health, static_cast<u32>(static_cast<u8>(b->state)), b->build_progress);
                    append_copy_text(out, block_needed_materials_to_json(b));
                    out += '\t';
                    append_copy_text(out, block_specialization_to_json(b));
                    out += generated ? "\tt\tf\t1\n" : "\tf\tf\t\\N\n";
                  });
}

#define QUORLS_STORE_ROWS(bench)                                                                            \
  BENCHMARK(bench)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime()
QUORLS_STORE_ROWS(BM_CreatureRows_Gathered);
QUORLS_STORE_ROWS(BM_CreatureRows_StatementPerRow);
QUORLS_STORE_ROWS(BM_CreatureRows_Copy);
QUORLS_STORE_ROWS(BM_BlockRows_Gathered);
QUORLS_STORE_ROWS(BM_BlockRows_StatementPerRow);
QUORLS_STORE_ROWS(BM_BlockRows_Copy);

}  // namespace

int main(int argc, char** argv) {
  const char* url = bench_database_base_url();
  if (!url) {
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
  // The store's own tables for the creature and block rows, in a scratch database.
  const std::string store_name = tprint("quorls_bench_writer_%", getpid());
  exec_or_die(setup.connection, tprint("CREATE DATABASE %", store_name));
  store_url = database_url_with_name(database_url, store_name);
  DatabaseState store;
  if (!db_connect(store, store_url).ok || !run_migrations(store).ok || !db_seed_entity_types(store).ok ||
      !db_seed_block_types(store).ok) {
    std::printf("database_writer_bench: the scratch database could not be prepared\n");
    return 1;
  }
  // The unit's store row is wider than the one in memory (8 chunks): it also holds the chunks
  // of the block rows (0..7 by 0..34), which the block fence looks up in the store alone.
  exec_or_die(store.connection,
              tprint("INSERT INTO users (id, username, password, firstname, lastname, email) VALUES (%, 'o', '', 'a', "
                     "'b', 'c'); INSERT INTO game_nodes (node_id, lease_token, simulation_ready, lease_expires_at) "
                     "VALUES ('%', %, true, clock_timestamp() + interval '1 day'); INSERT INTO simulation_units (id, "
                     "min_x, min_y, size, owner_node_id, authority_epoch, ready) VALUES (%, -1, -1, 64, '%', 1, true)",
                     STORE_OWNER, STORE_NODE, STORE_LEASE, STORE_UNIT, STORE_NODE));
  db_node_authority.local_node_id = [] { return STORE_NODE; };
  db_node_authority.game_node_lease_token = [] { return STORE_LEASE; };
  make_store_objects();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  db_disconnect(store);
  exec_or_die(setup.connection, tprint("DROP TABLE %", table));
  exec_or_die(setup.connection, tprint("DROP DATABASE % WITH (FORCE)", store_name));
  db_disconnect(setup);
  return 0;
}
