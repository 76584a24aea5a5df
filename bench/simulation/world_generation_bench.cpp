// A stored world of 16 x 16 chunks in one unit (10,000 quorls, 50,000 ground stacks, four player
// walls in every chunk) brought back into memory the way a starting node does: every chunk
// queued to the generation workers, which generate it and prefetch its rows, and the main thread
// integrating finished chunks between short sleeps, as the tick does. Runs once to warm up (its
// generated creatures get their rows then, as on a first start), then with 1 worker and with 8,
// and prints chunks per second and the main thread's integration milliseconds per chunk side by
// side.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "store/bench_database.h"
#include "support/database_fixture.h"
#include "engine/format.h"
#include "game/block/block_storage.h"
#include "game/domain/players.h"
#include "game/entity/entity_storage.h"
#include "game/model/task_manager.h"
#include "game/object/default_objects.h"
#include "game/simulation/authoritative_host.h"
#include "game/item/item_pool.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/inventory/item_storage_target.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/world/noise.h"
#include "game/world/population.h"
#include "support/game_root_fixture.h"
#include "targets/server/adapters/world/chunk_generation.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/database/migrations/database_migrations.h"
#include "targets/server/database/postgres_backend/database_startup_caches.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/runtime_state.h"

namespace {

// Chunks along one edge of the square unit, so the stored world holds 16 * 16 = 256 chunks.
constexpr s64 SIDE = 16;
// The unit covers chunks -1 to 14 on both axes, so the run also exercises negative chunk and tile
// coordinates.
constexpr vec2l UNIT_MIN{-1, -1};
constexpr u64 UNIT_ID = 1;
constexpr u64 OWNER = 7;
constexpr s64 QUORLS = 10000;
constexpr s64 STACKS = 50000;
constexpr s64 WALLS_PER_CHUNK = 4;
// First id of each kind. The bases lie a million apart and the largest kind has 50,000 rows, so
// the ranges cannot meet: stacks, for example, end at 3,049,999.
constexpr u64 WALL_BASE = 1000000, QUORL_BASE = 2000000, STACK_BASE = 3000000;

// Maps 0..255 to the unit's chunks row by row: 0 gives (-1, -1), 17 gives (0, 0) and 255 gives
// (14, 14).
chunk_key unit_chunk(s64 i) { return make_chunk_key(UNIT_MIN.x + i % SIDE, UNIT_MIN.y + i / SIDE); }

// The grass tiles generation leaves free in the chunk, row by row.
std::vector<world_tile> free_grass_tiles(chunk_key key) {
  // A scratch chunk that never enters the tilemap, with its own storage for the animals, so that
  // picking tiles leaves the world in memory untouched. The picked tiles stay free at start-up
  // only as long as generation gives the same result for the same key.
  Chunk chunk;
  chunk.key = key;
  EntityStorage animals;
  generate_chunk_work work{&chunk, key, 1, &animals};
  generate_chunk(&work);
  std::vector<world_tile> out;
  for (s64 i = 0; i < CHUNK_TILE_COUNT; i++) {
    if (chunk.tiles[i] == TILE_TYPE::GRASS && chunk.block_occupants[i] == 0) {
      out.push_back(chunk_tile_to_world_tile(key, make_local_tile(i % 32, i / 32), 0));
    }
  }
  // Only tile coordinates leave this function; the blocks and animals generated along the way are
  // dropped here.
  reset_entity_storage(animals);
  reset_block_storage(chunk.blocks);
  return out;
}

struct Stored_World {
  s64 walls = 0, quorls = 0, stacks = 0;
};

// Walls on the first free tiles of each chunk; stacks on the next free tiles, dealt to the
// chunks in turn (a chunk with much water runs out first); quorls on the centres of those tiles.
Stored_World store_world(PGconn* conn) {
  // The unit's row carries the same id, corner and size that start_up passes to
  // create_simulation_unit. The node's lease runs for a day, far longer than the benchmark.
  exec_or_die(conn, tprint("INSERT INTO users (id, username, password, firstname, lastname, email) VALUES "
                           "(%, 'o', '', 'a', 'b', 'c');"
                           "INSERT INTO game_nodes (node_id, lease_token, simulation_ready, lease_expires_at) "
                           "VALUES ('bench-node', 4242, true, clock_timestamp() + interval '1 day');"
                           "INSERT INTO simulation_units (id, min_x, min_y, size, owner_node_id, authority_epoch, "
                           "ready) VALUES (%, %, %, %, 'bench-node', 1, true)",
                           OWNER, UNIT_ID, UNIT_MIN.x, UNIT_MIN.y, SIDE));
  const s64 chunks = SIDE * SIDE;
  std::vector<std::vector<world_tile>> free(static_cast<size_t>(chunks));
  // Index of the first unused tile of each chunk. The wall loop and the stack loop advance the
  // same cursor, so no stack lands on a wall and no tile gets two stacks.
  std::vector<size_t> next(static_cast<size_t>(chunks), 0);
  for (s64 c = 0; c < chunks; c++) free[static_cast<size_t>(c)] = free_grass_tiles(unit_chunk(c));
  Stored_World stored;
  std::string walls, quorls, stacks, slots;
  auto separator = [](const std::string& list) { return list.empty() ? "" : ","; };
  for (s64 c = 0; c < chunks; c++) {
    auto& tiles = free[static_cast<size_t>(c)];
    size_t& n = next[static_cast<size_t>(c)];
    // A chunk with fewer than four free tiles gets fewer walls, which is why the count is kept in
    // stored.walls and not taken as 1,024.
    for (s64 w = 0; w < WALLS_PER_CHUNK && n < tiles.size(); w++, n++) {
      // tprint fills only the % marks; $WALL stays in the text until the type's id is known and
      // replace_all puts it in.
      walls += tprint("%(%, %, %, %, %, 100, 0, 1, false)", separator(walls), WALL_BASE + stored.walls++, "$WALL",
                      OWNER, tiles[n].x, tiles[n].y);
    }
  }
  // Each round takes at most one tile from each chunk, so after CHUNK_TILE_COUNT rounds every
  // chunk is used up. The bound ends the loop even when the world has too few free tiles for all
  // the stacks.
  for (s64 round = 0; stored.stacks < STACKS && round < CHUNK_TILE_COUNT; round++) {
    for (s64 c = 0; c < chunks && stored.stacks < STACKS; c++) {
      auto& tiles = free[static_cast<size_t>(c)];
      size_t& n = next[static_cast<size_t>(c)];
      if (n >= tiles.size()) continue;
      world_tile at = tiles[n++];
      u64 id = STACK_BASE + stored.stacks++;
      stacks += tprint("%(%, $LOG, 3, 0, %, %, 1)", separator(stacks), id, OWNER, UNIT_ID);
      slots += tprint("%(%, 1, %, %, %, 4)", separator(slots), id, UNIT_ID, at.x, at.y);
      // stored.stacks already counts the stack just added, so with 50,000 / 10,000 = 5 a quorl
      // joins stacks 5, 10, 15 and so on, up to the 10,000th quorl at stack 50,000.
      if (stored.quorls < QUORLS && stored.stacks % (STACKS / QUORLS) == 0) {
        // Entity positions are in world units, 32 to a tile: tile 3 becomes 3 * 32 + 16 = 112, and
        // tile -32 becomes -1008, also the centre of its tile.
        quorls += tprint("%(%, $QUORL, %, %, %, 100, %)", separator(quorls), QUORL_BASE + stored.quorls++, OWNER,
                         at.x * 32 + 16, at.y * 32 + 16, UNIT_ID);
      }
    }
  }
  // Literal kind ids: a sub-select per row makes the statement's planning grow with its rows.
  std::string wall_id = query_text(conn, "SELECT id FROM block_types WHERE name = 'Wall'");
  std::string quorl_id = query_text(conn, "SELECT id FROM entity_types WHERE name = 'Quorl'");
  std::string log_id = query_text(conn, "SELECT id FROM item_types WHERE name = 'Log'");
  // The search resumes behind the inserted text, so a replacement is never scanned again.
  auto replace_all = [](std::string text, std::string_view from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
    return text;
  };
  exec_or_die(conn, "INSERT INTO blocks (id, block_type, owner_id, x, y, health, state, build_progress, generated) "
                    "VALUES " + replace_all(walls, "$WALL", wall_id));
  exec_or_die(conn, "INSERT INTO entities (id, entity_type, owner_id, x, y, health, simulation_unit_id) VALUES " +
                        replace_all(quorls, "$QUORL", quorl_id));
  // Stacks go in before the slots, whose rows refer to them by stack_id.
  exec_or_die(conn, "INSERT INTO item_stacks (id, item_type, count, state, owner_id, simulation_unit_id, revision) "
                    "VALUES " + replace_all(stacks, "$LOG", log_id));
  exec_or_die(conn, "INSERT INTO item_slots (stack_id, owner_kind, owner_key, x, y, state) VALUES " + slots);
  // Refreshes the planner's statistics after the bulk inserts, so the start-up queries are planned
  // for the real row counts.
  exec_or_die(conn, "ANALYZE");
  return stored;
}

// Result of one start-up: seconds is wall time including the sleeps, integration_ms is the main
// thread's total over all chunks, and ready and failed are the unit's final chunk counts.
struct Run {
  s32 workers = 0;
  f64 seconds = 0;
  f64 integration_ms = 0;
  s64 ready = 0;
  s64 failed = 0;
};

// Clears what a start-up leaves in memory, so that the next one has to bring in every chunk again.
// The block index is cleared together with the chunks it points to.
void reset_world() {
  reset_tilemap_simulation_unit_storage();
  reset_tilemap_chunk_storage();
  tilemap.block_to_chunk.clear();
  reset_server_persistence_state(server_database);
}

// Queues all the chunks, then alternates sleeping and integrating until none is in flight.
Run start_up(const std::string& url, s32 workers) {
  reset_world();
  SimulationUnit* unit = create_simulation_unit(UNIT_ID, 1, UNIT_MIN, SIDE, false);
  if (!unit || !start_server_chunk_generation(url, workers)) std::exit(1);
  Run run;
  run.workers = workers;
  using Clock = std::chrono::steady_clock;
  auto ms_since = [](Clock::time_point t) { return std::chrono::duration<f64, std::milli>(Clock::now() - t).count(); };
  Clock::time_point started = Clock::now();
  for (s64 c = 0; c < SIDE * SIDE; c++) {
    if (!ensure_server_chunk_generation(static_cast<vec2l>(unit_chunk(c)))) std::exit(1);
  }
  run.integration_ms += ms_since(started);  // queuing is main-thread work too
  // The sleep counts towards seconds but not towards integration_ms, because t is taken after it.
  while (server_chunk_generation_in_flight() > 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    Clock::time_point t = Clock::now();
    integrate_simulation();
    run.integration_ms += ms_since(t);
    if (ms_since(started) > 600000) {
      std::fprintf(stderr, "start-up took more than 10 minutes\n");
      std::exit(1);
    }
  }
  // Taken before the workers are stopped, so their shutdown is not part of the measured time.
  run.seconds = ms_since(started) / 1000.0;
  Simulation_Unit_Chunk_Progress progress = simulation_unit_chunk_progress(unit);
  run.ready = progress.ready;
  run.failed = progress.failed;
  // Each start_up call starts its own workers, so these must be gone before the next call asks for
  // a different number.
  stop_server_chunk_generation();
  return run;
}

void print(const Run& r, const char* note) {
  // For example, 2 seconds and 128 ms of integration print as 128 chunks per second and 0.5 ms per
  // chunk.
  const f64 chunks = static_cast<f64>(SIDE * SIDE);
  std::printf("%7d  %9.3f  %12.1f  %21.3f  %5lld  %6lld%s\n", r.workers, r.seconds, chunks / r.seconds,
              r.integration_ms / chunks, static_cast<long long>(r.ready), static_cast<long long>(r.failed), note);
}

}  // namespace

int main() {
  const char* url = std::getenv("QUORLS_TEST_DATABASE_URL");
  // An empty variable counts as unset, and the test database wins when both are given.
  if (!url || !*url) url = std::getenv("QUORLS_DATABASE_URL");
  if (!url || !*url) {
    std::printf("world_generation_bench: skipped, no database (set QUORLS_TEST_DATABASE_URL or QUORLS_DATABASE_URL)\n");
    return 0;
  }
  // This connection stays on the given database, since PostgreSQL cannot drop a database from a
  // session connected to it.
  DatabaseState admin;
  if (!db_connect(admin, url).ok) return 1;
  // The process id keeps runs that share a server from colliding on the name.
  std::string name = tprint("quorls_bench_world_%", getpid());
  exec_or_die(admin.connection, tprint("CREATE DATABASE %", name));
  std::string scratch_url = database_url_with_name(url, name);

  Temporary_Game_Root root;
  register_block_cdos();
  register_entity_cdos();
  register_item_cdos();
  // The generator must be set up before store_world, which already generates every chunk on this
  // thread to find free tiles.
  init_world_tile_chance();
  install_authoritative_terrain_generation_port();
  configure_standalone_persistent_id_allocator(game_simulation.runtime.persistent_id_allocator);
  install_item_storage_target();
  install_simulation_unit_world_ports();
  init_task_manager(&task_manager);
  authoritative_players.set(OWNER, make_default_player(OWNER));
  // The steps run in this order and stop at the first failure. FORCE then ends the session that
  // may still be open on the scratch database.
  if (!db_connect(server_database, scratch_url).ok || !run_migrations(server_database).ok ||
      !db_load_kind_registries(server_database).ok) {
    exec_or_die(admin.connection, tprint("DROP DATABASE % WITH (FORCE)", name));
    return 1;
  }
  Stored_World stored = store_world(server_database.connection);
  std::printf("database: %s (scratch database %s)\n", db_redacted_url(url).c_str(), name.c_str());
  std::printf("stored world: %lld chunks, %lld walls, %lld quorls, %lld stacks\n",
              static_cast<long long>(SIDE * SIDE), static_cast<long long>(stored.walls),
              static_cast<long long>(stored.quorls), static_cast<long long>(stored.stacks));

  start_up(scratch_url, SERVER_CHUNK_GENERATION_WORKERS);  // warm-up: the generated animals get their rows
  Run one = start_up(scratch_url, 1);
  Run eight = start_up(scratch_url, SERVER_CHUNK_GENERATION_WORKERS);
  std::printf("workers  seconds    chunks/s      integration ms/chunk  ready  failed\n");
  print(one, "");
  print(eight, "");
  // The targets are only printed: missing them does not change the exit code. With 8 seconds for
  // one worker and 2 for eight, the speed-up reads 4.00x.
  std::printf("speed-up with %d workers: %.2fx (target >= 4x); integration %.3f ms per chunk (target <= 1 ms)\n",
              SERVER_CHUNK_GENERATION_WORKERS, one.seconds / eight.seconds,
              eight.integration_ms / static_cast<f64>(SIDE * SIDE));

  reset_world();
  deinit_task_manager(&task_manager);
  db_disconnect(server_database);
  exec_or_die(admin.connection, tprint("DROP DATABASE % WITH (FORCE)", name));
  db_disconnect(admin);
  return 0;
}
