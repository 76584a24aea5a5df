// init: every start-up step in order; the first failure ends it. State: main thread only.
#include <sodium.h>
#include <sys/stat.h>

#include "engine/log.h"
#include "engine/paths.h"
#include "engine/socket/socket.h"
#include "game/world/chunk.h"
#include "game/simulation/market/economy_production.h"
#include "game/simulation/market/cart_commands.h"
#include "game/simulation/market/economy_runtime.h"
#include "game/simulation/market/exchange_operations.h"
#include "game/simulation/players/player_contract_commands.h"
#include "game/simulation/players/player_contracts.h"
#include "game/simulation/players/player_loans.h"
#include "game/simulation/players/world_clock_runtime.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/tasks/task_lifecycle.h"
#include "game/simulation/tasks/timetable_reconciliation.h"
#include "game/model/task_manager.h"
#include "game/object/default_objects.h"
#include "game/simulation/market/economy_config.h"
#include "game/navigation/navigation_cache.h"
#include "game/world/noise.h"
#include "game/object/recipes.h"
#include "game/simulation/inventory/item_storage_target.h"
#include "game/simulation/creatures/quorl_update.h"
#include "game/simulation/creatures/animal_update.h"
#include "game/simulation/simulation_hooks.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_topology_hooks.h"
#include "game/simulation/world/simulation_unit_workers.h"
#include "game/simulation/world/simulation_units.h"
#include "game/simulation/tasks/task_assignment.h"
#include "game/world/world_ports.h"
#include "targets/server/adapters/persistence/chunk_lifecycle.h"
#include "targets/server/cdo_watcher.h"
#include "targets/server/database/database_blocks.h"
#include "targets/server/database/database_entity_store.h"
#include "targets/server/database/database_items.h"
#include "targets/server/database/migrations/database_migrations.h"
#include "targets/server/database/database_navigation_summaries.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/database/postgres_backend/database_persistent_ids.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_startup_caches.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/database/database_stockpiles.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/prometheus.h"
#include "targets/server/runtime.h"
#include "targets/server/runtime_hooks.h"
#include "targets/server/adapters/persistence/server_persistence.h"
#include "targets/server/adapters/persistence/server_task_store.h"
#include "targets/server/adapters/persistence/world_change_consumer.h"

namespace {

constexpr u32 DB = Log_Subsystem::DATABASE;

bool main_db_async_active() { return server_database.async_active; }
bool main_db_sync_barrier_begin(std::string_view reason) { return db_sync_barrier_begin(server_database, reason); }
bool main_db_async_start() { return db_async_start(server_database); }
u64 current_lease_token() { return server_game_node_lease_token; }

// What a rolled-back frame batch asks of the object stores: each store fills its own members.
Db_Object_Requeue_Hooks server_requeue_hooks;

void install_store_requeue_rules() {
  server_requeue_hooks.context = &server_database;
  db_set_entity_requeue_hooks(server_requeue_hooks);
  db_set_block_requeue_hooks(server_requeue_hooks);
  // A rolled-back stack or slot write marks its stack dirty, so the next flush rewrites both rows.
  server_requeue_hooks.mark_item_dirty = db_requeue_item_stack;
  db_install_object_requeue_rules(server_database, &server_requeue_hooks);
}

// The tick reaches the lease gate and the main connection's barriers through its hooks.
void install_server_tick_hooks() {
  simulation_tick_hooks.simulation_tick_can_start = server_simulation_tick_can_start;
  simulation_tick_hooks.db_async_active = main_db_async_active;
  simulation_tick_hooks.db_sync_barrier_begin = main_db_sync_barrier_begin;
  simulation_tick_hooks.db_async_start = main_db_async_start;
  simulation_tick_hooks.server_fail_closed_on_topology_ambiguity = server_fail_closed_on_topology_ambiguity;
  // The units' own upkeep: chunk invariants, pressure, navigation summaries (stored behind this
  // node's lease), creatures crossing into a neighbouring unit, and rebalancing.
  install_simulation_unit_topology_hooks();
  install_database_chunk_navigation_store(&server_database, server_node_id, current_lease_token);
  // The shutdown's world reset drops the navigation summaries and every chunk with its contents.
  simulation_tick_hooks.reset_chunk_navigation_summaries = reset_chunk_navigation_summaries;
  simulation_tick_hooks.reset_tilemap_chunk_storage = reset_tilemap_chunk_storage;
}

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

// The procedures each game subsystem reaches through hooks (tick, command queue, economy); one
// place, so a subsystem left unwired shows here.
void install_game_services() {
  init_task_manager(&task_manager);
  install_item_runtime();
  install_economy_holdings_view();
  install_task_lifecycle_hooks();
  install_quorl_update();
  install_animal_update();
  install_task_assignment();
  install_world_clock_hooks(&server_runtime_state.world_clock);
  install_economic_production_recorder();
  // The day close (install_economy_day_advance) waits for the economy store: without it every
  // close could only fail and retry.
  install_player_contract_hooks();
  install_player_loan_hooks();
  install_loan_command_services();
  install_exchange_runtime_hooks();
  install_server_task_store();
  // The frame flush in the frame loop, the tick's assignment flushes and the shutdown flush.
  install_server_persistence();
  install_cart_task_schedulers();
  install_timetable_reconciliation();
  // Stockpile creation writes its row at once, fenced by the unit and this node's lease.
  install_database_stockpile_store(&server_database, server_node_id, current_lease_token);
  install_store_requeue_rules();
  // Committed changes mark their objects for the frame flush; destroys wait for its pending step.
  install_world_change_consumer(&server_database);
}

// The tile map's tables, then (through the tile map's target step) the simulation units and
// their worker group.
void init_tilemap_for_target() {
  install_item_storage_target();
  install_simulation_unit_world_ports();
  world_ports().init_tilemap_target = init_simulation_units;
  // Dropping a chunk (and the shutdown's reset) releases its exchanges' and workshops' runtimes.
  install_server_chunk_lifecycle_hooks();
  install_server_tick_hooks();
  install_game_services();
  init_tilemap();
}

bool init_transport(const Server_Config& config) {
  if (!socket_initialize()) {
    log_info(Log_Subsystem::NONE, "An error occurred while initializing the socket transport.");
    return false;
  }
  server_socket_ready = true;
  server_client_host = socket_host_create_server(config.port, 32, 2, 0, 0);
  if (!server_client_host) {
    log_error(Log_Subsystem::NETWORK, "Could not create the server host.");
    return false;
  }
  return true;
}

bool init_cluster_start(const Server_Config& config) {
  set_server_node_id(config.node_id);
  return server_runtime_hooks.server_nodes_start();
}

bool init_database(const Server_Config& config) {
  if (!db_connect(server_database, config.database_url).ok) return false;  // db_connect logs the failure
  Db_Result<bool> migrated = run_migrations(server_database);
  if (!migrated.ok) {
    log_error(DB, "Database migration failed: %. Shutting down.", migrated.error);
    process_exit_code = 1;
    return false;
  }
  Db_Result<bool> ids = db_initialize_persistent_id_allocator(server_database, config.node_id,
                                                              game_simulation.runtime.persistent_id_allocator);
  if (!ids.ok) {
    log_error(DB, "Failed to initialize persistent game IDs: %", ids.error);
    return false;
  }
  return true;
}

// The kind registries and start-up caches, then the state the later parts load themselves.
bool load_persistent_server_state() {
  Db_Result<bool> kinds = db_load_kind_registries(server_database);
  if (!kinds.ok) {
    log_error(DB, "Could not load the kind registries: %", kinds.error);
    return false;
  }
  return server_runtime_hooks.load_persistent_server_state();
}

bool init_persistence() {
  if (!server_begin_game_node_lease()) return false;
  if (!server_runtime_hooks.server_load_economy_state()) return false;
  if (!db_async_start(server_database)) return false;
  server_persistence_ready = true;
  return true;
}

}  // namespace

bool init(const Server_Config& config) {
  server_config = config;
  server_runtime_hooks.reset_server_sessions();
  register_default_objects();
  start_server_cdo_file_watcher();
  init_economy_config();
  init_world_tile_chance();
  init_recipes();
  init_tilemap_for_target();
  server_simulation_units_ready = true;
  if (!init_transport(config)) return false;
  if (!prometheus_metrics_start(config.metrics_port)) return false;
  if (!init_cluster_start(config)) return false;
  if (sodium_init() < 0) log_error(Log_Subsystem::NONE, "Sodium failed to load.");
  if (!init_database(config)) return false;
  reset_server_persistence_state(server_database);  // nothing of an earlier run is dirty or saved
  if (!load_persistent_server_state()) return false;
  if (!init_persistence()) return false;
  if (!server_runtime_hooks.start_server_chunk_generation()) return false;
  if (!server_refresh_database_membership()) return false;
  log_info(DB, "Database async persistence ready: one main-thread nonblocking pipeline connection.");
  return true;
}
