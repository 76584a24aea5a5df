// The version handshake and the login against a fake server: the bytes the client sends, each
// reply's outcome, and what an accepted login sets up.
#include <gtest/gtest.h>

#include "fake_game_server.h"
#include "game/domain/players.h"
#include "generated/records_wire.h"
#include "targets/client/client_time.h"

namespace client_login_test {
namespace {

using namespace client_network_testing;

const std::string HELLO_BYTES("\x02\x00\x01\x0E\x01", 5);

std::string login_request_bytes(std::string_view name, std::string_view password) {
  return std::string("\x04", 1) + le64(name.size()) + std::string(name) + le64(password.size()) + std::string(password);
}

// With auto login the request follows the accepted handshake at once; without it nothing is
// sent until the login form calls send_login.
class Login_Bytes : public Client_Session_Test, public ::testing::WithParamInterface<bool> {};

TEST_P(Login_Bytes, ConnectSendsHelloAndLoginFollowsOnlyWhenAskedFor) {
  const bool auto_login = GetParam();
  Fake_Game_Server& server = add_server();
  ASSERT_TRUE(start_client({server.address()}, auto_login, "bob"));
  ASSERT_TRUE(wait_greeted(server, 1));
  EXPECT_EQ(server.take_messages(), std::vector<std::string>{HELLO_BYTES});

  ASSERT_TRUE(server.send(hello_reply(HANDSHAKE_RESULT::OK)));
  ASSERT_TRUE(pump_until([] { return client_session.handshake_ok; }));
  if (auto_login) {
    const auto login = next_message(server);
    ASSERT_TRUE(login);
    EXPECT_EQ(*login, login_request_bytes("bob", ""));
  } else {
    pump_for(100);
    EXPECT_TRUE(server.messages().empty());
    send_login("annabel", "hunter2-secret");
    const auto login = next_message(server);
    ASSERT_TRUE(login);
    EXPECT_EQ(*login, login_request_bytes("annabel", "hunter2-secret"));
    EXPECT_EQ(log_count("hunter2"), 0);
  }
  EXPECT_EQ(log_count("Handshake accepted: server_version=0.1.14"), 1);
  // Only the type and length of a login request are logged.
  EXPECT_EQ(log_count(auto_login ? "bob" : "annabel"), 0);
  pump_for(50);
  EXPECT_EQ(server.messages().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, Login_Bytes, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "AutoLogin" : "LoginForm");
                         });

// One reply and where it leaves the client.
struct Reply_Row {
  const char* name;
  bool in_game;        // logged in (PLAYING) before the reply arrives
  std::string reply;   // after an accepted handshake unless it is a HELLO_REPLY itself
  std::string_view status;
  bool handshake_ok;
  GAME_STATE state;
  bool closes;         // the client closes the connection and reconnects
  const char* logged;  // a line the reply also logs, or null
};
void PrintTo(const Reply_Row& row, std::ostream* out) { *out << row.name; }

std::string login_reply(LOGIN_RESULT result) { return std::string{char(PACKET_TYPE::LOGIN_REPLY), char(result)}; }

std::vector<Reply_Row> reply_rows() {
  const std::string ok_cut_short = login_accepted(7, {1.5f, 2.5f}).substr(0, 2 + 8 + 4);
  return {
      {"HelloReplyOfOneByte", false, std::string{3, 1}, "Handshake reply was malformed.", false,
       GAME_STATE::MAINMENU, false, nullptr},
      {"HelloReplyTypeOnly", false, std::string{3}, "Handshake reply was malformed.", false, GAME_STATE::MAINMENU,
       false, nullptr},
      {"HelloOutdatedClient", false, hello_reply(HANDSHAKE_RESULT::OUTDATED_CLIENT),
       "This version is too old to play online. Install the update to continue.", false, GAME_STATE::MAINMENU,
       false, "Server refused this build as outdated."},
      {"HelloBuildMismatch", false, hello_reply(HANDSHAKE_RESULT::BUILD_MISMATCH),
       "This is a development build; it cannot connect to a production server.", false, GAME_STATE::MAINMENU,
       false, nullptr},
      {"HelloUnknownResult", false, hello_reply(HANDSHAKE_RESULT(77)), "Could not connect to the server.", false,
       GAME_STATE::MAINMENU, false, nullptr},
      {"TooManyAttempts", false, login_reply(LOGIN_RESULT::TOO_MANY_ATTEMPTS),
       "Too many failed logins. Please wait a minute and try again.", true, GAME_STATE::MAINMENU, false, nullptr},
      {"LoginBusyIsNotAMissingNode", false, login_reply(LOGIN_RESULT::LOGIN_BUSY),
       "Another login for this account is being checked. Please try again.", true, GAME_STATE::MAINMENU, false,
       nullptr},
      {"TooManyNewAccounts", false, login_reply(LOGIN_RESULT::TOO_MANY_NEW_ACCOUNTS),
       "Too many new accounts were made lately. Please try again later.", true, GAME_STATE::MAINMENU, false, nullptr},
      {"LoginResult12", false, login_reply(LOGIN_RESULT(12)), "Login failed.", true, GAME_STATE::MAINMENU, false,
       nullptr},
      {"LoginResultNone", false, login_reply(LOGIN_RESULT::NONE), "Login failed.", true, GAME_STATE::MAINMENU, false,
       nullptr},
      {"LoginResultUnknown", false, login_reply(LOGIN_RESULT(200)), "Login failed.", true, GAME_STATE::MAINMENU,
       false, nullptr},
      {"LoginReplyEmpty", false, std::string{5}, "Login reply was malformed.", true, GAME_STATE::MAINMENU, false,
       nullptr},
      {"LoginCameraCutShort", false, ok_cut_short, "Login reply was malformed.", true, GAME_STATE::MAINMENU, false,
       nullptr},
      {"UnknownAccount", false, login_reply(LOGIN_RESULT::UNKNOWN_ACCOUNT),
       "Unknown account. Register at https://quorls.example/account.", true, GAME_STATE::MAINMENU, false, nullptr},
      {"AlreadyLoggedIn", false, login_reply(LOGIN_RESULT::ALREADY_LOGGED_IN), "That account is already logged in.",
       true, GAME_STATE::MAINMENU, false, nullptr},
      {"AlreadyAuthenticated", false, login_reply(LOGIN_RESULT::ALREADY_AUTHENTICATED),
       "This client is already logged in.", true, GAME_STATE::MAINMENU, false, nullptr},
      {"HandshakeRequired", false, login_reply(LOGIN_RESULT::HANDSHAKE_REQUIRED),
       "Connection handshake incomplete. Please reconnect.", true, GAME_STATE::MAINMENU, false, nullptr},
      {"InvalidCredentialsInMenuKeepsConnection", false, login_reply(LOGIN_RESULT::INVALID_CREDENTIALS),
       "Incorrect username or password.", true, GAME_STATE::MAINMENU, false, nullptr},
      {"HandoffRejectedInMenu", false, login_reply(LOGIN_RESULT::HANDOFF_REJECTED),
       "The server handoff expired. Please log in again.", true, GAME_STATE::MAINMENU, false, nullptr},
      {"OwnerUnavailableInGameReconnects", true, login_reply(LOGIN_RESULT::OWNER_UNAVAILABLE),
       "The server that owns this area is unavailable. Please try again.", false, GAME_STATE::MAINMENU, true,
       "OWNER_UNAVAILABLE_DISCONNECT_REQUEST"},
      {"InvalidCredentialsInGameReconnects", true, login_reply(LOGIN_RESULT::INVALID_CREDENTIALS),
       "Incorrect username or password.", false, GAME_STATE::MAINMENU, true, nullptr},
  };
}

class Login_Reply : public Client_Session_Test, public ::testing::WithParamInterface<Reply_Row> {};

TEST_P(Login_Reply, LeavesTheClientWhereTheRowSays) {
  const Reply_Row& row = GetParam();
  Fake_Game_Server& first = add_server();
  Fake_Game_Server& second = add_server();
  ASSERT_TRUE(start_client({first.address(), second.address()}));
  ASSERT_TRUE(wait_greeted(first, 1));
  const bool is_hello_reply = row.reply.empty() || row.reply[0] == char(PACKET_TYPE::HELLO_REPLY);
  if (row.in_game) {
    ASSERT_TRUE(log_in(first));
  } else if (!is_hello_reply) {
    ASSERT_TRUE(first.send(hello_reply(HANDSHAKE_RESULT::OK)));
    ASSERT_TRUE(pump_until([] { return client_session.handshake_ok; }));
  }
  Socket_Peer* connection = client_session.server_peer;
  ASSERT_TRUE(first.send(row.reply));
  ASSERT_TRUE(pump_until([&] { return client_session.login_status_text == row.status; }))
      << "status: " << client_session.login_status_text;

  if (row.closes) {
    // The close of the refused connection moves the client on to the next bootstrap server.
    ASSERT_TRUE(wait_greeted(second, 1));
    EXPECT_EQ(first.client_disconnects(), 1);
    EXPECT_EQ(client_session.selected_bootstrap_index, 1);
  } else {
    pump_for(50);
    EXPECT_EQ(client_session.server_peer, connection);
    EXPECT_EQ(first.client_disconnects(), 0);
    EXPECT_EQ(second.greeted_connections(), 0);
  }
  EXPECT_EQ(client_session.login_status_text, row.status);
  EXPECT_EQ(client_session.handshake_ok, row.handshake_ok);
  EXPECT_EQ(game_state, row.state);
  if (!row.in_game) {
    EXPECT_TRUE(port_record.cameras.empty());
  }
  const bool outdated = row.logged && std::string_view(row.logged) == "Server refused this build as outdated.";
  EXPECT_EQ(log_count("Server refused this build as outdated."), outdated ? 1 : 0);
  if (row.logged) {
    EXPECT_EQ(log_count(row.logged), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, Login_Reply, ::testing::ValuesIn(reply_rows()),
                         [](const ::testing::TestParamInfo<Reply_Row>& info) { return std::string(info.param.name); });

using Login_Accepted = Client_Session_Test;

// Accepted at the end of a hand-off: the camera goes to the received point, the save baseline
// restarts there, the hand-off ends and the chunks are subscribed again on the new node.
TEST_F(Login_Accepted, PlacesCameraClearsHandoffAndResubscribes) {
  Fake_Process_Clock& clock = fake_clock(250.0);
  Fake_Game_Server& server = add_server();
  // The fake server stands in for the hand-off's target node: the session is connecting to it.
  ASSERT_TRUE(start_client({server.address()}));
  const Socket_Address target{"127.0.0.77", GAME_SERVER_PORT};
  client_session.pending_handoff = PendingHandoff{target, 0xABCDEF0123456789ull, 260.0, true};
  client_session.server_address = target;
  client_session.route_camera_has_candidate = true;
  client_session.route_camera_candidate_since = 249.0;
  client_session.route_camera_last_sent = 248.0;
  // The replicated players, the local one among them.
  for (u64 id : {7ull, 42ull, 99ull}) authoritative_players.set(id, make_default_player(id));
  ASSERT_TRUE(wait_greeted(server, 1));
  server.take_messages();

  ASSERT_TRUE(server.send(hello_reply(HANDSHAKE_RESULT::OK)));
  // With a hand-off pending the handshake is followed by the token, not by credentials.
  const auto request = next_message(server);
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, std::string("\x07", 1) + le64(0xABCDEF0123456789ull));

  clock.set(251.25);
  client_time = 31.5;  // the frame time, which the save baseline takes
  ASSERT_TRUE(server.send(login_accepted(42, {1500.5f, -64.25f})));
  ASSERT_TRUE(pump_until([] { return game_state == GAME_STATE::PLAYING; }));

  EXPECT_EQ(client_session.localplayer_id, 42u);
  ASSERT_EQ(port_record.cameras.size(), 1u);
  EXPECT_EQ(port_record.cameras[0].x, 1500.5f);
  EXPECT_EQ(port_record.cameras[0].y, -64.25f);
  ASSERT_EQ(port_record.save_baselines.size(), 1u);
  EXPECT_EQ(port_record.save_baselines[0].first.x, 1500.5f);
  EXPECT_EQ(port_record.save_baselines[0].first.y, -64.25f);
  EXPECT_EQ(port_record.save_baselines[0].second, 31.5);
  EXPECT_FALSE(client_session.route_camera_has_candidate);
  EXPECT_EQ(client_session.route_camera_candidate_since, 0.0);
  EXPECT_EQ(client_session.route_camera_last_sent, 0.0);
  // The camera is placed before the hand-off ends; the chunks are resubscribed once in game.
  EXPECT_EQ(port_record.handoff_token_at_camera, 0xABCDEF0123456789ull);
  EXPECT_EQ(client_session.pending_handoff.token, 0u);
  EXPECT_TRUE(client_session.pending_handoff.target.host.empty());
  EXPECT_TRUE(client_session.server_address.host.empty());
  EXPECT_EQ(port_record.resubscribes, 1);
  EXPECT_EQ(port_record.state_at_resubscribe, GAME_STATE::PLAYING);
  EXPECT_TRUE(client_session.handshake_ok);
  EXPECT_TRUE(client_session.login_status_text.empty());
  EXPECT_EQ(log_count("Login accepted: localplayer_id=42 players_loaded=3 localplayer_ready=true"), 1);
  // The token never reaches a log line.
  EXPECT_EQ(log_count("ABCDEF0123456789"), 0);
  EXPECT_EQ(log_count(std::to_string(0xABCDEF0123456789ull)), 0);
}

}  // namespace
}  // namespace client_login_test
