// State: main thread only, except the three atomics the signal handlers store.
#include "targets/server/runtime_state.h"

#include <array>

Server_Runtime_State server_runtime_state;

namespace {
// 10 us to 1 s, each decade split at 1, 1.25, 1.6, 2, 2.5, 3.15, 4, 5, 6.3 and 8.
constexpr std::array<f64, 51> tick_bounds() {
  constexpr f64 steps[] = {1.0, 1.25, 1.6, 2.0, 2.5, 3.15, 4.0, 5.0, 6.3, 8.0};
  std::array<f64, 51> out{};
  f64 decade = 1e-5;
  // The decade grows after each tenth bound: i = 13 gives 1e-4 * 2.0, or 200 us.
  for (size_t i = 0; i < 50; i++) {
    out[i] = decade * steps[i % 10];
    if (i % 10 == 9) decade *= 10;
  }
  // The loop stops at 0.8 s (i = 49), so the 1 s end is set apart.
  out[50] = 1.0;
  return out;
}
constexpr std::array<f64, 51> TICK_SECONDS_BOUNDS = tick_bounds();
}  // namespace

Histogram server_tick_seconds = make_histogram(TICK_SECONDS_BOUNDS);

std::atomic<bool> running{true};
std::atomic<s32> shutdown_signal{0};
std::atomic<s32> server_log_level_signal_request{0};
s32 process_exit_code = 0;
bool server_quit_started = false;
// init raises this once the units exist, so quit after an earlier failure skips their shutdown.
bool server_simulation_units_ready = false;
bool server_socket_ready = false;
bool server_persistence_ready = false;
f64 server_last_heartbeat = 0;
f64 server_last_network_health = 0;
// Compared with server_runtime_state.t, the sum of frame deltas: a world save falls due 300 s
// after this mark.
f64 server_last_world_persist = 0;
f64 server_last_entity_persist = 0;

DatabaseState server_database;
Socket_Host* server_client_host = nullptr;
Server_Config server_config;

namespace {
std::string node_id;  // empty until the cluster start sets it
}

const std::string& server_node_id() { return node_id; }

// An empty setting still yields a name, so an empty node_id can only mean unset or cleared.
void set_server_node_id(const std::string& configured) { node_id = configured.empty() ? "single-node" : configured; }
void clear_server_node_id() { node_id.clear(); }

// The first non-zero code wins: 3 and then 5 leaves 3. Code 0 stops the loop without recording a
// failure.
void server_stop_with_exit_code(s32 code) {
  if (process_exit_code == 0) process_exit_code = code;
  running.store(false);
}
