// The real-server client fixture; see real_server_client.h.
#include "targets/client/network/real_server_client.h"

#include <time.h>

#include <chrono>

#include "engine/memory.h"
#include "engine/socket/socket.h"
#include "targets/client/calls/call_results.h"
#include "targets/client/calls/client_chat.h"
#include "targets/client/calls/player_directory.h"
#include "targets/client/network/client_network.h"
#include "targets/client/stores/presented_snapshots.h"

namespace real_server_client {

// With the half-millisecond sleep in each frame this cap is at least about 100 s, so the default
// 20 s deadline ends a wait first.
constexpr s64 MAX_FRAMES = 200000;

std::string server_public_key_hex(const Server_Process& server) {
  const std::string seed = read_file(server.path("server_identity.key"));
  Socket_Identity identity;
  // Only the first 64 characters count, so a trailing newline does no harm; a shorter file or a
  // bad seed gives an empty string.
  if (seed.size() < 64 || !socket_identity_from_seed_hex(seed.substr(0, 64), &identity)) return "";
  return socket_public_key_hex(identity.public_key);
}

void Real_Server_Client_Test::SetUp() {
  Database_Test::SetUp();
  // A skip in the base SetUp returns only from that function, so it has to be checked again here.
  if (IsSkipped()) return;
  reset_client();
  ASSERT_TRUE(socket_initialize());
}

void Real_Server_Client_Test::TearDown() {
  if (client_session.client_host) shutdown_client_network();
  socket_shutdown();
  // Comes after the shutdown, which still needs the host pointer that this overwrites.
  reset_client();
  Database_Test::TearDown();
}

void Real_Server_Client_Test::reset_client() {
  client_session = Client_Session{};
  server_probe = Server_Probe{};
  client_session_port = Client_Session_Port{};
  game_state = GAME_STATE::LOADING;
  // What the server's calls (installed with the connection) applied.
  client_call_results_clear();
  client_chat_clear();
  client_player_directory_clear();
  economy_clear_presented_snapshot();
  presented_economy_valid = false;
}

// A failed ASSERT returns from this function alone, so the calling test carries on unless it
// checks for the failure.
void Real_Server_Client_Test::log_in(const std::string& name, std::vector<std::string> extra_env,
                                     const std::function<void()>& after_init) {
  std::vector<std::string> env = server_env(database_url(), extra_env);
  const u16 port = server_game_port(env);
  game_port_ = port;
  server_ = std::make_unique<Server_Process>(env, std::vector<std::string>{});
  ASSERT_TRUE(server_->wait_for_file("server.ready", START_SECONDS)) << server_->output();
  Client_Network_Config config;
  config.bootstrap_servers[0] = Socket_Address{"127.0.0.1", port};
  config.bootstrap_servers[1] = Socket_Address{"", GAME_SERVER_PORT};
  config.bootstrap_servers[2] = Socket_Address{"", GAME_SERVER_PORT};
  // Read only after server.ready has appeared, since the key comes from a file in the server's own
  // directory.
  config.server_public_key_hex = server_public_key_hex(*server_);
  client_network_configure(config);
  ASSERT_TRUE(init_client_network());
  if (after_init) after_init();
  game_state = GAME_STATE::MAINMENU;
  connect();
  ASSERT_TRUE(frames_until([] { return client_session.handshake_ok; })) << server_->output();
  send_login(name, "correct horse");
  // A status text ends the wait too, so a refused login fails at once with its reason instead of
  // running out the 20 s.
  ASSERT_TRUE(frames_until([] { return game_state == GAME_STATE::PLAYING || !client_session.login_status_text.empty(); }))
      << server_->output();
  ASSERT_EQ(game_state, GAME_STATE::PLAYING) << client_session.login_status_text;
}

bool Real_Server_Client_Test::frames_until(const std::function<bool()>& done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (s64 frame = 0; frame < MAX_FRAMES; frame++) {
    // Tested before the deadline, so a condition met by the last pump counts even when time is up.
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    network_messages();
    reset_temporary_storage();
    timespec request = {0, 500000};
    nanosleep(&request, nullptr);
  }
  return done();
}

void Real_Server_Client_Test::frames_for(double seconds) {
  // The condition never holds, so running out of time is the expected end and the false result is
  // dropped.
  frames_until([] { return false; }, seconds);
}

}  // namespace real_server_client
