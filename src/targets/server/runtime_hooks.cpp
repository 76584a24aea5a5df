// State: main thread only.
#include "targets/server/runtime_hooks.h"

#include "engine/socket/socket.h"

namespace {

void nothing() {}
// init ends at the first step that returns false, so an absent part has to report success.
bool succeed() { return true; }
u64 zero() { return 0; }
Socket_Host* no_host() { return nullptr; }
void no_persistence(bool, bool, bool) {}

// The packet of a RECEIVE event is the handler's to destroy, so dropping one unread still has to
// free it.
void release_packet(Socket_Event* event) {
  if (event->type == Socket_Event_Type::RECEIVE) socket_packet_destroy(&event->packet);
}

}  // namespace

// The struct gives its pointers no initial value, so a slot added there needs a line here too.
Server_Runtime_Hooks default_server_runtime_hooks() {
  Server_Runtime_Hooks hooks;
  hooks.reset_server_sessions = nothing;
  hooks.process_network = release_packet;
  hooks.server_nodes_start = succeed;
  hooks.server_nodes_update = nothing;
  hooks.server_nodes_shutdown = nothing;
  hooks.server_node_host = no_host;
  hooks.server_unit_placement_revision = zero;
  hooks.load_persistent_server_state = succeed;
  hooks.server_load_economy_state = succeed;
  hooks.start_server_chunk_generation = succeed;
  hooks.stop_server_chunk_generation = nothing;
  hooks.send_network_persistence = no_persistence;
  hooks.shutdown_flush_persistent_state = nothing;
  hooks.player_count = zero;
  hooks.logged_in_player_count = zero;
  return hooks;
}

// Replace slots only after static initialisation; before that, this initialiser could still put
// the defaults back.
Server_Runtime_Hooks server_runtime_hooks = default_server_runtime_hooks();
