// Lock-step between the active nodes (see node_lock_step.h). State: main thread only.
#include "targets/server/adapters/cluster/node_lock_step.h"

#include <chrono>
#include <thread>

#include "engine/log/log.h"
#include "engine/socket/socket.h"
#include "engine/timing.h"
#include "game/simulation/simulation_tick.h"
#include "generated/rpc_node_send.h"
#include "targets/server/adapters/cluster/node_transport.h"
#include "targets/server/adapters/cluster/server_nodes.h"
#include "targets/server/adapters/finance/finance_ports.h"
#include "targets/server/game_node_lease.h"

bool server_tick_gate_waits_on_peers = false;

namespace {

// One listen handles at most this many events, and gives up after this many empty polls even
// when the clock does not move on. Between polls it naps briefly: far below a frame, near a
// loopback round trip, without spinning a core while a peer is slow.
constexpr s64 AWAIT_MAX_EVENTS = 256;
constexpr s64 AWAIT_MAX_POLLS = 10000;
constexpr auto AWAIT_NAP = std::chrono::microseconds(50);

bool held_by_admission(const ServerNode& node, u64 tick) {
  switch (node.join_phase) {
    case SIMULATION_JOIN_PHASE::PAUSED:
    case SIMULATION_JOIN_PHASE::ALIGNED:
      return true;
    case SIMULATION_JOIN_PHASE::ALIGN:
      return node.join_tick < tick;
    default:
      return false;
  }
}

bool wait_on_peers(u64* counter) {
  (*counter)++;
  server_tick_gate_waits_on_peers = true;
  return false;
}

}  // namespace

bool server_nodes_can_start_simulation_tick(u64 tick) {
  Server_Simulation_Health& health = server_simulation_health;
  // A warming node never simulates; admission makes it active at an exact tick.
  if (!self_database_live) {
    health.blocked_self_database++;
    return false;
  }
  if (!server_node_state.configured || server_node_state.nodes.empty()) return true;
  for (const ServerNode& node : server_node_state.nodes) {
    if (held_by_admission(node, tick)) return wait_on_peers(&health.blocked_join);
  }
  for (const ServerNode& node : server_node_state.nodes) {
    if (!node.database_live) continue;
    // Lock-step puts safety first: an active peer out of reach holds every tick back.
    if (!node.connected || node.stale) {
      health.blocked_peer_unavailable++;
      return false;
    }
    if (node.completed_simulation_tick > tick) {
      // The peer is two or more ticks ahead, which lock-step never allows: the two simulations
      // can no longer be the same one.
      server_topology_failed_closed = true;
      log_error(Log_Subsystem::NETWORK, "Simulation tick desynchronized local_next=% peer=% peer_tick=%.", tick,
                node.id, node.completed_simulation_tick);
      return false;
    }
    if (node.finance_high_water < server_finance_high_water_required) {
      return wait_on_peers(&health.blocked_peer_finance);
    }
    if (tick - node.completed_simulation_tick >= 2) return wait_on_peers(&health.blocked_peer_tick);
  }
  return true;
}

void server_nodes_announce_finance_mark(u64 applied_before) {
  if (server_finance_high_water_applied == applied_before || !server_node_state.configured) return;
  broadcast_node_rpc_simulation_tick_complete(game_simulation.simulation_tick, server_finance_high_water_applied);
  server_nodes_flush();
}

void server_nodes_flush() {
  if (server_node_state.host) socket_host_flush(server_node_state.host);
}

bool server_nodes_await_peer_message(f64 deadline) {
  Socket_Host* host = server_node_state.host;
  if (!host) return false;
  Socket_Event event;
  for (s64 poll = 0; poll < AWAIT_MAX_POLLS; poll++) {
    s64 handled = 0;
    while (handled < AWAIT_MAX_EVENTS && server_node_state.host && socket_host_service(host, &event, 0) > 0) {
      server_node_process_event(&event);
      handled++;
    }
    if (handled > 0) return true;
    if (seconds_since_init() >= deadline) return false;
    std::this_thread::sleep_for(AWAIT_NAP);
  }
  return false;
}
