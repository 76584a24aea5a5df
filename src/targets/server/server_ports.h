#pragma once
// The server's own ports: the parts of the server program that plug into start-up, the frame
// loop and shutdown but are built apart from the shell: the client sessions and their packet
// queue, the cluster (peer nodes, chunk relay, hand-offs), the stored state's load and unit
// hydration, the economy state and chunk generation. Each part fills its members in
// install_server_ports(); until then the defaults do what a lone node without that part must do.
// State: main thread only (installed before init, read by the frame loop).
#include "engine/base.h"
#include "engine/math.h"
#include "engine/ports/port_tables.h"

struct LoanOffer;
struct PlayerContract;
struct PlayerLoan;
struct Socket_Event;
struct Socket_Host;
struct Socket_Peer;

struct Server_Parts_Port {
  // Session state reset at init and quit.
  void (*reset_server_sessions)();
  // One transport event of the client host. The default releases received packets unread.
  void (*process_network)(Socket_Event* event);
  // The network phase's session step (pending closes, idle time-outs) before the host is drained.
  void (*update_server_sessions)(f64 now);
  // The clients' chunk subscriptions: the once-a-second check after the session step, and the
  // reset beside the sessions' (every record goes).
  void (*update_chunk_subscriptions)(f64 now);
  void (*reset_chunk_subscriptions)();
  // Cluster: start (after the client host), per-frame traffic, shutdown, the peer-node host
  // (null on a node that runs alone) and the unit-placement revision.
  bool (*server_nodes_start)();
  void (*server_nodes_update)();
  void (*server_nodes_shutdown)();
  Socket_Host* (*server_node_host)();
  u64 (*server_unit_placement_revision)();
  // The persistent-state load's later steps: the players' chat blocks, the player contracts and
  // the player loans. Each logs its own failure.
  bool (*load_server_player_blocks)();
  bool (*load_player_contracts)();
  bool (*load_player_loans)();
  bool (*server_load_economy_state)();
  bool (*start_server_chunk_generation)();
  void (*stop_server_chunk_generation)();
  // Players known to the server and players logged in.
  u64 (*player_count)();
  u64 (*logged_in_player_count)();
  // Whether the player has a session on this node. Without sessions nobody is logged in here.
  bool (*player_logged_in_here)(u64 player_id);
  // A logged-out player's unsubscription, sent to the node that owns the exchange. Alone, this
  // node owns every exchange and the logout's own unsubscription is all there is to do.
  void (*route_exchange_unsubscribe)(u64 player_id, vec2l pos, u64 exchange_id);
  // The peer of the player's session on this node, and the contract and loan messages to a
  // peer. Without sessions nobody has a peer here and nothing is sent.
  Socket_Peer* (*player_session_peer)(u64 player_id);
  void (*send_player_contract_upsert)(Socket_Peer* peer, const PlayerContract& contract);
  void (*send_player_contract_snapshot)(Socket_Peer* peer, const PlayerContract* contracts, s64 count);
  void (*send_loan_snapshot)(Socket_Peer* peer, const PlayerLoan* loans, s64 count);
  void (*send_loan_offer_snapshot)(Socket_Peer* peer, const LoanOffer& offer);
};
QUORLS_PORT_SLOTS(Server_Parts_Port, reset_server_sessions, process_network, update_server_sessions,
                  update_chunk_subscriptions, reset_chunk_subscriptions, server_nodes_start, server_nodes_update,
                  server_nodes_shutdown, server_node_host, server_unit_placement_revision, load_server_player_blocks,
                  load_player_contracts, load_player_loans, server_load_economy_state, start_server_chunk_generation,
                  stop_server_chunk_generation, player_count, logged_in_player_count, player_logged_in_here,
                  route_exchange_unsubscribe, player_session_peer, send_player_contract_upsert,
                  send_player_contract_snapshot, send_loan_snapshot, send_loan_offer_snapshot);

extern Server_Parts_Port server_parts_port;
Server_Parts_Port default_server_parts_port();

struct Chunk;

// The server's step in the world model's chunk release (World_Ports): what it keeps for a
// chunk's blocks goes before the chunk's block storage, the authoritative runtimes of its
// workshops and exchanges (orders, custody, craft slots). Null does nothing.
void deinit_chunk_contents_for_target(Chunk* chunk);
