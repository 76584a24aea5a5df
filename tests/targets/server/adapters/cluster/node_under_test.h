#pragma once
// The node under test, in this process: its node host on 127.0.0.1 at a free port, holding the
// cluster secret the fake nodes prove (tests/support/node_peer_fixture.h). The transport must be
// up (socket_initialize) before the start; the stop leaves the node state as a fresh process has
// it.
#include <sodium.h>

#include <string>

#include "game/object/server_config.h"
#include "support/free_port.h"
#include "targets/server/adapters/cluster/node_discovery.h"
#include "targets/server/adapters/cluster/server_nodes.h"
#include "targets/server/cluster_secret.h"

// The game port the node under test announces; it takes no clients, so nothing listens there.
constexpr u16 NODE_UNDER_TEST_GAME_PORT = 40002;

// False when the secret, the port or the host could not be had; *port is the node's port.
inline bool node_under_test_start(const std::string& id, u16* port) {
  if (sodium_init() < 0 || !server_load_cluster_secret("", std::string(64, 'a').c_str()).ok) return false;
  // A port found free may be taken by another process before the host binds it: a few tries.
  for (s32 attempt = 0; attempt < 5; attempt++) {
    *port = free_loopback_udp_port();
    Server_Config config;
    config.node_id = id;
    config.node_advertise = {"127.0.0.1", *port};
    config.port = NODE_UNDER_TEST_GAME_PORT;
    if (server_nodes_start(config) && server_node_state.host != nullptr) return true;
    server_node_state = Server_Node_State{};
  }
  return false;
}

inline void node_under_test_stop() {
  server_nodes_shutdown();
  server_node_state = Server_Node_State{};
  server_cluster_secret_release();
}
