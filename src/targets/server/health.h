#pragma once
// Periodic one-line reports for operators: the heartbeat, the simulation-health counters
// (zeroed after each report) and the state and traffic of the transport hosts.
// State: main thread only.
#include <string>
#include <string_view>

#include "engine/base.h"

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

void server_log_heartbeat();
void server_log_simulation_health();
void server_log_network_health();
void server_log_network_health_host(std::string_view node_id, std::string_view role, Socket_Host* host);
bool socket_peer_is_degraded(const Socket_Peer_Metrics& metrics);
