// Exact-tick admission of this node (see node_admission.h). State: main thread only.
#include "targets/server/adapters/cluster/node_admission.h"

#include <limits>
#include <string>

#include "engine/log/log.h"
#include "engine/timing.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_units.h"
#include "targets/server/adapters/cluster/simulation_unit_authority.h"
#include "targets/server/database/topology/database_game_nodes.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"
#include "targets/server/server_sync_call.h"

Self_Admission_State self_admission;

namespace {

bool owns_ready_unit() {
  bool any = false;
  for_each_simulation_unit([&](SimulationUnit& unit) { any = any || simulation_unit_runs(unit); });
  return any;
}

// The store's final word: the node is marked ready at the agreed tick, or asked whether it is.
void commit_admission() {
  Store_Revision_Answer marked =
      server_mark_game_node_simulation_ready(server_node_id(), server_game_node_lease_token, self_admission.tick);
  f64 now = seconds_since_init();
  if (!marked.ok) {
    self_admission.retry_at = now + NODE_ADMISSION_RETRY_SECONDS;
    return;
  }
  if (marked.revision != 0) {
    simulation_topology_revision = marked.revision;
    server_node_finish_self_admission();
    return;
  }
  Store_Answer ready = server_game_node_simulation_ready(server_node_id(), server_game_node_lease_token);
  if (!ready.ok) {
    self_admission.retry_at = now + NODE_ADMISSION_RETRY_SECONDS;
  } else if (ready.value) {
    server_node_finish_self_admission();
  } else {
    server_node_cancel_self_admission("the database admission fence was lost");
  }
}

}  // namespace

Store_Answer server_game_node_simulation_ready(std::string_view node_id, u64 lease_token) {
  Db_Result<bool> ready;
  std::string error;
  bool resumed = server_sync_call("game node readiness check", error,
                                  [&] { ready = db_game_node_simulation_ready(server_database, node_id, lease_token); });
  return {ready.value, resumed && ready.ok};
}

Store_Answer server_game_node_is_first_warming(std::string_view node_id, u64 lease_token) {
  Db_Result<bool> first;
  std::string error;
  bool asked = server_sync_call("game node admission order", error,
                                [&] { first = db_game_node_is_first_warming(server_database, node_id, lease_token); });
  if (asked && first.ok) return {first.value, true};
  if (asked || !error.empty()) {
    log_warning(DB, "Could not validate warming game node %: %", node_id, first.ok ? error : first.error);
  }
  return {};
}

Store_Revision_Answer server_mark_game_node_simulation_ready(std::string_view node_id, u64 lease_token,
                                                            u64 admission_tick) {
  Db_Result<u64> marked;
  std::string error;
  bool asked = server_sync_call("game node simulation admission", error, [&] {
    marked = db_mark_game_node_simulation_ready(server_database, node_id, lease_token, simulation_topology_revision,
                                                admission_tick);
  });
  if (asked && marked.ok) return {marked.value, true};
  if (asked || !error.empty()) {
    log_warning(DB, "Could not mark game node % simulation-ready: %", node_id, marked.ok ? error : marked.error);
  }
  return {};
}

void server_nodes_update_admission(f64 now) { server_node_update_self_admission(now); }

void server_node_update_self_admission(f64 now) {
  if (self_database_live) {
    if (self_admission.phase == SIMULATION_JOIN_PHASE::ALIGNED) server_node_finish_self_admission();
    return;
  }
  if (server_game_node_lease_token == 0 || now < self_admission.retry_at) return;
  if (self_admission.phase != SIMULATION_JOIN_PHASE::NONE && now > self_admission.deadline) {
    server_node_cancel_self_admission("the exact-tick join timed out");
    return;
  }
  if (self_admission.phase == SIMULATION_JOIN_PHASE::NONE) {
    server_node_begin_self_admission(now);
  } else if (self_admission.phase == SIMULATION_JOIN_PHASE::ALIGNED) {
    commit_admission();
  }
}

void server_node_begin_self_admission(f64 now) {
  bool units_ready = owns_ready_unit() && server_pending_simulation_unit_hydration.empty() &&
                     !server_simulation_unit_hydration_failed;
  if (!units_ready) {
    self_admission.retry_at = now + NODE_ADMISSION_RETRY_SECONDS;
    return;
  }
  Store_Answer first = server_game_node_is_first_warming(server_node_id(), server_game_node_lease_token);
  self_admission.retry_at = now + NODE_ADMISSION_RETRY_SECONDS;
  if (!first.ok || !first.value) return;
  // No active peer record exists on a node without a cluster: it aligns on its own tick.
  self_admission.phase = SIMULATION_JOIN_PHASE::ALIGNED;
  self_admission.tick = game_simulation.simulation_tick;
  self_admission.deadline = now + NODE_ADMISSION_TIMEOUT_SECONDS;
  self_admission.retry_at = 0;
}

void server_node_finish_self_admission() {
  self_database_live = true;
  u64 agreed = self_admission.tick;
  u64 stable = agreed > std::numeric_limits<u64>::max() - SIMULATION_UNIT_ADMISSION_STABLE_TICKS
                   ? std::numeric_limits<u64>::max()
                   : agreed + SIMULATION_UNIT_ADMISSION_STABLE_TICKS;
  for_each_simulation_unit([&](SimulationUnit& unit) {
    if (simulation_unit_runs(unit)) unit.topology_stable_after_tick = stable;
  });
  log_info(DB, "Game node admitted at exact simulation boundary tick=%.", agreed);
  self_admission = {};
  // Live from this tick on: the control work (loans, contracts, placement) must not wait for the
  // next lease renewal to learn that this node now leads.
  server_refresh_control_node_cache();
}

void server_node_cancel_self_admission(std::string_view reason) {
  if (self_admission.phase == SIMULATION_JOIN_PHASE::NONE) return;
  log_warning(DB, "Game node admission cancelled: %", reason);
  self_admission = {};
  server_abandon_simulation_units("Game node admission failed");
}
