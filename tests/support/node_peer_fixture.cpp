// The fake server node (see node_peer_fixture.h).
#include "support/node_peer_fixture.h"

#include <cstring>
#include <thread>

#include "engine/socket/socket.h"
#include "engine/timing.h"

namespace {

// Copies the value's memory as it stands, so the argument's type decides the width on the wire: a
// u16 of 3 adds two bytes, 03 00 on a little-endian machine. Callers cast where the type would
// otherwise vary.
template <typename T>
void put(Node_Peer_Bytes& out, T value) {
  u8 bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

// An 8-byte length, then the characters without a terminator: "ab" takes 10 bytes.
void put_string(Node_Peer_Bytes& out, std::string_view text) {
  put(out, s64(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

Node_Peer_Bytes node_peer_hello(u16 version, std::string_view id, std::string_view host, u16 port, s32 workers,
                                u16 game_port) {
  // The braces make a vector holding one byte of value 1; parentheses would make one zero byte
  // instead.
  Node_Peer_Bytes out{1};
  put(out, version);
  put_string(out, id);
  put_string(out, host);
  put(out, port);
  put(out, workers);
  put(out, game_port);
  return out;
}

Node_Peer_Bytes node_peer_heartbeat(std::string_view id) {
  Node_Peer_Bytes out{3};
  put_string(out, id);
  return out;
}

Node_Peer_Bytes node_peer_membership(s64 count, const std::vector<std::pair<std::string, u16>>& members) {
  Node_Peer_Bytes out{2};
  // Written as given and not checked against members.size(), so a test can announce 5 members and
  // carry 2.
  put(out, count);
  for (const auto& [id, port] : members) {
    put_string(out, id);
    put_string(out, "127.0.0.1");
    put(out, port);
  }
  return out;
}

Node_Peer_Bytes node_peer_call(u16 call_id, const Node_Peer_Bytes& arguments) {
  Node_Peer_Bytes out{4};
  put(out, call_id);
  out.insert(out.end(), arguments.begin(), arguments.end());
  return out;
}

Node_Peer_Fixture::Node_Peer_Fixture(std::function<void()> step_node) : step_node_(std::move(step_node)) {}

Node_Peer_Fixture::~Node_Peer_Fixture() {
  if (host_) socket_host_destroy(host_);
}

bool Node_Peer_Fixture::connect(u16 port, std::span<const u8> cluster_secret) {
  host_ = socket_host_create_client(1, 2, 0, 0);
  if (!host_) return false;
  if (!cluster_secret.empty() &&
      !socket_host_set_cluster_secret(host_, cluster_secret.data(), static_cast<s64>(cluster_secret.size()))) {
    return false;
  }
  Socket_Address address;
  address.port = port;
  if (!socket_address_set_host(&address, "127.0.0.1")) return false;
  peer_ = socket_host_connect(host_, address, 2, 0);
  if (!peer_) return false;
  // A peer from the connect call is only a dial under way; service() sets connected_ once the
  // CONNECT event arrives.
  return pump_until([&] { return connected_; });
}

bool Node_Peer_Fixture::accept(u16 port, std::span<const u8> cluster_secret, f64 timeout_seconds) {
  host_ = socket_host_create_server_at("127.0.0.1", port, 1, 2);
  if (!host_) return false;
  if (!cluster_secret.empty() &&
      !socket_host_set_cluster_secret(host_, cluster_secret.data(), static_cast<s64>(cluster_secret.size()))) {
    return false;
  }
  return pump_until([&] { return connected_; }, timeout_seconds);
}

bool Node_Peer_Fixture::send(const Node_Peer_Bytes& bytes) {
  if (!peer_ || !connected_ || disconnected_) return false;
  bool sent = socket_peer_send(peer_, 0, bytes.data(), s64(bytes.size()), Socket_Delivery::RELIABLE);
  socket_host_flush(host_);
  return sent;
}

void Node_Peer_Fixture::service() {
  Socket_Event event;
  // Takes at most 64 waiting events without blocking, so a node that keeps sending cannot hold up
  // the step and the deadline check in pump_until.
  for (s32 i = 0; i < 64 && host_ && socket_host_service(host_, &event, 0) > 0; i++) {
    if (event.type == Socket_Event_Type::CONNECT) {
      connected_ = true;
      peer_ = event.peer;  // the same peer for a dial; the dialling node's for an accept
    }
    if (event.type == Socket_Event_Type::DISCONNECT) {
      disconnected_ = true;
      // With the pointer cleared, send() and close() no longer touch a peer that has gone.
      peer_ = nullptr;
    }
    if (event.type == Socket_Event_Type::RECEIVE) {
      // The bytes are copied out first, because the packet is destroyed on the next line.
      received_.emplace_back(event.packet.data, event.packet.data + event.packet.size);
      socket_packet_destroy(&event.packet);
    }
  }
}

// Each round handles the fixture's events, steps the node, then asks done, so done is asked at
// least once even with a timeout of zero. The round cap is a second bound beside the clock: 100000
// sleeps of 200 microseconds last at least 20 seconds, so the default 2 second deadline comes
// first.
bool Node_Peer_Fixture::pump_until(const std::function<bool()>& done, f64 timeout_seconds) {
  f64 deadline = seconds_since_init() + timeout_seconds;
  for (s64 round = 0; round < 100000; round++) {
    service();
    if (step_node_) step_node_();
    if (done()) return true;
    if (seconds_since_init() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

bool Node_Peer_Fixture::close() {
  // Without a peer there is nothing to wait for, so this counts as closed.
  if (!peer_ || disconnected_) return true;
  socket_peer_disconnect(peer_, 0);
  return pump_until([&] { return disconnected_; });
}

s64 Node_Peer_Fixture::received_of_type(u8 type) const {
  s64 count = 0;
  // The empty check comes first because message[0] needs at least one byte.
  for (const Node_Peer_Bytes& message : received_) count += !message.empty() && message[0] == type ? 1 : 0;
  return count;
}
