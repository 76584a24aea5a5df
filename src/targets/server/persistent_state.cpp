// The persistent-state load, the world reset and the world clock's write-back (see
// persistent_state.h). Main thread only.
#include "targets/server/persistent_state.h"

#include "engine/log/log.h"
#include "engine/socket/socket.h"
#include "game/domain/players.h"
#include "game/model/task_manager.h"
#include "game/navigation/navigation_cache.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/players/player_contracts.h"
#include "game/simulation/players/world_clock_runtime.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/tasks/stockpiles.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "game/simulation/world/simulation_unit_workers.h"
#include "game/world/chunk.h"
#include "targets/server/adapters/cluster/simulation_unit_placement.h"
#include "targets/server/adapters/persistence/world_change_consumer.h"
#include "targets/server/adapters/players/player_store.h"
#include "targets/server/adapters/players/starting_bundle.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/database/database_world_clock.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_startup_caches.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"
#include "targets/server/server_accounts.h"
#include "targets/server/server_ports.h"

namespace {

// A refused write (a node not yet ready, a lost lease) is tried again at this pace rather than
// in every frame, so it costs one statement and one line a second.
constexpr f64 WORLD_CLOCK_RETRY_SECONDS = 1.0;
// A time on the server_runtime_state.t clock. Zero lets the first due write through at once, and
// only a failed attempt moves it.
f64 world_clock_next_try = 0;

// Empties what a reload fills again, along with sessions, subscriptions and pending persistence
// work. Tilemap and task storage are not touched here; reset_world_state rebuilds those.
void clear_runtime_state() {
  db_reset_runtime_caches(server_database);
  server_parts_port.reset_server_sessions();
  server_parts_port.reset_chunk_subscriptions();
  reset_server_persistence_state(server_database);
  reset_player_timetable_persistence_retries();
  reset_pending_starting_bundle_markers();
  deinit_authoritative_players();
  reset_player_contract_authoritative_runtime();
  deinit_authoritative_stockpiles();
}

// A failed read leaves the running clock as it was and ends the whole load.
bool load_world_clock() {
  Db_Result<f64> stored = db_read_world_clock(server_database);
  if (!stored.ok) {
    log_error(DB, "Failed to load world clock: %", stored.error);
    return false;
  }
  world_clock_load_stored(game_simulation.world_clock, stored.value);
  return true;
}

bool load_startup_caches() {
  Db_Result<bool> caches = db_load_startup_caches(server_database);
  if (!caches.ok) {
    log_error(DB, "Failed to load database caches: %", caches.error);
    return false;
  }
  return true;
}

}  // namespace

// Stops at the first step that fails and undoes nothing: after false the state is partly loaded,
// and with clear set the old state is already gone, so the caller must not carry on with it.
bool load_persistent_server_state(bool clear) {
  if (clear) clear_runtime_state();
  if (!load_world_clock()) return false;
  if (!load_startup_caches()) return false;
  if (!refresh_server_accounts(true)) return false;
  if (!server_parts_port.load_server_player_blocks()) return false;
  if (!server_parts_port.load_player_contracts()) return false;
  if (!server_parts_port.load_player_loans()) return false;
  return true;
}

// Rebuilds an empty world in memory without reading the store. The order matters: sessions,
// simulation units and chunk generation stop first, then the storage they work on is emptied, and
// only then is it initialised again. Player records stay, merely marked as logged out.
void reset_world_state() {
  reset_authoritative_host();
  reset_server_world_change_consumers();
  // The sessions part closes each bound connection with the world-reset code.
  for (auto& entry : authoritative_players) entry.value.logged_in = false;
  server_parts_port.reset_server_sessions();
  server_parts_port.reset_chunk_subscriptions();
  // Sends the closes queued by the session reset now, before the teardown goes on.
  if (server_client_host) socket_host_flush(server_client_host);
  // Units are shut down only if they were started, and before their storage is reset below. The
  // flag stays false until init_tilemap has built them again.
  if (server_simulation_units_ready) {
    shutdown_simulation_units();
    server_simulation_units_ready = false;
  }
  server_parts_port.stop_server_chunk_generation();
  reset_server_persistence_state(server_database);
  reset_player_timetable_persistence_retries();
  reset_pending_starting_bundle_markers();
  // The world storage without the players, whom the following load replaces.
  deinit_task_manager(&task_manager);
  reset_chunk_navigation_summaries();
  reset_tilemap_chunk_storage();
  deinit_authoritative_stockpiles();
  reset_tilemap_simulation_unit_storage();
  game_simulation.runtime.craftorder_count = 0;
  init_task_manager(&task_manager);
  init_tilemap();  // a fresh serial counter, and the simulation units with their workers
  server_simulation_units_ready = true;
}

// True only when the store accepted the value and the pipeline, if one was active, is running
// again.
bool persist_world_clock() {
  // Only the admitted control node writes the clock; the store would refuse anyone else.
  if (!server_database.connection || !authoritative_control_work_allowed(game_simulation.simulation_tick)) return false;
  // A synchronous statement cannot run while the connection is in pipeline mode, so an active
  // pipeline is paused around the write. Without one, both barrier calls are skipped.
  const bool barrier = server_database.async_active;
  if (barrier && !db_sync_barrier_begin(server_database, "control world clock")) return false;
  Db_Result<bool> written = db_upsert_world_clock(server_database, game_simulation.world_clock.elapsed_game_seconds,
                                                  server_node_id(), server_game_node_lease_token);
  // Runs whether or not the write succeeded, since the pipeline would otherwise stay paused. If
  // resuming fails, even an accepted write counts as failed and is repeated later.
  const bool resumed = !barrier || db_sync_barrier_end(server_database);
  if (resumed && written.ok && written.value) {
    server_runtime_state.server_last_world_clock_persist = server_runtime_state.t;
    return true;
  }
  // The store's own message wins. An empty one means either that the pipeline did not resume or
  // that the statement ran but returned false, which is a refusal.
  std::string error = written.error;
  if (error.empty()) {
    error = !resumed ? "could not resume database pipeline" : "the store refused the write (not the control node)";
  }
  log_error(DB, "World-clock persistence failed: %", error);
  return false;
}

// Two gates apply: the regular interval since the last success, and the retry pause after a
// failure. A failure at t=50 leaves the write due, so t=50.5 is held back by the pause and t=51
// tries again.
void update_world_clock_persistence() {
  const Server_Runtime_State& state = server_runtime_state;
  if (!server_persistence_ready || state.t - state.server_last_world_clock_persist < WORLD_CLOCK_PERSIST_SECONDS) return;
  if (state.t < world_clock_next_try) return;
  // A node without control work also gets false here, though without an error line, and so asks
  // again once a second.
  if (!persist_world_clock()) world_clock_next_try = state.t + WORLD_CLOCK_RETRY_SECONDS;
}
