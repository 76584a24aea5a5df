// libFuzzer target: the node transport's events from up to four peers through the cluster's own
// handlers: connects, disconnects and messages (HELLO, MEMBERSHIP, HEARTBEAT, node calls and the
// relay's types) in any order. Input: events, each a length byte and that many bytes; an event's
// first byte picks the peer (low two bits) and what happens (connect, disconnect, or the rest of
// the bytes arrive as one message). A handler must never crash or leak; no connection is bound to
// two connected records, and a connected record's connection points back at it; this node's own
// id never joins the table; and a node call reaches a receiver only from a peer that completed
// its HELLO.
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "engine/memory.h"
#include "game/navigation/navigation_cache.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_workers.h"
#include "game/simulation/world/simulation_units.h"
#include "game/world/chunk.h"
#include "networking/packet_diagnostics.h"
#include "targets/server/adapters/cluster/node_calls.h"
#include "targets/server/adapters/cluster/node_transport.h"
#include "targets/server/adapters/cluster/server_nodes.h"
#include "targets/server/adapters/cluster/simulation_unit_authority.h"
#include "targets/server/adapters/cluster/simulation_unit_placement.h"
#include "targets/server/adapters/cluster/simulation_unit_split.h"
#include "targets/server/adapters/cross_node/area_command_routing.h"
#include "targets/server/adapters/cross_node/client_handoff.h"
#include "targets/server/adapters/cross_node/command_routing.h"
#include "targets/server/adapters/cross_node/entity_handoff.h"
#include "targets/server/adapters/cross_node/exchange_read_interest.h"
#include "targets/server/adapters/finance/finance_ports.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/topology/database_game_nodes.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"
#include "fuzz_messages.h"

namespace {

constexpr s32 PEERS = 4;
Socket_Peer peers[PEERS];
bool open[PEERS];
u64 sends = 0;
u64 receiver_calls = 0;

// A receiver of a node call is run only for a connected, named, fresh sender.
void received_call(const Node_Call_Context& context) {
  const ServerNode* node = context.network_node;
  if (!node || node->id.empty() || !node->connected || node->stale || !node->peer) std::abort();
  receiver_calls++;
}

void check_table() {
  std::vector<const Socket_Peer*> bound;
  for (const ServerNode& node : server_node_state.nodes) {
    if (!node.id.empty() && node.id == server_node_state.self.id) std::abort();
    if (!node.connected) continue;
    if (!node.peer || node.peer->data != &node) std::abort();
    for (const Socket_Peer* other : bound) {
      if (other == node.peer) std::abort();
    }
    bound.push_back(node.peer);
  }
}

}  // namespace

// --- what the node's handlers reach beyond the cluster's files ---
// This node's state: its simulation, runtime, store record and lease, as a running, database-live
// node that is not warming has them.
GameSimulation game_simulation;
Server_Simulation_Health server_simulation_health;
Server_Runtime_State server_runtime_state;
DatabaseState server_database;
Thread_Group simulation_unit_workers;
Simulation_Unit_Tables unit_tables;
u64 simulation_topology_revision = 1;
Hash_Table<chunk_key, ChunkNavigationCacheEntry, Chunk_Key_Hash, Chunk_Key_Equal> chunk_navigation_cache;
u64 server_finance_high_water_applied = 0;
u64 server_finance_high_water_required = 0;
u64 server_game_node_lease_token = 0x5eed;
bool self_database_live = true;
bool server_topology_failed_closed = false;
bool server_navigation_cache_loaded = true;
bool server_simulation_unit_hydration_failed = false;
bool server_simulation_unit_placement_requested = false;
std::vector<SimulationUnitPlacement> server_pending_simulation_unit_hydration;
const std::string& server_node_id() { return server_node_state.self.id; }
void server_stop_with_exit_code(s32) { std::abort(); }
bool server_game_node_lease_active() { return true; }
std::string game_node_lease_token_hash(u64 token) { return std::to_string(token); }

// The store: unreachable from here, as a connection that failed.
bool db_async_start(DatabaseState&) { return false; }
bool db_async_shutdown(DatabaseState&) { return true; }
bool db_sync_barrier_begin(DatabaseState&, std::string_view) { return false; }
Db_Result<bool> db_game_node_is_first_warming(DatabaseState&, std::string_view, u64) { return {}; }
Db_Result<bool> db_game_node_simulation_ready(DatabaseState&, std::string_view, u64) { return {}; }
Db_Result<u64> db_mark_game_node_simulation_ready(DatabaseState&, std::string_view, u64, u64, u64) { return {}; }
Db_List_Result<std::string> db_read_live_node_ids(DatabaseState&, bool) { return {}; }

// The world: no chunk is loaded and no unit is placed here.
Chunk* get_chunk(chunk_key) { return nullptr; }
Server_Unit_Authority server_read_simulation_unit_authority(vec2l) { return {}; }
bool apply_chunk_navigation_summary(chunk_key, u64, u64, const ChunkNavigationSummary&, std::string_view, bool) {
  std::abort();  // the cache is empty: no summary may be applied
}
void server_refresh_control_node_cache() {}
void server_update_simulation_unit_placement() {}
bool server_abandon_simulation_units(std::string_view) { return true; }

// The receivers that feed the simulation, the placement and the cross-node routes.
void node_rpc_simulation_unit_placement_commit(const Node_Call_Context& c,
                                               const RpcNodeSimulationUnitPlacementCommitArgs&) {
  received_call(c);
}
void node_rpc_simulation_unit_placement_drained(const Node_Call_Context& c,
                                                const RpcNodeSimulationUnitPlacementDrainedArgs&) {
  received_call(c);
}
void node_rpc_simulation_unit_placement_prepare(const Node_Call_Context& c,
                                                const RpcNodeSimulationUnitPlacementPrepareArgs&) {
  received_call(c);
}
void server_receive_simulation_unit_split_request(const Node_Call_Context& c,
                                                  const RpcNodeSimulationUnitSplitRequestArgs&) {
  received_call(c);
}
void server_receive_node_area_command(const Node_Call_Context& c, const RpcNodeAreaCommandArgs&) { received_call(c); }
void server_receive_node_client_handoff_prepare(const Node_Call_Context& c, const RpcNodeClientHandoffPrepareArgs&) {
  received_call(c);
}
void server_receive_node_client_handoff_ready(const Node_Call_Context& c, const RpcNodeClientHandoffReadyArgs&) {
  received_call(c);
}
void server_receive_node_command_result(const Node_Call_Context& c, const RpcNodeCommandResultArgs&) {
  received_call(c);
}
void server_receive_node_control_command(const Node_Call_Context& c, const RpcNodeControlCommandArgs&) {
  received_call(c);
}
void server_receive_node_entity_handoff(const Node_Call_Context& c, const RpcNodeEntityHandoffArgs&) {
  received_call(c);
}
void server_receive_node_exchange_read_interest(const Node_Call_Context& c, const RpcNodeExchangeReadInterestArgs&) {
  received_call(c);
}
void server_receive_node_game_command(const Node_Call_Context& c, const RpcNodeGameCommandArgs&) { received_call(c); }

// The transport: four peers held here; a send is counted, a close forgets the peer's binding as
// the DISCONNECT event that follows would.
std::string_view socket_peer_ip(const Socket_Peer*) { return "127.0.0.1"; }
u16 socket_peer_port(const Socket_Peer* peer) { return u16(40000 + (peer - peers)); }
std::string_view socket_peer_state_name(Socket_Peer_State) { return "CONNECTED"; }
u32 socket_peer_outgoing_id(const Socket_Peer*) { return 0; }
u32 socket_peer_incoming_id(const Socket_Peer*) { return 0; }
u32 socket_peer_connect_id(const Socket_Peer*) { return 0; }
bool socket_peer_send(Socket_Peer*, u8, const void*, s64, Socket_Delivery) {
  sends++;
  return true;
}
void socket_peer_disconnect(Socket_Peer* peer, u32) {
  Socket_Event event;
  event.type = Socket_Event_Type::DISCONNECT;
  event.peer = peer;
  server_node_process_event(&event);
  open[peer - peers] = false;
}
void socket_peer_disconnect_now(Socket_Peer* peer, u32) {
  peer->data = nullptr;
  open[peer - peers] = false;
}
void socket_packet_destroy(Socket_Packet* packet) { packet->data = nullptr; }
std::string log_peer_string(const Packet_Peer_Info*) { return "fuzz"; }
// The host's other calls belong to discovery's start and its service loop, which this target
// does not run.
bool socket_address_set_host(Socket_Address*, std::string_view) { std::abort(); }
Socket_Peer* socket_host_connect(Socket_Host*, const Socket_Address&, s64, u32) { std::abort(); }
Socket_Host* socket_host_create_server(u16, s64, s64, u32, u32) { std::abort(); }
Socket_Host* socket_host_create_server_at(std::string_view, u16, s64, s64) { std::abort(); }
void socket_host_destroy(Socket_Host*) { std::abort(); }
void socket_host_flush(Socket_Host*) { std::abort(); }
s32 socket_host_service(Socket_Host*, Socket_Event*, u32) { std::abort(); }
bool socket_host_set_cluster_secret(Socket_Host*, const u8*, s64) { std::abort(); }
void socket_host_set_peer_timeout_ms(Socket_Host*, u32, u32) { std::abort(); }

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    install_node_call_procedures();
    ready = true;
  }
  server_node_table_reset();
  server_node_state.configured = true;
  server_node_state.self.id = "node-a";
  server_node_state.self.advertise = Cluster_Endpoint{"127.0.0.1", 39000};
  for (s32 i = 0; i < PEERS; i++) {
    peers[i] = Socket_Peer{};
    open[i] = false;
  }
  receiver_calls = 0;
  for_each_fuzz_message(data, size, 0, [&](const std::vector<u8>& event_bytes) {
    if (event_bytes.empty()) return;
    const s32 index = event_bytes[0] & 3;
    Socket_Peer* peer = &peers[index];
    Socket_Event event;
    event.peer = peer;
    switch ((event_bytes[0] >> 2) % 3) {
      case 0:
        if (open[index]) return;
        *peer = Socket_Peer{};
        peer->state = Socket_Peer_State::CONNECTED;
        open[index] = true;
        event.type = Socket_Event_Type::CONNECT;
        break;
      case 1:
        if (!open[index]) return;
        open[index] = false;
        event.type = Socket_Event_Type::DISCONNECT;
        break;
      default: {
        if (!open[index]) return;
        event.type = Socket_Event_Type::RECEIVE;
        // An exact-size copy, so that a read one byte too far is caught.
        std::vector<u8> message(event_bytes.begin() + 1, event_bytes.end());
        event.packet.data = message.data();
        event.packet.size = s64(message.size());
        const bool authenticated = peer->data && !static_cast<ServerNode*>(peer->data)->id.empty() &&
                                   static_cast<ServerNode*>(peer->data)->connected &&
                                   static_cast<ServerNode*>(peer->data)->peer == peer;
        const u64 calls_before = receiver_calls;
        server_node_process_event(&event);
        if (!authenticated && receiver_calls != calls_before) std::abort();
        check_table();
        reset_temporary_storage();
        return;
      }
    }
    server_node_process_event(&event);
    check_table();
    reset_temporary_storage();
  });
  return 0;
}
