#pragma once
// A client follows its camera to the node that owns the chunk under it. The node holding the
// client (the source) agrees a one-time token with the owner (the target) over PREPARE and READY,
// tells the client where to go and drops it; the client presents the token to the target, which
// logs it in without a password. The source keeps pending redirects, the target tickets; both
// live 10 s. A token logs a player in, so it is random, single-use, bound to one player and never
// printed. State: main thread only (client messages, node calls, the frame's sweep).
#include <vector>

#include "engine/base.h"
#include "engine/math.h"
#include "generated/records.h"

struct Player;
struct ServerNode;
struct Session_Peer;
struct Socket_Peer;
struct Node_Call_Context;
struct ClientHandoffRequest;

constexpr f64 CLIENT_HANDOFF_SECONDS = 10.0;

struct PendingClientRedirect {
  u64 token = 0;
  u64 player = 0;
  Socket_Peer* peer = nullptr;
  ServerNode* target = nullptr;
  f64 expires_at = 0;  // seconds since process start
};
struct ClientHandoffTicket {
  u64 token = 0;
  u64 player = 0;
  vec2 camera_pos{};
  f64 expires_at = 0;
};
// Unordered: a removal moves the last record into the freed place.
extern std::vector<PendingClientRedirect> server_pending_client_redirects;
extern std::vector<ClientHandoffTicket> server_client_handoff_tickets;

struct Client_Route_Target {
  ServerNode* target = nullptr;
  bool owns_locally = false;
  bool available = false;
};
// Who owns the chunk under the camera: this node (available when it may serve players now), a
// peer (available when connected, fresh, live in the store and with an advertised game
// endpoint), or no one known. A chunk not running here is looked up in the store.
Client_Route_Target server_client_route_target(vec2 camera_pos);

u64 server_new_client_handoff_token();
// True for 0 and for every token of a pending redirect or ticket.
bool server_client_handoff_token_in_use(u64 token);
const ClientHandoffTicket* server_client_handoff_ticket_for_token(u64 token);
bool server_take_client_handoff_ticket(u64 token, ClientHandoffTicket* ticket);
const PendingClientRedirect* server_pending_client_redirect_for_peer(const Socket_Peer* peer);
void server_remove_pending_client_redirect(u64 token);
// At the peer's logout or disconnect: its redirects can no longer be told anything.
void server_forget_client_handoffs_for_peer(const Socket_Peer* peer);

// CLIENT_HANDOFF to the peer, reliably on channel 0, naming the target's game endpoint; false
// (nothing sent) without a peer, with token 0, an empty host or port 0.
bool send_client_handoff(Socket_Peer* peer, const char* host, s64 host_size, u16 port, u64 token);

// The login port's hand-off: a decoded CLIENT_HANDOFF_REQUEST from a handshaken peer. `now` is
// seconds since process start.
void server_handle_client_handoff_request(Session_Peer& session, const ClientHandoffRequest& request, f64 now);

// The node calls' receivers; the sender is the context's node.
void server_receive_node_client_handoff_prepare(const Node_Call_Context& context,
                                                const RpcNodeClientHandoffPrepareArgs& args);
void server_receive_node_client_handoff_ready(const Node_Call_Context& context, const RpcNodeClientHandoffReadyArgs& args);

// The frame's sweep at `now`: expired tickets go; an expired redirect's client is told
// OWNER_UNAVAILABLE and disconnected.
void server_update_client_handoffs(f64 now);
// Both lists emptied (with the session state).
void reset_client_handoffs();

// Fills the login port's hand-off with the ticket store.
void install_client_handoff();
