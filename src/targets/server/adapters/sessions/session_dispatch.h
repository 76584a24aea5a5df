#pragma once
// The session dispatcher: one received client message through the declared session rows
// (generated/session_packet_dispatch.h): its type byte (and for a remote call its call id), the
// row's states, the peer's message budget, then the row's handler, which decodes with the
// generated readers. A refusal answers as the row says and counts by reason; a message that does
// not decode is answered with ERROR and earns a close; a type no row names is ignored silently.
// State: main thread only (inside the tick's command phase, and tests).
#include <string_view>
#include <vector>

#include "engine/base.h"
#include "engine/ports/port_tables.h"
#include "generated/records.h"
#include "generated/session_packet_dispatch.h"

struct Packet;
struct Socket_Peer;
struct Session_Peer;

// What became of one message; exactly one per message.
enum class Session_Outcome : u8 {
  HANDLED,        // its handler ran and it decoded
  IGNORED,        // no row names its type (or it is empty): no reply, no log line
  REFUSED_STATE,  // the sender's state may not send it: the row's refusal went out
  RATE_LIMITED,   // the peer's budget ran out: it is being closed
  MALFORMED,      // it did not decode: ERROR (or a HELLO_REPLY) went out, and a close for all but HELLO
  DROPPED,        // the peer already owes a close: dropped unread
};
std::string_view session_outcome_name(Session_Outcome outcome);

// Refusal reasons of the refused-messages counter.
enum class Session_Refusal_Reason : u8 { SESSION_STATE = 0, RATE_LIMITED = 1, MALFORMED = 2, COUNT = 3 };
std::string_view session_refusal_reason_name(Session_Refusal_Reason reason);
u64 session_refused_total(Session_Refusal_Reason reason);
void reset_session_refusals();

// The dispatcher's way out: sending a message to a peer and closing it with a code. Defaults to
// the transport (reliable, channel 0); tests and the fuzz target record instead. `close` lingers
// until the queued messages are out; `close_now` drops them and raises no DISCONNECT;
// `queued_bytes` is what the transport still holds for the peer in reliable bytes.
struct Session_Transport {
  bool (*send)(Socket_Peer* peer, const void* data, s64 size);
  void (*close)(Socket_Peer* peer, u32 code);
  void (*close_now)(Socket_Peer* peer, u32 code);
  s64 (*queued_bytes)(const Socket_Peer* peer);
};
QUORLS_PORT_SLOTS(Session_Transport, send, close, close_now, queued_bytes);
Session_Transport default_session_transport();
extern Session_Transport session_transport;

Session_Outcome session_dispatch(Session_Peer& session, const u8* data, s64 size, f64 now,
                                 const Session_Packet_Row* rows = session_packet_rows);

// Sends a whole message to the session's peer.
void session_send(Session_Peer& session, const Packet& packet);
// LOGIN_REPLY: the result, then for OK the player id and the camera position.
void session_send_login_reply(Session_Peer& session, LOGIN_RESULT result, u64 player_id = 0, vec2 camera = {0, 0});
// ERROR: the code, then the refused message's type byte.
void session_send_protocol_error(Session_Peer& session, ERROR_CODE code, PACKET_TYPE refused);
// For handlers, once after reading a message's fields: when the packet failed, logs "Malformed %
// request.", sends ERROR MALFORMED_REQUEST with the type and returns true.
bool session_packet_failed(Packet& packet, Session_Peer& session, PACKET_TYPE type);
// Marks the session to be closed with `code` after this frame's sends (once; the first code wins).
void session_request_close(Session_Peer& session, DISCONNECT_CODE code);
// Closes every session of the host that owes a close. Called at the start of the network phase,
// after the previous frame's flush put their last messages on the wire.
void session_close_pending(const std::vector<Socket_Peer*>& peers);
