// install_server_ports: every port the server fills in the layers below it, in one place, so a
// seam left unwired shows here. State: main thread only, at start-up.
#include "engine/socket/socket.h"
#include "game/model/task_manager.h"
#include "game/simulation/creatures/animal_update.h"
#include "game/simulation/creatures/quorl_update.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/inventory/item_storage_target.h"
#include "game/simulation/market/cart_commands.h"
#include "game/simulation/market/economy_production.h"
#include "game/simulation/market/economy_runtime.h"
#include "game/simulation/market/exchange_operations.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/tasks/task_lifecycle.h"
#include "game/simulation/world/simulation_unit_workers.h"
#include "game/simulation/world/simulation_units.h"
#include "game/world/world_ports.h"
#include "targets/server/adapters/persistence/server_persistence.h"
#include "targets/server/adapters/persistence/world_change_consumer.h"
#include "targets/server/database/database_blocks.h"
#include "targets/server/database/database_entity_store.h"
#include "targets/server/database/database_frame_flush.h"
#include "targets/server/database/database_items.h"
#include "targets/server/database/database_navigation_summaries.h"
#include "targets/server/database/database_stockpiles.h"
#include "targets/server/database/database_task_store.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/topology/database_node_authority.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime.h"
#include "targets/server/server_ports.h"

namespace {

void nothing() {}
bool succeed() { return true; }
u64 zero() { return 0; }
Socket_Host* no_host() { return nullptr; }

void release_packet(Socket_Event* event) {
  if (event->type == Socket_Event_Type::RECEIVE) socket_packet_destroy(&event->packet);
}

void main_db_flush_frame(bool flush_entities) { db_flush_frame(server_database, flush_entities); }
bool main_db_async_active() { return server_database.async_active; }
bool main_db_sync_barrier_begin(std::string_view reason) { return db_sync_barrier_begin(server_database, reason); }
bool main_db_async_start() { return db_async_start(server_database); }
u64 current_lease_token() { return server_game_node_lease_token; }
std::string_view local_node_id() { return server_node_id(); }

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

// The tick reaches the lease gate, the main connection's fence and the journal consumer.
void install_simulation_tick_port() {
  simulation_tick_port.simulation_tick_can_start = server_simulation_tick_can_start;
  simulation_tick_port.server_fail_closed_on_topology_ambiguity = server_fail_closed_on_topology_ambiguity;
  simulation_tick_port.db_flush_frame = main_db_flush_frame;
  simulation_tick_port.db_async_active = main_db_async_active;
  simulation_tick_port.db_sync_barrier_begin = main_db_sync_barrier_begin;
  simulation_tick_port.db_async_start = main_db_async_start;
  // Committed changes mark their objects for the frame flush; destroys wait for its pending step.
  install_world_change_consumer(&server_database);
}

// Task claims run on the main connection under this node's id and lease; a durable outcome that
// contradicts this node's view fails the node closed.
void install_server_task_store() {
  db_node_authority.local_node_id = local_node_id;
  db_node_authority.game_node_lease_token = current_lease_token;
  db_node_authority.fail_closed = server_fail_closed_on_topology_ambiguity;
  task_store_port.claim_task_assignment = [](Task* task, Quorl* quorl, SimulationUnit* unit) {
    return db_claim_task_assignment_for_port(server_database, task, quorl, unit);
  };
}

}  // namespace

void deinit_chunk_contents_for_target(Chunk* chunk) {
  if (!chunk) return;
  // Exchange subscriptions would be released here first; the server keeps none yet.
  deinit_authoritative_chunk_contents(chunk);
}

Server_Parts_Port default_server_parts_port() {
  Server_Parts_Port port;
  port.reset_server_sessions = nothing;
  port.process_network = release_packet;
  port.server_nodes_start = succeed;
  port.server_nodes_update = nothing;
  port.server_nodes_shutdown = nothing;
  port.server_node_host = no_host;
  port.server_unit_placement_revision = zero;
  port.load_server_player_blocks = succeed;
  port.load_player_contracts = succeed;
  port.load_player_loans = succeed;
  port.server_load_economy_state = succeed;
  port.start_server_chunk_generation = succeed;
  port.stop_server_chunk_generation = nothing;
  port.player_count = zero;
  port.logged_in_player_count = zero;
  return port;
}

Server_Parts_Port server_parts_port = default_server_parts_port();

void install_server_ports() {
  install_simulation_tick_port();
  // The tile map's item storage, world ports and target step (the simulation units and their
  // worker group); dropping a chunk releases its exchanges' and workshops' runtimes.
  install_item_storage_target();
  install_simulation_unit_world_ports();
  world_ports().init_tilemap_target = init_simulation_units;
  world_ports().deinit_chunk_target_contents = deinit_chunk_contents_for_target;

  install_item_runtime();
  install_economy_holdings_view();
  install_task_lifecycle_hooks();
  install_quorl_update();
  install_animal_update();
  install_economic_production_recorder();
  install_exchange_runtime_hooks();
  install_server_task_store();
  install_cart_task_schedulers();
  // Navigation summaries and stockpile rows are written at once, fenced by this node's lease.
  install_database_chunk_navigation_store(&server_database, server_node_id, current_lease_token);
  install_database_stockpile_store(&server_database, server_node_id, current_lease_token);
  install_store_requeue_rules();
}
