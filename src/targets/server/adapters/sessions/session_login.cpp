// The login port's lone defaults. State: main thread only.
#include "targets/server/adapters/sessions/session_login.h"

#include "engine/log/log.h"
#include "generated/records.h"
#include "networking/packet/packet.h"
#include "targets/server/adapters/sessions/login_rules.h"
#include "targets/server/adapters/sessions/session_dispatch.h"
#include "targets/server/adapters/sessions/session_peer.h"

namespace {

void login_not_served(Session_Peer& session, const LoginRequest& request) {
  // A name no account may have is refused whoever serves logins, before any store or hashing.
  if (!login_name_acceptable(request.username.view())) {
    log_warning(Log_Subsystem::NETWORK, "Login: refusing a user name of % bytes from peer=(%): not a valid account name.",
                request.username.count, session_peer_text(session.peer));
    session_send_login_reply(session, LOGIN_RESULT::UNKNOWN_ACCOUNT);
    return;
  }
  log_warning(Log_Subsystem::NETWORK, "Refusing a login from peer=(%): logins are not served on this node.",
              session_peer_text(session.peer));
  session_send_login_reply(session, LOGIN_RESULT::OWNER_UNAVAILABLE);
}

// A connection that belongs to a player already cannot take another; otherwise the token must
// name a ticket, and a node without the cluster holds none.
void handoff_without_ticket(Session_Peer& session, const ClientHandoffRequest&) {
  if (session.state == SESSION_STATE::LOGGED_IN) {
    session_send_login_reply(session, LOGIN_RESULT::ALREADY_AUTHENTICATED);
    return;
  }
  log_warning(Log_Subsystem::NETWORK, "client.handoff rejected peer=(%).", session_peer_text(session.peer));
  session_send_login_reply(session, LOGIN_RESULT::HANDOFF_REJECTED);
}

}  // namespace

Session_Login_Port default_session_login_port() { return {login_not_served, handoff_without_ticket}; }
Session_Login_Port session_login_port = default_session_login_port();
QUORLS_REGISTER_PORT(Session_Login_Port, session_login_port);
