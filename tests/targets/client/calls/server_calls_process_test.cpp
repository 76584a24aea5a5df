// The server's calls on the client against the real server program on 127.0.0.1: an economy
// snapshot asked for is answered and presented, a global chat message comes back once as the
// echo, and a second message sent straight after is refused with the rate-limit text.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/file_io.h"
#include "engine/memory.h"
#include "engine/socket/socket.h"
#include "engine/strings.h"
#include "generated/rpc_client_send.h"
#include "support/database_fixture.h"
#include "support/server_process/server_process.h"
#include "targets/client/calls/call_results.h"
#include "targets/client/calls/client_chat.h"
#include "targets/client/calls/player_directory.h"
#include "targets/client/network/client_network.h"
#include "targets/client/stores/presented_snapshots.h"

namespace server_calls_process_test {
namespace {

constexpr double START_SECONDS = 60;  // a sanitizer build starts slowly
constexpr double STEP_SECONDS = 20;   // a login hashes its password with Argon2id on the server
constexpr s64 MAX_FRAMES = 200000;

void reset_client() {
  client_session = Client_Session{};
  server_probe = Server_Probe{};
  client_session_port = Client_Session_Port{};
  game_state = GAME_STATE::LOADING;
  client_call_results_clear();
  client_chat_clear();
  client_player_directory_clear();
  economy_clear_presented_snapshot();
  presented_economy_valid = false;
}

std::string server_public_key_hex(const Server_Process& server) {
  const std::string seed = read_file(server.path("server_identity.key"));
  Socket_Identity identity;
  if (seed.size() < 64 || !socket_identity_from_seed_hex(seed.substr(0, 64), &identity)) return "";
  return socket_public_key_hex(identity.public_key);
}

s64 global_messages_with(std::string_view text) {
  s64 found = 0;
  for (const ChatMessage& message : client_chat.global_messages)
    if (message.text.view() == text) found++;
  return found;
}

class Server_Calls_Process : public Database_Test {
 protected:
  void SetUp() override {
    Database_Test::SetUp();
    if (IsSkipped()) return;
    reset_client();
    ASSERT_TRUE(socket_initialize());
  }
  void TearDown() override {
    if (client_session.client_host) shutdown_client_network();
    socket_shutdown();
    reset_client();
    Database_Test::TearDown();
  }

  void log_in(const std::string& name) {
    std::vector<std::string> env = server_env(database_url());
    const u16 port = server_game_port(env);
    server_ = std::make_unique<Server_Process>(env, std::vector<std::string>{});
    ASSERT_TRUE(server_->wait_for_file("server.ready", START_SECONDS)) << server_->output();
    Client_Network_Config config;
    config.bootstrap_servers[0] = Socket_Address{"127.0.0.1", port};
    config.bootstrap_servers[1] = Socket_Address{"", GAME_SERVER_PORT};
    config.bootstrap_servers[2] = Socket_Address{"", GAME_SERVER_PORT};
    config.server_public_key_hex = server_public_key_hex(*server_);
    client_network_configure(config);
    ASSERT_TRUE(init_client_network());
    game_state = GAME_STATE::MAINMENU;
    connect();
    ASSERT_TRUE(frames_until([] { return client_session.handshake_ok; })) << server_->output();
    send_login(name, "correct horse");
    ASSERT_TRUE(frames_until([] { return game_state == GAME_STATE::PLAYING || !client_session.login_status_text.empty(); }))
        << server_->output();
    ASSERT_EQ(game_state, GAME_STATE::PLAYING) << client_session.login_status_text;
  }

  // Frames (the pump, then the frame's temporary storage released) until done() holds.
  bool frames_until(const std::function<bool()>& done, double seconds = STEP_SECONDS) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (s64 frame = 0; frame < MAX_FRAMES; frame++) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      network_messages();
      reset_temporary_storage();
      timespec request = {0, 500000};
      nanosleep(&request, nullptr);
    }
    return done();
  }
  // Frames for about this long, for checks that nothing more arrives.
  void frames_for(double seconds) {
    frames_until([] { return false; }, seconds);
  }

  std::unique_ptr<Server_Process> server_;
};

TEST_F(Server_Calls_Process, EconomySnapshotIsAnsweredAndPresented) {
  log_in("ida");
  ASSERT_FALSE(presented_economy_valid);
  send_rpc_get_economy_snapshot(client_session.server_peer);
  ASSERT_TRUE(frames_until([] { return presented_economy_valid; })) << server_->output();
  EXPECT_EQ(presented_economy_snapshot.player_wealth.owner_id, player_id(client_session.localplayer_id));
}

TEST_F(Server_Calls_Process, GlobalChatIsEchoedOnceAndASecondSendIsRateLimited) {
  log_in("jon");
  const std::string first = "hello from the test";
  const std::string second = "and again at once";
  send_rpc_send_global_chat(client_session.server_peer, string_view_of(first));
  send_rpc_send_global_chat(client_session.server_peer, string_view_of(second));
  ASSERT_TRUE(frames_until([&] {
    return global_messages_with(first) > 0 && chat_window_state.chat_status_text == "You're sending messages too quickly.";
  })) << server_->output();
  frames_for(0.5);
  EXPECT_EQ(global_messages_with(first), 1);
  EXPECT_EQ(global_messages_with(second), 0);
  EXPECT_EQ(chat_window_state.chat_status_text, "You're sending messages too quickly.");
  ASSERT_FALSE(client_chat.global_messages.count == 0);
  EXPECT_EQ(client_chat.global_messages[client_chat.global_messages.count - 1].sender_id, player_id(client_session.localplayer_id));
}

}  // namespace
}  // namespace server_calls_process_test
