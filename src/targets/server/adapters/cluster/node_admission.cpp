// Exact-tick admission of a node (see node_admission.h). State: main thread only.
#include "targets/server/adapters/cluster/node_admission.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "engine/log/log.h"
#include "engine/timing.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_units.h"
#include "generated/rpc_node_send.h"
#include "targets/server/adapters/cluster/node_discovery.h"
#include "targets/server/adapters/cluster/server_nodes.h"
#include "targets/server/adapters/cluster/simulation_unit_authority.h"
#include "targets/server/adapters/finance/finance_ports.h"
#include "targets/server/database/topology/database_game_nodes.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"
#include "targets/server/server_sync_call.h"

namespace {

// The largest difference at which two clocks count as equal, applied both to the elapsed game
// seconds and to the rate multiplier.
constexpr f64 WORLD_CLOCK_TOLERANCE = 1e-6;

// Whether a message to the node makes sense now. This is about the connection; database_live
// separately tells whether the node is an active member of the simulation.
bool admission_peer_live(const ServerNode& node) { return node.connected && !node.stale; }

// For log lines. The view points into the node's own id, so it must not be kept beyond the record.
std::string_view admission_node_text(const ServerNode* node) {
  return node && !node->id.empty() ? std::string_view(node->id) : std::string_view("<unknown>");
}

// The phases in which an active node holds a fence for a warming one. PAUSE is not among them: it
// marks a peer's record on the warming side, before that peer has answered.
bool admission_fence_phase(SIMULATION_JOIN_PHASE phase) {
  return phase == SIMULATION_JOIN_PHASE::PAUSED || phase == SIMULATION_JOIN_PHASE::ALIGN ||
         phase == SIMULATION_JOIN_PHASE::ALIGNED;
}

// On the warming side these fields hold the clock a peer reported; on the active side, this node's
// own clock when it entered the phase.
void remember_clock(ServerNode* node, f64 elapsed_game_seconds, f64 rate_multiplier) {
  node->join_elapsed_game_seconds = elapsed_game_seconds;
  node->join_rate_multiplier = rate_multiplier;
}

void remember_own_clock(ServerNode* node) {
  const WorldClock& clock = game_simulation.world_clock;
  remember_clock(node, clock.elapsed_game_seconds, clock.rate_multiplier);
}

// Called once a node has joined, so that a later rejection is counted and logged as a new one.
void clear_rejections(ServerNode* node) {
  node->admission_rejection_count = 0;
  node->last_admission_rejection_phase = SIMULATION_JOIN_PHASE::NONE;
  node->last_admission_rejection_token = 0;
  node->last_admission_rejection_reason.clear();
}

bool admission_owns_ready_unit() {
  bool any = false;
  for_each_simulation_unit([&](SimulationUnit& unit) { any = any || simulation_unit_runs(unit); });
  return any;
}

// --- the warming side's steps ---

// Every record in this admission hears how it ended and forgets it.
void tell_admission_peers(SIMULATION_JOIN_PHASE phase, u64 tick) {
  // Records are matched by this node's lease token, so fences that belong to another admission
  // stay untouched. A peer that cannot be reached is reset here without a message; on its own side
  // the fence ends by the lost connection or the deadline.
  const u64 token = server_game_node_lease_token;
  for (ServerNode& node : server_node_state.nodes) {
    if (node.join_token != token || token == 0) continue;
    if (admission_peer_live(node)) server_node_send_simulation_join(&node, phase, token, tick);
    server_node_reset_join(&node);
  }
}

// All active peers confirmed PAUSED: the highest reported tick becomes the boundary when the
// peers lie within the lock-step lead of one another.
void check_paused(f64 now) {
  // Runs on each update while this node is in PAUSE, and does nothing until the last active peer
  // has answered.
  const u64 token = server_game_node_lease_token;
  bool all_paused = true;
  s64 active = 0;
  u64 lowest = std::numeric_limits<u64>::max();
  u64 highest = 0;
  for (const ServerNode& node : server_node_state.nodes) {
    // Only active peers take part. One that dropped out, or became active after the requests went
    // out and so lacks this token, makes the agreed set wrong; the attempt is cancelled rather
    // than continued with a part of the peers.
    if (!node.database_live) continue;
    if (!admission_peer_live(node) || node.join_token != token || node.join_phase == SIMULATION_JOIN_PHASE::NONE) {
      server_node_cancel_self_admission("ready-node membership changed while pausing");
      return;
    }
    active++;
    // The loop goes on after an unanswered peer, so that a membership change further down the list
    // is still noticed in this update.
    if (node.join_phase != SIMULATION_JOIN_PHASE::PAUSED) {
      all_paused = false;
      continue;
    }
    lowest = std::min(lowest, node.join_tick);
    highest = std::max(highest, node.join_tick);
  }
  if (!all_paused) return;
  if (active == 0) {
    server_node_cancel_self_admission("the active simulation membership disappeared");
    return;
  }
  // At least one peer has filled both values here, so the subtraction cannot wrap. With peers at
  // 120 and 122 the spread is 2 and, if the bound allows it, the boundary is 122. Taking the
  // highest means no peer has to go back, which receive_align would reject.
  if (highest - lowest > MAX_SIMULATION_TICK_LEAD) {
    server_node_cancel_self_admission("active nodes were outside the tick lead bound");
    return;
  }
  // The phases and the tick are stored before the request goes out, because receive_as_warming
  // accepts an ALIGNED only when this node and the peer's record are both in ALIGN at the same
  // tick. Alignment gets a full timeout of its own.
  server_node_state.self_join_phase = SIMULATION_JOIN_PHASE::ALIGN;
  server_node_state.self_join_tick = highest;
  server_node_state.self_join_deadline = now + NODE_ADMISSION_TIMEOUT_SECONDS;
  for (ServerNode& node : server_node_state.nodes) {
    if (!node.database_live) continue;
    node.join_phase = SIMULATION_JOIN_PHASE::ALIGN;
    node.join_tick = highest;
    node.join_deadline = server_node_state.self_join_deadline;
    // One peer without the boundary would never align, so the whole attempt ends. The cancel also
    // tells the peers that already got the request and resets their records.
    if (!server_node_send_simulation_join(&node, SIMULATION_JOIN_PHASE::ALIGN, token, highest)) {
      server_node_cancel_self_admission("could not send the alignment boundary");
      return;
    }
  }
}

// The store's final word: the node is marked ready at the agreed tick, or asked whether it is.
void admission_commit(f64 now) {
  // A store failure keeps the phase at ALIGNED and sets a retry time, so a later update comes back
  // here. The retries end with the join deadline, which this function does not extend.
  const u64 token = server_game_node_lease_token;
  Store_Revision_Answer marked = server_mark_game_node_simulation_ready(server_node_id(), token, server_node_state.self_join_tick);
  if (!marked.ok) {
    server_node_state.self_join_retry_at = now + NODE_ADMISSION_RETRY_SECONDS;
    return;
  }
  // A revision other than 0 means the store marked the node, and it becomes the topology revision
  // here.
  if (marked.revision != 0) {
    simulation_topology_revision = marked.revision;
    server_node_finish_self_admission();
    return;
  }
  // Revision 0 means this call marked nothing. The node may be marked already, for instance when
  // the answer to an earlier attempt was lost, so the store is asked before giving up.
  Store_Answer ready = server_game_node_simulation_ready(server_node_id(), token);
  if (!ready.ok) {
    server_node_state.self_join_retry_at = now + NODE_ADMISSION_RETRY_SECONDS;
  } else if (ready.value) {
    server_node_finish_self_admission();
  } else {
    server_node_cancel_self_admission("the database admission fence was lost");
  }
}

// All active peers completed the agreed tick: this node takes the boundary and the world clock
// of the peer whose id sorts first, provided every peer reported the same clock.
void check_aligned(f64 now) {
  // Nothing of this node's own tick or clock changes until every check has passed, so a cancel on
  // the way leaves them as they were.
  const u64 token = server_game_node_lease_token;
  const u64 agreed = server_node_state.self_join_tick;
  bool all_aligned = true;
  const ServerNode* source = nullptr;
  for (const ServerNode& node : server_node_state.nodes) {
    if (!node.database_live) continue;
    if (!admission_peer_live(node) || node.join_token != token || node.join_phase == SIMULATION_JOIN_PHASE::NONE) {
      server_node_cancel_self_admission("ready-node membership changed while aligning");
      return;
    }
    // The ALIGNED message alone is not enough: the peer must also have announced the agreed tick
    // as complete. The two facts arrive separately and either may come first.
    bool done = node.join_phase == SIMULATION_JOIN_PHASE::ALIGNED && node.join_tick == agreed &&
                node.completed_simulation_tick >= agreed;
    if (!done) {
      all_aligned = false;
      continue;
    }
    // Choosing by id makes the source independent of the order in which the peers are listed.
    if (!source || server_node_id_sorts_before(node.id, source->id)) source = &node;
  }
  if (!all_aligned) return;
  // Without any peer there is no clock to take; the membership went away under the exchange.
  if (!source) {
    server_node_cancel_self_admission("the active simulation membership disappeared");
    return;
  }
  for (const ServerNode& node : server_node_state.nodes) {
    if (!node.database_live) continue;
    // Each peer is compared with the source, which passes trivially against itself. A node that
    // started from one of several differing clocks would not match the others, so a difference
    // ends the attempt.
    if (std::fabs(node.join_elapsed_game_seconds - source->join_elapsed_game_seconds) > WORLD_CLOCK_TOLERANCE ||
        std::fabs(node.join_rate_multiplier - source->join_rate_multiplier) > WORLD_CLOCK_TOLERANCE) {
      server_node_cancel_self_admission("active nodes disagreed on the world clock");
      return;
    }
  }
  // This node now stands where the peers stand: at the agreed tick, with the source's clock and
  // nothing left in the accumulator.
  game_simulation.simulation_tick = agreed;
  game_simulation.simulation_accumulator = 0;
  game_simulation.world_clock.elapsed_game_seconds = source->join_elapsed_game_seconds;
  game_simulation.world_clock.rate_multiplier = source->join_rate_multiplier;
  server_node_state.self_join_phase = SIMULATION_JOIN_PHASE::ALIGNED;
  // The commit is tried in the same update. If the store fails, admission_commit sets a retry time
  // and the ALIGNED case of server_node_update_self_admission repeats it.
  server_node_state.self_join_retry_at = 0;
  admission_commit(now);
}

// --- the warming side's receivers ---

void receive_as_warming(ServerNode* node, SIMULATION_JOIN_PHASE phase, u64 tick, f64 elapsed_game_seconds,
                        f64 rate_multiplier) {
  // An answer counts only in the step that asked for it. A second PAUSED from the same peer finds
  // its record no longer in PAUSE and is ignored, so the first reported tick stands; an ALIGNED
  // for any tick but the agreed one is ignored too.
  const bool paused = phase == SIMULATION_JOIN_PHASE::PAUSED && server_node_state.self_join_phase == SIMULATION_JOIN_PHASE::PAUSE &&
                      node->join_phase == SIMULATION_JOIN_PHASE::PAUSE;
  const bool aligned = phase == SIMULATION_JOIN_PHASE::ALIGNED &&
                       server_node_state.self_join_phase == SIMULATION_JOIN_PHASE::ALIGN &&
                       node->join_phase == SIMULATION_JOIN_PHASE::ALIGN && tick == server_node_state.self_join_tick;
  if (!paused && !aligned) return;
  node->join_phase = phase;
  node->join_tick = tick;
  remember_clock(node, elapsed_game_seconds, rate_multiplier);
  node->join_deadline = seconds_since_init() + NODE_ADMISSION_TIMEOUT_SECONDS;
}

// --- the active side's receivers ---

void receive_pause(ServerNode* node, u64 token) {
  // Only an active node can hold a fence, and a node already counted as active needs none.
  if (!self_database_live || node->database_live) return;
  Store_Answer first = server_game_node_is_first_warming(node->id, token);
  // Without an answer from the store nothing is sent. The warming node then stays in PAUSE until
  // its own deadline cancels the attempt.
  if (!first.ok) return;
  const u64 local_tick = game_simulation.simulation_tick;
  if (!first.value) {
    // The tick is 0 because a PAUSE carries none. The stored join is kept, since nothing about it
    // has been found wrong.
    server_node_reject_admission(node, SIMULATION_JOIN_PHASE::PAUSE, token, 0, "not_first_warming", false);
    return;
  }
  // At most one admission is fenced at a time. The store has just named this node as first, so
  // joins stored for others give way, and those that can be reached are told with their own token,
  // which they need to recognise the CANCEL.
  for (ServerNode& other : server_node_state.nodes) {
    if (&other == node || other.join_phase == SIMULATION_JOIN_PHASE::NONE) continue;
    log_warning(Log_Subsystem::NETWORK,
                "node.admission cancelled reason=superseded_by_warming node=% token=% phase=% replacing_node=% "
                "replacing_token=%.",
                admission_node_text(&other), game_node_lease_token_hash(other.join_token), other.join_phase, admission_node_text(node),
                game_node_lease_token_hash(token));
    if (admission_peer_live(other)) {
      server_node_send_simulation_join(&other, SIMULATION_JOIN_PHASE::CANCEL, other.join_token, 0);
    }
    server_node_reset_join(&other);
  }
  // From here the fence ends by a COMMIT or CANCEL for this token, by a rejection, by another
  // node's PAUSE, or in server_nodes_update_admission once the deadline passes or the connection
  // is lost. A new PAUSE from the same node replaces its earlier token and tick.
  node->join_phase = SIMULATION_JOIN_PHASE::PAUSED;
  node->join_token = token;
  node->join_tick = local_tick;
  remember_own_clock(node);
  node->join_deadline = seconds_since_init() + NODE_ADMISSION_TIMEOUT_SECONDS;
  server_node_send_simulation_join(node, SIMULATION_JOIN_PHASE::PAUSED, token, local_tick);
  log_verbose(Log_Subsystem::NETWORK, "node.admission transition phase=PAUSED node=% token=% tick=%.", admission_node_text(node),
              game_node_lease_token_hash(token), local_tick);
}

// The checks run in order and the first failure names the reason. The test for a tick behind must
// precede the subtraction: at local tick 100, a request for 98 would otherwise wrap to a huge
// unsigned lead and be reported as too far ahead. A request equal to the local tick is valid.
void receive_align(ServerNode* node, u64 token, u64 tick) {
  const u64 local_tick = game_simulation.simulation_tick;
  std::string_view reason;
  if (!self_database_live) {
    reason = "active_node_not_ready";
  } else if (node->join_phase != SIMULATION_JOIN_PHASE::PAUSED) {
    reason = "unexpected_stored_phase";
  } else if (token != node->join_token) {
    reason = "lease_token_mismatch";
  } else if (tick < local_tick) {
    reason = "requested_tick_behind";
  } else if (tick - local_tick > MAX_SIMULATION_TICK_LEAD) {
    reason = "requested_tick_too_far_ahead";
  }
  if (!reason.empty()) {
    // A reset is asked for, but server_node_reject_admission carries it out only if the token is
    // that of the stored join.
    server_node_reject_admission(node, SIMULATION_JOIN_PHASE::ALIGN, token, tick, reason, true);
    return;
  }
  node->join_phase = SIMULATION_JOIN_PHASE::ALIGN;
  node->join_tick = tick;
  node->join_deadline = seconds_since_init() + NODE_ADMISSION_TIMEOUT_SECONDS;
  log_verbose(Log_Subsystem::NETWORK, "node.admission transition phase=ALIGN node=% token=% requested_tick=% local_tick=%.",
              admission_node_text(node), game_node_lease_token_hash(token), tick, local_tick);
  // Otherwise the completion of the agreed tick sends it.
  if (local_tick == tick) server_node_send_aligned(node);
}

// The message must match the stored phase, token and tick, and even then the store decides whether
// the node is ready.
void receive_commit(ServerNode* node, u64 token, u64 tick) {
  if (!self_database_live || node->join_phase != SIMULATION_JOIN_PHASE::ALIGNED || token != node->join_token ||
      tick != node->join_tick) {
    return;
  }
  Store_Answer ready = server_game_node_simulation_ready(node->id, token);
  if (!ready.ok) return;  // the fence holds until its deadline
  if (!ready.value) {
    server_node_reject_admission(node, SIMULATION_JOIN_PHASE::COMMIT, token, tick, "database_fence_not_ready", true);
    return;
  }
  node->database_live = true;
  // The new node's chunks have a new owner: the navigation cache reads them again.
  server_navigation_cache_loaded = false;
  // The maximum keeps a higher tick already announced: the new node broadcasts its completed tick
  // before it sends COMMIT, and later ticks may have been recorded by then.
  node->completed_simulation_tick = std::max(node->completed_simulation_tick, tick);
  server_node_reset_join(node);
  clear_rejections(node);
  log_info(Log_Subsystem::NETWORK, "Game node % joined the simulation at tick %.", admission_node_text(node), tick);
}

void receive_cancel(ServerNode* node, u64 token) {
  // The token tells the two roles apart. This node's own token, while it is still warming, ends
  // its whole attempt even if the other peers agreed; a peer's stored token only releases the
  // fence held for that peer. Any other token is ignored.
  if (token == server_game_node_lease_token && !self_database_live) {
    server_node_cancel_self_admission("an active node cancelled the join");
  } else if (token == node->join_token) {
    server_node_reset_join(node);
  }
}

}  // namespace

Store_Answer server_game_node_simulation_ready(std::string_view node_id, u64 lease_token) {
  // ok is false when the call did not complete or the query failed, and value means nothing then.
  // Callers must test ok first, so that a store failure is not taken for a node that is not ready.
  Db_Result<bool> ready;
  std::string error;
  bool resumed = server_sync_call("game node readiness check", error,
                                  [&] { ready = db_game_node_simulation_ready(server_database, node_id, lease_token); });
  return {ready.value, resumed && ready.ok};
}

Store_Answer server_game_node_is_first_warming(std::string_view node_id, u64 lease_token) {
  Db_Result<bool> first;
  Db_List_Result<std::string> live;
  std::string error;
  bool asked = server_sync_call("game node admission order", error, [&] {
    first = db_game_node_is_first_warming(server_database, node_id, lease_token);
    // The list is read only when the node is first, since only then does an admission go on and
    // need the current members.
    if (first.ok && first.value) live = db_read_live_node_ids(server_database, false);
  });
  // The active nodes are counted from the store's list of this moment, not from the last
  // reconcile: a node admitted since then would otherwise be left out of the pause, or this node
  // would align on itself beside it, and the two would tick apart.
  if (asked && first.ok && first.value && live.ok) server_nodes_apply_database_membership(live.rows);
  // Being first is of no use without the member list, so a failed list read makes the whole answer
  // fail and the caller tries again or waits.
  if (asked && first.ok && first.value && !live.ok) {
    log_warning(DB, "Could not validate warming game node %: %", node_id, live.error);
    return {};
  }
  // A plain no is a valid answer, with ok true and value false.
  if (asked && first.ok) return {first.value, true};
  // A call that neither completed nor left an error text is not logged.
  if (asked || !error.empty()) {
    log_warning(DB, "Could not validate warming game node %: %", node_id, first.ok ? error : first.error);
  }
  return {};
}

Store_Revision_Answer server_mark_game_node_simulation_ready(std::string_view node_id, u64 lease_token,
                                                            u64 admission_tick) {
  // An ok answer with revision 0 means the store was reached but marked nothing; admission_commit
  // finds out why. A failed answer also carries no revision, so ok must be read first.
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


// This node's current clock goes with each phase, though the receiver uses it only from PAUSED and
// ALIGNED. False means the message could not be sent; callers that depend on it cancel or release
// the join.
bool server_node_send_simulation_join(ServerNode* node, SIMULATION_JOIN_PHASE phase, u64 lease_token, u64 tick) {
  const WorldClock& clock = game_simulation.world_clock;
  return send_node_rpc_simulation_join(node, phase, lease_token, tick, clock.elapsed_game_seconds,
                                       clock.rate_multiplier);
}

void server_nodes_update_admission(f64 now) {
  // Only an active node releases fences here. A warming node keeps records of its peers in the
  // same fields, but those end with its own attempt and its own deadline.
  if (self_database_live) {
    for (ServerNode& node : server_node_state.nodes) {
      if (node.join_phase == SIMULATION_JOIN_PHASE::ALIGNED && node.database_live) {
        // The store lists it already, whether or not its COMMIT arrived.
        node.completed_simulation_tick = std::max(node.completed_simulation_tick, node.join_tick);
        server_node_reset_join(&node);
      } else if (admission_fence_phase(node.join_phase) && (!admission_peer_live(node) || now > node.join_deadline)) {
        // The release is local and sends nothing. If the warming node is still at work, its next
        // ALIGN is rejected because no PAUSED join is stored any more.
        log_warning(Log_Subsystem::NETWORK, "Released simulation admission fence for node %.", admission_node_text(&node));
        server_node_reset_join(&node);
      }
    }
  }
  server_node_update_self_admission(now);
}

// Performs at most one step of this node's own admission per call and must be called repeatedly,
// since the phases advance on answers that arrive between calls.
void server_node_update_self_admission(f64 now) {
  Server_Node_State& s = server_node_state;
  if (self_database_live) {
    s.self_unadmitted_since = 0;
    // The node was marked active by another path while its commit was still open. Finishing here
    // still sends the peers their COMMIT and clears the join.
    if (s.self_join_phase == SIMULATION_JOIN_PHASE::ALIGNED) server_node_finish_self_admission();
    return;
  }
  // The timer measures how long the node could have been admitted but was not. It restarts without
  // a lease or while units are still hydrating, and 0 means it is not running. Cancelled attempts
  // do not stop it, so a node that keeps failing reaches the limit as well.
  if (server_game_node_lease_token == 0 || !server_pending_simulation_unit_hydration.empty()) {
    s.self_unadmitted_since = 0;
  } else if (s.self_unadmitted_since == 0) {
    s.self_unadmitted_since = now;
  } else if (now - s.self_unadmitted_since > NODE_UNADMITTED_EXIT_SECONDS) {
    log_error(DB, "Game node not admitted after % s with no SimulationUnit hydrating here; exiting with code 1 so "
                  "that its supervisor starts it again.",
              NODE_UNADMITTED_EXIT_SECONDS);
    // Restarting the timer keeps the following updates from asking for the stop again.
    s.self_unadmitted_since = 0;
    server_stop_with_exit_code(1);
    return;
  }
  // While a retry is waiting, nothing below runs, not even the deadline check.
  if (server_game_node_lease_token == 0 || now < s.self_join_retry_at) return;
  // NONE must be excluded: its deadline is 0, so the comparison would hold all the time.
  if (server_node_state.self_join_phase != SIMULATION_JOIN_PHASE::NONE && now > server_node_state.self_join_deadline) {
    server_node_cancel_self_admission("the exact-tick join timed out");
    return;
  }
  switch (server_node_state.self_join_phase) {
    case SIMULATION_JOIN_PHASE::NONE:
      server_node_begin_self_admission(now);
      return;
    case SIMULATION_JOIN_PHASE::PAUSE:
      check_paused(now);
      return;
    case SIMULATION_JOIN_PHASE::ALIGN:
      check_aligned(now);
      return;
    case SIMULATION_JOIN_PHASE::ALIGNED:
      admission_commit(now);
      return;
    default:
      return;
  }
}

// Starts an attempt only when units run here, none is pending or failed, the store names this node
// first, and each active peer is reachable and announcing ticks. If any of these is missing it
// returns without changing the phase.
void server_node_begin_self_admission(f64 now) {
  Server_Node_State& s = server_node_state;
  bool units_ready = admission_owns_ready_unit() && server_pending_simulation_unit_hydration.empty() &&
                     !server_simulation_unit_hydration_failed;
  // Set before the checks so that each early return waits before the store is asked again. It goes
  // back to 0 once an attempt starts.
  s.self_join_retry_at = now + NODE_ADMISSION_RETRY_SECONDS;
  if (!units_ready) return;
  const u64 token = server_game_node_lease_token;
  // This call also applies the store's current list of active nodes to the records, so it must
  // come before the loop that counts them.
  Store_Answer first = server_game_node_is_first_warming(server_node_id(), token);
  if (!first.ok || !first.value) return;
  s64 active = 0;
  for (const ServerNode& node : s.nodes) {
    if (!node.database_live) continue;
    // Lock-step needs every active peer reachable and announcing its ticks.
    if (!admission_peer_live(node) || !node.simulation_tick_seen) return;
    active++;
  }
  s.self_join_deadline = now + NODE_ADMISSION_TIMEOUT_SECONDS;
  s.self_join_retry_at = 0;
  // With no active peer there is nothing to agree on. The node keeps its own tick as the boundary
  // and goes straight to ALIGNED; the next update commits it.
  if (active == 0) {
    s.self_join_phase = SIMULATION_JOIN_PHASE::ALIGNED;
    s.self_join_tick = game_simulation.simulation_tick;
    return;
  }
  // The phase is set before the first send, because server_node_cancel_self_admission does nothing
  // in NONE and a failed send could not be undone.
  s.self_join_phase = SIMULATION_JOIN_PHASE::PAUSE;
  for (ServerNode& node : s.nodes) {
    if (!node.database_live) continue;
    node.join_phase = SIMULATION_JOIN_PHASE::PAUSE;
    node.join_token = token;
    node.join_deadline = s.self_join_deadline;
    // The tick is 0 because the boundary is not known until the peers have reported theirs.
    if (!server_node_send_simulation_join(&node, SIMULATION_JOIN_PHASE::PAUSE, token, 0)) {
      server_node_cancel_self_admission("could not send the pause request");
      return;
    }
  }
  log_info(Log_Subsystem::NETWORK, "Game node admission requested a common tick boundary from % active nodes.", active);
}

void server_node_finish_self_admission() {
  // Set before the rest, so that the control node refresh at the end already sees this node as
  // active.
  self_database_live = true;
  const u64 agreed = server_node_state.self_join_tick;
  // The sum is held at the largest u64. If it wrapped, it would become a small tick already in the
  // past, and the units would count as stable at once.
  const u64 stable = agreed > std::numeric_limits<u64>::max() - SIMULATION_UNIT_ADMISSION_STABLE_TICKS
                         ? std::numeric_limits<u64>::max()
                         : agreed + SIMULATION_UNIT_ADMISSION_STABLE_TICKS;
  for_each_simulation_unit([&](SimulationUnit& unit) {
    if (simulation_unit_runs(unit)) unit.topology_stable_after_tick = stable;
  });
  // The peers learn at once that this node has the boundary tick done and may tick on.
  if (server_node_state.configured) broadcast_node_rpc_simulation_tick_complete(agreed, server_finance_high_water_applied);
  // The COMMIT follows the tick broadcast. Sending it also resets the peers' join records here, so
  // no phase of this admission is left behind.
  tell_admission_peers(SIMULATION_JOIN_PHASE::COMMIT, agreed);
  log_info(DB, "Game node admitted at exact simulation boundary tick=%.", agreed);
  // The agreed tick was copied above because this sets the stored one to 0.
  server_node_clear_self_admission();
  // Live from this tick on: the control work (loans, contracts, placement) must not wait for the
  // next lease renewal to learn that this node now leads.
  server_refresh_control_node_cache();
}

void server_node_cancel_self_admission(std::string_view reason) {
  // Without an attempt under way nothing is cancelled. A late CANCEL from a second peer therefore
  // does not abandon the units again.
  if (server_node_state.self_join_phase == SIMULATION_JOIN_PHASE::NONE) return;
  tell_admission_peers(SIMULATION_JOIN_PHASE::CANCEL, 0);
  log_warning(DB, "Game node admission cancelled: %", reason);
  // The join state is cleared before the units are abandoned, so a cancel made from within that
  // call would return at once.
  server_node_clear_self_admission();
  server_abandon_simulation_units("Game node admission failed");
}

// Leaves self_unadmitted_since alone, so the time without admission keeps adding up over failed
// attempts. With the retry time at 0, the next update may begin again.
void server_node_clear_self_admission() {
  Server_Node_State& s = server_node_state;
  s.self_join_phase = SIMULATION_JOIN_PHASE::NONE;
  s.self_join_tick = 0;
  s.self_join_deadline = 0;
  s.self_join_retry_at = 0;
}

void server_receive_node_simulation_join(ServerNode* node, SIMULATION_JOIN_PHASE phase, u64 lease_token, u64 tick,
                                         f64 elapsed_game_seconds, f64 rate_multiplier) {
  // The common conditions for all phases; role, phase and token are checked in the handlers. A
  // zero token names no admission and could match a record that holds none.
  if (!node || node->stale || lease_token == 0) return;
  switch (phase) {
    case SIMULATION_JOIN_PHASE::PAUSE:
      receive_pause(node, lease_token);
      return;
    case SIMULATION_JOIN_PHASE::ALIGN:
      receive_align(node, lease_token, tick);
      return;
    case SIMULATION_JOIN_PHASE::COMMIT:
      receive_commit(node, lease_token, tick);
      return;
    case SIMULATION_JOIN_PHASE::CANCEL:
      receive_cancel(node, lease_token);
      return;
    case SIMULATION_JOIN_PHASE::PAUSED:
    case SIMULATION_JOIN_PHASE::ALIGNED:
      // These two are answers to a warming node, so they count only if they carry its present
      // token and come from an active peer. Answers to an earlier lease are dropped.
      if (lease_token == server_game_node_lease_token && node->database_live && !self_database_live) {
        receive_as_warming(node, phase, tick, elapsed_game_seconds, rate_multiplier);
      }
      return;
    default:
      return;
  }
}

void node_rpc_simulation_join(const Node_Call_Context& context, const RpcNodeSimulationJoinArgs& args) {
  // The sender is taken from the connection's context, not from the arguments. It may be null,
  // which the receiver checks.
  server_receive_node_simulation_join(context.network_node, args.phase, args.lease_token, args.tick,
                                      args.elapsed_game_seconds, args.rate_multiplier);
}

// Called when an ALIGN arrives with the tick already reached, and otherwise when that tick
// completes. Both need simulation_tick to equal the agreed tick, so that the clock sent is the
// clock at the boundary.
void server_node_send_aligned(ServerNode* node) {
  if (!node || node->join_phase != SIMULATION_JOIN_PHASE::ALIGN || game_simulation.simulation_tick != node->join_tick) {
    return;
  }
  // The phase changes before the send, so a second call for the same tick finds the record no
  // longer in ALIGN and sends nothing.
  node->join_phase = SIMULATION_JOIN_PHASE::ALIGNED;
  remember_own_clock(node);
  node->join_deadline = seconds_since_init() + NODE_ADMISSION_TIMEOUT_SECONDS;
  // Without the message the warming node never commits: release the fence rather than hold it.
  if (!server_node_send_simulation_join(node, SIMULATION_JOIN_PHASE::ALIGNED, node->join_token, node->join_tick)) {
    server_node_reset_join(node);
  }
}

// Counts the rejection, logs it at a limited rate and answers with a CANCEL, in that order. The
// log must come before the reset, because it prints the stored phase, token and tick.
void server_node_reject_admission(ServerNode* node, SIMULATION_JOIN_PHASE phase, u64 lease_token, u64 tick,
                                  std::string_view reason, bool reset_join) {
  if (!node) return;
  // Rejections count as repeated only if phase, token and reason are all the same; a change in any
  // of them restarts the count at 1.
  const bool repeated = node->last_admission_rejection_phase == phase &&
                        node->last_admission_rejection_token == lease_token &&
                        node->last_admission_rejection_reason == reason;
  if (!repeated) node->admission_rejection_count = 0;
  node->last_admission_rejection_phase = phase;
  node->last_admission_rejection_token = lease_token;
  node->last_admission_rejection_reason = std::string(reason);
  node->admission_rejection_count++;
  if (should_log_repeated_failure(node->admission_rejection_count)) {
    log_warning(Log_Subsystem::NETWORK,
                "node.admission rejected count=% phase=% reason=% source_node=% request_token=% stored_phase=% "
                "stored_token=% stored_tick=% requested_tick=% local_tick=% self_simulation_ready=% "
                "source_simulation_ready=% connected=% stale=%.",
                node->admission_rejection_count, phase, reason, admission_node_text(node), game_node_lease_token_hash(lease_token),
                node->join_phase, game_node_lease_token_hash(node->join_token), node->join_tick, tick,
                game_simulation.simulation_tick, self_database_live, node->database_live, node->connected,
                node->stale);
  }
  // The CANCEL carries the token of the request, not the stored one, since the requester
  // recognises its attempt by it. It is sent whether or not this rejection was logged.
  if (admission_peer_live(*node)) server_node_send_simulation_join(node, SIMULATION_JOIN_PHASE::CANCEL, lease_token, 0);
  // If the stored join has token A and a request with token B is rejected, B is cancelled but the
  // fence for A stands.
  if (reset_join && node->join_token == lease_token) server_node_reset_join(node);
}

// Call this after simulation_tick has reached the given tick; otherwise server_node_send_aligned
// sends nothing. The completion is broadcast first, since the warming node needs both it and the
// ALIGNED before it takes the boundary.
void server_nodes_complete_simulation_tick(u64 tick) {
  if (server_node_state.configured) broadcast_node_rpc_simulation_tick_complete(tick, server_finance_high_water_applied);
  for (ServerNode& node : server_node_state.nodes) {
    if (node.join_phase == SIMULATION_JOIN_PHASE::ALIGN && node.join_tick == tick) server_node_send_aligned(&node);
  }
}
