// init: every start-up step in order; the first failure ends it. State: main thread only.
#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/log/log.h"
#include "engine/paths.h"
#include "engine/ports/port_tables.h"
#include "engine/socket/socket.h"
#include "game/world/chunk.h"
#include "game/model/task_manager.h"
#include "game/object/default_objects.h"
#include "game/simulation/market/economy_config.h"
#include "game/world/noise.h"
#include "game/object/recipes.h"
#include "game/simulation/simulation_tick.h"
#include "targets/server/adapters/calls/call_procedures.h"
#include "targets/server/cdo_watcher.h"
#include "targets/server/cluster_secret.h"
#include "targets/server/fault_injection.h"
#include "targets/server/database/migrations/database_migrations.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/database/postgres_backend/database_persistent_ids.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/persistent_state.h"
#include "targets/server/prometheus.h"
#include "targets/server/runtime.h"
#include "targets/server/server_identity.h"
#include "targets/server/server_ports.h"
#include "targets/server/adapters/cluster/simulation_unit_authority.h"
#include "targets/server/adapters/persistence/server_persistence.h"
#include "targets/server/adapters/players/player_store.h"
#include "targets/server/adapters/players/starting_bundle.h"

namespace {

// The default-object files are written into data/CDO on first start; the default-object code
// creates only the last folder, so a fresh game root needs data/ first.
void register_default_objects() {
  mkdir(game_path("data").c_str(), 0777);
  register_block_cdos();
  register_item_cdos();
  register_entity_cdos();
  register_order_cdos();
  register_task_cdos();
}

// The server's ports into the layers below, then the tile map's tables and (through the tile
// map's target step) the simulation units and their worker group.
void init_tilemap_for_target() {
  init_task_manager(&task_manager);
  install_server_ports();
  init_tilemap();
}

// A node that advertises itself talks to other nodes, and only with the cluster secret; a lone
// node never reads it.
bool init_cluster_secret(const Server_Config& config) {
  if (config.node_advertise.host.empty()) return true;
  Server_Cluster_Secret_Load secret =
      server_load_cluster_secret(config.cluster_secret_file, std::getenv(std::string(CLUSTER_SECRET_ENV).c_str()));
  if (secret.ok) return true;
  if (!secret.problem.empty()) log_error(Log_Subsystem::NETWORK, "%", secret.problem);
  log_error(Log_Subsystem::NETWORK, "%", CLUSTER_SECRET_REQUIRED_MESSAGE);
  return false;
}

bool init_transport(const Server_Config& config) {
  if (!socket_initialize()) {
    log_info(Log_Subsystem::NONE, "An error occurred while initializing the socket transport.");
    return false;
  }
  server_socket_ready = true;
  if (!init_cluster_secret(config)) return false;
  Server_Identity_Load identity = server_load_identity_key(config.identity_key_file);
  if (!identity.ok) {
    log_error(Log_Subsystem::NETWORK, "%", identity.error);
    return false;
  }
  if (identity.created) log_info(Log_Subsystem::NETWORK, "Server identity key created at %.", identity.path);
  server_client_host = config.bind_host.empty()
                           ? socket_host_create_server(config.port, config.max_clients, 2, 0, 0)
                           : socket_host_create_server_at(config.bind_host, config.port, config.max_clients, 2);
  bool ok = server_client_host != nullptr;
  if (!ok) {
    log_error(Log_Subsystem::NETWORK, "Could not create the server host on UDP port %%: %.", config.port,
              config.bind_host.empty() ? std::string() : tprint(" at %", config.bind_host), std::strerror(errno));
  } else if (!socket_host_set_identity(server_client_host, identity.identity)) {
    log_error(Log_Subsystem::NETWORK, "Could not give the server host its identity.");
    ok = false;
  } else {
    log_info(Log_Subsystem::NETWORK, "Server identity public key % (from %); clients pin this key.",
             socket_public_key_hex(identity.identity.public_key), identity.path);
    log_info(Log_Subsystem::NETWORK, "Listening for clients on UDP port %%.", config.port,
             config.bind_host.empty() ? std::string() : tprint(" at %", config.bind_host));
  }
  sodium_memzero(&identity.identity, sizeof identity.identity);
  return ok;
}

bool init_cluster_start(const Server_Config& config) {
  set_server_node_id(config.node_id);
  server_faults_start();
  return server_parts_port.server_nodes_start();
}

// The node's game_nodes row is registered here (the lease needs it); its id range is leased
// only once the lease is held, so a refused start leaves the id counters as they were.
bool init_database(const Server_Config& config, s64& node_prefix) {
  // db_connect logs the failure
  if (!db_connect(server_database, config.database_url, server_main_connection_settings()).ok) return false;
  Db_Result<bool> migrated = run_migrations(server_database);
  if (!migrated.ok) {
    log_error(DB, "Database migration failed: %. Shutting down.", migrated.error);
    process_exit_code = 1;
    return false;
  }
  Db_Result<s64> registered = db_register_game_node(server_database, config.node_id);
  if (!registered.ok) {
    log_error(DB, "Failed to initialize persistent game IDs: %", registered.error);
    return false;
  }
  node_prefix = registered.value;
  return true;
}

bool init_persistent_ids(const Server_Config& config, s64 node_prefix) {
  Db_Result<bool> ids = db_lease_persistent_id_range(server_database, config.node_id, node_prefix,
                                                     game_simulation.runtime.persistent_id_allocator);
  if (!ids.ok) {
    log_error(DB, "Failed to initialize persistent game IDs: %", ids.error);
    return false;
  }
  return true;
}

bool init_persistence(const Server_Config& config, s64 node_prefix) {
  if (!db_set_statement_timeout(server_database, GAME_NODE_STATEMENT_TIMEOUT_MS).ok) return false;
  if (!server_begin_game_node_lease()) return false;
  if (!server_open_game_node_lease_connection(config.database_url)) return false;
  if (!init_persistent_ids(config, node_prefix)) return false;
  if (!server_parts_port.server_load_economy_state()) return false;
  if (!db_async_start(server_database)) return false;
  server_persistence_ready = true;
  return true;
}

// A benchmark's switch, never a live server's: it says so once in the log.
void init_bench_pacing() {
  const char* unpaced = std::getenv("QUORLS_BENCH_UNPACED");
  simulation_unpaced = unpaced && std::strcmp(unpaced, "1") == 0;
  if (simulation_unpaced) {
    log_warning(Log_Subsystem::NONE, "QUORLS_BENCH_UNPACED=1: simulation ticks run back to back, not in real time.");
  }
}

}  // namespace

bool init(const Server_Config& config) {
  server_config = config;
  init_bench_pacing();
  server_parts_port.reset_server_sessions();
  reset_player_timetable_persistence_retries();
  reset_pending_starting_bundle_markers();
  register_default_objects();
  start_server_cdo_file_watcher();
  init_economy_config();
  init_world_tile_chance();
  init_recipes();
  init_tilemap_for_target();
  server_simulation_units_ready = true;
  // Every declared client call must have its procedure before a client can send one.
  if (!check_client_call_procedures()) return false;
  // Every port slot the server calls is filled by now; an empty one is a wiring fault.
  if (!check_port_tables_installed(Port_Program::SERVER)) return false;
  if (!init_transport(config)) return false;
  if (!prometheus_metrics_start(config.metrics_port, config.bind_host)) return false;
  if (!init_cluster_start(config)) return false;
  if (sodium_init() < 0) log_error(Log_Subsystem::NONE, "Sodium failed to load.");
  s64 node_prefix = 0;
  if (!init_database(config, node_prefix)) return false;
  reset_server_persistence_state(server_database);  // nothing of an earlier run is dirty or saved
  if (!load_persistent_server_state(false)) return false;
  if (!init_persistence(config, node_prefix)) return false;
  if (!server_parts_port.start_server_chunk_generation()) return false;
  // The last step: the runtime units follow the store (on an empty store this node claims the root).
  if (!server_reconcile_simulation_unit_ownership()) return false;
  server_limit_database_waits_to_lease();
  log_info(DB, "Database async persistence ready: one main-thread nonblocking pipeline connection.");
  return true;
}
