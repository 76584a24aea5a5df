// The navigation refresh (see chunk_navigation_refresh.h). Main thread only.
#include "game/simulation/world/chunk_navigation_refresh.h"

#include "game/world/chunk.h"
#include "game/navigation/navigation_cache.h"
#include "game/simulation/simulation_cluster_port.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/world/simulation_units.h"

namespace {

// Walks tilemap.chunk_storage, recomputes the summary of dirty chunks and writes changed summaries
// to the store. The public function first looks for a dirty chunk, so a tick without one never
// opens the database barrier, and then calls refresh_chunk on each until one returns STOP.
// navigation_dirty serves as the retry mark: it is cleared only when nothing changed or the store
// accepted the row.
constexpr std::string_view OPERATION = "chunk navigation summary";

bool any_chunk_dirty() {
  for (const Chunk& chunk : tilemap.chunk_storage) {
    if (chunk.navigation_dirty) return true;
  }
  return false;
}

enum class Refresh_Step { KEEP_GOING, STOP };

// One dirty chunk; counts it in `stored` when its summary was written.
Refresh_Step refresh_chunk(Chunk& chunk, s64* stored) {
  Navigation_Refresh_Result refreshed = refresh_chunk_navigation_summary(&chunk);
  if (!refreshed.ok) return Refresh_Step::KEEP_GOING;  // not computable yet: tried next tick
  if (!refreshed.changed) {
    chunk.navigation_dirty = false;
    return Refresh_Step::KEEP_GOING;
  }
  SimulationUnit* unit = chunk.unit;
  auto upsert = chunk_navigation_store_port.upsert_chunk_navigation_summary;
  // The chunk stays dirty and is tried again on a later call, once it has an authoritative unit
  // and the port is set.
  if (!unit || !unit->authoritative || !upsert) return Refresh_Step::KEEP_GOING;
  Chunk_Navigation_Store_Result result = upsert(chunk.key, refreshed.summary, unit->id, unit->authority_epoch);
  // Two refusals land here: a failed call, reported with its own error text if it has any, and a
  // call that worked but was not accepted, reported as a changed fence.
  if (!result.ok || !result.accepted) {
    const std::string_view detail =
        result.ok || result.error.empty() ? std::string_view("authority fence changed") : std::string_view(result.error);
    simulation_tick_port.server_fail_closed_on_topology_ambiguity(OPERATION, detail);
    return Refresh_Step::STOP;
  }
  chunk.navigation_dirty = false;
  (*stored)++;
  if (unit->ready && simulation_cluster_port.self_database_live()) {
    simulation_cluster_port.broadcast_chunk_navigation_changed(chunk.key, unit->id, unit->authority_epoch,
                                                               refreshed.summary.revision);
  }
  return Refresh_Step::KEEP_GOING;
}

}  // namespace

s64 refresh_dirty_chunk_navigation_summaries() {
  if (!any_chunk_dirty()) return 0;
  const bool barrier = simulation_tick_port.db_async_active();
  if (barrier && !simulation_tick_port.db_sync_barrier_begin("chunk navigation refresh")) return 0;
  s64 stored = 0;
  for (Chunk& chunk : tilemap.chunk_storage) {
    if (!chunk.navigation_dirty) continue;
    if (refresh_chunk(chunk, &stored) == Refresh_Step::STOP) break;
  }
  // Reached after a STOP as well, since the pipeline halted for the barrier has to be restarted
  // whatever the loop did.
  if (barrier && !simulation_tick_port.db_async_start()) {
    simulation_tick_port.server_fail_closed_on_topology_ambiguity(OPERATION, "could not resume database pipeline");
  }
  return stored;
}
