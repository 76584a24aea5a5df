/*
 * Plays the server's side of the client's connection over loopback sockets and drives the real
 * client network code against it. One pass lets each fake server take its socket events and then
 * pumps the client once; the waiting helpers repeat passes until a condition holds or time runs
 * out. Calls the client makes through its session port land in the global port_record, which SetUp
 * clears. Tests answer the handshake and login with hand-packed replies. Servers must be closed
 * before the transport shuts down.
 */
#include "fake_game_server.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "engine/memory.h"
#include "engine/socket/socket_enet.h"
#include "game/domain/players.h"
#include "game/world/chunk.h"
#include "support/free_port.h"
#include "targets/client/client_time.h"

namespace client_network_testing {

namespace {

constexpr s64 SERVER_PEERS = 8;
// Replies go out reliably on channel 0, while keep_sending() uses channel 1, unsequenced.
constexpr s64 SERVER_CHANNELS = 2;
// A sending thread stops by itself after this, should a test forget it.
constexpr auto SENDER_LIMIT = std::chrono::seconds(20);

void sleep_ms(s64 ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void record_world_reset() { port_record.world_resets++; }
void record_suspended(chunk_key key) { port_record.suspended.push_back(key); }
void record_initialized(Chunk* chunk) { port_record.initialized.push_back(chunk); }
void record_resubscribe() {
  port_record.resubscribes++;
  // Copied at the moment of the call, so a test can tell whether the game state had already
  // changed when the resubscribe came.
  port_record.state_at_resubscribe = game_state;
}
void record_camera(vec2 position) {
  port_record.cameras.push_back(position);
  port_record.handoff_token_at_camera = client_session.pending_handoff.token;
}
void record_save_baseline(vec2 position, f64 now) { port_record.save_baselines.push_back({position, now}); }
void record_screen_message(std::string_view text, vec4 colour) {
  port_record.screen_messages.push_back({std::string(text), colour});
}
void record_replication(Packet&) {
  port_record.replications++;
  // Makes handling a message appear to cost time: with replication_ms at 4, three messages move
  // the fake clock on by 12 ms. Without a clock only the count changes.
  if (port_record.clock) port_record.clock->advance_ms(port_record.replication_ms);
}

}  // namespace

Session_Port_Record port_record;

Fake_Game_Server::~Fake_Game_Server() { close(); }

bool Fake_Game_Server::start() {
  for (int attempt = 0; attempt < 20 && !host_; ++attempt) {
    const u16 candidate = free_loopback_udp_port();
    host_ = socket_host_create_server(candidate, SERVER_PEERS, SERVER_CHANNELS, 0, 0);
    if (host_) port_ = candidate;
  }
  return host_ != nullptr;
}

// The sending thread uses host_, so it is joined before the host is destroyed. The peer pointers
// belong to that host and are dropped with it. A second call finds nothing to do, which lets
// TearDown close a server that its destructor closes again.
void Fake_Game_Server::close() {
  stop_sending();
  if (host_) socket_host_destroy(host_);
  host_ = nullptr;
  connections_.clear();
  client_ = nullptr;
}

// Closed connections stay in the list, so the open check keeps an old entry from matching when a
// peer record is used again.
Fake_Game_Server::Connection* Fake_Game_Server::find(Socket_Peer* peer) {
  for (Connection& c : connections_)
    if (c.peer == peer && c.open) return &c;
  return nullptr;
}

void Fake_Game_Server::service() {
  if (!host_) return;
  Socket_Event event;
  // Bounded: a flood from the client cannot keep one pass going.
  for (int n = 0; n < 4096 && socket_host_service(host_, &event, 0) > 0; ++n) {
    switch (event.type) {
      case Socket_Event_Type::CONNECT: connections_.push_back({event.peer, false, true}); break;
      case Socket_Event_Type::DISCONNECT:
        if (Connection* c = find(event.peer)) {
          c->open = false;
          // A connection that closes without having sent a message is not counted.
          if (c->greeted) client_disconnects_++;
          if (client_ == event.peer) client_ = nullptr;
        }
        break;
      case Socket_Event_Type::RECEIVE:
        if (Connection* c = find(event.peer)) {
          if (!c->greeted) greeted_++;
          c->greeted = true;
          // The latest peer to send a message becomes the client; a connection that stays silent
          // never does.
          client_ = event.peer;
        }
        // The bytes are copied out because the packet is destroyed on the next line.
        messages_.emplace_back(reinterpret_cast<const char*>(event.packet.data), size_t(event.packet.size));
        socket_packet_destroy(&event.packet);
        break;
      case Socket_Event_Type::NONE: break;
    }
  }
}

void Fake_Game_Server::flush() {
  if (host_) socket_host_flush(host_);
}

std::vector<std::string> Fake_Game_Server::take_messages() {
  std::vector<std::string> out;
  out.swap(messages_);
  return out;
}

bool Fake_Game_Server::send(std::string_view bytes) {
  Socket_Peer* peer = client();
  if (!peer) return false;
  const bool sent = socket_peer_send(peer, 0, bytes.data(), s64(bytes.size()), Socket_Delivery::RELIABLE);
  flush();
  return sent;
}

// Builds a sealed message with no payload directly on ENet, so the packet is exactly the seal's
// overhead in size.
bool Fake_Game_Server::send_empty() {
  Socket_Peer* peer = client();
  ENet_Peer_Backend* pb = enet_peer_backend(peer);
  if (!pb || !pb->enet) return false;
  // Given no data, ENet allocates the buffer without filling it; socket_seal() writes the
  // contents.
  ENetPacket* packet = enet_packet_create(nullptr, size_t(SOCKET_SEAL_OVERHEAD), ENET_PACKET_FLAG_RELIABLE);
  if (!packet) return false;
  u64& counter = pb->session.send_reliable[0];
  const Socket_Sealed_Header header{Socket_Wire_Kind::DATA, 0, Socket_Seal_Class::RELIABLE, counter};
  socket_seal(pb->session, header, nullptr, 0, packet->data);
  if (enet_peer_send(pb->enet, 0, packet) < 0) {
    // ENet takes ownership only of a packet it queued, so a refused one is freed here. The counter
    // has not moved yet, and the next reliable message uses the same number.
    enet_packet_destroy(packet);
    return false;
  }
  ++counter;
  flush();
  return true;
}

void Fake_Game_Server::disconnect_client(u32 code) {
  if (Socket_Peer* peer = client()) socket_peer_disconnect(peer, code);
  flush();
}

// Replaces any sender already running, then repeats the message about once a millisecond from its
// own thread. No lock guards the host or the connection list, so the caller must not service this
// server until stop_sending() returns.
void Fake_Game_Server::keep_sending(std::string message, bool answer_transport) {
  stop_sending();
  if (!host_ || !client()) return;
  stop_sender_ = false;
  sender_ = std::thread([this, message = std::move(message), answer_transport] {
    const auto limit = std::chrono::steady_clock::now() + SENDER_LIMIT;
    while (!stop_sender_ && std::chrono::steady_clock::now() < limit) {
      // service() forgets the client once its close is seen, before the record is freed.
      if (answer_transport) service();
      Socket_Peer* peer = client();
      if (peer && peer->state == Socket_Peer_State::CONNECTED)
        socket_peer_send(peer, 1, message.data(), s64(message.size()), Socket_Delivery::UNSEQUENCED);
      socket_host_flush(host_);
      sleep_ms(1);
    }
  });
}

// The joinable check makes this harmless when no thread was started or it was already joined.
void Fake_Game_Server::stop_sending() {
  stop_sender_ = true;
  if (sender_.joinable()) sender_.join();
}

std::string bytes_of(const Packet& packet) {
  return std::string(reinterpret_cast<const char*>(packet.buffer), size_t(packet.writehead));
}

// Copies the value in the machine's own byte order, which is little-endian on the usual targets:
// 258 becomes 02 01 and six zero bytes.
std::string le64(u64 value) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &value, 8);
  return out;
}

std::string hello_reply(HANDSHAKE_RESULT result) {
  return message(PACKET_TYPE::HELLO_REPLY, HelloReply{result, 0, 1, 14});
}

std::string login_accepted(u64 player_id, vec2 camera) {
  Packet packet;
  packet_write(packet, PACKET_TYPE::LOGIN_REPLY);
  packet_write(packet, LOGIN_RESULT::OK);
  packet_write(packet, LoginAccepted{player_id, camera});
  return bytes_of(packet);
}

void Client_Session_Test::SetUp() {
  client_session = Client_Session{};
  server_probe = Server_Probe{};
  game_state = GAME_STATE::LOADING;
  port_record = Session_Port_Record{};
  client_session_port = Client_Session_Port{};
  client_session_port.reset_world_state = record_world_reset;
  client_session_port.chunk_suspended = record_suspended;
  client_session_port.mark_chunk_initialized = record_initialized;
  client_session_port.client_resubscribe_loaded_chunks = record_resubscribe;
  client_session_port.place_camera = record_camera;
  client_session_port.reset_camera_save_baseline = record_save_baseline;
  client_session_port.push_screen_message = record_screen_message;
  client_session_port.handle_replication = record_replication;
  deinit_authoritative_players();
  client_time = 0;
  init_tilemap();
  ASSERT_TRUE(socket_initialize());
}

void Client_Session_Test::TearDown() {
  // The servers first: the transport's shutdown destroys every host left.
  for (auto& server : servers_) server->close();
  shutdown_client_network();
  socket_shutdown();
  servers_.clear();
  clock_.reset();
  client_session = Client_Session{};
  server_probe = Server_Probe{};
  client_session_port = Client_Session_Port{};
  game_state = GAME_STATE::LOADING;
  reset_tilemap_chunk_storage();
  reset_temporary_storage();
  if (HasFailure())
    for (const std::string& line : log_.texts()) std::fprintf(stderr, "log: %s", line.c_str());
}

// Each server is held by its own pointer, so the returned reference stays good when more servers
// are added.
Fake_Game_Server& Client_Session_Test::add_server() {
  servers_.push_back(std::make_unique<Fake_Game_Server>());
  EXPECT_TRUE(servers_.back()->start());
  return *servers_.back();
}

// Entries past the given list get a blank host. The login settings go in before connect(). True
// means a connection attempt exists, not that the handshake is done.
bool Client_Session_Test::start_client(const std::vector<Socket_Address>& bootstrap, bool auto_login,
                                       const std::string& username) {
  Client_Network_Config config;
  for (s64 i = 0; i < BOOTSTRAP_SERVER_COUNT; i++) {
    config.bootstrap_servers[i] = i < s64(bootstrap.size()) ? bootstrap[size_t(i)] : Socket_Address{"", 40123};
  }
  config.server_public_key_hex = "";
  client_network_configure(config);
  client_session.auto_login = auto_login;
  client_session.auto_login_username = username;
  if (!init_client_network()) return false;
  game_state = GAME_STATE::MAINMENU;
  connect();
  return client_session.server_peer != nullptr;
}

// Servers run before the client, so what the client sends in this pass is seen by them in a later
// one.
void Client_Session_Test::pass() {
  for (auto& server : servers_) server->service();
  network_messages();
  reset_temporary_storage();
}

// Both the pass count and the clock limit the wait. The condition is tested after each pass and
// once more at the end.
bool Client_Session_Test::pump_until(const std::function<bool()>& done, s64 max_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  for (s64 n = 0; n < max_ms; n++) {
    pass();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) break;
    sleep_ms(1);
  }
  return done();
}

void Client_Session_Test::pump_for(s64 ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (s64 n = 0; n < ms && std::chrono::steady_clock::now() < until; n++) {
    pass();
    sleep_ms(1);
  }
}

bool Client_Session_Test::wait_greeted(const Fake_Game_Server& server, s64 count) {
  return pump_until([&] { return server.greeted_connections() >= count; });
}

// Remembers the count first, so only a message arriving after the call is returned. It also stays
// in the server's list.
std::optional<std::string> Client_Session_Test::next_message(Fake_Game_Server& server, s64 max_ms) {
  const size_t seen = server.messages().size();
  if (!pump_until([&] { return server.messages().size() > seen; }, max_ms)) return std::nullopt;
  return server.messages()[seen];
}

// Waits for the client's first message, since send() has no peer before it. The login reply
// follows the handshake without waiting for a login request.
bool Client_Session_Test::log_in(Fake_Game_Server& server, u64 player_id, vec2 camera) {
  if (!pump_until([&] { return server.client() != nullptr; })) return false;
  if (!server.send(hello_reply(HANDSHAKE_RESULT::OK))) return false;
  if (!pump_until([] { return client_session.handshake_ok; })) return false;
  if (!server.send(login_accepted(player_id, camera))) return false;
  return pump_until([] { return game_state == GAME_STATE::PLAYING; });
}

// Only the first call sets the start: fake_clock(5) followed by fake_clock(9) gives the same
// clock, started at 5.
Fake_Process_Clock& Client_Session_Test::fake_clock(f64 start_seconds) {
  if (!clock_) clock_.emplace(start_seconds);
  return *clock_;
}

std::vector<std::string> Client_Session_Test::log_lines(std::string_view text) const {
  std::vector<std::string> out;
  for (const std::string& line : log_.texts())
    if (line.find(text) != std::string::npos) out.push_back(line);
  return out;
}

}  // namespace client_network_testing
