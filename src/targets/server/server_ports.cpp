// install_server_ports: every port the server fills in the layers below it, in one place, so a
// seam left unwired shows here. State: main thread only, at start-up.
#include "engine/socket/socket.h"
#include "engine/timing.h"
#include "game/model/task_manager.h"
#include "game/navigation/navigation_ports.h"
#include "game/simulation/inventory/item_storage_target.h"
#include "game/simulation/market/economy_store_port.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_workers.h"
#include "game/simulation/world/simulation_units.h"
#include "game/world/chunk.h"
#include "game/world/population.h"
#include "game/world/world_ports.h"
#include "targets/server/adapters/calls/call_queries.h"
#include "targets/server/adapters/calls/call_results.h"
#include "targets/server/adapters/calls/call_procedures.h"
#include "targets/server/adapters/chat/server_chat.h"
#include "targets/server/adapters/cross_node/client_chunk_relay.h"
#include "targets/server/adapters/cross_node/command_routing.h"
#include "targets/server/adapters/cross_node/entity_handoff.h"
#include "targets/server/adapters/cross_node/exchange_read_interest.h"
#include "targets/server/adapters/cluster/node_admission.h"
#include "targets/server/adapters/cluster/node_discovery.h"
#include "targets/server/adapters/cluster/node_lock_step.h"
#include "targets/server/adapters/cluster/node_calls.h"
#include "targets/server/adapters/cluster/simulation_unit_placement.h"
#include "targets/server/adapters/cluster/simulation_unit_planner.h"
#include "targets/server/adapters/cluster/simulation_unit_split.h"
#include "targets/server/adapters/cluster/topology_debug_snapshot.h"
#include "targets/server/adapters/debug/debug_calls.h"
#include "targets/server/adapters/economy/economy_persistence.h"
#include "targets/server/adapters/exchange/exchange_flush.h"
#include "targets/server/adapters/exchange/exchange_subscriptions.h"
#include "targets/server/adapters/finance/finance_ports.h"
#include "targets/server/adapters/persistence/server_persistence.h"
#include "targets/server/adapters/persistence/world_change_consumer.h"
#include "targets/server/adapters/players/player_store.h"
#include "targets/server/adapters/players/starting_bundle.h"
#include "targets/server/adapters/replication/chunk_subscription.h"
#include "targets/server/adapters/replication/replication_send.h"
#include "targets/server/adapters/replication/replication_wiring.h"
#include "targets/server/adapters/sessions/session_accounts.h"
#include "targets/server/adapters/sessions/session_network.h"
#include "targets/server/adapters/world/chunk_generation.h"
#include "targets/server/database/database_blocks.h"
#include "targets/server/database/database_entity_store.h"
#include "targets/server/database/exchange/database_exchange_store.h"
#include "targets/server/database/database_frame_flush.h"
#include "targets/server/database/database_items.h"
#include "targets/server/database/database_navigation_summaries.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/database/database_stockpiles.h"
#include "targets/server/database/tasks/database_task_store.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/topology/database_node_authority.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime.h"
#include "targets/server/server_ports.h"

namespace {

void nothing() {}
bool succeed() { return true; }
u64 zero() { return 0; }
bool database_live() { return self_database_live; }
std::string_view navigation_node_id() { return server_node_id(); }
// A node alone: its admission, then the placement driver (root growth).
void update_node_coordination() {
  server_nodes_update_admission(seconds_since_init());
  server_update_simulation_unit_placement();
}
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

// A rolled-back frame batch asks each object store to write its objects again; a stack and its
// slot are rewritten together.
void install_store_requeue_rules() {
  db_install_entity_requeue_rules(server_database);
  db_install_block_requeue_rules(server_database);
  db_install_item_requeue_rules(server_database);
  db_install_exchange_store_rules(server_database);
  install_exchange_flush(server_database);
}

// The tick reaches the lease gate, the main connection's fence and the journal consumer.
void install_simulation_tick_port() {
  simulation_tick_port.simulation_tick_can_start = server_simulation_tick_can_start;
  simulation_tick_port.server_fail_closed_on_topology_ambiguity = server_fail_closed_on_topology_ambiguity;
  // The day close and other control work run on the control node alone.
  simulation_tick_port.authoritative_control_work_allowed = [] {
    return authoritative_control_work_allowed(game_simulation.simulation_tick);
  };
  simulation_tick_port.db_flush_frame = main_db_flush_frame;
  simulation_tick_port.db_async_active = main_db_async_active;
  simulation_tick_port.db_sync_barrier_begin = main_db_sync_barrier_begin;
  simulation_tick_port.db_async_start = main_db_async_start;
  simulation_tick_port.integrate_simulation = integrate_simulation;
  // Before a tick that starts a new game day, the finished tick is made durable; its
  // announcement leaves at once, since the peers' next ticks wait for it.
  simulation_tick_port.simulation_tick_completed = [](u64 tick) {
    server_simulation_tick_completed(tick);
    server_nodes_flush();
  };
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

// Units have store rows, so split and merge change the store first and the runtime after it.
void install_simulation_cluster_port() {
  simulation_cluster_port.request_simulation_unit_split_for_target = request_simulation_unit_split_for_target;
  simulation_cluster_port.request_simulation_unit_merge_for_target = request_simulation_unit_merge_for_target;
  simulation_cluster_port.self_database_live = database_live;
  // A quorl waiting at a unit's edge crosses to the node that owns the tile beyond it.
  simulation_cluster_port.read_entity_handoff_authority = server_read_entity_handoff_authority;
  simulation_cluster_port.hand_off_entity_to_node = server_hand_off_entity_to_node;
  simulation_cluster_port.end_entity_handoffs = server_end_entity_handoffs;
  // Peers learn a changed summary of a chunk this node owns; the node calls this node serves.
  simulation_cluster_port.broadcast_chunk_navigation_changed = server_broadcast_chunk_navigation_changed;
  install_node_call_procedures();
  // Navigation trusts a summary this node owns while its lease allows simulation.
  navigation_ports().this_node_id = navigation_node_id;
  navigation_ports().this_node_may_simulate = server_game_node_lease_allows_simulation;
  // And one a peer owns while that peer is live.
  install_node_navigation_liveness();
}

// The generation workers run the server's population and connect to the configured store.
void install_server_chunk_generation() {
  install_authoritative_terrain_generation_port();
  server_parts_port.start_server_chunk_generation = [] { return start_server_chunk_generation(server_config.database_url); };
  server_parts_port.stop_server_chunk_generation = [] { stop_server_chunk_generation(); };
}

}  // namespace

void deinit_chunk_contents_for_target(Chunk* chunk) {
  if (!chunk) return;
  // What the server keeps for the chunk's exchanges goes before their runtimes.
  for (const Exchange& exchange : chunk->blocks._exchange) release_server_exchange_adapter_state(exchange.block.id);
  deinit_authoritative_chunk_contents(chunk);
}

Server_Parts_Port default_server_parts_port() {
  Server_Parts_Port port;
  port.reset_server_sessions = nothing;
  port.process_network = release_packet;
  port.update_server_sessions = [](f64) {};
  port.update_chunk_subscriptions = [](f64) {};
  port.reset_chunk_subscriptions = nothing;
  port.server_nodes_start = succeed;
  port.server_nodes_update = update_node_coordination;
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
  port.player_logged_in_here = [](u64) { return false; };
  port.route_exchange_unsubscribe = [](u64, vec2l, u64) {};
  port.player_session_peer = [](u64) -> Socket_Peer* { return nullptr; };
  port.send_player_contract_upsert = [](Socket_Peer*, const PlayerContract&) {};
  port.send_player_contract_snapshot = [](Socket_Peer*, const PlayerContract*, s64) {};
  port.send_loan_snapshot = [](Socket_Peer*, const PlayerLoan*, s64) {};
  port.send_loan_offer_snapshot = [](Socket_Peer*, const LoanOffer&) {};
  return port;
}

Server_Parts_Port server_parts_port = default_server_parts_port();
QUORLS_REGISTER_PORT(Server_Parts_Port, server_parts_port);

void install_server_ports() {
  install_simulation_tick_port();
  install_simulation_cluster_port();
  // The tile map's item storage, world ports and target step (the simulation units and their
  // worker group); dropping a chunk releases its exchanges' and workshops' runtimes.
  install_item_storage_target();
  install_simulation_unit_world_ports();
  // The operator's worker count (--simulation-workers), else one per processor.
  world_ports().init_tilemap_target = [] {
    if (server_config.simulation_workers > 0) return init_simulation_units_with_workers(s32(server_config.simulation_workers));
    init_simulation_units();
  };
  world_ports().deinit_chunk_target_contents = deinit_chunk_contents_for_target;

  // The peer nodes: discovery starts after the client host, its traffic runs before the
  // admission and placement steps of every frame, and its host closes early at quit.
  server_parts_port.server_nodes_start = [] { return server_nodes_start(server_config); };
  server_parts_port.server_nodes_update = server_nodes_update;
  server_parts_port.server_nodes_shutdown = server_nodes_shutdown;
  server_parts_port.server_node_host = [] { return server_node_state.host; };
  // The control node's renewal asks the planner whether the published costs call for a move.
  lease_renewal_ports.plan_placement_from_published_costs = server_plan_placement_from_published_costs;
  lease_renewal_ports.recover_pending_entity_handoffs = server_recover_pending_entity_handoffs;
  // A merge commits only when the planner could still place the merged unit.
  simulation_unit_merge_planner_port.plan_placement = [](std::vector<SimulationUnitPlacement>& placements,
                                                         const std::vector<std::string>& live_node_ids) {
    return server_plan_simulation_unit_placement(placements, live_node_ids, false).planned;
  };

  install_server_task_store();
  // Navigation summaries and stockpile rows are written at once, fenced by this node's lease.
  install_database_chunk_navigation_store(&server_database, server_node_id, current_lease_token);
  install_database_stockpile_store(&server_database, server_node_id, current_lease_token);
  install_store_requeue_rules();
  install_server_chunk_generation();
  // The economy's reload, day close and production events go to the main connection; the day
  // close runs from the tick from now on.
  install_economy_persistence(&server_database);
  server_parts_port.server_load_economy_state = [] { return server_load_economy_state().ok; };
  // Loans: the finance operations in the store, their projection and the loan table's load; the
  // day close services the loans through them.
  install_server_finance_ports();
  reset_exchange_adapter_state_port = reset_server_exchange_adapter_state;
  // Committed orders and trades reach the exchanges' subscribers as replication records.
  install_replication_exchange_senders();
  // Timetables and contracts go to the main connection; the contracts' load follows the accounts.
  install_server_player_store(&server_database);
  // The starting bundle's account marker goes to the main connection too.
  install_server_starting_bundle(&server_database);
  server_parts_port.load_player_contracts = load_player_contracts;
  install_server_sessions();
  // Executed commands answer their actors with result calls.
  install_call_results();
  // Commands go to the node that owns their target, or to the control node; results come back.
  install_game_command_services();
  // A login sends the player its contracts, loans and the stored topology; a logout ends its
  // exchange subscriptions.
  session_player_hooks.send_init_contracts = send_init_player_contracts;
  session_player_hooks.send_init_loans = send_init_player_loans;
  session_player_hooks.send_topology_snapshot = server_send_topology_debug_snapshot;
  session_player_hooks.remove_exchange_subscriptions = server_remove_exchange_subscriptions_for_player;
  // Chat: its three calls, the history and blocks at login, the blocks in the state load.
  install_server_chat(&server_database);
  // Reads of economic state and exchange interest; an exchange's holdings reach their owner.
  install_call_queries();
  // Exchange interest goes to the node that runs the exchange's chunk.
  install_exchange_read_interest();
  // Clients watch chunks through subscriptions; a logout drops them, a login gets every task.
  install_chunk_subscriptions();
  // The game-command, exchange, contract, loan and routing calls of the clients.
  install_call_procedures();
  install_replication_wiring();
  server_parts_port.update_chunk_subscriptions = update_chunk_subscriptions;
  // Chunks of other nodes stream through this one, and this node's to clients of others.
  install_client_chunk_relay();
  server_parts_port.reset_chunk_subscriptions = [] {
    reset_chunk_subscriptions();
    reset_client_chunk_relay();
  };
  // The debug calls and the players' own spawns, each behind the operator's switch and list.
  install_debug_calls();
}
