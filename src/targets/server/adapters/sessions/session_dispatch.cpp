// The session dispatcher. State: main thread only; the refusal counters are read by the metrics
// document on the same thread.
#include "targets/server/adapters/sessions/session_dispatch.h"

#include <algorithm>
#include <vector>

#include "engine/log/log.h"
#include "engine/socket/socket.h"
#include "networking/packet/packet.h"
#include "networking/packet_diagnostics.h"
#include "networking/socket_peer_info.h"
#include "targets/server/adapters/sessions/session_peer.h"

namespace {

// Indexed by the reason's numeric value and sized by COUNT, so a new reason has to be declared
// before COUNT to get a slot.
u64 refused[size_t(Session_Refusal_Reason::COUNT)] = {};

bool transport_send(Socket_Peer* peer, const void* data, s64 size) {
  return socket_peer_send(peer, 0, data, size, Socket_Delivery::RELIABLE);
}
void transport_close(Socket_Peer* peer, u32 code) { socket_peer_disconnect(peer, code); }
void transport_close_now(Socket_Peer* peer, u32 code) { socket_peer_disconnect_now(peer, code); }
s64 transport_queued_bytes(const Socket_Peer* peer) { return socket_peer_queued_reliable_bytes(peer); }

// COUNT is not a valid argument: it would index one past the end of the array, and nothing here
// checks for it.
void count_refusal(Session_Refusal_Reason reason) { refused[size_t(reason)]++; }

// The row's refusal for a sender in the wrong state: a peer that has not passed the handshake
// gets what the row names; any other state gets ERROR SESSION_STATE.
void refuse_state(Session_Peer& session, PACKET_TYPE type, const Session_Packet_Row& row) {
  count_refusal(Session_Refusal_Reason::SESSION_STATE);
  // Both conditions matter: a CONNECTED peer whose row names another refusal falls through to the
  // ERROR below.
  if (session.state == SESSION_STATE::CONNECTED && row.refusal == SESSION_REFUSAL::HANDSHAKE_REQUIRED) {
    log_info(Log_Subsystem::NETWORK, "Refusing % from peer=(%): no handshake yet.", type, session_peer_text(session.peer));
    session_send_login_reply(session, LOGIN_RESULT::HANDSHAKE_REQUIRED);
    return;
  }
  session_send_protocol_error(session, ERROR_CODE::SESSION_STATE, type);
}

}  // namespace

void session_send_login_reply(Session_Peer& session, LOGIN_RESULT result, u64 player_id, vec2 camera) {
  Packet reply;
  packet_write(reply, PACKET_TYPE::LOGIN_REPLY);
  packet_write(reply, result);
  // For any other result the message ends after the result, and the id and camera passed in are
  // ignored. A reader has to check the result before reading further.
  if (result == LOGIN_RESULT::OK) packet_write(reply, LoginAccepted{player_id, camera});
  session_send(session, reply);
}

std::string_view session_outcome_name(Session_Outcome outcome) {
  switch (outcome) {
    case Session_Outcome::HANDLED: return "HANDLED";
    case Session_Outcome::IGNORED: return "IGNORED";
    case Session_Outcome::REFUSED_STATE: return "REFUSED_STATE";
    case Session_Outcome::RATE_LIMITED: return "RATE_LIMITED";
    case Session_Outcome::MALFORMED: return "MALFORMED";
    case Session_Outcome::DROPPED: return "DROPPED";
  }
  return "UNKNOWN";
}

std::string_view session_refusal_reason_name(Session_Refusal_Reason reason) {
  switch (reason) {
    case Session_Refusal_Reason::SESSION_STATE: return "session_state";
    case Session_Refusal_Reason::RATE_LIMITED: return "rate_limited";
    case Session_Refusal_Reason::MALFORMED: return "malformed";
    case Session_Refusal_Reason::COUNT: break;
  }
  return "unknown";
}

u64 session_refused_total(Session_Refusal_Reason reason) {
  // The bound keeps COUNT, or a larger value cast to the enum, from reading past the array.
  return reason < Session_Refusal_Reason::COUNT ? refused[size_t(reason)] : 0;
}

void reset_session_refusals() {
  for (u64& count : refused) count = 0;
}

Session_Transport default_session_transport() {
  return {transport_send, transport_close, transport_close_now, transport_queued_bytes};
}
// session_send and session_close_pending call through this table, so replacing a member redirects
// every message and close they make.
Session_Transport session_transport = default_session_transport();
QUORLS_REGISTER_PORT(Session_Transport, session_transport);

bool session_bucket_take(Session_Token_Bucket& bucket, f64 now, s64 bytes) {
  f64 elapsed = now - bucket.refilled_at;
  // Messages handled with the same `now` share one refill. If `now` goes backwards, refilled_at
  // stays put, so no interval is credited twice.
  if (elapsed > 0) {
    bucket.messages = std::min(SESSION_MESSAGE_BURST, bucket.messages + elapsed * SESSION_MESSAGES_PER_SECOND);
    bucket.bytes = std::min(SESSION_BYTE_BURST, bucket.bytes + elapsed * SESSION_BYTES_PER_SECOND);
    bucket.refilled_at = now;
  }
  // Both budgets are tested before either is charged. Since a refill caps the bytes at
  // SESSION_BYTE_BURST, a larger message does not pass after one, however long the peer was idle.
  if (bucket.messages < 1.0 || bucket.bytes < f64(bytes)) return false;
  bucket.messages -= 1.0;
  bucket.bytes -= f64(bytes);
  return true;
}

// The cast is unchecked: a peer's data has to be null or point to its Session_Peer.
Session_Peer* session_of(const Socket_Peer* peer) { return peer ? static_cast<Session_Peer*>(peer->data) : nullptr; }

std::string session_peer_text(const Socket_Peer* peer) {
  if (!peer) return log_peer_string(nullptr);
  Packet_Peer_Info info = packet_peer_info(peer);
  return log_peer_string(&info);
}

void session_send(Session_Peer& session, const Packet& packet) {
  if (!session.peer) return;
  // The transport's result is dropped, so callers do not learn whether the message was accepted.
  session_transport.send(session.peer, packet.buffer, packet.writehead);
}

void session_send_protocol_error(Session_Peer& session, ERROR_CODE code, PACKET_TYPE refused_type) {
  Packet error;
  packet_write(error, PACKET_TYPE::ERROR);
  packet_write(error, ProtocolError{code, refused_type});
  session_send(session, error);
}

// Leaves packet.failed set, so after the handler returns session_dispatch still sees the failure,
// counts it and requests the close.
bool session_packet_failed(Packet& packet, Session_Peer& session, PACKET_TYPE type) {
  if (!packet.failed) return false;
  log_warning(Log_Subsystem::NETWORK, "Malformed % request.", type);
  session_send_protocol_error(session, ERROR_CODE::MALFORMED_REQUEST, type);
  return true;
}

void session_request_close(Session_Peer& session, DISCONNECT_CODE code) {
  if (session.close_code == DISCONNECT_CODE::NONE) session.close_code = code;
}

void session_close_pending(const std::vector<Socket_Peer*>& peers) {
  for (Socket_Peer* peer : peers) {
    Session_Peer* session = session_of(peer);
    // The close code is not cleared here; the state test is what skips a peer that has already
    // left CONNECTED.
    if (!session || session->close_code == DISCONNECT_CODE::NONE || peer->state != Socket_Peer_State::CONNECTED) continue;
    log_info(Log_Subsystem::NETWORK, "Closing peer=(%) with code %.", session_peer_text(peer), session->close_code);
    session_transport.close(peer, u32(session->close_code));
  }
}

Session_Outcome session_dispatch(Session_Peer& session, const u8* data, s64 size, f64 now, const Session_Packet_Row* rows) {
  // Comes before the budget and the counters, so a dropped message changes neither.
  if (session.close_code != DISCONNECT_CODE::NONE) return Session_Outcome::DROPPED;
  if (!data || size <= 0) return Session_Outcome::IGNORED;
  Packet packet;
  init_packet_to_read(packet, data, size);
  PACKET_TYPE type{};
  packet_read_checked(packet, &type);
  // Indexed by the raw byte from the wire, so the table needs an entry for each value from 0 to
  // 255; an entry without a handler means the type is ignored.
  const Session_Packet_Row& row = rows[u8(type)];
  if (!row.handler) return Session_Outcome::IGNORED;

  // A remote call names its call before anything else: a message too short for the id is
  // malformed whoever sends it.
  RPC_CLIENT_ID call{};
  if (type == PACKET_TYPE::RPC) {
    if (!read_rpc_client_id(packet, &call)) {
      // Called for the ERROR reply; the close requested below is only a mark, so the reply is
      // handed to the transport first.
      session_packet_failed(packet, session, type);
      log_warning(Log_Subsystem::NETWORK, "Dropped malformed packet of type %.", type);
      count_refusal(Session_Refusal_Reason::MALFORMED);
      session_request_close(session, DISCONNECT_CODE::MALFORMED_MESSAGE);
      return Session_Outcome::MALFORMED;
    }
    // Back to just after the type byte.
    packet.readhead = 1;  // the handler reads the id again
  }

  // Refusals cost budget too, or a peer could flood the node with messages it may not send.
  if (!session_bucket_take(session.bucket, now, size)) {
    count_refusal(Session_Refusal_Reason::RATE_LIMITED);
    log_warning(Log_Subsystem::NETWORK, "Closing peer=(%): it sent more than its message budget allows.",
                session_peer_text(session.peer));
    // Once marked, the peer's next messages return DROPPED at the top, so a flood does not repeat
    // this warning or the count.
    session_request_close(session, DISCONNECT_CODE::RATE_LIMITED);
    return Session_Outcome::RATE_LIMITED;
  }

  // A refusal for state requests no close: the peer may go on, for example with a HELLO, and try
  // again.
  if (!session_packet_allowed(row, session.state)) {
    // The counter grows only for remote calls, since the type is tested first, and it belongs to
    // the session, so one noisy peer does not silence the log for others.
    if (type == PACKET_TYPE::RPC && socket_failure_should_log(++session.unauthenticated_calls))
      log_warning(Log_Subsystem::NETWORK, "Dropping unauthenticated client RPC id=% from peer=(%).", u16(call),
                  session_peer_text(session.peer));
    refuse_state(session, type, row);
    return Session_Outcome::REFUSED_STATE;
  }

  // Set before the handler runs because handle_hello_request copies it into handshaken_at.
  session.last_message_at = now;
  row.handler(packet, session);
  // Handlers return nothing; a failed read shows only in this flag, and the reply to it is the
  // handler's job.
  if (!packet.failed) return Session_Outcome::HANDLED;
  log_warning(Log_Subsystem::NETWORK, "Dropped malformed packet of type %.", type);
  count_refusal(Session_Refusal_Reason::MALFORMED);
  // A HELLO cut short was answered with its own reply, and the client decides what to do.
  if (type != PACKET_TYPE::HELLO) session_request_close(session, DISCONNECT_CODE::MALFORMED_MESSAGE);
  return Session_Outcome::MALFORMED;
}
