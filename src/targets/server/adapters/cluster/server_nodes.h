#pragma once
// The peer server nodes of a cluster: one record per known node in a table whose records never
// move, and the process-wide node state (this node's identity, its seeds, the node transport
// host, its own admission). Discovery, the node transport and the node calls work on these.
// State: main thread only.
#include <string>
#include <string_view>
#include <vector>

#include "engine/base.h"
#include "game/object/server_config.h"
#include "generated/records.h"

struct Socket_Host;
struct Socket_Peer;

inline constexpr u16 NODE_PROTOCOL_VERSION = 3;
inline constexpr f64 NODE_HEARTBEAT_INTERVAL_SECONDS = 1.0;
inline constexpr f64 NODE_STALE_TIMEOUT_SECONDS = 10.0;
inline constexpr f64 NODE_RECONNECT_INTERVAL_SECONDS = 2.0;
inline constexpr u64 MAX_SIMULATION_TICK_LEAD = 1;
inline constexpr s64 NODE_MAX_PEERS = 64;
inline constexpr s64 NODE_RECORD_CAPACITY = 128;

bool cluster_endpoint_equal(const Cluster_Endpoint& a, const Cluster_Endpoint& b);

struct ServerNodeInfo {
  std::string id;
  Cluster_Endpoint advertise;
};

struct ServerNode {
  std::string id;  // empty while provisional (known only by endpoint)
  Cluster_Endpoint advertise;
  // The port it takes game clients on, at its advertised host (from its HELLO; 0 until then):
  // where a client handed to it connects.
  u16 game_port = 0;
  Socket_Peer* peer = nullptr;
  bool peer_outgoing = false;
  bool connected = false;  // a HELLO was accepted on the attached connection
  bool stale = true;
  bool database_live = false;
  f64 last_seen = 0;
  f64 last_connect_attempt = 0;
  u64 completed_simulation_tick = 0;
  u64 received_simulation_tick = 0;
  u64 finance_high_water = 0;
  bool simulation_tick_seen = false;
  SIMULATION_JOIN_PHASE join_phase = SIMULATION_JOIN_PHASE::NONE;
  u64 join_token = 0;
  u64 join_tick = 0;
  f64 join_elapsed_game_seconds = 0;
  f64 join_rate_multiplier = 0;
  f64 join_deadline = 0;
  u64 admission_rejection_count = 0;
  SIMULATION_JOIN_PHASE last_admission_rejection_phase = SIMULATION_JOIN_PHASE::NONE;
  u64 last_admission_rejection_token = 0;
  std::string last_admission_rejection_reason;
  u64 placement_drained_revision = 0;
  u64 placement_drained_tick = 0;
  s32 simulation_workers = 0;
};

struct Server_Node_State {
  bool configured = false;  // an advertised endpoint is configured: cluster mode
  ServerNodeInfo self;
  u16 self_game_port = 0;  // this node's game port, advertised in its HELLO
  std::vector<Cluster_Endpoint> seeds;
  // Capacity reserved for NODE_RECORD_CAPACITY when discovery starts; records are reused in
  // place, so pointers to them stay valid while the process runs.
  std::vector<ServerNode> nodes;
  Socket_Host* host = nullptr;
  // Whether this node itself is database live is the server's `self_database_live`
  // (game_node_lease.h), which the lease, the gate and admission share.
  f64 last_heartbeat = 0;
  f64 last_reconnect = 0;
  // This node's own admission while it is warming (the agreed tick, the step's deadline and the
  // earliest time of the next try).
  SIMULATION_JOIN_PHASE self_join_phase = SIMULATION_JOIN_PHASE::NONE;
  u64 self_join_tick = 0;
  f64 self_join_deadline = 0;
  f64 self_join_retry_at = 0;
  // Since when this warming node has held its lease with no unit hydrating here (0: it is not
  // waiting so); past NODE_UNADMITTED_EXIT_SECONDS it ends with code 1.
  f64 self_unadmitted_since = 0;
};
extern Server_Node_State server_node_state;

// --- the node table and identity merging ---
ServerNode* server_node_find_by_id(std::string_view id);
ServerNode* server_node_find_by_endpoint(const Cluster_Endpoint& endpoint);
ServerNode* server_node_find_by_peer(const Socket_Peer* peer);
bool server_node_is_self_endpoint(const Cluster_Endpoint& endpoint);
bool server_node_sync_complete(const ServerNode* node);
// A peer that may take a forwarded command, a relayed stream or a creature: connected, not
// stale and live in the store.
bool server_node_usable(const ServerNode* node);
// Sets the join phase to NONE and zeroes the join token, tick, clock and deadline.
void server_node_reset_join(ServerNode* node);
// None when the description contradicts the table or the table is full.
ServerNode* server_node_get_or_add(std::string_view id, const Cluster_Endpoint& endpoint);
ServerNode* server_node_identify_peer(Socket_Peer* peer, std::string_view id, const Cluster_Endpoint& endpoint);
void server_node_absorb_provisional(ServerNode* node, ServerNode* provisional, const Cluster_Endpoint& endpoint);
// The start-up self-check of the merging rules; a failed check stops the process.
void server_validate_node_identity_merge();
// Empties the table and reserves its capacity (discovery's start, tests).
void server_node_table_reset();
