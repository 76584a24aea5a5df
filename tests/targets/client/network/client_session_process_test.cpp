// The client's game connection against the real server program on 127.0.0.1: a new name logs
// in and sets its first password, a wrong password is refused in the menu and the connection
// stays usable, the automatic login's empty password is refused unless the server allows empty
// passwords, and a client pinning another server's key never gets a connection while its probe
// reports the server offline.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/memory.h"
#include "engine/timing.h"
#include "engine/socket/socket.h"
#include "support/database_fixture.h"
#include "support/log_capture.h"
#include "support/server_process/server_process.h"
#include "targets/client/network/client_network.h"

namespace client_session_process_test {
namespace {

constexpr double START_SECONDS = 60;  // a sanitizer build starts slowly
constexpr double STEP_SECONDS = 20;   // a login hashes its password with Argon2id on the server
constexpr s64 MAX_FRAMES = 200000;

// What the client's other parts were asked to do.
std::vector<std::string> port_calls;
vec2 placed_camera{};

void record_resubscribe() { port_calls.push_back("resubscribe"); }
void record_place_camera(vec2 position) {
  placed_camera = position;
  port_calls.push_back("place_camera");
}

void sleep_briefly() {
  timespec request = {0, 500000};
  nanosleep(&request, nullptr);
}

void reset_session_globals() {
  client_session = Client_Session{};
  server_probe = Server_Probe{};
  client_session_port = Client_Session_Port{};
  game_state = GAME_STATE::LOADING;
  port_calls.clear();
  placed_camera = {};
}

// The server's key as the client pins it: the public half of the seed in its game root's key file.
std::string server_public_key_hex(const Server_Process& server) {
  const std::string seed = read_file(server.path("server_identity.key"));
  Socket_Identity identity;
  if (seed.size() < 64 || !socket_identity_from_seed_hex(seed.substr(0, 64), &identity)) return "";
  return socket_public_key_hex(identity.public_key);
}

class Client_Session_Process : public Database_Test {
 protected:
  void SetUp() override {
    Database_Test::SetUp();
    if (IsSkipped()) return;
    reset_session_globals();
    ASSERT_TRUE(socket_initialize());
  }
  void TearDown() override {
    end_session();
    socket_shutdown();
    reset_session_globals();
    Database_Test::TearDown();
  }

  void start_server(std::vector<std::string> args = {}) {
    std::vector<std::string> env = server_env(database_url());
    port_ = server_game_port(env);
    server_ = std::make_unique<Server_Process>(env, args);
    ASSERT_TRUE(server_->wait_for_file("server.ready", START_SECONDS)) << server_->output();
    key_hex_ = server_public_key_hex(*server_);
    ASSERT_EQ(key_hex_.size(), 64u) << server_->output();
  }

  // Entry 0 is the server; entry 1 too, so the probe has it to check while 0 is selected.
  Client_Network_Config config(const std::string& key_hex) const {
    Client_Network_Config c;
    c.bootstrap_servers[0] = Socket_Address{"127.0.0.1", port_};
    c.bootstrap_servers[1] = Socket_Address{"127.0.0.1", port_};
    c.bootstrap_servers[2] = Socket_Address{"", GAME_SERVER_PORT};
    c.server_public_key_hex = key_hex;
    return c;
  }

  // As the client program starts its connection: configure, start, the menu, connect.
  void begin_session(const Client_Network_Config& c, const std::string& auto_login_name = "") {
    reset_session_globals();
    client_session_port.client_resubscribe_loaded_chunks = record_resubscribe;
    client_session_port.place_camera = record_place_camera;
    client_network_configure(c);
    client_session.auto_login = !auto_login_name.empty();
    client_session.auto_login_username = auto_login_name;
    // The transport starts again with each session (the last one's shutdown ended it).
    ASSERT_TRUE(init_client_network());
    game_state = GAME_STATE::MAINMENU;
    connect();
  }
  void end_session() {
    if (client_session.client_host) shutdown_client_network();
  }

  // Frames until done() holds; false when the time or the frame count ran out. each_frame runs
  // after every frame.
  bool frames_until(const std::function<bool()>& done, double seconds = STEP_SECONDS,
                    const std::function<void()>& each_frame = {}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (s64 frame = 0; frame < MAX_FRAMES; frame++) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      network_messages();
      reset_temporary_storage();
      if (each_frame) each_frame();
      sleep_briefly();
    }
    return done();
  }

  // Polls the server's output until the text occurs `count` times.
  bool wait_for_output_count(const std::string& text, size_t count, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (int poll = 0; poll < 100000; poll++) {
      const std::string out = server_->output();
      size_t found = 0;
      for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) found++;
      if (found >= count) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      timespec request = {0, 10000000};
      nanosleep(&request, nullptr);
    }
    return false;
  }

  bool logged_in() const { return game_state == GAME_STATE::PLAYING; }
  std::string status() const { return std::string(client_session.login_status_text); }

  u16 port_ = 0;
  std::string key_hex_;
  std::unique_ptr<Server_Process> server_;
};

TEST_F(Client_Session_Process, ANewNameSetsItsPasswordAndAWrongOneIsRefusedInTheMenu) {
  start_server();

  // A new name: the server makes the account and sets its first password.
  begin_session(config(key_hex_));
  ASSERT_TRUE(frames_until([] { return client_session.handshake_ok; })) << server_->output();
  send_login("eve", "correct horse");
  ASSERT_TRUE(frames_until([&] { return logged_in() || !status().empty(); })) << server_->output();
  ASSERT_EQ(game_state, GAME_STATE::PLAYING) << status();
  const u64 eve = client_session.localplayer_id;
  EXPECT_NE(eve, 0u);
  EXPECT_EQ(status(), "");
  EXPECT_EQ(port_calls, (std::vector<std::string>{"place_camera", "resubscribe"}));
  EXPECT_EQ(placed_camera.x, 0.0f);
  EXPECT_EQ(placed_camera.y, 0.0f);
  EXPECT_TRUE(server_->wait_for_output("Created account 'eve' (id=" + std::to_string(eve) + ").", 5)) << server_->output();
  EXPECT_EQ(sql("SELECT left(password, 10) FROM users WHERE username = 'eve'"), "$argon2id$");
  end_session();
  ASSERT_TRUE(wait_for_output_count("eve disconnected.", 1, 10)) << server_->output();

  // A fresh session with a wrong password: refused, still connected, still in the menu.
  begin_session(config(key_hex_));
  ASSERT_TRUE(frames_until([] { return client_session.handshake_ok; })) << server_->output();
  send_login("eve", "wrong horse");
  ASSERT_TRUE(frames_until([&] { return logged_in() || !status().empty(); })) << server_->output();
  EXPECT_EQ(status(), "Incorrect username or password.");
  EXPECT_EQ(game_state, GAME_STATE::MAINMENU);
  ASSERT_NE(client_session.server_peer, nullptr);
  EXPECT_TRUE(client_session.handshake_ok);
  // The menu's probe checks the other entry; with the right key it finds the server online.
  ASSERT_TRUE(frames_until([] {
    return server_probe.probe_results.size() == 3 && server_probe.probe_results[1].state == SERVER_PROBE_STATE::ONLINE;
  }, 10));
  EXPECT_GE(server_probe.probe_results[1].round_trip_ms, 1);
  EXPECT_EQ(client_session.server_peer->state, Socket_Peer_State::CONNECTED);
  EXPECT_EQ(client_session.selected_bootstrap_index, 0);
  EXPECT_EQ(port_calls, std::vector<std::string>{}) << "no login was accepted";
  // The same connection takes the right password next.
  send_login("eve", "correct horse");
  ASSERT_TRUE(frames_until([&] { return logged_in(); })) << status() << server_->output();
  EXPECT_EQ(client_session.localplayer_id, eve);
  EXPECT_EQ(status(), "");
  end_session();
  ASSERT_TRUE(wait_for_output_count("eve disconnected.", 2, 10)) << server_->output();

  // The automatic login sends an empty password, which this server refuses: no account.
  begin_session(config(key_hex_), "gus");
  ASSERT_TRUE(frames_until([&] { return logged_in() || !status().empty(); })) << server_->output();
  EXPECT_EQ(status(), "Incorrect username or password.");
  EXPECT_EQ(game_state, GAME_STATE::MAINMENU);
  EXPECT_NE(client_session.server_peer, nullptr);
  EXPECT_EQ(sql("SELECT count(*) FROM users WHERE username = 'gus'"), "0");
}

TEST_F(Client_Session_Process, TheAutomaticLoginWorksAgainstAServerThatAllowsEmptyPasswords) {
  start_server({"--allow-empty-passwords"});
  begin_session(config(key_hex_), "fay");
  // No call of send_login: the login goes out right after the handshake.
  ASSERT_TRUE(frames_until([&] { return logged_in() || !status().empty(); })) << server_->output();
  ASSERT_EQ(game_state, GAME_STATE::PLAYING) << status();
  EXPECT_NE(client_session.localplayer_id, 0u);
  EXPECT_TRUE(server_->wait_for_output("Created account 'fay' (id=" + std::to_string(client_session.localplayer_id) + ").", 5))
      << server_->output();
  EXPECT_EQ(sql("SELECT left(password, 10) FROM users WHERE username = 'fay'"), "$argon2id$");
}

TEST_F(Client_Session_Process, APinnedForeignKeyNeverConnectsAndTheProbeShowsTheServerOffline) {
  start_server();
  Socket_Identity other;
  ASSERT_TRUE(socket_identity_from_seed_hex(std::string(64, '7'), &other));
  const std::string other_hex = socket_public_key_hex(other.public_key);
  ASSERT_NE(other_hex, key_hex_);

  Captured_Log log;
  begin_session(config(other_hex));
  // The probe starts in the first frame and checks the entry that is not selected then.
  const f64 first_frame = seconds_since_init();
  network_messages();
  reset_temporary_storage();
  const s64 probed = client_session.selected_bootstrap_index == 0 ? 1 : 0;
  ASSERT_TRUE(server_probe.probe_cycle_running);
  bool ever_handshaken = false;
  const std::string refusal =
      "endpoint=127.0.0.1:" + std::to_string(port_) + " because its identity is not the pinned key.";
  // The game connection refused twice (moving on to the next entry between) and the probe once.
  ASSERT_TRUE(frames_until(
      [&] {
        return server_probe.probe_results[size_t(probed)].state == SERVER_PROBE_STATE::OFFLINE &&
               client_session.client_host->stats.disconnect_events >= 2;
      },
      10, [&] { ever_handshaken |= client_session.handshake_ok; }))
      << "probe state " << int(server_probe.probe_results[size_t(probed)].state) << ", disconnects "
      << client_session.client_host->stats.disconnect_events;

  // Refused at the key exchange, not timed out: the probe took less than its 3 s wait.
  EXPECT_LT(server_probe.probe_results[size_t(probed)].checked_at - first_frame, 3.0);
  EXPECT_GE(log.count_containing(refusal), 3u);
  // No transport connection ever came up, so no HELLO went out.
  const Socket_Host_Stats& stats = client_session.client_host->stats;
  EXPECT_EQ(stats.connect_events, 0u);
  EXPECT_EQ(stats.traffic.packets_sent, 0u);
  EXPECT_EQ(stats.traffic.send_failures, 0u);
  EXPECT_EQ(log.count_containing("Connection succeeded"), 0u);
  EXPECT_FALSE(ever_handshaken);
  EXPECT_FALSE(client_session.handshake_ok);
  EXPECT_EQ(game_state, GAME_STATE::MAINMENU);
  EXPECT_EQ(client_session.localplayer_id, 0u);
  for (const ServerProbeResult& r : server_probe.probe_results) EXPECT_NE(r.state, SERVER_PROBE_STATE::ONLINE);
}

}  // namespace
}  // namespace client_session_process_test
