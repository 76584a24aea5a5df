#pragma once
// A client connection's session record: where it stands (connected, handshaken, verifying a
// password, logged in), its message budget, the player bound to it and a close it owes. One per
// peer of the client host, held in the peer's `data`. State: main thread only.
#include <string>

#include "engine/base.h"
#include "generated/records.h"
#include "networking/packet_diagnostics.h"

struct Socket_Peer;

// Each peer may send 256 messages per second with bursts of 512, and 1 MiB per second.
constexpr f64 SESSION_MESSAGES_PER_SECOND = 256.0;
constexpr f64 SESSION_MESSAGE_BURST = 512.0;
constexpr f64 SESSION_BYTES_PER_SECOND = 1024.0 * 1024.0;
constexpr f64 SESSION_BYTE_BURST = 1024.0 * 1024.0;

// A client whose unacknowledged reliable bytes pass this is closed: it is not reading, and every
// byte waiting for it is the server's memory.
constexpr s64 SESSION_SLOW_READER_BYTES = 8 * 1024 * 1024;

struct Session_Token_Bucket {
  f64 messages = SESSION_MESSAGE_BURST;
  f64 bytes = SESSION_BYTE_BURST;
  f64 refilled_at = 0;
};

// Refills for the time since the last call, then takes one message of `bytes`; false (and
// nothing taken) when either budget cannot pay for it.
bool session_bucket_take(Session_Token_Bucket& bucket, f64 now, s64 bytes);

struct Session_Peer {
  Socket_Peer* peer = nullptr;
  SESSION_STATE state = SESSION_STATE::CONNECTED;
  u64 player_id = 0;  // bound by a completed login, 0 before
  f64 connected_at = 0;
  f64 handshaken_at = 0;
  f64 last_message_at = 0;  // when the message being handled was dispatched
  Session_Token_Bucket bucket;
  // Set once a message earned a close: later messages of the peer are dropped unread, and the
  // close goes out at the next network phase, after the frame's sends (the ERROR) were flushed.
  DISCONNECT_CODE close_code = DISCONNECT_CODE::NONE;
  u64 unauthenticated_calls = 0;  // for throttling their warning
  u64 unknown_calls = 0;          // the same, for calls of an unknown id
  u64 serial = 0;                 // unique per connection, so work waiting for it finds it again
};

// The session of a peer of the client host; null for a peer without one.
Session_Peer* session_of(const Socket_Peer* peer);
// The open session with that serial; null once its connection is gone.
Session_Peer* session_by_serial(u64 serial);
// The peer's description in log lines: address, port, state and connection ids.
std::string session_peer_text(const Socket_Peer* peer);
