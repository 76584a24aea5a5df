// The test client. State: the test's thread only.
#include "support/test_client/test_client.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "engine/socket/socket.h"
#include "generated/rpc_client_send.h"
#include "networking/packet/packet.h"

namespace {

// Polls one connection per client object: the connection flags and the queue of raw messages
// change only inside service(), apart from next_message taking messages off that queue. The
// waiting calls rest on pump_until, which tests a condition and services the connection in turn,
// so a test that stops pumping sees nothing arrive. begin_connect must come before any send, and
// send_bytes drops its bytes until the CONNECT has been serviced. Open clients also stand in a
// list shared by the process, through which the broadcast sender reaches them.
f64 now_seconds() {
  return std::chrono::duration<f64>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void usleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Holds plain pointers and owns none: the constructor adds each client and the destructor must
// take it out, or a later broadcast would reach a destroyed one.
std::vector<Test_Client*>& open_clients() {
  static std::vector<Test_Client*> clients;
  return clients;
}

}  // namespace

// The generated senders' way out: one peer, or every open test client.
void rpc_client_send_packet(Socket_Peer* peer, const Packet& packet) {
  // Only the bytes up to writehead are sent. Nothing is flushed here, unlike in send_bytes.
  if (peer) socket_peer_send(peer, 0, packet.buffer, packet.writehead, Socket_Delivery::RELIABLE);
}
void rpc_client_broadcast_packet(const Packet& packet) {
  // Going through send() skips the clients that are not connected.
  for (Test_Client* client : open_clients()) client->send(packet);
}

Test_Client::Test_Client(std::string_view local_address) {
  socket_initialize();
  host_ = local_address.empty() ? socket_host_create_client(1, 2, 0, 0) : socket_host_create_client_at(local_address, 1, 2);
  open_clients().push_back(this);
}

Test_Client::~Test_Client() {
  auto& clients = open_clients();
  // Each client is registered once, so the element that slides into the erased place needs no
  // second look.
  for (size_t i = 0; i < clients.size(); i++)
    if (clients[i] == this) clients.erase(clients.begin() + s64(i));
  if (host_) {
    // Needs the host, so it comes before the host is destroyed.
    if (peer_ && connected_ && !disconnected_) socket_peer_disconnect_now(peer_, 0);
    socket_host_destroy(host_);
  }
}

bool Test_Client::begin_connect(u16 port, std::string_view server_host) {
  if (!host_) return false;
  peer_ = socket_host_connect(host_, Socket_Address{std::string(server_host), port}, 2, 0);
  return peer_ != nullptr;
}

bool Test_Client::connect(u16 port, f64 seconds, std::string_view server_host) {
  if (!begin_connect(port, server_host)) return false;
  // A disconnect also ends the wait, so a refused connection fails without using up the time.
  // connected_ is never cleared, so a link that opened and closed within one service() call still
  // returns true.
  return pump_until([this] { return connected_ || disconnected_; }, seconds) && connected_;
}

void Test_Client::send_bytes(const std::vector<u8>& bytes) {
  if (peer_ && connected_ && !disconnected_) socket_peer_send(peer_, 0, bytes.data(), s64(bytes.size()), Socket_Delivery::RELIABLE);
  socket_host_flush(host_);
}

void Test_Client::send(const Packet& packet) {
  send_bytes(std::vector<u8>(packet.buffer, packet.buffer + packet.writehead));
}

void Test_Client::send_hello(u8 major, u8 minor, u8 patch, u8 build_type) {
  send_bytes({u8(PACKET_TYPE::HELLO), major, minor, patch, build_type});
}

void Test_Client::send_login(std::string_view name, std::string_view password) {
  std::vector<u8> bytes = {u8(PACKET_TYPE::LOGIN_REQUEST)};
  for (std::string_view text : {name, password}) {
    s64 count = s64(text.size());
    const u8* c = reinterpret_cast<const u8*>(&count);
    // Each text is its length as 8 bytes in the machine's own byte order, then its characters with
    // no terminator: "bob" and "pw" make 1 + 8 + 3 + 8 + 2 = 22 bytes.
    bytes.insert(bytes.end(), c, c + 8);
    bytes.insert(bytes.end(), text.begin(), text.end());
  }
  send_bytes(bytes);
}

void Test_Client::service(u32 wait_ms) {
  Socket_Event event;
  while (socket_host_service(host_, &event, wait_ms) > 0) {
    // Only the first call may wait; the rest drain what is already there.
    wait_ms = 0;
    switch (event.type) {
      case Socket_Event_Type::CONNECT:
        connected_ = true;
        break;
      case Socket_Event_Type::DISCONNECT:
        disconnected_ = true;
        disconnect_code_ = event.data;
        break;
      case Socket_Event_Type::RECEIVE:
        // Copied because the packet is destroyed below, after the replication decode has read it
        // too.
        received_.emplace_back(event.packet.data, event.packet.data + event.packet.size);
        // The size test guards data[0]. The apply runs last in the chain, so only a REPLICATION
        // message that fails to apply is counted.
        if (keep_replicated_ && event.packet.size > 0 && event.packet.data[0] == u8(PACKET_TYPE::REPLICATION) &&
            !apply_replication_message(replicated_, event.packet.data, s64(event.packet.size)))
          unreadable_replication_++;
        socket_packet_destroy(&event.packet);
        break;
      case Socket_Event_Type::NONE:
        break;
    }
  }
}

bool Test_Client::log_in(u16 port, std::string_view server_host, std::string_view name, std::string_view password) {
  if (!connect(port, 10.0, server_host)) return false;
  send_hello();
  // Takes the first message off the queue, so it is not left in pending() for the test.
  next_message();
  send_login(name, password);
  return pump_until([&] {
    // Looks without taking: the login reply stays in pending() for the test to read.
    for (const std::vector<u8>& m : pending())
      if (server_call_id(m) == RPC_SERVER_ID::PLAYER_LOGIN) return true;
    return false;
  }, 30);
}

std::map<u64, std::string> Test_Client::replicated_of_kind(std::string_view kind) const {
  std::map<u64, std::string> out;
  // The " {" makes the kind match whole: "Cart" does not pick up a kind that merely begins with
  // those letters.
  const std::string lead = std::string(kind) + " {";
  for (const auto& [key, text] : replicated_.objects)
    if (text.rfind(lead, 0) == 0) out[key.second] = text;
  return out;
}

bool Test_Client::pump_until(const std::function<bool()>& done, f64 seconds) {
  f64 end = now_seconds() + seconds;
  // The condition is tested before the clock, so one that already holds succeeds even with zero
  // seconds, and the last service() still counts.
  while (!done()) {
    if (now_seconds() > end) return false;
    service(2);
  }
  return true;
}

void Test_Client::pump_for(f64 seconds) {
  f64 end = now_seconds() + seconds;
  while (now_seconds() < end) service(2);
}

std::vector<u8> Test_Client::next_message(f64 seconds) {
  // Messages that came before a disconnect are still handed out, oldest first; only an empty queue
  // gives an empty result.
  if (!pump_until([this] { return !received_.empty() || disconnected_; }, seconds) || received_.empty()) return {};
  std::vector<u8> first = received_.front();
  received_.erase(received_.begin());
  return first;
}

bool pump_clients_until(const std::vector<Test_Client*>& clients, const std::function<bool()>& done, f64 seconds) {
  f64 end = now_seconds() + seconds;
  while (!done()) {
    if (now_seconds() > end) return false;
    // With several clients none may wait, as the waits would add up: 100 clients at 2 ms each
    // would make a round of 200 ms. One sleep of 1 ms per round replaces them.
    for (Test_Client* client : clients) client->service(clients.size() > 1 ? 0 : 2);
    if (clients.size() > 1) usleep_ms(1);
  }
  return true;
}

RPC_SERVER_ID server_call_id(const std::vector<u8>& message) {
  if (message.size() < 3 || message[0] != u8(PACKET_TYPE::RPC_EVENT)) return RPC_SERVER_ID::NONE;
  u16 id = 0;
  // The id follows the type byte at an odd offset, so it is copied out rather than read through a
  // u16 pointer.
  std::memcpy(&id, message.data() + 1, 2);
  return RPC_SERVER_ID(id);
}
