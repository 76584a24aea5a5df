// The handlers of the session rows: the version handshake, the login and hand-off entries and the
// remote-call entry. The dispatcher has checked the sender's state and budget already.
// State: main thread only.
#include <sodium.h>

#include "engine/log/log.h"
#include "engine/memory.h"
#include "game/domain/players.h"
#include "networking/packet/packet.h"
#include "targets/server/adapters/sessions/client_context.h"
#include "targets/server/adapters/sessions/session_dispatch.h"
#include "targets/server/adapters/sessions/session_login.h"
#include "targets/server/adapters/sessions/session_peer.h"

namespace {

std::string_view build_word(u8 build_type) { return build_type == DEVELOPMENT ? "development" : "production"; }

void send_hello_reply(Session_Peer& session, HANDSHAKE_RESULT result) {
  Packet reply;
  packet_write(reply, PACKET_TYPE::HELLO_REPLY);
  packet_write(reply, HelloReply{result, VERSION.major, VERSION.minor, VERSION.patch});
  log_info(Log_Subsystem::NETWORK, "Sending handshake reply: result=% server_version=%.%.%", result, VERSION.major,
           VERSION.minor, VERSION.patch);
  session_send(session, reply);
}

}  // namespace

void handle_hello_request(Packet& packet, Session_Peer& session) {
  HelloRequest hello;
  HANDSHAKE_RESULT result = HANDSHAKE_RESULT::OK;
  if (!packet_read(packet, &hello)) {
    log_warning(Log_Subsystem::NETWORK, "Handshake: rejecting a peer -- the client predates version reporting.");
    result = HANDSHAKE_RESULT::OUTDATED_CLIENT;
  } else if (hello.major != VERSION.major || hello.minor != VERSION.minor || hello.patch != VERSION.patch) {
    log_warning(Log_Subsystem::NETWORK, "Handshake: rejecting client %.%.% (server is %.%.%).", hello.major, hello.minor,
                hello.patch, VERSION.major, VERSION.minor, VERSION.patch);
    result = HANDSHAKE_RESULT::OUTDATED_CLIENT;
  } else if (hello.build_type != PROJECT_BUILD_TYPE) {
    log_warning(Log_Subsystem::NETWORK, "Handshake: rejecting a % client -- this server is a % build.",
                build_word(hello.build_type), build_word(PROJECT_BUILD_TYPE));
    result = HANDSHAKE_RESULT::BUILD_MISMATCH;
  } else if (session.state == SESSION_STATE::CONNECTED) {
    // A peer past the handshake keeps its state: a repeated HELLO neither logs out nor demotes.
    session.state = SESSION_STATE::HANDSHAKEN;
    session.handshaken_at = session.last_message_at;
  }
  send_hello_reply(session, result);
}

void handle_login_request(Packet& packet, Session_Peer& session) {
  LoginRequest request;
  {
    // The texts live until the frame ends; the login copies what it keeps.
    Push_Allocator temporary{temporary_allocator()};
    packet_read(packet, &request);
  }
  if (!session_packet_failed(packet, session, PACKET_TYPE::LOGIN_REQUEST)) session_login_port.login(session, request);
  // Whatever came of it, the password text does not outlive this message.
  if (request.password.data && request.password.count > 0) sodium_memzero(request.password.data, size_t(request.password.count));
}

void handle_client_handoff_request(Packet& packet, Session_Peer& session) {
  ClientHandoffRequest request;
  packet_read(packet, &request);
  if (session_packet_failed(packet, session, PACKET_TYPE::CLIENT_HANDOFF_REQUEST)) return;
  session_login_port.handoff(session, request);
}

void handle_rpc_request(Packet& packet, Session_Peer& session) {
  RPC_CLIENT_ID id{};
  read_rpc_client_id(packet, &id);  // the dispatcher has read it once already: it is there
  Client_Context context{session.peer, session.player_id, session.player_id ? get_player(session.player_id) : nullptr};
  switch (dispatch_rpc_client(packet, id, context)) {
    // The start-up check refuses a server with a call left without its procedure, so a decoded
    // call always runs.
    case Rpc_Call_Outcome::CALLED:
    case Rpc_Call_Outcome::NOT_SERVED:
      return;
    case Rpc_Call_Outcome::MALFORMED:
      session_packet_failed(packet, session, PACKET_TYPE::RPC);
      return;
    case Rpc_Call_Outcome::UNKNOWN_ID:
      // The peer chooses how often: the first few, then at powers of two.
      if (should_log_repeated_failure(++session.unknown_calls))
        log_warning(Log_Subsystem::NETWORK, "Dropping unknown client RPC id=% from peer=(%) dropped=%.", u16(id),
                    session_peer_text(session.peer), session.unknown_calls);
      return;
  }
}
