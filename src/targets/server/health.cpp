// State: main thread only.
#include "targets/server/health.h"

#include "engine/log/log.h"
#include "engine/socket/socket.h"
#include "game/world/chunk.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_units.h"
#include "targets/server/server_ports.h"
#include "targets/server/runtime_state.h"

namespace {

// Turns the server's shared counters and the transport's peer data into log lines and totals. The
// simulation report copies server_simulation_health, logs it, adds its gate counters to
// reported_gate_counters and then zeroes it, so server_tick_gate_totals can sum the two at any
// moment without losing or repeating a window. The network report walks each host's peers, writes
// a line for each measured one and gathers them in Host_Health for the host's own line. It paces
// itself through server_last_network_health, while the heartbeat and the simulation report log on
// every call and leave the pace to their caller.
constexpr u32 NET = Log_Subsystem::NETWORK;

Server_Simulation_Health reported_gate_counters;  // the gate's counters of the reported windows

// Only gate_attempts and the counters listed in TICK_GATE_REASONS are carried over. A refusal
// counter left out of that table would vanish from the totals as soon as a report zeroes the
// window.
void add_gate_counters(Server_Simulation_Health& total, const Server_Simulation_Health& window) {
  total.gate_attempts += window.gate_attempts;
  // r.counter is a pointer to member, so one loop serves all the reasons: with 7 lease refusals in
  // total and 3 in window, total ends at 10.
  for (const Tick_Gate_Reason& r : TICK_GATE_REASONS) total.*r.counter += window.*r.counter;
}

struct Host_Health {
  s64 connecting = 0, connected = 0, disconnecting = 0, disconnected = 0;
  // Connected peers whose metrics were available. This is the divisor of the averages and can be
  // smaller than connected.
  s64 measured = 0;
  f64 rtt_sum = 0, rtt_max = 0, loss_sum = 0, loss_max = 0, in_bps = 0, out_bps = 0;
  s64 pending_bytes = 0, unacked_bytes = 0;
};

void count_state(Host_Health& health, Socket_Peer_State state) {
  switch (state) {
    case Socket_Peer_State::DISCONNECTED: health.disconnected++; break;
    case Socket_Peer_State::CONNECTING: health.connecting++; break;
    case Socket_Peer_State::CONNECTED: health.connected++; break;
    case Socket_Peer_State::DISCONNECTING: health.disconnecting++; break;
  }
}

std::string peer_description(const Socket_Peer* peer) {
  return tprint("%:%", socket_peer_ip(peer), socket_peer_port(peer));
}

// Expects a connected peer with available metrics, which the host loop checks first; otherwise
// empty readings would pull the averages down.
void report_peer(Host_Health& health, std::string_view node_id, std::string_view role, const Socket_Peer* peer,
                 const Socket_Peer_Metrics& m) {
  const u64 frame = server_runtime_state.frame;
  const f64 t = server_runtime_state.t;
  // Bytes still waiting to be sent, reliable and unreliable together. Sent but unacknowledged
  // bytes are kept apart and play no part in the degraded test.
  s64 pending = m.pending_reliable_bytes + m.pending_unreliable_bytes;
  health.measured++;
  health.rtt_sum += m.round_trip_time_ms;
  if (m.round_trip_time_ms > health.rtt_max) health.rtt_max = m.round_trip_time_ms;
  health.loss_sum += m.packet_loss_percent;
  if (m.packet_loss_percent > health.loss_max) health.loss_max = m.packet_loss_percent;
  health.in_bps += m.incoming_bytes_per_second;
  health.out_bps += m.outgoing_bytes_per_second;
  health.pending_bytes += pending;
  health.unacked_bytes += m.sent_unacked_reliable_bytes;
  std::string description = peer_description(peer);
  const Socket_Traffic_Stats& s = peer->stats;
  log_verbose(NET,
              "network.peer node=% role=% t=% frame=% peer=(%) rtt_ms=% jitter_ms=% loss_pct=% in_pps=% in_bps=% "
              "out_pps=% out_bps=% pending_bytes=% unacked_bytes=% rx_packets=% rx_bytes=% tx_packets=% tx_bytes=% "
              "send_failures=%.",
              node_id, role, t, frame, description, m.round_trip_time_ms, m.round_trip_time_variance_ms,
              m.packet_loss_percent, m.incoming_packets_per_second, m.incoming_bytes_per_second,
              m.outgoing_packets_per_second, m.outgoing_bytes_per_second, pending, m.sent_unacked_reliable_bytes,
              s.packets_received, s.bytes_received, s.packets_sent, s.bytes_sent, s.send_failures);
  // The warning comes in addition to the verbose line, so a bad peer still shows when verbose
  // output is off. It repeats at each report for as long as the peer stays over a limit.
  if (socket_peer_is_degraded(m)) {
    log_warning(NET,
                "network.peer degraded node=% role=% t=% frame=% peer=(%) rtt_ms=% jitter_ms=% loss_pct=% "
                "pending_bytes=% unacked_bytes=%.",
                node_id, role, t, frame, description, m.round_trip_time_ms, m.round_trip_time_variance_ms,
                m.packet_loss_percent, pending, m.sent_unacked_reliable_bytes);
  }
}

}  // namespace

Server_Status_Counters server_status_counters() {
  Server_Status_Counters c;
  c.tick = game_simulation.simulation_tick;
  c.topology_revision = simulation_topology_revision;
  c.placement_revision = server_parts_port.server_unit_placement_revision();
  // Results not yet read plus statements sent since the last sync: 10 results with 4 read and 3
  // statements sent give 9. The cast comes first so that the subtraction is signed.
  c.database_pending_operations =
      static_cast<s64>(server_database.async_results.size()) - server_database.async_result_read +
      server_database.async_sent_since_sync;
  c.simulation_units = unit_tables.units.count();
  c.chunks = tilemap.chunk_storage.count();
  c.players = server_parts_port.player_count();
  c.logged_in_players = server_parts_port.logged_in_player_count();
  return c;
}

// One limit reached is enough, and the limits themselves count: exactly 500 ms is degraded. The
// two queues are judged by their sum, so 600000 reliable and 500000 unreliable bytes pass the
// 1048576 limit together though neither does alone.
bool socket_peer_is_degraded(const Socket_Peer_Metrics& m) {
  return m.round_trip_time_ms >= DEGRADED_PEER_RTT_MS || m.packet_loss_percent >= DEGRADED_PEER_LOSS_PERCENT ||
         m.pending_reliable_bytes + m.pending_unreliable_bytes >= DEGRADED_PEER_PENDING_BYTES;
}

void server_log_heartbeat() {
  Server_Status_Counters c = server_status_counters();
  log_info(Log_Subsystem::NONE,
           "heartbeat node=% frame=% tick=% t=% topology=% placement=% db_pending=% units=% chunks=% players=% "
           "logged_in=%",
           server_node_id(), server_runtime_state.frame, c.tick, server_runtime_state.t, c.topology_revision,
           c.placement_revision, c.database_pending_operations, c.simulation_units, c.chunks, c.players,
           c.logged_in_players);
}

void server_log_simulation_health() {
  // Both log lines and the running totals work from this one copy of the window.
  const Server_Simulation_Health h = server_simulation_health;
  const u64 frame = server_runtime_state.frame;
  const u64 tick = game_simulation.simulation_tick;
  log_verbose(Log_Subsystem::PERF,
              "simulation.health node=% frame=% tick=% frames=% gate_attempts=% ticks_completed=% "
              "accumulator_clamps=% max_steps_per_frame=% blocked={lease:% placement_paused:% placement_fence:% "
              "hydration:% finance:% self_database:% join:% peer_unavailable:% peer_finance:% peer_tick:%}",
              server_node_id(), frame, tick, h.frames, h.gate_attempts, h.ticks_completed, h.accumulator_clamps,
              h.max_steps_per_frame, h.blocked_lease, h.blocked_placement_paused, h.blocked_placement_fence,
              h.blocked_hydration, h.blocked_finance, h.blocked_self_database, h.blocked_join,
              h.blocked_peer_unavailable, h.blocked_peer_finance, h.blocked_peer_tick);
  // A window without unit jobs reports 0 instead of dividing by zero. Otherwise microseconds
  // become milliseconds: 3 jobs taking 4500 us in total average 1.5 ms.
  f64 avg_ms = h.unit_jobs == 0 ? 0.0 : static_cast<f64>(h.unit_job_total_us) / static_cast<f64>(h.unit_jobs) / 1000.0;
  log_verbose(Log_Subsystem::PERF, "simulation.units node=% frame=% tick=% jobs=% avg_ms=% max_ms=% slowest_unit=%",
              server_node_id(), frame, tick, h.unit_jobs, avg_ms, static_cast<f64>(h.unit_job_max_us) / 1000.0,
              h.slowest_unit_id);
  // Must come before the reset below, or this window's refusals would be missing from
  // server_tick_gate_totals.
  add_gate_counters(reported_gate_counters, h);
  server_simulation_health = Server_Simulation_Health{};
}

// Only the gate fields of the result are totals since start. The others, such as frames or
// unit_jobs, are not summed and must not be read from it.
Server_Simulation_Health server_tick_gate_totals() {
  Server_Simulation_Health total = reported_gate_counters;
  add_gate_counters(total, server_simulation_health);
  return total;
}

void server_log_network_health() {
  // The next interval counts from the moment of the last report, not from a fixed grid: after a
  // report at t=75, a call at t=130 returns here and one at t=135 logs.
  if (server_runtime_state.t - server_last_network_health < SERVER_HEALTH_LOG_SECONDS) return;
  std::string_view node_id = server_node_id().empty() ? std::string_view("<unconfigured>") : server_node_id();
  server_log_network_health_host(node_id, "clients", server_client_host);
  server_log_network_health_host(node_id, "nodes", server_parts_port.server_node_host());
  server_last_network_health = server_runtime_state.t;
}

// A null host is skipped without a line, so callers need not check whether a transport is open.
void server_log_network_health_host(std::string_view node_id, std::string_view role, Socket_Host* host) {
  if (!host) return;
  Host_Health health;
  for (Socket_Peer* peer : host->peers) {
    // Empty slots are skipped here but still counted in peers_total, which can therefore exceed
    // the sum of the four states.
    if (!peer) continue;
    count_state(health, peer->state);
    if (peer->state != Socket_Peer_State::CONNECTED) continue;
    Socket_Peer_Metrics metrics = socket_peer_metrics(peer);
    if (metrics.available) report_peer(health, node_id, role, peer, metrics);
  }
  // Averages cover measured peers only: with three connected and two measured at 40 and 120 ms,
  // the result is 80. With none measured it is 0.
  f64 rtt_avg = health.measured ? health.rtt_sum / static_cast<f64>(health.measured) : 0.0;
  f64 loss_avg = health.measured ? health.loss_sum / static_cast<f64>(health.measured) : 0.0;
  const Socket_Host_Stats& s = host->stats;
  log_info(NET,
           "network.health node=% role=% t=% frame=% peers_total=% connecting=% connected=% disconnecting=% "
           "disconnected=% connect_events=% disconnect_events=% rx_packets=% rx_bytes=% tx_packets=% tx_bytes=% "
           "send_failures=% service_failures=% rtt_avg_ms=% rtt_max_ms=% loss_avg_pct=% loss_max_pct=% in_bps=% "
           "out_bps=% pending_bytes=% unacked_bytes=%.",
           node_id, role, server_runtime_state.t, server_runtime_state.frame, host->peers.size(), health.connecting,
           health.connected, health.disconnecting, health.disconnected, s.connect_events, s.disconnect_events,
           s.traffic.packets_received, s.traffic.bytes_received, s.traffic.packets_sent, s.traffic.bytes_sent,
           s.traffic.send_failures, s.service_failures, rtt_avg, health.rtt_max, loss_avg, health.loss_max,
           health.in_bps, health.out_bps, health.pending_bytes, health.unacked_bytes);
}
