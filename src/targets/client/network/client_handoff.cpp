// The move from one server node to another: the hand-off record, its one deadline, the abort,
// and the camera reports that let the server pick the node that owns the area in view.
#include "engine/log/log.h"
#include "engine/timing.h"
#include "game/world/coordinates.h"
#include "generated/records_wire.h"
#include "generated/rpc_client_send.h"
#include "networking/packet/packet.h"
#include "targets/client/network/client_network.h"

namespace {

// Moves the client to the server node that a hand-off message names. The message handler stores
// target, token and deadline in client_session.pending_handoff, then merely requests a disconnect;
// the disconnect event opens the connection to the target, and the accepted handshake sends the
// token. An accepted login clears the record, while a refusal, a lost connection or the deadline
// ends in the abort, which returns to the main menu. A non-zero token marks a hand-off as pending.
// The camera reports keep separate state and run while playing with a completed handshake.
constexpr f64 HANDOFF_DEADLINE_SECONDS = 10.0;
constexpr f64 ROUTE_CAMERA_SETTLE_SECONDS = 0.5;
constexpr f64 ROUTE_CAMERA_INTERVAL_SECONDS = 1.0;
constexpr vec4 HANDOFF_MESSAGE_COLOUR = {0.85f, 0.90f, 1.0f, 1.0f};

}  // namespace

void handle_client_handoff(Packet& packet, Client_Message& message) {
  ClientHandoff handoff;
  const bool read = wire_read(packet, &handoff);
  // Null is excluded first: with no current server, server_peer is null too and would match a
  // message without a sender.
  const bool from_server = message.from != nullptr && message.from == client_session.server_peer;
  if (!read || handoff.token == 0 || handoff.host.count <= 0 || handoff.port == 0) {
    log_warning(Log_Subsystem::NETWORK, "Dropping malformed client handoff.");
    if (from_server) client_abort_handoff("The server sent an invalid handoff. Please log in again.");
    return;
  }
  if (!from_server) {
    log_warning(Log_Subsystem::NETWORK, "Ignoring client handoff from a stale server peer.");
    return;
  }
  const std::string host(reinterpret_cast<const char*>(handoff.host.data), size_t(handoff.host.count));
  Socket_Address target{"", handoff.port};
  if (!socket_address_set_host(&target, host)) {
    log_warning(Log_Subsystem::NETWORK, "client.handoff could not resolve owner endpoint=%:%.", host, handoff.port);
    client_abort_handoff("The owning server address could not be resolved. Please log in again.");
    return;
  }
  const GAME_STATE state = game_state;
  client_clear_handoff();
  PendingHandoff& pending = client_session.pending_handoff;
  pending.target = target;
  pending.token = handoff.token;
  // One deadline covers the disconnect, the new connection, the handshake and the login;
  // connecting does not restart it. Received at 100 s, the hand-off expires at 110 s.
  pending.deadline = seconds_since_init() + HANDOFF_DEADLINE_SECONDS;
  // False means the old connection has yet to close. handle_disconnect reads it to tell that
  // close, which leads on to the target, from a later one, which means the target was lost.
  pending.connecting = false;
  if (state == GAME_STATE::PLAYING || state == GAME_STATE::GAMEMENU) {
    if (client_session_port.push_screen_message)
      client_session_port.push_screen_message("Moving to the owning server...", HANDOFF_MESSAGE_COLOUR);
  } else {
    game_state = GAME_STATE::CONNECTING;
  }
  client_session.login_status_text = {};
  log_info(Log_Subsystem::NETWORK, "client.handoff received endpoint=%:%.", host, handoff.port);
  client_log_connection("HANDOFF_DISCONNECT_REQUEST", client_session.server_peer);
  socket_peer_disconnect(client_session.server_peer, 0);
}

void send_client_handoff_request() {
  if (client_session.pending_handoff.token == 0) return;
  Packet packet;
  packet_write(packet, PACKET_TYPE::CLIENT_HANDOFF_REQUEST);
  packet_write(packet, ClientHandoffRequest{client_session.pending_handoff.token});
  client_send_packet(&packet, 0);
}

void client_update_handoff() {
  const PendingHandoff& pending = client_session.pending_handoff;
  if (pending.token != 0 && seconds_since_init() >= pending.deadline)
    client_abort_handoff("The server handoff timed out. Please log in again.");
}

// The reason must outlive the call, since the status text keeps a view of it. The record is
// cleared before the disconnect, so the coming event takes the ordinary path to the next bootstrap
// server; without a peer no event will come, and the reconnect happens here.
void client_abort_handoff(std::string_view reason) {
  if (client_session.pending_handoff.token != 0)
    log_warning(Log_Subsystem::NETWORK, "client.handoff cancelled reason=%.", reason);
  client_clear_handoff();
  game_state = GAME_STATE::MAINMENU;
  client_session.login_status_text = reason;
  client_session.handshake_ok = false;
  if (client_session.server_peer) {
    client_log_connection("HANDOFF_ABORT_DISCONNECT_REQUEST", client_session.server_peer);
    socket_peer_disconnect(client_session.server_peer, 0);
  } else {
    client_select_next_bootstrap();
    connect();
  }
}

void client_clear_handoff() {
  PendingHandoff& pending = client_session.pending_handoff;
  // While connecting, the session's address is the target's: it goes with the record.
  if (!pending.target.host.empty() && pending.connecting &&
      client_session.server_address.host == pending.target.host &&
      client_session.server_address.port == pending.target.port)
    client_session.server_address = Socket_Address{};
  pending = PendingHandoff{};
}

// Reports a chunk once the camera has stayed in it for 0.5 s, at most once a second across chunks.
// Entered at 10.0 s with the last report at 10.2 s, it is reported from 11.2 s, not 10.5 s.
void client_maybe_route_camera_to_owner(vec2 camera_position) {
  if (game_state != GAME_STATE::PLAYING || !client_session.server_peer || !client_session.handshake_ok) return;
  const f64 now = seconds_since_init();
  const chunk_key chunk = world_to_chunk(camera_position);
  Client_Session& s = client_session;
  if (s.route_camera_has_candidate && s.route_camera_candidate_chunk.x == chunk.x &&
      s.route_camera_candidate_chunk.y == chunk.y) {
    if (now - s.route_camera_candidate_since >= ROUTE_CAMERA_SETTLE_SECONDS &&
        now - s.route_camera_last_sent >= ROUTE_CAMERA_INTERVAL_SECONDS) {
      send_rpc_route_camera(s.server_peer, camera_position);
      s.route_camera_last_sent = now;
    }
    return;
  }
  s.route_camera_candidate_chunk = vec2l{chunk.x, chunk.y};
  s.route_camera_has_candidate = true;
  s.route_camera_candidate_since = now;
}
