#pragma once
// A fake server node for the node transport's tests: a raw transport host that dials a node host
// on 127.0.0.1 and sends hand-made node messages, byte by byte, so a test can send what no real
// node would (cut-short bodies, lying counts, other versions). The messages are built here from
// the wire layout, not with the node code under test. Every wait is bounded in time.
// State: the test's thread only.
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base.h"

struct Socket_Host;
struct Socket_Peer;

using Node_Peer_Bytes = std::vector<u8>;

// The node protocol's version a current node speaks.
constexpr u16 NODE_PEER_VERSION = 3;
// The game port a fake node announces: fakes take no clients, so nothing listens there.
constexpr u16 NODE_PEER_GAME_PORT = 40001;

// Message builders: the type byte, then the body as the node protocol lays it out.
Node_Peer_Bytes node_peer_hello(u16 version, std::string_view id, std::string_view host, u16 port, s32 workers,
                                u16 game_port = NODE_PEER_GAME_PORT);
Node_Peer_Bytes node_peer_heartbeat(std::string_view id);
// A MEMBERSHIP that announces `count` members and carries the given ones (host 127.0.0.1).
Node_Peer_Bytes node_peer_membership(s64 count, const std::vector<std::pair<std::string, u16>>& members);
// A node call: the type byte, the u16 call id and the argument bytes.
Node_Peer_Bytes node_peer_call(u16 call_id, const Node_Peer_Bytes& arguments);

class Node_Peer_Fixture {
 public:
  // Runs the node under test for one step while the fixture waits (its host's events, etc.).
  explicit Node_Peer_Fixture(std::function<void()> step_node);
  ~Node_Peer_Fixture();
  Node_Peer_Fixture(const Node_Peer_Fixture&) = delete;
  Node_Peer_Fixture& operator=(const Node_Peer_Fixture&) = delete;

  // Dials 127.0.0.1:port and waits for the connection. False when it did not come up in time.
  // With a secret the fake peer proves it as a node does; without, it is the unproven kind.
  bool connect(u16 port, std::span<const u8> cluster_secret = {});
  // Listens on 127.0.0.1:port and waits, servicing the node under test, until the node dials in.
  // False when nothing came in time.
  bool accept(u16 port, std::span<const u8> cluster_secret, f64 timeout_seconds = 2.0);
  bool send(const Node_Peer_Bytes& bytes);
  // Services both sides until `done` holds; false when it did not within the time limit.
  bool pump_until(const std::function<bool()>& done, f64 timeout_seconds = 2.0);
  // Closes the connection and waits until both sides have seen it go.
  bool close();

  bool connected() const { return connected_; }
  bool disconnected() const { return disconnected_; }
  // Every message the node sent, in arrival order.
  const std::vector<Node_Peer_Bytes>& received() const { return received_; }
  // How many received messages start with this type byte.
  s64 received_of_type(u8 type) const;

 private:
  void service();

  std::function<void()> step_node_;
  Socket_Host* host_ = nullptr;
  Socket_Peer* peer_ = nullptr;
  bool connected_ = false;
  bool disconnected_ = false;
  std::vector<Node_Peer_Bytes> received_;
};
