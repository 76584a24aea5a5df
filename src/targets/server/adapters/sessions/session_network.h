#pragma once
// The client host's events into sessions: a CONNECT opens a session record on the peer, a
// RECEIVE is copied into the queue of client messages (the transport's message is released at
// once), a DISCONNECT drops the peer's queued messages and its session. The tick's command phase
// runs the queue through the dispatcher; the frame's network phase closes the sessions that owe
// a close, those idle too long and those that stopped reading. State: main thread only.
#include "engine/base.h"

struct Socket_Event;
struct Socket_Peer;

// A peer that has not sent a good HELLO within this long is closed, and so is one that has
// passed the handshake but not logged in within the second: a connection waiting for its login
// holds a client slot, so it may not wait long (the game's client connects again by itself).
constexpr f64 SESSION_HELLO_TIMEOUT_SECONDS = 10.0;
constexpr f64 SESSION_LOGIN_TIMEOUT_SECONDS = 30.0;
constexpr f64 SESSION_CLOCK_BROADCAST_SECONDS = 10.0;
// Connections from one address that have not logged in (waiting for their handshake, their
// login or its password check): a further one is closed at once, so one address cannot hold the
// client slots; logged-in connections do not count, and none is ever closed for a newcomer.
constexpr s64 SESSION_PRELOGIN_CONNECTIONS_PER_ADDRESS = 4;

struct Session_Peer;

void process_session_network_event(Socket_Event* event);
// Marks the session to be closed when it has waited too long for its handshake or its login.
void session_close_if_idle(Session_Peer& session, f64 now);
// Runs and empties the queue; messages of peers no longer connected are dropped silently.
void process_session_commands();
// Closes at once, dropping what was queued for it, a connected peer for which the transport holds
// more than SESSION_SLOW_READER_BYTES reliable bytes, and ends its session as a disconnect would.
// True when it closed the peer.
bool session_close_if_slow_reader(Socket_Peer* peer);
// The network phase's session step at `now`: the clock broadcast every 10 s, pending closes, the
// two time-outs, then the slow readers.
void update_sessions(f64 now);
void reset_sessions();

s64 queued_session_message_count();
s64 session_count();

// Fills the server's session ports and the client call hooks.
void install_server_sessions();
