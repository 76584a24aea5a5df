#pragma once
// The server's process-wide state: the runtime record, the loop's flags and timers, the main
// database connection, the client host and this node's id.
// State: main thread only, except `running`, `shutdown_signal` and the log-level request, which
// the signal handlers store (lock-free atomics, so a handler may write them).
#include <atomic>
#include <string>
#include <vector>

#include "engine/base.h"
#include "engine/histogram.h"
#include "game/object/server_config.h"
#include "generated/records.h"
#include "targets/server/database/postgres_backend/database_state.h"

struct Socket_Host;

// A player's start given in memory whose rows and account marker the store has not taken yet:
// the ids of what it created (0 for what it did not).
struct Pending_Player_Start {
  u64 player_id = 0;
  u64 flag_id = 0;
  u64 quorl_id = 0;
  u64 axe_id = 0;
  bool operator==(const Pending_Player_Start&) const = default;
};

struct Server_Runtime_State {
  f32 dt = 1.0f / 240.0f;
  f64 t = 0;
  f64 k = 1.0;
  f64 sendaccumulator = 0;
  f64 serverupdaterate = 0.1;
  u64 frame = 0;
  f64 server_last_world_clock_sync = 0;
  f64 server_last_world_clock_persist = 0;
  // Starts given whose transaction the store has not taken yet, in the order they failed; each
  // player at most once.
  std::vector<Pending_Player_Start> pending_player_starts;
};
extern Server_Runtime_State server_runtime_state;

struct Server_Frame_State {
  f64 started_at = 0;
  f64 dt = 0;
  bool heartbeat_due = false;
};

constexpr f64 SERVER_FRAME_DT_CAP = 0.25;

// Wall time of the simulation phase of each frame that completed at least one tick, in seconds:
// everything the ticks run on the main thread (the client messages among it) and their waits.
// Buckets ten to a decade from 10 us to 1 s, fine enough to compare two high quantiles.
extern Histogram server_tick_seconds;

extern std::atomic<bool> running;
extern std::atomic<s32> shutdown_signal;
extern std::atomic<s32> server_log_level_signal_request;
extern s32 process_exit_code;
extern bool server_quit_started;
extern bool server_simulation_units_ready;
extern bool server_socket_ready;
extern bool server_persistence_ready;
extern f64 server_last_heartbeat;
extern f64 server_last_network_health;
extern f64 server_last_world_persist;
extern f64 server_last_entity_persist;

// The main database connection (one record, main thread) and the client transport host
// (absent until init creates it).
extern DatabaseState server_database;
extern Socket_Host* server_client_host;

// The configuration main loaded; init stores it here.
extern Server_Config server_config;

// This node's cluster id: empty until init's cluster step, then the configured id or
// "single-node" when none is configured.
const std::string& server_node_id();
void set_server_node_id(const std::string& configured);
// Back to no id, as before init (for tests that set one).
void clear_server_node_id();

// Stops the loop at the end of this frame with a non-zero exit code.
void server_stop_with_exit_code(s32 code);
