// The chunk-generation workers, the prefetch and the integration; see chunk_generation.h.
#include "targets/server/adapters/world/chunk_generation.h"

#include <limits>
#include <memory>
#include <source_location>
#include <utility>
#include <vector>

#include "engine/log/log.h"
#include "engine/memory.h"
#include "engine/metrics.h"
#include "engine/ports/port_tables.h"
#include "engine/thread_group.h"
#include "game/entity/creatures.h"
#include "game/entity/entity_storage.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/generated_ids.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/tasks/construction_tasks.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/world/entity_spawn.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"
#include "targets/server/adapters/exchange/exchange_restore.h"
#include "targets/server/database/database_blocks.h"
#include "targets/server/database/database_entity_store.h"
#include "targets/server/database/database_items.h"
#include "targets/server/database/database_persist_sweeps.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/runtime_state.h"

// Null until something installs a listener, and integrate_item checks for that before calling it.
// It runs after the chunk has become READY, so a listener may read the finished chunk; chunks that
// fail or are skipped do not reach it.
void (*chunk_generation_ready_listener)(chunk_key key) = nullptr;
QUORLS_REGISTER_LONE_SLOT(chunk_generation_ready_listener);

namespace {

constexpr u32 CONTENT = Log_Subsystem::CONTENT;
// Reset after each chunk in generate_chunk_async, so it serves one chunk's scratch data at a time.
constexpr size_t WORKER_TEMPORARY_STORAGE = 16 * 1024;

struct Chunk_Generation {
  Thread_Group group;
  std::vector<std::unique_ptr<DatabaseState>> worker_databases;  // one per worker, used by it alone
  std::string database_url;
  bool started = false;
  // Raised when an item is queued and lowered in discard. The worker procedure does not touch it,
  // so it counts items still waiting for integration as well as those being generated.
  s64 in_flight = 0;
};
Chunk_Generation generation;

// Asked again between hydration steps, because a connection that was good for one step may be lost
// by the next.
bool database_connected(const DatabaseState& db) {
  return db.connection && PQstatus(db.connection) == CONNECTION_OK;
}

Persistent_Id_Allocator& id_allocator() { return game_simulation.runtime.persistent_id_allocator; }

// Records the key and the serial at queueing time. The chunk may be dropped or remade while the
// worker runs, so integrate_item finds it again by key and compares the serial instead of
// following the pointer. The item belongs to the pipeline until discard deletes it.
Server_Chunk_Work* new_work(Chunk* chunk) {
  auto* item = new Server_Chunk_Work;
  item->work.chunk = chunk;
  item->work.key = chunk->key;
  item->work.serial = chunk->generation_serial;
  item->work.entities_to_copy = new EntityStorage;
  return item;
}

s64 copied_entity_count(const Server_Chunk_Work* item) {
  return item->work.entities_to_copy ? item->work.entities_to_copy->count : 0;
}

// The records were copied shallowly into their unit when attached, so only the buckets go.
void discard(Server_Chunk_Work* item) {
  // Hydration takes the results it consumes and leaves null in their place, so what is left here
  // is the unused rest. generated_entities is merely lent to the creature integration and has to
  // live until this point.
  release_chunk_hydration_results(item->hydration);
  if (item->work.entities_to_copy) reset_entity_storage(*item->work.entities_to_copy);
  delete item->work.entities_to_copy;
  delete item;
  generation.in_flight--;
}

// Runs on a worker thread: generates the tiles and candidate creatures, then reads the chunk's
// stored rows. A failed read is recorded in the item rather than returned, so one bad chunk does
// not stop the worker.
Thread_Continue_Status generate_chunk_async(Thread_Group*, Thread_Group_Worker* thread, void* work) {
  auto* item = static_cast<Server_Chunk_Work*>(work);
  // The level is per thread; an operator's change reaches the worker with its next chunk.
  apply_project_log_level_to_context(static_cast<u8>(project_logger_data.level));
  generate_chunk(&item->work);
  // The connection follows the thread that runs the item, not the item itself, since work stealing
  // may move an item to another worker. An index without a connection gives null, which the
  // preparation records as a failed prefetch.
  DatabaseState* db = static_cast<size_t>(thread->index) < generation.worker_databases.size()
                          ? generation.worker_databases[static_cast<size_t>(thread->index)].get()
                          : nullptr;
  prepare_generated_chunk_work_for_target(item, db);
  // Whatever the item keeps for the integration must not point into temporary storage, which is
  // reused from here on.
  reset_temporary_storage();
  return Thread_Continue_Status::CONTINUE;
}

// Call it only when no worker is running, because the workers use these connections without a
// lock.
void disconnect_workers() {
  for (std::unique_ptr<DatabaseState>& db : generation.worker_databases) {
    if (db) db_disconnect(*db);
  }
  generation.worker_databases.clear();
}

// Back to EMPTY, so a later ensure_server_chunk_generation can queue the chunk again. The flag is
// what tells it apart from a chunk never started: simulation_unit_chunk_progress tests it before
// the state.
void fail_chunk(Chunk* chunk) {
  chunk->generation_state = ChunkGenerationState::EMPTY;
  chunk->hydration_failed = true;
}

template <typename Kind>
bool integrate_kind(SimulationUnit* unit, Bucket_Array<Kind, ENTITY_STORAGE_BUCKET_SIZE>& kinds,
                    const PGresult* generated) {
  bool ok = true;
  for (Kind& record : kinds) {
    if (!entity_is_live(record.entity)) continue;
    // No short circuit: a record that fails does not keep the remaining ones from being
    // integrated, but the kind as a whole reports false.
    ok &= integrate_generated_entity(unit, record, generated);
  }
  return ok;
}

// Steps 6 and 7 of one current item: ids, hydration, then the generated creatures.
bool finalize_chunk(Server_Chunk_Work* item, Chunk* chunk, SimulationUnit* unit) {
  assign_generated_chunk_block_ids(id_allocator(), chunk);
  // With prefetched set to true the rows come from the worker's results, so no sync barrier is
  // taken. A failure returns before any generated creature is attached.
  if (!hydrate_generated_chunk_from_database(chunk, item->hydration, true)) return false;
  EntityStorage& copied = *item->work.entities_to_copy;
  const PGresult* generated = item->hydration.generated_entities;
  // Each kind that can be generated needs its own line here and its own integrate_generated_entity
  // overload; a kind without a line would be discarded with the item.
  bool ok = integrate_kind(unit, copied._cow, generated);
  ok &= integrate_kind(unit, copied._quorl, generated);
  ok &= integrate_kind(unit, copied._pig, generated);
  ok &= integrate_kind(unit, copied._cart, generated);
  return ok;
}

void integrate_item(Server_Chunk_Work* item) {
  vec2l key = static_cast<vec2l>(item->work.key);
  Chunk* chunk = get_chunk(item->work.key);
  // The serial rejects a chunk remade under the same key, and the state rejects one that is no
  // longer waiting for a worker. The state is read last, after the match has held.
  bool current = chunk_generation_matches(chunk, item->work.key, item->work.serial) &&
                 chunk->generation_state == ChunkGenerationState::GENERATING_TILES;
  if (!current) {
    // The chunk was dropped or made again meanwhile; this result belongs to nobody.
    log_verbose(CONTENT, "gen-complete: chunk % MISSING from tilemap; skipping (entities=%)", key,
                copied_entity_count(item));
    return;
  }
  // One failed read fails the whole chunk. Going on would show the generated content without the
  // changes stored for it.
  if (item->hydration.required_prefetch_failed) {
    fail_chunk(chunk);
    log_error(DB, "gen-complete: chunk % hydration prefetch failed; abandoning its SimulationUnits", key);
    return;
  }
  log_verbose(CONTENT, "gen-complete: chunk % finalizing unit payload (entities=%)", key, copied_entity_count(item));
  // Neither EMPTY nor READY, so a request for this chunk during finalization returns it without
  // queueing it twice, and the progress count still shows it as generating.
  chunk->generation_state = ChunkGenerationState::FINALIZING;
  SimulationUnit* unit = chunk->unit;
  // The unit is read now, not at queueing time, because it may have gone or lost its authority
  // while the worker ran.
  if (!unit || !unit->authoritative) {
    log_error(CONTENT, "gen-complete: chunk % lost its warming unit", key);
    fail_chunk(chunk);
    return;
  }
  log_verbose(CONTENT, "gen-complete: chunk % -> unit % (active=%)", key, unit->id, unit_tables.units.count());
  if (finalize_chunk(item, chunk, unit)) {
    chunk->generation_state = ChunkGenerationState::READY;
    // Clients of other nodes waiting for the chunk get its snapshot now.
    if (chunk_generation_ready_listener) chunk_generation_ready_listener(item->work.key);
  } else {
    fail_chunk(chunk);
    log_error(DB, "gen-complete: chunk % durable hydration failed; allocation remains hidden", key);
  }
  log_verbose(CONTENT, "gen-complete: chunk % done", key);
}

template <typename Kind>
bool integrate_generated(SimulationUnit* unit, Kind& record, const PGresult* generated_entities, const Type_Info& kind) {
  Entity& entity = record.entity;
  // The worker has normally given the ids already; this covers a record that still has none, since
  // the lookups below go by id.
  if (static_cast<u64>(entity.id) == 0) assign_generated_entity_id(id_allocator(), entity);
  u64 id = static_cast<u64>(entity.id);
  bool owned = static_cast<u64>(entity.owner_id) != 0;
  // The stored copy of an ownerless creature arrived with the hydration already.
  if (!owned && db_entity_result_contains_id(generated_entities, id)) return true;
  // From here the unit has its own copy of the record; the one in the work item is about to be
  // discarded.
  EntitySpawnResult attached = attach_entity_to_simulation_unit(unit, record);
  if (!attached.ok) {
    log_error(CONTENT, "Failed to attach generated %: %", kind.name, attached.error);
    return false;
  }
  // Without a database the attached creature is complete as it is, so this counts as success.
  if (!database_connected(server_database)) return true;
  // Only owned creatures and those whose id carries the generated bit are saved here.
  if (!owned && (id & PERSISTENT_ID_GENERATED_BIT) == 0) return true;
  // Save the unit's copy, found by id, not the work item's record. A failed save returns false and
  // so fails the chunk.
  Entity* stored = get_entity_raw(id);
  if (stored && entity_is_live(*stored)) return persist_entity_if_needed(server_database, stored, true);
  return true;
}

// Each hydration step is timed on its own under this procedure's name.
constexpr std::string_view HYDRATE_PROCEDURE = "hydrate_generated_chunk_from_database";
// Declares a local object that times until the end of its enclosing block, which is why the
// hydration steps have their own braces. The line number in its name lets several stand in one
// function.
#define hydration_step(label) \
  Timed_Section QUORLS_TIMED_CONCAT(step_, __LINE__) { std::source_location::current(), HYDRATE_PROCEDURE, label }

}  // namespace

// All or nothing: if one connection or the thread group fails, the connections already made are
// closed and false is returned. When already started it returns true and ignores the new
// arguments.
bool start_server_chunk_generation(std::string_view database_url, s32 workers) {
  if (generation.started) return true;
  generation.database_url = std::string(database_url);
  generation.in_flight = 0;
  for (s32 i = 0; i < workers; i++) {
    auto db = std::make_unique<DatabaseState>();
    if (!db_connect(*db, database_url, db_worker_connection_settings()).ok) {
      disconnect_workers();
      return false;
    }
    // Position i serves the worker with index i. The list is complete before the threads start and
    // is not changed while they run, so they can read it without a lock.
    generation.worker_databases.push_back(std::move(db));
  }
  Thread_Group_Config config;
  config.thread_count = workers;
  config.proc = generate_chunk_async;
  config.enable_work_stealing = true;
  config.temporary_storage_size = WORKER_TEMPORARY_STORAGE;
  config.name = "chunk_generation";
  config.logging = false;
  if (!generation.group.start(config)) {
    disconnect_workers();
    return false;
  }
  generation.started = true;
  log_info(DB, "Chunk generation ready with % worker-owned database connections.", workers);
  return true;
}

// The threads end first, then the items are freed, then the connections close, because a running
// worker uses both. Finished items are thrown away too, without being integrated.
void stop_server_chunk_generation() {
  if (generation.started) {
    std::vector<void*> completed, unstarted;
    generation.group.shutdown_and_take(completed, unstarted);
    for (void* item : completed) discard(static_cast<Server_Chunk_Work*>(item));
    for (void* item : unstarted) discard(static_cast<Server_Chunk_Work*>(item));
    generation.started = false;
  }
  disconnect_workers();
}

bool server_chunk_generation_started() { return generation.started; }
s64 server_chunk_generation_in_flight() { return generation.in_flight; }

// Returns at once; the chunk may be in any state, so the caller checks it. Null means the workers
// are not started, no authoritative unit contains the key, the chunk belongs to another unit, or
// it could not be created or assigned.
Chunk* ensure_server_chunk_generation(vec2l key) {
  if (!generation.started) return nullptr;
  SimulationUnit* unit = find_simulation_unit_containing(key, false);
  if (!unit || !unit->authoritative) return nullptr;
  Chunk* chunk = get_chunk(chunk_key{key});
  if (!chunk) {
    chunk = init_chunk(chunk_key{key});
    if (!chunk || !assign_chunk_to_simulation_unit(chunk, unit)) return nullptr;
  } else if (chunk->unit != unit) {
    return nullptr;
  }
  if (chunk->generation_state != ChunkGenerationState::EMPTY) return chunk;
  // The worker reads the chunk's rows over its own connection: every write already queued on
  // the main connection must be in the store first.
  if (server_database.async_active && !db_async_drain(server_database)) {
    log_error(DB, "Could not establish the persistence fence for chunk %.", key);
    // The state stays EMPTY, so a later call tries the fence again.
    chunk->hydration_failed = true;
    return chunk;
  }
  // Set before the item is queued: a repeated call then returns early, and integrate_item accepts
  // only chunks in this state.
  chunk->generation_state = ChunkGenerationState::GENERATING_TILES;
  Server_Chunk_Work* item = new_work(chunk);
  generation.in_flight++;
  generation.group.add_work(item);
  // The item may already be running on a worker, but it still exists: only discard frees it, and
  // no worker calls that.
  log_verbose(Log_Subsystem::PERF, "chunk.timeline server_generation_queued key=% serial=% frame=%", key,
              item->work.serial, metric_frame_count());
  return chunk;
}

void integrate_simulation() {
  if (!generation.started) return;
  std::vector<void*> completed;
  // No limit on the number taken: everything finished since the last call is integrated in this
  // one.
  generation.group.get_completed_work(completed, std::numeric_limits<s64>::max());
  for (void* work : completed) {
    auto* item = static_cast<Server_Chunk_Work*>(work);
    integrate_item(item);
    // Also for items that were skipped or failed, so every item taken here leaves the in-flight
    // count.
    discard(item);
  }
}

// The overloads let integrate_kind choose by record type; each adds the type information used in
// the error message.
bool integrate_generated_entity(SimulationUnit* unit, Cow& entity, const PGresult* generated_entities) {
  return integrate_generated(unit, entity, generated_entities, type_info_Cow);
}
bool integrate_generated_entity(SimulationUnit* unit, Quorl& entity, const PGresult* generated_entities) {
  return integrate_generated(unit, entity, generated_entities, type_info_Quorl);
}
bool integrate_generated_entity(SimulationUnit* unit, Pig& entity, const PGresult* generated_entities) {
  return integrate_generated(unit, entity, generated_entities, type_info_Pig);
}
bool integrate_generated_entity(SimulationUnit* unit, Cart& entity, const PGresult* generated_entities) {
  return integrate_generated(unit, entity, generated_entities, type_info_Cart);
}

// Runs on the worker, with that worker's own connection. The ids come first, because stored rows
// are matched to candidates by id. A failed query raises required_prefetch_failed but the later
// ones still run; integrate_item then gives the chunk up.
void prepare_generated_chunk_work_for_target(Server_Chunk_Work* work, DatabaseState* worker_database) {
  EntityStorage* candidates = work->work.entities_to_copy;
  Chunk_Hydration_Results& out = work->hydration;
  assign_generated_entity_ids(id_allocator(), candidates);
  if (candidates) reindex_entity_storage(*candidates);  // the ids were written in place
  if (!worker_database || !database_connected(*worker_database)) {
    out.required_prefetch_failed = true;
    return;
  }
  DatabaseState& db = *worker_database;
  vec2l key = static_cast<vec2l>(work->work.key);
  out.generated_block_overrides = db_prefetch_generated_block_overrides_for_chunk(db, key);
  if (!db_prefetch_result_succeeded(out.generated_block_overrides)) out.required_prefetch_failed = true;
  // With no candidates there is nothing to look up: the result stays null and that is not a
  // failure.
  if (candidates && candidates->count > 0) {
    out.generated_entities = db_prefetch_generated_entities_for_storage(db, candidates);
    if (db_prefetch_result_succeeded(out.generated_entities)) {
      // With five ownerless candidates of which two are already stored, two are removed here and
      // three go on to integration. The stored two come back with the entity rows.
      s64 pruned = prune_persisted_generated_entities(candidates, out.generated_entities);
      if (pruned > 0) {
        log_verbose(CONTENT, "generated.entities pruned persisted candidates chunk=% pruned=% remaining=%", key,
                    pruned, candidates->count);
      }
    } else {
      out.required_prefetch_failed = true;
    }
  }
  out.blocks = db_prefetch_blocks_for_chunk(db, key);
  if (!db_prefetch_result_succeeded(out.blocks)) out.required_prefetch_failed = true;
  out.entities = db_prefetch_entities_for_chunk(db, key);
  if (!db_prefetch_result_succeeded(out.entities)) out.required_prefetch_failed = true;
  out.items = db_prefetch_items_for_chunk(db, key);
  if (!db_prefetch_result_succeeded(out.items)) out.required_prefetch_failed = true;
}

// Removes live, ownerless candidates that the store already has; owned ones stay. Returns how many
// were really removed, 0 when either argument is null.
s64 prune_persisted_generated_entities(EntityStorage* storage, const PGresult* stored) {
  if (!storage || !stored) return 0;
  // The ids are gathered first and removed afterwards, so the storage does not change while it is
  // being walked.
  std::vector<u64> ids;
  for_each_entity_in_storage(*storage, [&](Entity& entity) {
    u64 id = static_cast<u64>(entity.id);
    if (entity_is_live(entity) && static_cast<u64>(entity.owner_id) == 0 && db_entity_result_contains_id(stored, id)) {
      ids.push_back(id);
    }
  });
  s64 pruned = 0;
  for (u64 id : ids) pruned += remove_entity_from_storage(*storage, id) ? 1 : 0;
  return pruned;
}

// Works in two ways: with prefetched results it applies the worker's rows, otherwise it queries on
// the main connection, behind a sync barrier if that connection is in asynchronous mode. False
// means the chunk must not become READY.
bool hydrate_generated_chunk_from_database(Chunk* chunk, Chunk_Hydration_Results& hydration, bool prefetched) {
  if (!chunk) return false;
  DatabaseState& db = server_database;
  vec2l key = static_cast<vec2l>(chunk->key);
  bool query = !prefetched;
  bool barrier = false;
  {
    hydration_step("barrier");
    if (db.async_active && !prefetched) {
      if (!db_sync_barrier_begin(db, "chunk hydration")) return false;
      barrier = true;
    }
  }
  bool hydrated = true;
  // Without a connection the stored rows are skipped and hydrated stays true, so a server without
  // a database keeps the generated content.
  if (database_connected(db)) {
    {
      hydration_step("generated_block_overrides");
      // The exchange hands the result over and leaves null in the item, so discard does not
      // release it a second time. The steps below do the same.
      hydrated = db_apply_generated_block_overrides_for_chunk(
          db, key, std::exchange(hydration.generated_block_overrides, nullptr), query);
    }
    if (database_connected(db)) {
      hydration_step("blocks");
      hydrated &= db_read_blocks_for_chunk(db, key, std::exchange(hydration.blocks, nullptr), query);
    }
    if (database_connected(db)) {
      hydration_step("build_task_repair");
      // Placed after the blocks have been read and before the entities are.
      repair_build_tasks_for_chunk(chunk);
    }
    if (database_connected(db)) {
      hydration_step("entities");
      hydrated &= db_read_entities_for_chunk(db, key, std::exchange(hydration.entities, nullptr), query);
    }
    if (database_connected(db)) {
      hydration_step("items");
      hydrated &= db_read_items_for_chunk(db, chunk->key, std::exchange(hydration.items, nullptr), query);
    }
  }
  if (hydrated) {
    // A market that cannot be read fails the chunk: its custody came back reserved above.
    hydration_step("exchange_markets");
    hydrated = restore_chunk_exchange_markets(db, chunk);
  }
  if (!barrier) return hydrated;
  hydration_step("pipeline_restart");
  // The barrier is ended first, whatever hydrated says. With the operands swapped, a failed
  // hydration would skip the call and leave the barrier open.
  return db_sync_barrier_end(db) && hydrated;
}

// Puts each cell of the unit's square into exactly one count, so the four add up to size times
// size: a unit of size 2 at (4, 6) looks at (4, 6), (5, 6), (4, 7) and (5, 7). A null unit gives
// the default progress.
Simulation_Unit_Chunk_Progress simulation_unit_chunk_progress(const SimulationUnit* unit) {
  Simulation_Unit_Chunk_Progress progress;
  if (!unit) return progress;
  for (s64 dy = 0; dy < unit->size; dy++) {
    for (s64 dx = 0; dx < unit->size; dx++) {
      const Chunk* chunk = get_chunk(make_chunk_key(unit->min.x + dx, unit->min.y + dy));
      if (!chunk || chunk->unit != unit) {
        progress.other++;
      } else if (chunk->hydration_failed) {
        progress.failed++;
      } else if (chunk->generation_state == ChunkGenerationState::READY) {
        progress.ready++;
      } else if (chunk->generation_state == ChunkGenerationState::EMPTY) {
        progress.other++;
      } else {
        // What remains is a chunk at a worker or in finalization.
        progress.generating++;
      }
    }
  }
  return progress;
}
