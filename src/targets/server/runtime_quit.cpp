// quit: the shutdown order, guarded by the ready flags so it also ends a failed start-up.
// State: main thread only.
#include "engine/log/log.h"
#include "engine/socket/socket.h"
#include "engine/startup.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/market/economy_runtime.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_workers.h"
#include "targets/server/cdo_watcher.h"
#include "targets/server/fault_injection.h"
#include "targets/server/cluster_secret.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/database/postgres_backend/database_fenced_writes.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/persistent_state.h"
#include "targets/server/prometheus.h"
#include "targets/server/runtime.h"
#include "targets/server/adapters/persistence/server_persistence.h"
#include "targets/server/adapters/players/player_store.h"
#include "targets/server/adapters/players/starting_bundle.h"
#include "targets/server/adapters/replication/replication_inbox.h"
#include "targets/server/server_ports.h"
#include "targets/server/world_digest.h"
#include "targets/server/adapters/persistence/world_change_consumer.h"

namespace {

void drain_persistence() {
  // No renewal may land after the release below.
  server_close_game_node_lease_connection();
  // A stalled connection takes no more statements: its lease is left to expire.
  if (server_persistence_ready && server_database.connection && !server_database.stalled) {
    log_info(Log_Subsystem::NONE, "Shutdown: flushing dirty persistent state.");
    send_replication_update();
    // The last tick's changes leave now: the host is destroyed without another service, and a
    // client must end holding what the store is about to hold.
    if (server_client_host) socket_host_flush(server_client_host);
    server_shutdown_flush_persistent_state();
    persist_world_clock();
    server_world_digest_quit();
    if (!db_async_shutdown(server_database)) log_error(DB, "Shutdown: database pipeline drain failed.");
    db_log_fenced_refusals(server_database);
    // A pipeline still active after a failed drain leaves the lease to expire.
    if (!server_database.async_active) server_release_game_node_lease();
    server_persistence_ready = false;
  } else if (server_database.async_active && !server_database.stalled) {
    db_async_shutdown(server_database);
  }
  reset_server_persistence_state(server_database);
  reset_player_timetable_persistence_retries();
  reset_pending_starting_bundle_markers();
}

void release_transport() {
  if (server_client_host) {
    socket_host_destroy(server_client_host);
    server_client_host = nullptr;
  }
  server_cluster_secret_release();
  server_faults_shutdown();
  if (server_socket_ready) {
    socket_shutdown();
    server_socket_ready = false;
  }
}

}  // namespace

void quit() {
  if (server_quit_started || startup_phase.load() == Startup_Phase::STOPPED) return;
  server_quit_started = true;
  running.store(false);
  startup_enter_phase(Startup_Phase::SHUTTING_DOWN);
  if (s32 signal_number = shutdown_signal.load(); signal_number != 0)
    log_info(Log_Subsystem::NONE, "Server main loop stopping after signal %.", signal_number);
  stop_server_cdo_file_watcher();
  server_parts_port.server_nodes_shutdown();
  if (server_simulation_units_ready) {
    shutdown_simulation_units();
    server_simulation_units_ready = false;
  }
  drain_persistence();
  if (server_client_host) socket_host_flush(server_client_host);
  prometheus_metrics_stop();
  server_parts_port.stop_server_chunk_generation();
  server_parts_port.reset_server_sessions();
  reset_server_world_change_consumers();
  reset_authoritative_world_storage();
  // The economy's per-day trade lists are heap arrays in a table that is torn down at exit.
  economy_clear_trades();
  release_transport();
  // A node that lost its lease ends within a frame of its refusals, before a scrape can count
  // them: their totals are among its last lines.
  std::string refused;
  for (const char* table : DB_FENCED_TABLES) {
    const s64 rows = db_fenced_writes_refused(server_database, table);
    if (rows > 0) refused += tprint(" %=%", table, rows);
  }
  if (!refused.empty()) log_warning(DB, "Shutdown: fenced writes refused in this run:%.", refused);
  db_disconnect(server_database);
  log_info(DB, "Shutdown: database disconnected after persistence drain.");
  log_file_close(true);
  startup_enter_phase(Startup_Phase::STOPPED);
}
