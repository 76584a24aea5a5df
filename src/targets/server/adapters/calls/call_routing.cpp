// The ROUTE_CAMERA call: the camera router decides whether the client stays here.
// State: main thread only.
#include "targets/server/adapters/calls/call_routing.h"

#include "engine/log/log.h"
#include "game/domain/players.h"
#include "networking/packet_diagnostics.h"
#include "networking/socket_peer_info.h"
#include "targets/server/adapters/calls/call_procedures.h"
#include "targets/server/adapters/sessions/client_context.h"
#include "targets/server/adapters/sessions/session_accounts.h"
#include "targets/server/adapters/sessions/session_dispatch.h"
#include "targets/server/adapters/sessions/session_peer.h"

namespace call_routing {

// A camera no node can take ends the connection: the client learns why from the reply and
// may log in again later.
void rpc_route_camera(const Client_Context& context, const RpcClientRouteCameraArgs& args) {
  const Client_Route route = server_route_client_to_camera_owner(context.peer, context.player, args.pos);
  if (route.serve_locally || route.handoff_started) return;
  Session_Peer* session = session_of(context.peer);
  if (!session) return;
  session_send_login_reply(*session, LOGIN_RESULT::OWNER_UNAVAILABLE);
  const Packet_Peer_Info info = packet_peer_info(context.peer);
  log_connection("OWNER_UNAVAILABLE_DISCONNECT_REQUEST", &info);
  session_transport.close(context.peer, 0);
}

}  // namespace call_routing

void install_routing_call_procedures() { rpc_client_procedures.route_camera = call_routing::rpc_route_camera; }
