// Client hand-off between nodes: the router, the source's redirects, the target's tickets, the
// two node calls and the sweep. State: main thread only.
#include "targets/server/adapters/cross_node/client_handoff.h"

#include <sodium.h>

#include <string>

#include "engine/log/log.h"
#include "engine/socket/socket.h"
#include "engine/timing.h"
#include "game/domain/players.h"
#include "game/simulation/world/simulation_units.h"
#include "game/world/chunk.h"
#include "game/world/coordinates.h"
#include "generated/rpc_node_send.h"
#include "networking/packet/packet.h"
#include "networking/packet_diagnostics.h"
#include "networking/socket_peer_info.h"
#include "targets/server/adapters/calls/call_routing.h"
#include "targets/server/adapters/cluster/node_admission.h"
#include "targets/server/adapters/cluster/node_calls.h"
#include "targets/server/adapters/cluster/server_nodes.h"
#include "targets/server/adapters/cluster/simulation_unit_authority.h"
#include "targets/server/adapters/sessions/session_accounts.h"
#include "targets/server/adapters/sessions/session_dispatch.h"
#include "targets/server/adapters/sessions/session_login.h"
#include "targets/server/adapters/sessions/session_peer.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"
#include "targets/server/server_accounts.h"
#include "targets/server/server_sync_call.h"

// A hand-off joins two nodes through one token. The source routes by camera position, records a
// redirect here and sends PREPARE; the target checks that it owns the camera's chunk, stores a
// ticket and answers READY; the source then sends the client the target's endpoint and token and
// closes the connection. The client presents the token to the target, which takes the ticket and
// completes the login. A node can be source for some clients and target for others, so both lists
// may hold entries at once. The sweep must keep running, since it ends hand-offs that got no
// READY.
std::vector<PendingClientRedirect> server_pending_client_redirects;
std::vector<ClientHandoffTicket> server_client_handoff_tickets;

namespace client_handoff {

template <typename T>
void remove_at(std::vector<T>& list, size_t index) {
  // The last entry fills the gap, so order is not kept: removing index 0 of [A, B, C] leaves [C,
  // B]. The test avoids assigning the last entry to itself. The index must be below the list's
  // size.
  if (index + 1 != list.size()) list[index] = list.back();
  list.pop_back();
}

// This node may take a client whose camera it owns: the store is ready, it is live when it is
// part of a cluster, and its lease allows simulation.
bool node_serves_owned_chunks() {
  return server_persistence_ready && (!server_node_state.configured || self_database_live) &&
         server_game_node_lease_allows_simulation();
}

void reply(Socket_Peer* peer, LOGIN_RESULT result) {
  // A peer with no session gets no reply.
  if (Session_Peer* session = session_of(peer)) session_send_login_reply(*session, result);
}

void disconnect(Socket_Peer* peer, const char* event) {
  // Read before the close, while the peer can still be described for the log.
  const Packet_Peer_Info info = packet_peer_info(peer);
  log_connection(event, &info);
  session_transport.close(peer, 0);
}

std::string node_id_text(const ServerNode* node) { return node && !node->id.empty() ? node->id : "<unknown>"; }

// A node call counts only from a known node the store lists live.
bool from_live_node(const ServerNode* node) { return node && !node->id.empty() && node->database_live; }

}  // namespace client_handoff

// Finds who runs the chunk under the camera, first from memory and then from the store's authority
// row. An empty result means no usable owner is known, and the router then gives up.
Client_Route_Target server_client_route_target(vec2 camera_pos) {
  using namespace client_handoff;
  const chunk_key key = world_to_chunk(camera_pos);
  const Chunk* chunk = get_chunk(key);
  // A unit already running here settles the question without a store read.
  if (chunk && chunk->unit && simulation_unit_runs(*chunk->unit)) return {nullptr, true, node_serves_owned_chunks()};

  const Server_Unit_Authority row = server_read_simulation_unit_authority(vec2l{key.x, key.y});
  // A failed read, a missing row, a lapsed lease and a blank owner all count as no owner.
  if (!row.ok || !row.found || !row.lease_active || row.owner_node_id.empty()) return {};
  // The row must carry this node's current lease token to be served. With another token the answer
  // is still local but unavailable, so the client is refused and not redirected to the node it is
  // already on.
  if (row.owner_node_id == server_node_state.self.id)
    return {nullptr, true, node_serves_owned_chunks() && row.lease_token == server_game_node_lease_token};
  ServerNode* node = server_node_find_by_id(row.owner_node_id);
  if (!node) return {};
  // The host and port are later handed to the client, so a node without them cannot be a target.
  const bool available = server_node_usable(node) && !node->advertise.host.empty() && node->game_port != 0;
  return {node, false, available};
}

// At most one of the two result flags is set: serve here, or wait for a redirect. With neither
// set, the caller must tell the client that it failed.
Client_Route server_route_client_to_camera_owner(Socket_Peer* peer, const Player* player, vec2 camera_pos) {
  if (!peer || !player) return {};
  // A second request while a redirect is pending joins the first, so a peer never gets two tokens
  // from this path.
  if (server_pending_client_redirect_for_peer(peer)) return {false, true};
  const Client_Route_Target route = server_client_route_target(camera_pos);
  if (route.owns_locally) return {route.available, false};
  if (!route.available) return {};

  // The target reads the camera from the store when the client arrives, so it must be there first.
  const u64 id = u64(player->id);
  // Both store steps come before the token and the redirect exist, so a failure here leaves
  // nothing to undo.
  if (!save_player_camera_position(id, camera_pos)) return {};
  std::string error;
  if (!server_sync_call("client handoff camera", error, [] {})) return {};

  const u64 token = server_new_client_handoff_token();
  // Recorded before PREPARE goes out, because READY is matched against this list. A refused send
  // removes the entry again.
  server_pending_client_redirects.push_back({token, id, peer, route.target, seconds_since_init() + CLIENT_HANDOFF_SECONDS});
  const bool sent = route.target->peer && route.target->connected &&
                    send_node_rpc_client_handoff_prepare(route.target, id, token, camera_pos, server_game_node_lease_token);
  if (!sent) {
    server_remove_pending_client_redirect(token);
    return {};
  }
  log_info(Log_Subsystem::NETWORK, "client.handoff prepare player=% camera=% target=%.", id, camera_pos,
           route.target->id);
  return {false, true};
}

u64 server_new_client_handoff_token() {
  u64 token = 0;
  // The token is all the client presents to be logged in at the target, so it comes from
  // libsodium's unpredictable generator. The loop draws again on 0 or on a token held in either
  // list.
  do randombytes_buf(&token, sizeof token);
  while (server_client_handoff_token_in_use(token));
  return token;
}

bool server_client_handoff_token_in_use(u64 token) {
  // Reporting 0 as taken keeps the generator from issuing it; elsewhere 0 means no token.
  if (token == 0) return true;
  for (const PendingClientRedirect& redirect : server_pending_client_redirects)
    if (redirect.token == token) return true;
  return server_client_handoff_ticket_for_token(token) != nullptr;
}

// The pointer leads into the vector, so it holds only until a ticket is next added or removed.
const ClientHandoffTicket* server_client_handoff_ticket_for_token(u64 token) {
  if (token == 0) return nullptr;
  for (const ClientHandoffTicket& ticket : server_client_handoff_tickets)
    if (ticket.token == token) return &ticket;
  return nullptr;
}

// Removes the ticket as it hands it over, so a token works once. The output is written only when
// the result is true.
bool server_take_client_handoff_ticket(u64 token, ClientHandoffTicket* ticket) {
  if (token == 0) return false;
  for (size_t i = 0; i < server_client_handoff_tickets.size(); i++) {
    if (server_client_handoff_tickets[i].token != token) continue;
    *ticket = server_client_handoff_tickets[i];
    client_handoff::remove_at(server_client_handoff_tickets, i);
    return true;
  }
  return false;
}

// Like the ticket lookup, this returns a pointer into the vector; do not keep it across a change
// to the list.
const PendingClientRedirect* server_pending_client_redirect_for_peer(const Socket_Peer* peer) {
  if (!peer) return nullptr;
  for (const PendingClientRedirect& redirect : server_pending_client_redirects)
    if (redirect.peer == peer) return &redirect;
  return nullptr;
}

void server_remove_pending_client_redirect(u64 token) {
  for (size_t i = 0; i < server_pending_client_redirects.size(); i++) {
    if (server_pending_client_redirects[i].token != token) continue;
    client_handoff::remove_at(server_pending_client_redirects, i);
    return;
  }
}

void server_forget_client_handoffs_for_peer(const Socket_Peer* peer) {
  if (!peer) return;
  // Walks backwards because removal moves the last entry into the gap, and that entry has already
  // been checked. For peers [P, Q, P], forgetting P removes index 2, passes Q, then removes index
  // 0 and leaves [Q].
  for (size_t i = server_pending_client_redirects.size(); i-- > 0;)
    if (server_pending_client_redirects[i].peer == peer) client_handoff::remove_at(server_pending_client_redirects, i);
}

bool send_client_handoff(Socket_Peer* peer, const char* host, s64 host_size, u16 port, u64 token) {
  if (!peer || token == 0 || !host || host_size <= 0 || port == 0) return false;
  ClientHandoff message{};
  // The message borrows the caller's bytes, so the host must outlive this call. Its length is
  // explicit and no terminator is needed.
  message.host.data = reinterpret_cast<u8*>(const_cast<char*>(host));
  message.host.count = host_size;
  message.port = port;
  message.token = token;
  Packet packet;
  packet_write(packet, PACKET_TYPE::CLIENT_HANDOFF);
  packet_write(packet, message);
  log_info(Log_Subsystem::NETWORK, "client.handoff redirect endpoint=%:% peer=(%).", std::string_view(host, size_t(host_size)),
           port, session_peer_text(peer));
  return session_transport.send(peer, packet.buffer, packet.writehead);
}

void server_handle_client_handoff_request(Session_Peer& session, const ClientHandoffRequest& request, f64 now) {
  // These two state checks come before the ticket is taken, so a request sent too early or too
  // late does not use it up.
  if (session.state == SESSION_STATE::CONNECTED) return session_send_login_reply(session, LOGIN_RESULT::HANDSHAKE_REQUIRED);
  if (session.state == SESSION_STATE::LOGGED_IN)
    return session_send_login_reply(session, LOGIN_RESULT::ALREADY_AUTHENTICATED);
  ClientHandoffTicket ticket;
  // The ticket is gone after this line even if it had expired or a later check refuses the client.
  // The expiry is read only when a ticket was found.
  if (!server_take_client_handoff_ticket(request.token, &ticket) || now >= ticket.expires_at) {
    log_warning(Log_Subsystem::NETWORK, "client.handoff rejected peer=(%).", session_peer_text(session.peer));
    return session_send_login_reply(session, LOGIN_RESULT::HANDOFF_REJECTED);
  }
  Player* player = get_player(ticket.player);
  if (!player) return session_send_login_reply(session, LOGIN_RESULT::UNKNOWN_ACCOUNT);
  Socket_Peer* bound = server_player_session_peer(ticket.player);
  // A session bound to this same peer passes; one on another peer keeps its login and the newcomer
  // is refused.
  if (bound && bound != session.peer) return session_send_login_reply(session, LOGIN_RESULT::ALREADY_LOGGED_IN);

  // Ownership is checked again because the chunk may have moved since the ticket was issued. The
  // client may then be handed on to a third node with a new token.
  const Client_Route route = server_route_client_to_camera_owner(session.peer, player, ticket.camera_pos);
  if (route.serve_locally) {
    // Set before the login completes, so the player record already holds the hand-off camera by
    // then.
    player->saved_camera_pos = ticket.camera_pos;
    player->saved_camera_pos_set = true;
    log_info(Log_Subsystem::NETWORK, "client.handoff accepted player=% camera=%.", ticket.player, ticket.camera_pos);
    session_complete_login(session, *player);
    return;
  }
  // When a further hand-off has started, the client gets no reply here; the redirect or the
  // timeout will answer it.
  if (!route.handoff_started) session_send_login_reply(session, LOGIN_RESULT::OWNER_UNAVAILABLE);
}

// The refusals here send nothing back. The source learns of them only when its redirect expires
// and its sweep tells the client.
void server_receive_node_client_handoff_prepare(const Node_Call_Context& context,
                                                const RpcNodeClientHandoffPrepareArgs& args) {
  using namespace client_handoff;
  ServerNode* source = context.network_node;
  if (!from_live_node(source) || args.source_lease_token == 0 || args.token == 0) return;
  const Store_Answer live = server_game_node_simulation_ready(source->id, args.source_lease_token);
  // A lease that could not be checked is treated like one that is not live.
  if (!live.ok || !live.value) {
    log_warning(Log_Subsystem::NETWORK, "client.handoff rejected source_node=% reason=source_lease_not_live.", source->id);
    return;
  }
  Player* player = get_player(args.player);
  if (!player) {
    // The account may be new to this node: another node made it.
    if (!refresh_server_accounts(false)) return;
    // Looked up again, since the first lookup found nothing before the refresh.
    player = get_player(args.player);
    if (!player) return;
  }
  if (const ClientHandoffTicket* ticket = server_client_handoff_ticket_for_token(args.token)) {
    // A repeated PREPARE: READY went missing, or is on its way.
    if (ticket->player == args.player)
      send_node_rpc_client_handoff_ready(source, args.player, args.token, server_game_node_lease_token);
    return;
  }
  const Client_Route_Target route = server_client_route_target(args.camera_pos);
  if (!route.owns_locally || !route.available) return;
  // A player with a live session here gets no ticket, as the login would be refused anyway.
  if (player->logged_in && server_player_session_peer(args.player)) return;
  // Stored before READY is sent, because the client may arrive with the token as soon as the
  // source hears back.
  server_client_handoff_tickets.push_back(
      {args.token, args.player, args.camera_pos, seconds_since_init() + CLIENT_HANDOFF_SECONDS});
  send_node_rpc_client_handoff_ready(source, args.player, args.token, server_game_node_lease_token);
  log_info(Log_Subsystem::NETWORK, "client.handoff ready player=% camera=% source=%.", args.player, args.camera_pos,
           source->id);
}

void server_receive_node_client_handoff_ready(const Node_Call_Context& context, const RpcNodeClientHandoffReadyArgs& args) {
  using namespace client_handoff;
  ServerNode* target = context.network_node;
  if (!from_live_node(target) || args.target_lease_token == 0 || args.token == 0) return;
  const Store_Answer live = server_game_node_simulation_ready(target->id, args.target_lease_token);
  if (!live.ok || !live.value) {
    log_warning(Log_Subsystem::NETWORK, "client.handoff rejected target_node=% reason=target_lease_not_live.", target->id);
    return;
  }
  const PendingClientRedirect* found = nullptr;
  // Token, player and sending node must all match, so a READY from any node but the chosen target
  // moves no one.
  for (const PendingClientRedirect& redirect : server_pending_client_redirects)
    if (redirect.token == args.token && redirect.player == args.player && redirect.target == target) found = &redirect;
  if (!found) return;
  // Copied, because the pointer leads into a list that changes before this function ends.
  const PendingClientRedirect redirect = *found;
  const std::string& host = target->advertise.host;
  if (!send_client_handoff(redirect.peer, host.data(), s64(host.size()), target->game_port, redirect.token) &&
      redirect.peer)
    reply(redirect.peer, LOGIN_RESULT::OWNER_UNAVAILABLE);
  // The connection closes whether or not the redirect could be sent; on failure the client is
  // first told that the owner is unavailable.
  if (redirect.peer) disconnect(redirect.peer, "HANDOFF_SOURCE_DISCONNECT_REQUEST");
  // Removed by token and not by position, so it does not depend on where the entry now sits.
  server_remove_pending_client_redirect(redirect.token);
}

// The time must come from the clock that set the expiries, seconds_since_init. At now = 100 an
// entry expiring at 100 goes and one expiring at 100.5 stays. Tickets lapse silently, while an
// expired redirect still has a waiting client to answer and disconnect.
void server_update_client_handoffs(f64 now) {
  using namespace client_handoff;
  for (size_t i = server_client_handoff_tickets.size(); i-- > 0;)
    if (now >= server_client_handoff_tickets[i].expires_at) remove_at(server_client_handoff_tickets, i);
  for (size_t i = server_pending_client_redirects.size(); i-- > 0;) {
    // A copy, so the values stay usable while the peer is answered and closed.
    const PendingClientRedirect redirect = server_pending_client_redirects[i];
    if (redirect.expires_at > now) continue;
    log_warning(Log_Subsystem::NETWORK, "client.handoff timeout player=% target=% peer=(%).", redirect.player,
                node_id_text(redirect.target), session_peer_text(redirect.peer));
    if (redirect.peer) {
      reply(redirect.peer, LOGIN_RESULT::OWNER_UNAVAILABLE);
      disconnect(redirect.peer, "HANDOFF_TIMEOUT_DISCONNECT_REQUEST");
    }
    remove_at(server_pending_client_redirects, i);
  }
}

// Drops both lists without answering or closing the peers in them.
void reset_client_handoffs() {
  server_pending_client_redirects.clear();
  server_client_handoff_tickets.clear();
}

void install_client_handoff() {
  // Supplies the clock reading, which the handler takes as a parameter.
  session_login_port.handoff = [](Session_Peer& session, const ClientHandoffRequest& request) {
    server_handle_client_handoff_request(session, request, seconds_since_init());
  };
}
