// The placement driver of a node without peers (see simulation_unit_placement.h).
// State: main thread only.
#include "targets/server/adapters/cluster/simulation_unit_placement.h"

#include <limits>
#include <string>

#include "engine/log/log.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_units.h"
#include "targets/server/adapters/cluster/node_admission.h"
#include "targets/server/adapters/cluster/server_nodes.h"
#include "targets/server/adapters/cluster/simulation_unit_authority.h"
#include "targets/server/database/topology/database_game_nodes.h"
#include "targets/server/database/topology/database_simulation_unit_placement.h"
#include "targets/server/database/topology/database_topology_changes.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"
#include "targets/server/server_sync_call.h"

bool server_simulation_unit_placement_control = false;
u64 server_simulation_unit_placement_revision = 0;
u64 server_simulation_unit_placement_tick = 0;

namespace {

bool may_start_cycle(u64 tick) {
  return server_simulation_unit_placement_requested && tick != server_simulation_unit_structural_tick && self_database_live &&
         server_pending_simulation_unit_hydration.empty() && server_node_state.self_join_phase == SIMULATION_JOIN_PHASE::NONE &&
         authoritative_control_work_allowed(tick) && tick != std::numeric_limits<u64>::max();
}

}  // namespace

bool authoritative_control_work_allowed(u64 /*tick*/) {
  return server_game_node_lease_allows_simulation() && self_database_live && server_control_node_cached;
}

void server_update_simulation_unit_placement() {
  u64 tick = game_simulation.simulation_tick;
  if (!may_start_cycle(tick)) return;
  Db_List_Result<std::string> live;
  Db_List_Result<SimulationUnitPlacement> placements;
  Db_Result<u64> revision;
  std::string resume_error;
  bool done = server_sync_call("SimulationUnit placement prepare", resume_error, [&] {
    live = db_read_live_node_ids(server_database, true);
    if (live.ok) placements = db_read_simulation_unit_placements(server_database);
    if (live.ok && placements.ok) revision = db_read_world_topology_revision(server_database);
  });
  if (!done && resume_error.empty()) return;  // the barrier did not begin
  // The prepare only reads, so a pipeline that cannot resume leaves nothing ambiguous: the
  // request stays, and a lost connection stops the node at its next lease renewal.
  if (!done) {
    log_warning(DB, "SimulationUnit placement prepare deferred: %", resume_error);
    return;
  }
  if (!live.ok || !placements.ok || !revision.ok) {
    log_warning(DB, "SimulationUnit placement prepare deferred: %",
                !live.ok ? live.error : !placements.ok ? placements.error : revision.error);
    return;
  }
  simulation_topology_revision = revision.value;
  // With no peer there is no owner to move a unit to: the dry run plans no change.
  if (server_simulation_root_growth_requested) {
    server_grow_simulation_root();
    return;
  }
  server_simulation_unit_placement_requested = false;
}

bool server_grow_simulation_root() {
  server_simulation_root_growth_requested = false;
  Persistent_Id_Allocator& ids = game_simulation.runtime.persistent_id_allocator;
  u64 child_ids[3] = {allocate_persistent_id(ids), allocate_persistent_id(ids), allocate_persistent_id(ids)};
  if (child_ids[0] == 0 || child_ids[1] == 0 || child_ids[2] == 0) return false;
  u64 tick = game_simulation.simulation_tick;
  Db_Result<u64> revision;
  Db_Result<u64> grown;
  std::string resume_error;
  bool resumed = server_sync_call("SimulationUnit root growth", resume_error, [&] {
    revision = db_read_world_topology_revision(server_database);
    if (revision.ok) {
      grown = db_grow_simulation_root(server_database, server_node_id(), server_game_node_lease_token, child_ids,
                                      revision.value, tick);
    }
  });
  if (!resumed && resume_error.empty()) return false;  // the barrier did not begin
  if (grown.ok && resumed) {
    simulation_topology_revision = grown.value;
    server_simulation_unit_structural_tick = tick;
    server_simulation_unit_placement_requested = true;
    log_info(DB, "Reparented the SimulationUnit tree at topology revision %.", grown.value);
    return true;
  }
  if (grown.ok) {
    server_fail_closed_on_topology_ambiguity("SimulationUnit root growth", SERVER_PIPELINE_RESUME_ERROR);
    return false;
  }
  log_warning(DB, "SimulationUnit root growth deferred: %", !revision.ok ? revision.error : grown.error);
  return false;
}
