// State: main thread only, except the three atomics the signal handlers store.
#include "targets/server/runtime_state.h"

Server_Runtime_State server_runtime_state;

std::atomic<bool> running{true};
std::atomic<s32> shutdown_signal{0};
std::atomic<s32> server_log_level_signal_request{0};
s32 process_exit_code = 0;
bool server_quit_started = false;
bool server_simulation_units_ready = false;
bool server_socket_ready = false;
bool server_persistence_ready = false;
f64 server_last_heartbeat = 0;
f64 server_last_network_health = 0;
f64 server_last_world_persist = 0;
f64 server_last_entity_persist = 0;

DatabaseState server_database;
Socket_Host* server_client_host = nullptr;
Server_Config server_config;

namespace {
std::string node_id;  // empty until the cluster start sets it
}

const std::string& server_node_id() { return node_id; }

void set_server_node_id(const std::string& configured) { node_id = configured.empty() ? "single-node" : configured; }
void clear_server_node_id() { node_id.clear(); }

void server_stop_with_exit_code(s32 code) {
  if (process_exit_code == 0) process_exit_code = code;
  running.store(false);
}
