// The placement exchange between nodes and root growth (see simulation_unit_placement.h).
// State: main thread only.
#include "targets/server/adapters/cluster/simulation_unit_placement.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "engine/log/log.h"
#include "engine/timing.h"
#include "game/entity/entity_storage.h"
#include "game/block/block_world.h"
#include "game/item/item_pool.h"
#include "game/model/task_manager.h"
#include "game/model/task_storage.h"
#include "game/simulation/changes/persistence_state.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/world/simulation_units.h"
#include "generated/rpc_node_send.h"
#include "targets/server/adapters/cluster/node_admission.h"
#include "targets/server/adapters/cluster/server_nodes.h"
#include "targets/server/adapters/cluster/simulation_unit_authority.h"
#include "targets/server/adapters/cluster/topology_debug_snapshot.h"
#include "targets/server/adapters/economy/economy_persistence.h"
#include "targets/server/adapters/persistence/resident_execution_checkpoint.h"
#include "targets/server/database/database_frame_flush.h"
#include "targets/server/database/database_persist_sweeps.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/topology/database_game_nodes.h"
#include "targets/server/database/topology/database_simulation_unit_placement.h"
#include "targets/server/database/topology/database_topology_changes.h"
#include "targets/server/fault_injection.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"
#include "targets/server/server_sync_call.h"
#include "targets/server/world_digest.h"

// Runs one placement cycle at a time as a state machine held in these globals, where a nonzero
// revision means a cycle is open. The per-frame update either advances the open cycle or, when a
// request is set and the conditions hold, makes a dry run that may open one. The controller goes
// from opening through its own drain and the peers' DRAINED marks to the commit; a participant
// enters through the PREPARE receiver, drains in the same update function and waits. Both leave
// through server_finish_simulation_unit_placement, which resets the cycle globals. The order is
// drain, store write, finish.
bool server_simulation_unit_placement_control = false;
u64 server_simulation_unit_placement_revision = 0;
u64 server_simulation_unit_placement_tick = 0;
f64 server_simulation_unit_placement_deadline = 0;
std::string server_simulation_unit_placement_controller_id;
s64 server_simulation_unit_placement_live_nodes = -1;
// The largest u64 stands for "no cycle opened yet"; may_start_cycle refuses that tick value
// anyway, so it cannot be mistaken for a real opening.
u64 server_simulation_unit_placement_last_tick = std::numeric_limits<u64>::max();
f64 server_simulation_unit_placement_retry_wait = 0;
f64 server_simulation_unit_placement_retry_at = 0;
Simulation_Unit_Planner server_simulation_unit_planner = server_plan_simulation_unit_placement;

namespace {

constexpr std::string_view PLACEMENT = "SimulationUnit placement";

// The drain found the writer running, so the finish starts it again.
bool placement_writer_was_active = false;

// A connected peer whose record has gone stale does not count: the exchange needs an answer from
// it within the cycle's timeout.
bool placement_peer_reachable(const ServerNode& node) { return node.connected && !node.stale; }

// Both planning passes go through here, the dry run with request_blocking_split true and the final
// one with false, so a replaced planner answers both.
Simulation_Unit_Plan placement_plan(std::vector<SimulationUnitPlacement>& placements,
                                    const std::vector<std::string>& live, bool request_blocking_split) {
  return server_simulation_unit_planner(placements, live, request_blocking_split);
}

// This node if database-live, every database-live peer, and the first reachable peer in no join
// phase that is not live yet (the warming candidate).
s64 count_live_nodes() {
  // With this node live, two live peers and two reachable warming peers the result is 1 + 2 + 1 =
  // 4: the second warming peer is not counted. The caller only compares the number with last
  // frame's, so a node that comes, goes or starts warming shows up as a change.
  s64 count = self_database_live ? 1 : 0;
  bool candidate = false;
  for (const ServerNode& node : server_node_state.nodes) {
    if (node.database_live) {
      count++;
    } else if (!candidate && placement_peer_reachable(node) && node.join_phase == SIMULATION_JOIN_PHASE::NONE) {
      count++;
      candidate = true;
    }
  }
  return count;
}

// Any join phase on any peer blocks the opening of a cycle, whether or not the peer is live in the
// database yet.
bool any_peer_joining() {
  for (const ServerNode& node : server_node_state.nodes)
    if (node.join_phase != SIMULATION_JOIN_PHASE::NONE) return true;
  return false;
}

// Narrower than any_peer_joining: once a cycle is open, only a join by a database-live peer stops
// the drain, because only those peers take part in the exchange.
bool any_live_peer_joining() {
  for (const ServerNode& node : server_node_state.nodes)
    if (node.database_live && node.join_phase != SIMULATION_JOIN_PHASE::NONE) return true;
  return false;
}

// A live peer that is unreachable counts as behind, so a cycle is not opened towards a node that
// could not receive PREPARE. Peers that are not database-live are skipped, as they are not asked
// to drain.
bool live_peers_caught_up(u64 tick) {
  for (const ServerNode& node : server_node_state.nodes) {
    if (!node.database_live) continue;
    if (!placement_peer_reachable(node) || node.completed_simulation_tick < tick) return false;
  }
  return true;
}

// Besides the joins, the pending hydration and the control role, this keeps cycles apart in time:
// none opens in the tick that last opened one, nor in the tick of the last structural change. The
// largest tick is excluded because open_cycle agrees on tick + 1, which would wrap to 0. The retry
// time holds back openings after a timeout.
bool may_start_cycle(u64 tick, f64 now) {
  return server_simulation_unit_placement_requested && tick != server_simulation_unit_placement_last_tick &&
         tick != server_simulation_unit_structural_tick && self_database_live &&
         server_pending_simulation_unit_hydration.empty() &&
         server_node_state.self_join_phase == SIMULATION_JOIN_PHASE::NONE && !any_peer_joining() &&
         live_peers_caught_up(tick) && authoritative_control_work_allowed(tick) &&
         tick != std::numeric_limits<u64>::max() && now >= server_simulation_unit_placement_retry_at;
}

// Clears only the cycle's own fields; the retry wait, the last opening tick and the request
// outlive it. Revision 0 marks the cycle as closed, so anything that still needs the revision or
// tick must read them before this call. Wiping the peers' marks keeps an old DRAINED from counting
// in the next cycle.
void close_cycle() {
  server_simulation_unit_placement_control = false;
  server_simulation_unit_placement_paused = false;
  server_simulation_unit_placement_deadline = 0;
  server_simulation_unit_placement_tick = 0;
  server_simulation_unit_placement_revision = 0;
  server_simulation_unit_placement_controller_id.clear();
  for (ServerNode& node : server_node_state.nodes) {
    node.placement_drained_revision = 0;
    node.placement_drained_tick = 0;
  }
}

// Only the controller tells the others; a participant that cancels just ends its own side. The
// broadcast comes first because finishing resets the revision and tick it carries.
void cancel_cycle() {
  if (server_simulation_unit_placement_control) {
    broadcast_node_rpc_simulation_unit_placement_commit(server_simulation_unit_placement_revision,
                                                        server_simulation_unit_placement_tick, 0);
  }
  server_finish_simulation_unit_placement(0);
}

// The controller waits twice as long after each timed-out cycle (the request stays set), so a
// drain that never fits the timeout does not stop the world every other moment.
void time_out_cycle(f64 now) {
  if (server_simulation_unit_placement_control) {
    f64& wait = server_simulation_unit_placement_retry_wait;
    // From a wait of 0 the successive waits are 2, 4, 8, 16, 32 and then 60 seconds, since 64 is
    // above the maximum. The inner max supplies the first 2, as doubling 0 would stay at 0.
    wait = std::min(SIMULATION_UNIT_PLACEMENT_RETRY_MAX_SECONDS,
                    std::max(SIMULATION_UNIT_PLACEMENT_TIMEOUT_SECONDS, wait * 2));
    server_simulation_unit_placement_retry_at = now + wait;
    log_warning(Log_Subsystem::NETWORK, "SimulationUnit placement timed out revision=% tick=%; next attempt in % s.",
                server_simulation_unit_placement_revision, server_simulation_unit_placement_tick, static_cast<s64>(wait));
  }
  cancel_cycle();
}

// A participant tells the controller it drained, when the controller is still the store's
// control node of this revision; otherwise it gives the cycle up on its own.
void confirm_drain() {
  // The lookup gives null when no record has the controller's id; the first test below then leaves
  // the drain unconfirmed.
  ServerNode* controller = server_node_find_by_id(server_simulation_unit_placement_controller_id);
  // The writer is held in the drain's barrier: these reads run synchronously.
  Db_Result<std::string> control = db_read_control_node_id(server_database);
  Db_Result<u64> revision = db_read_world_topology_revision(server_database);
  bool confirmed = controller && placement_peer_reachable(*controller) && controller->database_live && control.ok &&
                   revision.ok && control.value == server_simulation_unit_placement_controller_id &&
                   revision.value == server_simulation_unit_placement_revision;
  // Finishing with 0 resumes this node without waiting for COMMIT. The controller gets no DRAINED
  // from it and so cannot commit this cycle, which runs into the controller's timeout.
  if (!confirmed) {
    server_finish_simulation_unit_placement(0);
    return;
  }
  send_node_rpc_simulation_unit_placement_drained(controller, server_simulation_unit_placement_revision,
                                                  server_simulation_unit_placement_tick);
}

// Both revision and tick must match, so a mark from another cycle does not count. With no live
// peer the loop finds nothing to wait for and the controller can commit as soon as it has drained
// itself.
bool every_live_peer_drained() {
  for (const ServerNode& node : server_node_state.nodes) {
    if (!node.database_live) continue;
    if (node.placement_drained_revision != server_simulation_unit_placement_revision ||
        node.placement_drained_tick != server_simulation_unit_placement_tick) {
      return false;
    }
  }
  return true;
}

// Every node drained: plan again on fresh reads and write the plan in one fenced statement.
void commit_cycle() {
  // Copied because the finish at the end resets the globals, while the plan, the broadcast and the
  // log all speak of this one cycle.
  const u64 revision = server_simulation_unit_placement_revision;
  const u64 tick = server_simulation_unit_placement_tick;
  // The drain left the writer in its barrier: these run synchronously.
  Db_List_Result<std::string> live = db_read_live_node_ids(server_database, true);
  Db_List_Result<SimulationUnitPlacement> placements;
  Db_Result<u64> stored;
  if (live.ok) placements = db_read_simulation_unit_placements(server_database);
  if (live.ok && placements.ok) stored = db_read_world_topology_revision(server_database);
  // Three outcomes travel in this number. With revision 7 open, 0 means nothing was settled, 7
  // means the plan still held but moved nothing, and a larger value is the revision the store gave
  // the new placement.
  u64 committed = 0;
  // The plan is made only if the store still stands at the revision the nodes drained for; a
  // topology change since the opening leaves committed at 0.
  if (live.ok && placements.ok && stored.ok && stored.value == revision) {
    Simulation_Unit_Plan plan = placement_plan(placements.rows, live.rows, false);
    if (plan.planned && plan.changed) {
      // The lease token and the expected revision go with the write, so the store can reject it if
      // this node's lease or the topology is no longer what the plan was built on.
      Db_Result<u64> placed = db_place_simulation_units(server_database, placements.rows, server_node_id(),
                                                        server_game_node_lease_token, revision, tick);
      if (placed.ok) {
        committed = placed.value;
      } else {
        log_warning(DB, "SimulationUnit placement batch rejected: %", placed.error);
      }
    } else if (plan.planned) {
      committed = revision;
    }
  }
  // Peers hear the result before this node starts its own finish, so their resume does not wait
  // for the store round trips made there.
  broadcast_node_rpc_simulation_unit_placement_commit(revision, tick, committed);
  server_simulation_unit_placement_requested = false;
  server_finish_simulation_unit_placement(committed);
}

// Advances the open cycle by one frame. The deadline is tested first, so it also ends a cycle that
// is already drained but still waiting for DRAINED or COMMIT.
void update_open_cycle(f64 now) {
  if (now >= server_simulation_unit_placement_deadline) {
    time_out_cycle(now);
    return;
  }
  const u64 tick = game_simulation.simulation_tick;
  if (!server_simulation_unit_placement_paused) {
    if (tick < server_simulation_unit_placement_tick) return;
    // The agreed tick went by without a drain here. State from a later tick would not match what
    // the other nodes wrote, so the cycle is given up instead of drained late. For example, a
    // cycle at tick 101 waits at 100, drains at 101 and is cancelled at 102.
    if (tick > server_simulation_unit_placement_tick) {
      cancel_cycle();
      return;
    }
    // A refusal before the pause leaves the cycle open, so the drain is tried again in the next
    // frame while the tick stays the same and the deadline has not passed.
    if (!server_drain_for_simulation_unit_placement(server_simulation_unit_placement_revision, tick)) return;
    // This branch runs once per participant cycle: the drain has set the paused flag, so later
    // frames skip the block and a lost DRAINED is sent again only in answer to a repeated PREPARE.
    if (!server_simulation_unit_placement_control) {
      confirm_drain();
      return;
    }
  }
  if (!server_simulation_unit_placement_control) return;  // a participant waits for COMMIT
  if (!every_live_peer_drained()) return;
  commit_cycle();
}

// The drain is set for the next tick so PREPARE can arrive before the peers reach it: opened at
// tick 100, the cycle drains at 101. The last opening tick is stored as 100, which stops a second
// opening in that same tick if this cycle ends early.
void open_cycle(u64 revision, u64 tick, f64 now) {
  server_simulation_unit_placement_revision = revision;
  server_simulation_unit_placement_tick = tick + 1;
  server_simulation_unit_placement_control = true;
  server_simulation_unit_placement_controller_id = server_node_id();
  server_simulation_unit_placement_deadline = now + SIMULATION_UNIT_PLACEMENT_TIMEOUT_SECONDS;
  server_simulation_unit_placement_last_tick = tick;
  for (ServerNode& node : server_node_state.nodes) {
    node.placement_drained_revision = 0;
    node.placement_drained_tick = 0;
    // Peers that are not database-live get no PREPARE, and every_live_peer_drained does not wait
    // for them.
    if (node.database_live) send_node_rpc_simulation_unit_placement_prepare(&node, revision, tick + 1);
  }
}

// The dry run: it reads the live nodes, placements and revision inside one synchronous call, then
// opens a cycle, grows the root or drops the request. Returning early keeps the request set, so a
// later frame tries again.
void prepare_cycle(u64 tick, f64 now) {
  Db_List_Result<std::string> live;
  Db_List_Result<SimulationUnitPlacement> placements;
  Db_Result<u64> revision;
  Simulation_Unit_Plan plan;
  std::string resume_error;
  bool done = server_sync_call("SimulationUnit placement prepare", resume_error, [&] {
    live = db_read_live_node_ids(server_database, true);
    if (live.ok) placements = db_read_simulation_unit_placements(server_database);
    if (live.ok && placements.ok) revision = db_read_world_topology_revision(server_database);
    // A plan is computed only when this node's cached revision equals the store's; otherwise plan
    // keeps its default value.
    if (revision.ok && revision.value == simulation_topology_revision) plan = placement_plan(placements.rows, live.rows, true);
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
  // Owner changes go before growth: the root is grown only when the dry run has no change to carry
  // out.
  if (plan.planned && plan.changed) {
    open_cycle(revision.value, tick, now);
    return;
  }
  if (server_simulation_root_growth_requested) {
    server_grow_simulation_root();
    return;
  }
  server_simulation_unit_placement_requested = false;
}

// Nothing of this node is left to write: the dirty queues, the retry lists and every dirty mark
// of an object that still exists (orders and transactions while their exchange exists).
bool drain_left_nothing_to_write() {
  // The queues are checked under their lock, which is released before the persistence marks are
  // walked. One leftover is enough to answer false, and the drain then fails the node closed.
  DatabaseState& db = server_database;
  if (!economy_event_persistence_retries().empty()) return false;
  {
    std::lock_guard<std::mutex> lock(db.dirty_queue_mutex);
    if (!db.dirty_tasks.empty() || !db.dirty_entities.empty() || !db.dirty_items.empty() || !db.dirty_blocks.empty() ||
        !db.task_persistence_delete_retries.empty() || !db.entity_persistence_delete_retries.empty()) {
      return false;
    }
  }
  // The queues alone are not enough, since an object can carry a dirty mark without being queued.
  // Marks whose object is gone are passed over, as there is no longer anything to write for them.
  for (const auto& entry : task_persistence_states) {
    if (entry.value.dirty && task_manager.tasks && find_task_in_storage(*task_manager.tasks, entry.key)) return false;
  }
  for (const auto& entry : entity_persistence_states)
    if (entry.value.dirty && get_entity_raw(entry.key)) return false;
  for (const auto& entry : item_persistence_states)
    if (entry.value.dirty && get_item_raw(entry.key)) return false;
  for (const auto& entry : block_persistence_states)
    if (entry.value.dirty && get_block_raw(entry.key)) return false;
  for (const auto& entry : bid_order_persistence_states)
    if (entry.value.dirty && get_block_raw(entry.value.exchange_id)) return false;
  for (const auto& entry : ask_order_persistence_states)
    if (entry.value.dirty && get_block_raw(entry.value.exchange_id)) return false;
  for (const auto& entry : transaction_persistence_states)
    if (entry.value.dirty && get_block_raw(entry.value.exchange_id)) return false;
  return true;
}

// Checked before anything is paused, so a refusal has no effect to undo. Units this node owns must
// all be ready; a half-loaded one could not be written out as complete state.
bool drain_refused(u64 tick) {
  if (server_topology_failed_closed || !self_database_live || !server_pending_simulation_unit_hydration.empty()) {
    return true;
  }
  if (server_node_state.self_join_phase != SIMULATION_JOIN_PHASE::NONE) return true;
  if (game_simulation.simulation_tick != tick || any_live_peer_joining()) return true;
  bool unready = false;
  for_each_simulation_unit([&](SimulationUnit& unit) { unready = unready || (unit.authoritative && !unit.ready); });
  return unready;
}

// Frees the drain's checkpoint of every live creature of this node's units; each freed one is a
// new revision for the store. False when a revision would wrap.
bool clear_retained_checkpoints() {
  // A wrapped revision clears this flag but does not stop the walk: the return inside only leaves
  // the current entity, which is then not marked dirty. The caller turns the false into a failure.
  bool cleared = true;
  for_each_simulation_unit([&](SimulationUnit& unit) {
    if (!unit.authoritative) return;
    for_each_entity_in_storage(unit.entities, [&](Entity& entity) {
      if (has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED) ||
          has_flag(entity.lifecycle_state, ENTITY_STATE::FROZEN) || !entity.execution_state.data) {
        return;
      }
      array_free(entity.execution_state);
      // Emptying the array after freeing it drops the dangling pointer, and the data test above
      // then skips this entity if the walk runs again.
      entity.execution_state = {};
      entity.revision++;
      if (entity.revision == 0) {
        cleared = false;
        return;
      }
      entity_mark_persist_dirty(server_database, &entity);
    });
  });
  return cleared;
}

// The writer starts again when the drain found it running.
bool restart_writer() { return !placement_writer_was_active || db_async_start(server_database); }

// Returns an empty view on success, otherwise the reason for failing closed. Each step runs only
// if the one before it succeeded: read the settled revision, reconcile ownership, restart the
// writer, free the checkpoints, then push those entity revisions out and check that none is still
// queued. Ownership comes before the checkpoints because the clearing walks only units this node
// still owns.
std::string_view finish_paused() {
  Db_Result<u64> settled = db_read_world_topology_revision(server_database);
  bool reconciled = settled.ok && server_reconcile_simulation_unit_ownership();
  bool restarted = reconciled && restart_writer();
  bool cleared = restarted && clear_retained_checkpoints();
  bool resumed = false;
  if (cleared) {
    db_flush_frame(server_database, true);
    bool drained = db_async_drain(server_database);
    std::lock_guard<std::mutex> lock(server_database.dirty_queue_mutex);
    resumed = drained && server_database.dirty_entities.empty();
  }
  // Runs on the failure paths too, so a writer that the drain found running is started again
  // whatever happened above. It must come before the flag is cleared, because restart_writer does
  // nothing once the flag is false.
  bool restarted_again = restart_writer();
  placement_writer_was_active = false;
  if (!settled.ok) return "could not settle the topology transaction";
  if (!reconciled) return "could not reconcile committed ownership";
  if (!cleared) return "could not clear retained execution checkpoints";
  if (!resumed || !restarted_again) return "could not resume persistence";
  return {};
}

}  // namespace

// The tick is not used; the answer depends only on the lease, the live flag and the cached control
// role. The commit does not rest on this cache alone, as its write also carries the lease token.
bool authoritative_control_work_allowed(u64 /*tick*/) {
  return server_game_node_lease_allows_simulation() && self_database_live && server_control_node_cached;
}

void server_update_simulation_unit_placement() { server_update_simulation_unit_placement(seconds_since_init()); }

// Without a connection, or once failed closed, no cycle advances or times out here; a paused node
// is then released only through the COMMIT receiver.
void server_update_simulation_unit_placement(f64 now) {
  if (!server_database.connection || server_topology_failed_closed) return;
  s64 live = count_live_nodes();
  // The first count after a reset only sets the baseline. After that any difference, such as 2 to
  // 3 or 3 to 2, requests a new placement.
  if (live != server_simulation_unit_placement_live_nodes && server_simulation_unit_placement_live_nodes != -1) {
    server_simulation_unit_placement_requested = true;
  }
  server_simulation_unit_placement_live_nodes = live;
  if (server_simulation_unit_placement_revision != 0) {
    update_open_cycle(now);
    return;
  }
  u64 tick = game_simulation.simulation_tick;
  if (!may_start_cycle(tick, now)) return;
  prepare_cycle(tick, now);
}

// Only records the cycle; the drain itself happens in the per-frame update once the tick is
// reached. The deadline starts at this node's own receipt time, so each node times out by its own
// clock.
void server_receive_simulation_unit_placement_prepare(ServerNode* from, u64 topology_revision, u64 tick, f64 now) {
  if (!from || from->id.empty() || !from->database_live || !placement_peer_reachable(*from)) return;
  const u64 current = game_simulation.simulation_tick;
  // At tick 100 only 100 and 101 are accepted. The lower bound is tested first because the
  // unsigned subtraction would wrap for a tick in the past. Revision 0 is refused since it means
  // that no cycle is open.
  if (topology_revision == 0 || tick < current || tick - current > 1) return;
  if (server_simulation_unit_placement_revision != 0) {
    // A repeated PREPARE: the controller did not hear this node's DRAINED.
    if (server_simulation_unit_placement_revision == topology_revision && server_simulation_unit_placement_tick == tick &&
        server_simulation_unit_placement_paused && from->id == server_simulation_unit_placement_controller_id) {
      send_node_rpc_simulation_unit_placement_drained(from, topology_revision, tick);
    }
    return;
  }
  Db_Result<std::string> control;
  Db_Result<u64> revision;
  std::string resume_error;
  bool done = server_sync_call("SimulationUnit placement prepare receive", resume_error, [&] {
    control = db_read_control_node_id(server_database);
    revision = db_read_world_topology_revision(server_database);
  });
  if (!done && resume_error.empty()) return;  // the barrier did not begin
  if (!done) {
    server_fail_closed_on_topology_ambiguity(PLACEMENT, "could not resume after prepare validation");
    return;
  }
  // The store, not the sender, decides who is the control node and which revision is current; a
  // PREPARE that disagrees is dropped without a reply.
  if (!control.ok || !revision.ok || control.value != from->id || revision.value != topology_revision) return;
  server_simulation_unit_placement_revision = topology_revision;
  server_simulation_unit_placement_tick = tick;
  server_simulation_unit_placement_controller_id = from->id;
  server_simulation_unit_placement_control = false;
  server_simulation_unit_placement_deadline = now + SIMULATION_UNIT_PLACEMENT_TIMEOUT_SECONDS;
}

// Accepted even while the controller has not drained yet: the mark stays on the peer's record and
// is counted when commit_cycle becomes possible. Marks for another revision or tick are dropped.
void server_receive_simulation_unit_placement_drained(ServerNode* from, u64 topology_revision, u64 tick) {
  if (!from || from->id.empty() || !server_simulation_unit_placement_control) return;
  if (topology_revision != server_simulation_unit_placement_revision || tick != server_simulation_unit_placement_tick) {
    return;
  }
  from->placement_drained_revision = topology_revision;
  from->placement_drained_tick = tick;
}

// The COMMIT must come from the node that opened this cycle and name the same revision and tick,
// so a late message from an earlier cycle cannot end the present one.
void server_receive_simulation_unit_placement_commit(ServerNode* from, u64 topology_revision, u64 tick,
                                                     u64 committed_revision) {
  if (!from || from->id.empty() || server_simulation_unit_placement_revision == 0) return;
  if (server_simulation_unit_placement_control || from->id != server_simulation_unit_placement_controller_id) return;
  if (topology_revision != server_simulation_unit_placement_revision || tick != server_simulation_unit_placement_tick) {
    return;
  }
  // A change committed without this node's drain is refused here; the cycle then times out.
  if (committed_revision != 0 && !server_simulation_unit_placement_paused) return;
  server_finish_simulation_unit_placement(committed_revision);
}

void node_rpc_simulation_unit_placement_prepare(const Node_Call_Context& context,
                                                const RpcNodeSimulationUnitPlacementPrepareArgs& args) {
  server_receive_simulation_unit_placement_prepare(context.network_node, args.topology_revision, args.tick,
                                                   seconds_since_init());
}

void node_rpc_simulation_unit_placement_drained(const Node_Call_Context& context,
                                                const RpcNodeSimulationUnitPlacementDrainedArgs& args) {
  server_receive_simulation_unit_placement_drained(context.network_node, args.topology_revision, args.tick);
}

void node_rpc_simulation_unit_placement_commit(const Node_Call_Context& context,
                                               const RpcNodeSimulationUnitPlacementCommitArgs& args) {
  server_receive_simulation_unit_placement_commit(context.network_node, args.topology_revision, args.tick,
                                                  args.committed_revision);
}

// Once paused, a repeated call does no work and only tells whether it asks about the same cycle.
bool server_drain_for_simulation_unit_placement(u64 topology_revision, u64 tick) {
  if (server_simulation_unit_placement_paused) {
    return server_simulation_unit_placement_revision == topology_revision && server_simulation_unit_placement_tick == tick;
  }
  if (drain_refused(tick)) return false;
  // Set before the first step that can fail, so that a failure below leaves the node stopped and
  // the later finish takes the paused path that restores the writer.
  server_simulation_unit_placement_paused = true;
  server_simulation_unit_placement_revision = topology_revision;
  server_simulation_unit_placement_tick = tick;
  // Comes before the forced writes so that the serialized execution state goes out with the
  // entities in the same drain.
  if (!checkpoint_resident_entity_execution_states()) {
    server_fail_closed_on_topology_ambiguity(PLACEMENT, "could not serialize resident execution state");
    return false;
  }
  persist_dirty_entities(server_database, true);
  persist_dirty_blocks(server_database, true);
  flush_economy_persistence_retries();
  db_flush_frame(server_database, true);
  // Must be read before the barrier holds the writer, because restart_writer later relies on the
  // state from before the drain.
  placement_writer_was_active = server_database.async_active;
  if (!db_sync_barrier_begin(server_database, "SimulationUnit placement drain")) {
    server_fail_closed_on_topology_ambiguity(PLACEMENT, "could not drain source persistence");
    return false;
  }
  if (!drain_left_nothing_to_write() || server_faults_fail_placement_drain_task_write()) {
    server_fail_closed_on_topology_ambiguity(PLACEMENT, "could not durably persist resident state");
    return false;
  }
  // The digest is written only after the checks passed and while the node is still stopped, so it
  // describes the state at the drained tick.
  if (!world_digest_path().empty()) write_world_digest(world_digest_path());
  return true;
}

void server_finish_simulation_unit_placement(u64 committed_revision) {
  // Taken before the reconcile below, so the last comparison is against the revision this node
  // held on entry.
  const u64 old_revision = simulation_topology_revision;
  if (server_simulation_unit_placement_paused) {
    std::string_view failure = finish_paused();
    if (!failure.empty()) server_fail_closed_on_topology_ambiguity(PLACEMENT, failure);
  } else if (committed_revision != 0) {
    server_fail_closed_on_topology_ambiguity(PLACEMENT, "received a commit before the exact-tick drain");
  }
  // Strictly greater means that owners moved. With the cycle at revision 7, a result of 8 marks
  // the tick as structural, while 7 (plan unchanged) does not.
  if (committed_revision > server_simulation_unit_placement_revision) {
    if (server_simulation_unit_placement_control) {
      log_info(DB, "SimulationUnit placement committed revision=% tick=%", committed_revision,
               server_simulation_unit_placement_tick);
    }
    server_simulation_unit_structural_tick = server_simulation_unit_placement_tick;
  }
  // An unchanged plan also counts as success and forgets the wait; only a result of 0 keeps it.
  if (server_simulation_unit_placement_control && committed_revision != 0) {
    server_simulation_unit_placement_retry_wait = 0;
    server_simulation_unit_placement_retry_at = 0;
  }
  // The cached revision only rises here, so a result of 0 or an older one leaves it alone.
  if (committed_revision > simulation_topology_revision) simulation_topology_revision = committed_revision;
  close_cycle();
  if (committed_revision > old_revision && !server_topology_failed_closed) server_broadcast_topology_debug_snapshot();
}

// The request is dropped at once, before anything can fail; a new attempt needs it set again. An
// id of 0 means the allocator had none to give, and the store is then not touched.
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
      // The revision read just before, inside the same call, is passed as the expected one, so the
      // growth applies to the tree that was read.
      grown = db_grow_simulation_root(server_database, server_node_id(), server_game_node_lease_token, child_ids,
                                      revision.value, tick);
    }
  });
  if (!resumed && resume_error.empty()) return false;  // the barrier did not begin
  if (grown.ok && resumed) {
    simulation_topology_revision = grown.value;
    server_simulation_unit_structural_tick = tick;
    // Asks for a placement cycle over the grown tree. As this tick is now structural, the cycle
    // can open at the next tick at the earliest.
    server_simulation_unit_placement_requested = true;
    log_info(DB, "Reparented the SimulationUnit tree at topology revision %.", grown.value);
    return true;
  }
  // The store has grown but persistence could not resume, so this node cannot carry on with the
  // new tree. A growth that did not happen is only logged below.
  if (grown.ok) {
    server_fail_closed_on_topology_ambiguity("SimulationUnit root growth", SERVER_PIPELINE_RESUME_ERROR);
    return false;
  }
  log_warning(DB, "SimulationUnit root growth deferred: %", !revision.ok ? revision.error : grown.error);
  return false;
}

// Leaves the planner pointer and the placement request as they are; a test that replaced the
// planner has to put it back itself.
void reset_server_simulation_unit_placement_state() {
  close_cycle();
  server_simulation_unit_placement_live_nodes = -1;
  server_simulation_unit_placement_last_tick = std::numeric_limits<u64>::max();
  server_simulation_unit_placement_retry_wait = 0;
  server_simulation_unit_placement_retry_at = 0;
  placement_writer_was_active = false;
}
