// The version handshake and the login, as the client sends and reads them.
#include <sodium.h>

#include "engine/log/log.h"
#include "game/domain/players.h"
#include "generated/records_wire.h"
#include "networking/packet/packet.h"
#include "targets/client/client_time.h"
#include "targets/client/network/client_network.h"
#include "targets/client/stores/panel_states.h"

namespace {

// Carries out the version handshake and the login over an open connection. The hello is sent when
// the connection opens; its accepted reply sets handshake_ok and then sends the pending hand-off's
// token, starts the automatic login, or leaves the login to be sent later. The login reply also
// settles a hand-off: acceptance clears the pending record and enters the game, refusal aborts it.
// Refusals are turned into constant texts, because the session's status text and the abort keep
// views rather than copies.
std::string_view handshake_refusal_text(HANDSHAKE_RESULT result) {
  switch (result) {
    case HANDSHAKE_RESULT::OUTDATED_CLIENT: return "This version is too old to play online. Install the update to continue.";
    case HANDSHAKE_RESULT::BUILD_MISMATCH: return "This is a development build; it cannot connect to a production server.";
    default: return "Could not connect to the server.";
  }
}

// Constant text: login_status_text keeps a view of it.
constexpr std::string_view UNKNOWN_ACCOUNT_TEXT = "Unknown account. Register at https://quorls.example/account.";
// The text spells the address out, so this stops the build if ACCOUNT_WEB_ADDRESS changes and the
// text does not.
static_assert(UNKNOWN_ACCOUNT_TEXT.find(ACCOUNT_WEB_ADDRESS) != std::string_view::npos);

std::string_view login_refusal_text(LOGIN_RESULT result) {
  switch (result) {
    case LOGIN_RESULT::UNKNOWN_ACCOUNT: return UNKNOWN_ACCOUNT_TEXT;
    case LOGIN_RESULT::ALREADY_LOGGED_IN: return "That account is already logged in.";
    case LOGIN_RESULT::ALREADY_AUTHENTICATED: return "This client is already logged in.";
    case LOGIN_RESULT::HANDSHAKE_REQUIRED: return "Connection handshake incomplete. Please reconnect.";
    case LOGIN_RESULT::INVALID_CREDENTIALS: return "Incorrect username or password.";
    case LOGIN_RESULT::OWNER_UNAVAILABLE: return "The server that owns this area is unavailable. Please try again.";
    case LOGIN_RESULT::HANDOFF_REJECTED: return "The server handoff expired. Please log in again.";
    case LOGIN_RESULT::TOO_MANY_ATTEMPTS: return "Too many failed logins. Please wait a minute and try again.";
    case LOGIN_RESULT::LOGIN_BUSY: return "Another login for this account is being checked. Please try again.";
    case LOGIN_RESULT::TOO_MANY_NEW_ACCOUNTS: return "Too many new accounts were made lately. Please try again later.";
    default: return "Login failed.";
  }
}

}  // namespace

void send_hello() {
  Packet packet;
  packet_write(packet, PACKET_TYPE::HELLO);
  packet_write(packet, HelloRequest{CLIENT_VERSION_MAJOR, CLIENT_VERSION_MINOR, CLIENT_VERSION_PATCH,
                                    CLIENT_BUILD_TYPE_DEVELOPMENT});
  client_send_packet(&packet, 0);
}

void send_login(std::string_view username, std::string_view password) {
  client_session.login_status_text = {};
  // Room for the whole request at once, so no growth leaves a copy of the password behind; the
  // frame's temporary storage would keep it until overwritten, so it is wiped once sent.
  Packet packet;
  // The 64 extra bytes hold the packet type and the encoding around the two strings: a name of 5
  // and a password of 10 bytes reserve 79.
  init_packet_to_write(packet, 64 + s64(username.size()) + s64(password.size()));
  packet_write(packet, PACKET_TYPE::LOGIN_REQUEST);
  packet_write(packet, LoginRequest{string_view_of(username), string_view_of(password)});
  client_send_packet(&packet, 0);
  // The wipe covers the whole capacity and runs even when the send failed, since its result is not
  // consulted.
  sodium_memzero(packet.buffer, size_t(packet.capacity));
}

void handle_hello_reply(Packet& packet, Client_Message&) {
  HelloReply reply;
  if (!wire_read(packet, &reply)) {
    client_session.login_status_text = "Handshake reply was malformed.";
    return;
  }
  if (reply.result == HANDSHAKE_RESULT::OK) {
    log_info(Log_Subsystem::NETWORK, "Handshake accepted: server_version=%.%.%", reply.major, reply.minor, reply.patch);
    client_session.handshake_ok = true;
    client_session.login_status_text = {};
    // A pending hand-off goes before the automatic login, so a client on the move presents its
    // token instead of logging in afresh.
    if (client_session.pending_handoff.token != 0)
      send_client_handoff_request();
    else if (client_session.auto_login)
      send_login(client_session.auto_login_username, "");
    return;
  }
  const std::string_view text = handshake_refusal_text(reply.result);
  // The abort sets the status text itself, along with the menu state and the disconnect; without a
  // hand-off the refusal changes the text and leaves the connection open.
  if (client_session.pending_handoff.token != 0) {
    client_abort_handoff(text);
  } else {
    client_session.login_status_text = text;
  }
  if (reply.result == HANDSHAKE_RESULT::OUTDATED_CLIENT)
    log_warning(Log_Subsystem::NETWORK, "Server refused this build as outdated.");
}

// The result is read on its own first, as the accepted record is read only after OK. A malformed
// reply changes just the status text; a pending hand-off then stays until its deadline.
void handle_login_reply(Packet& packet, Client_Message&) {
  LOGIN_RESULT result;
  if (!packet_read(packet, &result)) {
    client_session.login_status_text = "Login reply was malformed.";
    return;
  }
  if (result == LOGIN_RESULT::OK) {
    LoginAccepted accepted;
    if (!wire_read(packet, &accepted)) {
      client_session.login_status_text = "Login reply was malformed.";
      return;
    }
    client_session.localplayer_id = accepted.player_id;
    politics_forget_pending_command();
    if (client_session_port.place_camera) client_session_port.place_camera(accepted.camera);
    if (client_session_port.reset_camera_save_baseline)
      client_session_port.reset_camera_save_baseline(accepted.camera, client_time);
    // The camera history belongs to the previous session, so after a login the chunk in view has
    // to settle again before it is reported.
    client_session.route_camera_has_candidate = false;
    client_session.route_camera_candidate_since = 0;
    client_session.route_camera_last_sent = 0;
    log_info(Log_Subsystem::NETWORK, "Login accepted: localplayer_id=% players_loaded=% localplayer_ready=%",
             client_session.localplayer_id, authoritative_players.count(), get_localplayer() != nullptr);
    // This ends the deadline as well; a record left behind would make client_update_handoff throw
    // the player out of the game seconds later.
    client_clear_handoff();
    game_state = GAME_STATE::PLAYING;
    if (client_session_port.client_resubscribe_loaded_chunks) client_session_port.client_resubscribe_loaded_chunks();
    return;
  }
  const std::string_view text = login_refusal_text(result);
  if (client_session.pending_handoff.token != 0) {
    client_abort_handoff(text);
    return;
  }
  client_session.login_status_text = text;
  // A refusal at the menu keeps the connection and its handshake, so the player can try again on
  // the same peer.
  if (game_state != GAME_STATE::PLAYING && game_state != GAME_STATE::GAMEMENU) return;
  // Refused while in the game: back to the menu; the close moves on to the next server.
  game_state = GAME_STATE::MAINMENU;
  client_session.handshake_ok = false;
  if (client_session.server_peer) {
    client_log_connection("OWNER_UNAVAILABLE_DISCONNECT_REQUEST", client_session.server_peer);
    socket_peer_disconnect(client_session.server_peer, 0);
  }
}
