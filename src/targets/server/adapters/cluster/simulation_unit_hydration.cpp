// Simulation-unit hydration (see simulation_unit_hydration.h). State: main thread only.
#include "targets/server/adapters/cluster/simulation_unit_hydration.h"

#include <limits>
#include <string>
#include <vector>

#include "engine/log/log.h"
#include "game/navigation/navigation_cache.h"
#include "game/navigation/navigation_components.h"
#include "game/simulation/tasks/task_rebind.h"
#include "game/simulation/world/chunk_navigation_refresh.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"
#include "game/world/chunk.h"
#include "targets/server/adapters/cluster/simulation_unit_authority.h"
#include "targets/server/adapters/exchange/exchange_restore.h"
#include "targets/server/adapters/world/chunk_generation.h"
#include "targets/server/database/database_stockpiles.h"
#include "targets/server/database/tasks/database_task_store.h"
#include "targets/server/database/topology/database_simulation_unit_placement.h"
#include "targets/server/database/topology/database_topology_changes.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"
#include "targets/server/server_sync_call.h"
#include "targets/server/world_digest.h"

namespace {

// Brings the pending units from unready to simulated. Each update starts chunk generation up to a
// job limit and returns false until every chunk of the pending squares is READY. One barrier then
// loads stockpiles, marks the units ready in the store and reads back placements and tasks; after
// that each unit, its chunks and its cache entries move to the new epoch, and tasks are rebound
// last. A failed generation first lets running jobs end, then returns the units to the store for
// an admission, or rebuilds them for another try after a transfer.
bool chunk_is_active_job(const Chunk& chunk) {
  return chunk.generation_state == ChunkGenerationState::GENERATING_TILES ||
         chunk.generation_state == ChunkGenerationState::TILES_READY ||
         chunk.generation_state == ChunkGenerationState::FINALIZING;
}

// Counts over all resident chunks, not just the pending squares, so generation running for other
// units uses up the same limit.
s64 active_generation_jobs() {
  s64 jobs = 0;
  for (Chunk& chunk : tilemap.chunk_storage) jobs += chunk_is_active_job(chunk) ? 1 : 0;
  return jobs;
}

// Calls visit(key) for each chunk key of the placement's square, row by row; stops when it
// returns false and reports that.
template <typename Visit>
bool for_each_placement_key(const SimulationUnitPlacement& p, Visit visit) {
  // The upper bounds are exclusive: min (4, 8) with size 2 visits (4, 8), (5, 8), (4, 9) and (5,
  // 9).
  for (s64 y = p.min_y; y < p.min_y + p.size; ++y) {
    for (s64 x = p.min_x; x < p.min_x + p.size; ++x) {
      if (!visit(make_chunk_key(x, y))) return false;
    }
  }
  return true;
}

// A chunk that does not exist yet is no failure, only one that was marked failed.
bool any_pending_chunk_failed() {
  for (const SimulationUnitPlacement& p : server_pending_simulation_unit_hydration) {
    bool clean = for_each_placement_key(p, [](chunk_key key) {
      Chunk* chunk = get_chunk(key);
      return !chunk || !chunk->hydration_failed;
    });
    if (!clean) return true;
  }
  return false;
}

// Here a missing chunk does count against the unit, as the commit needs the whole square resident.
bool every_pending_chunk_ready() {
  for (const SimulationUnitPlacement& p : server_pending_simulation_unit_hydration) {
    bool ready = for_each_placement_key(p, [](chunk_key key) {
      Chunk* chunk = get_chunk(key);
      return chunk && chunk->generation_state == ChunkGenerationState::READY;
    });
    if (!ready) return false;
  }
  return true;
}

// Only records the failure and returns false, so callers can return its result directly. The next
// update sees the flag and does the cleanup.
bool fail_hydration() {
  server_simulation_unit_hydration_failed = true;
  return false;
}

// Each pending unit exists and its square holds no chunk of another unit and no failed chunk.
bool pending_units_sound() {
  for (const SimulationUnitPlacement& p : server_pending_simulation_unit_hydration) {
    SimulationUnit* unit = server_ensure_runtime_simulation_unit(p);
    // Makes sure size * size fits in s64 without computing it: 3037000499 passes, 3037000500 does
    // not. Testing for zero or less first keeps the division valid.
    if (!unit || p.size <= 0 || p.size > (std::numeric_limits<s64>::max() / p.size)) return false;
    bool sound = for_each_placement_key(p, [unit](chunk_key key) {
      Chunk* chunk = get_chunk(key);
      return !chunk || (chunk->unit == unit && !chunk->hydration_failed);
    });
    if (!sound) return false;
  }
  return true;
}

// A null unit means nothing is left to start. That reading holds because pending_units_sound runs
// earlier in the same update and has made sure that each pending unit exists.
struct Hydration_Candidate {
  chunk_key key{};
  SimulationUnit* unit = nullptr;
};

// The lowest row, then lowest column, of any pending square that has no chunk or an empty one.
Hydration_Candidate next_candidate() {
  Hydration_Candidate best;
  bool found = false;
  for (const SimulationUnitPlacement& p : server_pending_simulation_unit_hydration) {
    SimulationUnit* unit = get_simulation_unit(p.id);
    for_each_placement_key(p, [&](chunk_key key) {
      Chunk* chunk = get_chunk(key);
      if (chunk && chunk->generation_state != ChunkGenerationState::EMPTY) return true;
      // Compares the first open key of each square: of (9, 2) and (3, 5), the lower row wins and
      // (9, 2) is taken.
      if (!found || key.y < best.key.y || (key.y == best.key.y && key.x < best.key.x)) {
        best = {key, unit};
        found = true;
      }
      return false;  // later keys of this square sort after it
    });
  }
  return best;
}

// Starts generation jobs while free ones remain; false when the hydration failed.
bool start_generation_jobs(s64 free_jobs) {
  while (free_jobs > 0) {
    Hydration_Candidate candidate = next_candidate();
    if (!candidate.unit) return true;
    Chunk* chunk = ensure_server_chunk_generation(candidate.key);
    if (!chunk || chunk->unit != candidate.unit || chunk->hydration_failed) return fail_hydration();
    // The chunk became ready without a job, so it takes no slot. It is no longer EMPTY, so the
    // next search passes over it.
    if (chunk->generation_state == ChunkGenerationState::READY) continue;
    free_jobs--;
    // A chunk still EMPTY at this point would be picked again on the next turn, so anything but a
    // running job ends the hydration.
    if (!chunk_is_active_job(*chunk)) return fail_hydration();
  }
  return true;
}

// For an admission the units go back to the store; for a transfer the node fails closed.
bool refuse_activation(std::string_view detail) {
  if (server_simulation_unit_hydration_is_admission) {
    server_abandon_simulation_units(detail);
  } else {
    server_fail_closed_on_topology_ambiguity("SimulationUnit readiness", detail);
  }
  return false;
}

// The entities that waited in the unit drop their saved execution state, as the store did.
void clear_waiting_execution_states(SimulationUnit* unit) {
  for_each_entity_in_storage(unit->entities, [](Entity& entity) {
    // Entities without a saved state are passed over whole, so one that is frozen without such a
    // state stays frozen.
    if (entity.execution_state.count == 0) return;
    array_free(entity.execution_state);
    entity.lifecycle_state = entity.lifecycle_state & ~ENTITY_STATE::FROZEN;
  });
}

// A row with the right id but another owner is treated as missing, which makes activate_unit
// refuse the unit.
const SimulationUnitPlacement* find_durable(const Db_List_Result<SimulationUnitPlacement>& placements, u64 id) {
  for (const SimulationUnitPlacement& p : placements.rows) {
    if (p.id == id && p.owner_node_id == server_node_id()) return &p;
  }
  return nullptr;
}

// Moves one committed unit to its durable epoch: the unit, its chunks and their cache entries.
bool activate_unit(const SimulationUnitPlacement& pending, const SimulationUnitPlacement* durable) {
  SimulationUnit* unit = get_simulation_unit(pending.id);
  // `pending` still holds the epoch from before the commit, and the store must have raised it by
  // exactly one: from 6, only 7 is accepted. The maximum is excluded because adding one to it
  // would wrap to 0.
  bool agrees = durable && unit && durable->ready && durable->min_x == pending.min_x &&
                durable->min_y == pending.min_y && durable->size == pending.size &&
                pending.authority_epoch != std::numeric_limits<u64>::max() &&
                durable->authority_epoch == pending.authority_epoch + 1;
  if (!agrees) return refuse_activation("durable activation epoch disagrees with runtime");
  u64 epoch = durable->authority_epoch;
  unit->authority_epoch = epoch;
  unit->ready = true;
  clear_waiting_execution_states(unit);
  bool complete = for_each_placement_key(pending, [&](chunk_key key) {
    Chunk* chunk = get_chunk(key);
    const ChunkNavigationCacheEntry* entry = chunk_navigation_cache.find(key);
    // The cache entry must still carry the pending epoch; an entry from another epoch or unit
    // would put a wrong summary under the new one.
    if (!chunk || chunk->unit != unit || !entry || entry->unit_id != unit->id ||
        entry->authority_epoch != pending.authority_epoch) {
      return false;
    }
    chunk->authority_epoch = epoch;
    // The summary is kept as it is; the entry is written again so that its epoch agrees with the
    // chunk and the unit.
    chunk_navigation_cache.set(key, chunk_navigation_cache_entry(entry->summary, unit->id, epoch, server_node_id(), true));
    return true;
  });
  if (!complete) return refuse_activation("resident chunk activation metadata is incomplete");
  log_info(DB, "SimulationUnit ready id=% epoch=% bounds=[%, %).", unit->id, epoch, vec2l{pending.min_x, pending.min_y},
           vec2l{pending.min_x + pending.size, pending.min_y + pending.size});
  return true;
}

}  // namespace

// Meant to be called repeatedly. True means that nothing is pending, either from the start or
// because this call committed the units; false covers both work in progress and failure.
bool server_update_simulation_unit_hydration() {
  if (server_pending_simulation_unit_hydration.empty()) return true;
  // Runs before the counts and checks below, so they see the chunk states it leaves behind.
  integrate_simulation();
  s64 active = active_generation_jobs();
  if (any_pending_chunk_failed()) server_simulation_unit_hydration_failed = true;
  if (server_simulation_unit_hydration_failed) {
    // Both ways of cleaning up unload chunks, so they wait until no job is still working on one.
    if (active > 0) return false;
    if (server_simulation_unit_hydration_is_admission) {
      server_abandon_simulation_units("SimulationUnit hydration failed");
    } else {
      server_retry_failed_transfer_hydration();
    }
    return false;
  }
  // A limit of 4 with 3 jobs active would leave 1 to start. Zero is fine and starts nothing; a
  // negative number means more jobs run than hydration allows, and that fails it.
  s64 free_jobs = SIMULATION_UNIT_HYDRATION_JOB_LIMIT - active;
  if (free_jobs < 0) return fail_hydration();
  if (!pending_units_sound()) return fail_hydration();
  if (!start_generation_jobs(free_jobs)) return false;
  // Has to come before the commit: activation demands a cache entry for every chunk.
  refresh_dirty_chunk_navigation_summaries();
  if (server_topology_failed_closed) return false;
  if (!every_pending_chunk_ready()) return false;
  return server_commit_hydrated_simulation_units();
}

bool server_commit_hydrated_simulation_units() {
  std::string stockpile_error;
  Db_Result<u64> marked;
  Db_List_Result<SimulationUnitPlacement> placements;
  Db_Result<s64> tasks;
  std::string resume_error;
  bool resumed = server_sync_call("SimulationUnit hydration commit", resume_error, [&] {
    // Stockpiles load before the units are marked, so a failed load leaves them unready in the
    // store and the batch can still be retried or given back.
    for (const SimulationUnitPlacement& p : server_pending_simulation_unit_hydration) {
      Db_Result<bool> loaded = db_read_stockpiles_for_simulation_unit(server_database, p);
      if (!loaded.ok) {
        stockpile_error = loaded.error;
        return;
      }
    }
    // The lease token and the known revision go along with the request; a result of 0 is taken to
    // mean that ownership or topology changed in the meantime.
    marked = db_mark_simulation_units_ready(server_database, server_node_id(), server_game_node_lease_token,
                                            simulation_topology_revision);
    if (!marked.ok || marked.value == 0) return;
    // Read after the marking, because activation compares the raised epochs with the pending ones.
    placements = db_read_simulation_unit_placements(server_database);
    if (placements.ok) tasks = db_read_tasks(server_database, true);
  });
  if (!resumed && resume_error.empty()) return false;  // the barrier did not begin
  if (!stockpile_error.empty()) {
    server_simulation_unit_hydration_failed = true;
    log_error(DB, "SimulationUnit durable hydration failed: %", stockpile_error);
    return false;
  }
  if (!resumed || !marked.ok || marked.value == 0 || !placements.ok || !tasks.ok) {
    std::string detail = !marked.ok           ? marked.error
                         : marked.value == 0  ? std::string("ownership fence changed")
                         : !placements.ok     ? placements.error
                         : !tasks.ok          ? tasks.error
                                              : resume_error;
    // If the barrier did not end properly, the store's state is in doubt, so even an admission
    // fails closed. A transfer fails closed in either case.
    if (server_simulation_unit_hydration_is_admission && resumed) {
      server_abandon_simulation_units(detail);
    } else {
      server_fail_closed_on_topology_ambiguity("SimulationUnit readiness", detail);
    }
    return false;
  }
  // Adopting the revision of its own commit keeps the next reconcile from taking it for a change
  // on another node.
  simulation_topology_revision = marked.value;
  std::vector<u64> activated;
  for (const SimulationUnitPlacement& pending : server_pending_simulation_unit_hydration) {
    // Must return at once: a refusal during admission can clear the very list this loop walks.
    if (!activate_unit(pending, find_durable(placements, pending.id))) return false;
    activated.push_back(pending.id);
  }
  // The digest shows the world as the store gave it back, before tasks find their quorls again.
  server_world_digest_ready();
  rebind_tasks_of_hydrated_units(activated.data(), static_cast<s64>(activated.size()));
  // A withdrawal's task row and its reservation are stored apart; a kill between the two
  // leaves custody that the restored orders and withdrawals do not account for.
  for (u64 id : activated) {
    if (SimulationUnit* unit = get_simulation_unit(id)) for_each_unit_chunk(unit, mend_chunk_exchange_custody);
  }
  // Cleared last, since the commit and the activation both walk this list.
  server_pending_simulation_unit_hydration.clear();
  server_simulation_unit_hydration_is_admission = false;
  // The units just made ready may call for a new placement, and the control node asks for that
  // cycle.
  if (server_control_node_cached) server_simulation_unit_placement_requested = true;
  return true;
}

// Unloads the whole batch before it rebuilds any of it. The pending copies are kept with their
// ids, epochs and squares, so the same units come back without chunks and the next update
// generates them from the start.
bool server_retry_failed_transfer_hydration() {
  for (const SimulationUnitPlacement& p : server_pending_simulation_unit_hydration) {
    SimulationUnit* unit = get_simulation_unit(p.id);
    // A unit that is already absent needs no unloading; the second loop creates it.
    if (!unit) continue;
    switch (server_unload_runtime_simulation_unit(unit)) {
      case Unit_Unload_Result::OK: break;
      case Unit_Unload_Result::CHUNK_NOT_REMOVED:
        server_fail_closed_on_topology_ambiguity("SimulationUnit transfer hydration",
                                                 "could not unload a failed incoming chunk");
        return false;
      case Unit_Unload_Result::UNIT_NOT_DESTROYED:
        server_fail_closed_on_topology_ambiguity("SimulationUnit transfer hydration",
                                                 "could not reset a failed incoming unit");
        return false;
    }
  }
  for (const SimulationUnitPlacement& p : server_pending_simulation_unit_hydration) {
    if (!server_ensure_runtime_simulation_unit(p)) {
      server_fail_closed_on_topology_ambiguity("SimulationUnit transfer hydration",
                                               "could not recreate an incoming unit for retry");
      return false;
    }
  }
  // Cleared only after every unit exists again; any earlier return leaves the failure standing.
  server_simulation_unit_hydration_failed = false;
  log_warning(DB, "SimulationUnit transfer hydration failed; retrying the fenced incoming batch.");
  return true;
}
