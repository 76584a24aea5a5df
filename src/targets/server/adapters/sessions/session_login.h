#pragma once
// The login and hand-off behind the session rows: a port, so the dispatcher and the handshake
// stand without them. Until a node serves logins its default refuses names no account may have
// with UNKNOWN_ACCOUNT and answers the rest OWNER_UNAVAILABLE. A hand-off request on a
// connection that belongs to a player gets ALREADY_AUTHENTICATED; otherwise, without a ticket
// store, HANDOFF_REJECTED with a log line.
// State: main thread only.
#include "engine/ports/port_tables.h"

struct Session_Peer;
struct LoginRequest;
struct ClientHandoffRequest;

struct Session_Login_Port {
  // A decoded LOGIN_REQUEST from a peer allowed to send it. The caller wipes the password.
  void (*login)(Session_Peer& session, const LoginRequest& request);
  // A decoded CLIENT_HANDOFF_REQUEST from a handshaken peer.
  void (*handoff)(Session_Peer& session, const ClientHandoffRequest& request);
};
QUORLS_PORT_SLOTS(Session_Login_Port, login, handoff);
Session_Login_Port default_session_login_port();
extern Session_Login_Port session_login_port;
