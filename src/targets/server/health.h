#pragma once
// Periodic one-line reports for operators: the heartbeat, the simulation-health counters
// (zeroed after each report) and the state and traffic of the transport hosts.
// State: main thread only.
#include <string>
#include <string_view>

#include "engine/base.h"
#include "generated/records.h"

struct Socket_Host;
struct Socket_Peer_Metrics;

// The node's main counters, shared by the heartbeat and the metrics page.
struct Server_Status_Counters {
  u64 tick = 0;
  u64 topology_revision = 0;
  u64 placement_revision = 0;
  s64 database_pending_operations = 0;
  s64 simulation_units = 0;
  s64 chunks = 0;
  u64 players = 0;
  u64 logged_in_players = 0;
};
Server_Status_Counters server_status_counters();

constexpr f64 SERVER_HEALTH_LOG_SECONDS = 60.0;
constexpr u32 DEGRADED_PEER_RTT_MS = 500;
constexpr f64 DEGRADED_PEER_LOSS_PERCENT = 5.0;
constexpr s64 DEGRADED_PEER_PENDING_BYTES = 1048576;

// The tick gate's refusals by reason (the counter's name without "blocked_").
struct Tick_Gate_Reason {
  std::string_view reason;
  u64 Server_Simulation_Health::*counter;
};
inline constexpr Tick_Gate_Reason TICK_GATE_REASONS[] = {
    {"lease", &Server_Simulation_Health::blocked_lease},
    {"placement_paused", &Server_Simulation_Health::blocked_placement_paused},
    {"placement_fence", &Server_Simulation_Health::blocked_placement_fence},
    {"hydration", &Server_Simulation_Health::blocked_hydration},
    {"finance", &Server_Simulation_Health::blocked_finance},
    {"self_database", &Server_Simulation_Health::blocked_self_database},
    {"join", &Server_Simulation_Health::blocked_join},
    {"peer_unavailable", &Server_Simulation_Health::blocked_peer_unavailable},
    {"peer_finance", &Server_Simulation_Health::blocked_peer_finance},
    {"peer_tick", &Server_Simulation_Health::blocked_peer_tick},
};
// The gate's attempts and refusals since start: every reported window and the current one (the
// report zeroes the health record; the metrics' counters never go down).
Server_Simulation_Health server_tick_gate_totals();

void server_log_heartbeat();
void server_log_simulation_health();
void server_log_network_health();
void server_log_network_health_host(std::string_view node_id, std::string_view role, Socket_Host* host);
bool socket_peer_is_degraded(const Socket_Peer_Metrics& metrics);
