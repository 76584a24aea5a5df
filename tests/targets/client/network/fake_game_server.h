#pragma once
// A stand-in game server for the client connection's tests, and the fixture that runs the real
// client session against it.
//
// Fake_Game_Server is a listening transport host on a free 127.0.0.1 port that the test services
// itself: it accepts the client, keeps the plaintext messages it received, sends what the test
// gives it and closes the connection with a chosen code. It never answers on its own (a silent
// server unless the test speaks), and keep_sending runs a server that talks without pause on a
// thread of its own, for the cases where the client blocks.
//
// The client's server probe also connects to bootstrap entries; such connections never send a
// message, so the server takes the connections that greeted it as the game client's.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/math.h"
#include "engine/socket/socket.h"
#include "generated/records.h"
#include "networking/packet/packet.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "targets/client/network/client_network.h"

namespace client_network_testing {

class Fake_Game_Server {
 public:
  Fake_Game_Server() = default;
  ~Fake_Game_Server();
  Fake_Game_Server(const Fake_Game_Server&) = delete;
  Fake_Game_Server& operator=(const Fake_Game_Server&) = delete;

  // Listens on a free loopback port (retried when another test took the port first).
  bool start();
  // Stops any sending thread and destroys the host; the layer must still be initialised.
  void close();
  u16 port() const { return port_; }
  Socket_Address address() const { return Socket_Address{"127.0.0.1", port_}; }

  // Takes every pending event of the host: connections, closes and received messages.
  void service();
  // Sends what service has queued for the network.
  void flush();

  // The open connection that most recently sent a message, or null.
  Socket_Peer* client() const { return client_; }
  // Connections that sent at least one message (the game client's, never the probe's).
  s64 greeted_connections() const { return greeted_; }
  // Closes of such connections, and the code of the last one.
  s64 client_disconnects() const { return client_disconnects_; }
  // Every message received, in order, as plaintext bytes.
  const std::vector<std::string>& messages() const { return messages_; }
  std::vector<std::string> take_messages();

  // To client(), reliably on channel 0.
  bool send(std::string_view bytes);
  // A sealed message with no bytes at all, which the socket layer's send refuses to make.
  bool send_empty();
  void disconnect_client(u32 code);

  // A thread takes over the host and sends `message` to client() unreliably about once a
  // millisecond until stop_sending. With `answer_transport` false it never reads the socket,
  // so the transport's close handshake never completes. The test must not touch this server
  // while the thread runs.
  void keep_sending(std::string message, bool answer_transport);
  void stop_sending();

 private:
  struct Connection {
    Socket_Peer* peer = nullptr;
    bool greeted = false;
    bool open = true;
  };
  Connection* find(Socket_Peer* peer);

  Socket_Host* host_ = nullptr;
  u16 port_ = 0;
  std::vector<Connection> connections_;
  std::vector<std::string> messages_;
  Socket_Peer* client_ = nullptr;
  s64 greeted_ = 0;
  s64 client_disconnects_ = 0;
  std::thread sender_;
  std::atomic<bool> stop_sender_{false};
};

// Message bytes as the server sends them.
std::string bytes_of(const Packet& packet);
std::string le64(u64 value);
std::string hello_reply(HANDSHAKE_RESULT result);
std::string login_accepted(u64 player_id, vec2 camera);
template <typename Record>
std::string message(PACKET_TYPE type, const Record& record) {
  Packet packet;
  packet_write(packet, type);
  packet_write(packet, record);
  return bytes_of(packet);
}

// What the session asked of the parts it does not own, in order.
struct Session_Port_Record {
  s64 world_resets = 0;
  std::vector<chunk_key> suspended;
  std::vector<Chunk*> initialized;
  s64 resubscribes = 0;
  GAME_STATE state_at_resubscribe = GAME_STATE::LOADING;
  std::vector<vec2> cameras;
  std::vector<std::pair<vec2, f64>> save_baselines;
  u64 handoff_token_at_camera = ~0ull;
  std::vector<std::pair<std::string, vec4>> screen_messages;
  // Each REPLICATION message handled, and the process time it takes when a fake clock is set.
  s64 replications = 0;
  Fake_Process_Clock* clock = nullptr;
  f64 replication_ms = 0;
};
extern Session_Port_Record port_record;

// Starts every test from a fresh session with recorders in its ports, an empty client tilemap
// and a captured log (verbose, so the pump's line is kept). Servers made by add_server are
// closed before the session shuts the transport down.
class Client_Session_Test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  Fake_Game_Server& add_server();
  // The shell's start: the table (missing entries empty), init_client_network, MAINMENU, connect.
  bool start_client(const std::vector<Socket_Address>& bootstrap, bool auto_login = false,
                    const std::string& username = "");
  // One pass: every server serviced, one client frame, the frame's temporary storage released.
  void pass();
  // Passes until done holds; bounded in passes and in real time (the process clock may be fake).
  bool pump_until(const std::function<bool()>& done, s64 max_ms = 5000);
  // Passes for about this long, for checks that nothing more happens.
  void pump_for(s64 ms);
  bool wait_greeted(const Fake_Game_Server& server, s64 count);
  // The server's next message, waited for.
  std::optional<std::string> next_message(Fake_Game_Server& server, s64 max_ms = 5000);
  // The handshake accepted and a login accepted: PLAYING on that server.
  bool log_in(Fake_Game_Server& server, u64 player_id = 7, vec2 camera = {0, 0});
  // The session lets go of its connection while the transport still delivers on it, so the
  // connection's events come from a stale peer.
  void forget_server_peer() { client_session.server_peer = nullptr; }
  Fake_Process_Clock& fake_clock(f64 start_seconds = 100.0);

  s64 log_count(std::string_view text) const { return s64(log_.count_containing(text)); }
  std::vector<std::string> log_lines(std::string_view text) const;

  Captured_Log log_{VERBOSE};
  std::vector<std::unique_ptr<Fake_Game_Server>> servers_;
  std::optional<Fake_Process_Clock> clock_;
};

}  // namespace client_network_testing
