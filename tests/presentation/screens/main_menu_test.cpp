// The main menu's panels against a stand-in server on 127.0.0.1: the login waits for the
// handshake and lets go of the password, the server list switches connections and shows the
// probe's and the connection's state.
#include <regex>
#include <string>
#include <vector>

#include "engine/ui/ui_fixture.h"
#include "engine/ui/ui_text_input.h"
#include "presentation/screens/main_menu.h"
#include "support/free_port.h"
#include "targets/client/network/fake_game_server.h"
#include "targets/shared/graphical_foundation/client_shell.h"

namespace {

using namespace client_network_testing;
using namespace ui_testing;

// The expected login message: a type byte, then each string behind its length, which is what
// separates name from password. The type byte is written out rather than taken from PACKET_TYPE,
// so the comparison does not move with the enum.
std::string login_request_bytes(std::string_view name, std::string_view password) {
  return std::string("\x04", 1) + le64(name.size()) + std::string(name) + le64(password.size()) + std::string(password);
}

// Searches depth first through a node, its children and its later siblings, and returns the first
// match. Since a key ends in the parent's key, a node without a parent can never match. A null
// start gives null, which also ends the recursion at leaves.
Rect* find_under(Rect* node, std::string_view id) {
  for (; node; node = node->next) {
    if (node->parent && node->key == std::string(id) + "-" + node->parent->key) return node;
    if (Rect* found = find_under(node->first, id)) return found;
  }
  return nullptr;
}

// Joins the client session fixture, with its fake servers and network pumping, to the UI test
// toolkit. Frames run only when a test calls menu_frame(), and the network moves only while a test
// pumps, so the order of the two is in the test's hands.
class Main_Menu : public Client_Session_Test {
 protected:
  void SetUp() override {
    Client_Session_Test::SetUp();
    start_test_toolkit();
    ui_frame_delta_seconds = 0.016f;
  }
  void TearDown() override {
    stop_test_toolkit();
    // The exit test leaves this global false; it is set back for the tests that follow.
    running = true;
    Client_Session_Test::TearDown();
  }
  // One UI frame of the main menu as the shell runs it.
  void menu_frame() {
    // Input queued before the call is seen by this one frame only, because the events are cleared
    // at its end.
    ui_new_frame();
    mainmenu_ui();
    ui_end_frame();
    input_events.clear();
  }
  // The node declared with this id last frame, whichever parent it sits under.
  Rect* find(std::string_view id) {
    // The search starts at the root's children, as a root has no parent and so no key of the
    // searched form.
    for (Rect* root : ui_roots)
      if (Rect* found = find_under(root->first, id)) return found;
    return nullptr;
  }
  // Press and release fall in two separate frames, with the pointer at the node's centre as laid
  // out last frame. The node must therefore have been declared by an earlier menu_frame().
  void click(std::string_view id) {
    Rect* target = find(id);
    ASSERT_NE(target, nullptr) << id;
    test_world.mouse = target->last_frame_pos + target->last_frame_size * 0.5f;
    test_world.left = true;
    press(MOUSE_BUTTON::LEFT);
    menu_frame();
    test_world.left = false;
    release(MOUSE_BUTTON::LEFT);
    menu_frame();
  }
  // The click gives the input focus; the characters then arrive together in a third frame.
  void type_into(std::string_view id, std::string_view text) {
    click(id);
    for (char c : text) {
      InputEvent event;
      event.kind = INPUT_EVENT_KIND::TEXT;
      event.codepoint = u8(c);
      input_events.push_back(event);
    }
    menu_frame();
  }
  // Enter goes to whichever input has the focus, so callers click or type into one first.
  void press_enter() {
    InputEvent event;
    event.kind = INPUT_EVENT_KIND::KEY_DOWN;
    event.key = GAME_KEY::RETURN;
    input_events.push_back(event);
    menu_frame();
  }
  // The input's text, read under the panel as the panel itself reads it.
  std::string value(std::string_view id) {
    Rect* panel = find("mainmenu-login-panel");
    // A text of its own, so that a missing panel cannot pass for a password that was cleared.
    if (!panel) return "<no panel>";
    // An input's key includes its parent's, so the panel has to be on top of the stack during the
    // lookup. The value is copied out before the pop.
    ui_parent_stack.push_back(panel);
    std::string out(ui_text_input_value(id));
    ui_parent_stack.pop_back();
    return out;
  }
  // Gives a request time to arrive, then takes all that the server has received, so the messages
  // it looks through are gone afterwards.
  bool server_sent_login(Fake_Game_Server& server) {
    pump_for(30);
    for (const std::string& m : server.take_messages())
      if (!m.empty() && m[0] == char(PACKET_TYPE::LOGIN_REQUEST)) return true;
    return false;
  }
};

TEST_F(Main_Menu, LoginWaitsForTheHandshakeAndThenForgetsThePassword) {
  Fake_Game_Server& server = add_server();
  ASSERT_TRUE(start_client({server.address()}));
  ASSERT_TRUE(wait_greeted(server, 1));
  // Drops what arrived during the greeting, so that later counts cover only what the menu sends.
  server.take_messages();
  ASSERT_EQ(client_session.server_peer->state, Socket_Peer_State::CONNECTED);
  menu_frame();

  // Connected, handshake not answered: none of the three ways sends.
  type_into("mainmenu-login-username", "annabel");
  // The focus is still in the user name here and in the password at the next Enter, so both inputs
  // are tried, then the button.
  press_enter();
  type_into("mainmenu-login-password", "hunter2");
  press_enter();
  click("mainmenu-login-button");
  EXPECT_FALSE(server_sent_login(server));
  EXPECT_EQ(value("mainmenu-login-password"), "hunter2") << "nothing sent, nothing cleared";

  // From here the only thing that has changed is the handshake, so a login sent below is due to
  // it.
  ASSERT_TRUE(server.send(hello_reply(HANDSHAKE_RESULT::OK)));
  ASSERT_TRUE(pump_until([] { return client_session.handshake_ok; }));
  struct Way {
    const char* name;
    std::string_view input;  // Enter in this input; empty: the Login button
  };
  const Way ways[] = {{"Enter in the user name", "mainmenu-login-username"},
                      {"Enter in the password", "mainmenu-login-password"},
                      {"the Login button", ""}};
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    // The first way uses the password left over from the refused attempts; each login sent clears
    // it, so the later ways type it again. The user name is typed just once, before the loop.
    if (value("mainmenu-login-password").empty()) type_into("mainmenu-login-password", "hunter2");
    if (way.input.empty()) {
      click("mainmenu-login-button");
    } else {
      click(way.input);
      press_enter();
    }
    const auto login = next_message(server);
    ASSERT_TRUE(login);
    EXPECT_EQ(*login, login_request_bytes("annabel", "hunter2"));
    EXPECT_EQ(value("mainmenu-login-password"), "") << "the password goes once sent";
    EXPECT_EQ(value("mainmenu-login-username"), "annabel") << "the user name stays";
    // The login compared above is still in the server's list, so one message is the right count; a
    // second request arriving during this wait would make it two.
    pump_for(20);
    EXPECT_EQ(server.take_messages().size(), 1u) << "one request per action";
  }
}

// The button does not close anything itself that the test could see; it clears the flag `running`.
TEST_F(Main_Menu, ExitEndsTheClient) {
  menu_frame();
  click("mainmenu-exit-button");
  EXPECT_FALSE(running);
}

TEST_F(Main_Menu, PickingAnotherServerClosesTheConnectionConnectsAndProbesAgain) {
  Fake_Game_Server& first = add_server();
  Fake_Game_Server& second = add_server();
  ASSERT_TRUE(start_client({first.address(), second.address()}));
  ASSERT_TRUE(wait_greeted(first, 1));
  ASSERT_TRUE(first.send(hello_reply(HANDSHAKE_RESULT::OK)));
  ASSERT_TRUE(pump_until([] { return client_session.handshake_ok; }));
  menu_frame();
  // The selected entry reads the live connection.
  const Rect* row = find("server-0");
  ASSERT_NE(row, nullptr);
  // The measured figures differ from run to run, so only their form is matched: whole
  // milliseconds, and a loss with one decimal.
  EXPECT_TRUE(std::regex_match(std::string(row->text),
                               std::regex("127\\.0\\.0\\.1 — Online · \\d+ ms · jitter \\d+ ms · loss \\d+\\.\\d%")))
      << row->text;
  EXPECT_TRUE(row->selected);

  // A cycle is under way when the switch comes.
  server_probe.probe_cycle_running = true;
  server_probe.probe_next_cycle_at = 1e9;
  // Kept only to compare addresses: the switch must give the session another peer.
  Socket_Peer* old_peer = client_session.server_peer;
  click("server-1");
  EXPECT_EQ(client_session.selected_bootstrap_index, 1);
  EXPECT_EQ(client_session.server_address.port, second.port());
  ASSERT_NE(client_session.server_peer, nullptr);
  EXPECT_NE(client_session.server_peer, old_peer);
  EXPECT_FALSE(server_probe.probe_cycle_running);
  EXPECT_EQ(server_probe.probe_next_cycle_at, 0);
  EXPECT_EQ(server_probe.probe_current_index, -1);
  EXPECT_EQ(game_state, GAME_STATE::MAINMENU);

  // Both ends are awaited: the first server must be told of the disconnect, and the second must be
  // greeted, before the counts are compared.
  ASSERT_TRUE(pump_until([&] { return first.client_disconnects() == 1 && second.greeted_connections() == 1; }));
  EXPECT_EQ(log_count("DISCONNECT_REQUEST"), 1);

  // Clicking the selected entry does nothing.
  menu_frame();
  click("server-1");
  pump_for(30);
  EXPECT_EQ(second.client_disconnects(), 0);
  EXPECT_EQ(second.greeted_connections(), 1);
  EXPECT_EQ(log_count("DISCONNECT_REQUEST"), 1);
}

// The switch has to resolve the new address before it touches the session: on failure the selected
// index, the peer and the server's side of the connection all stay as they were.
TEST_F(Main_Menu, AServerThatCannotBeResolvedLeavesTheConnectionAndSaysSo) {
  Fake_Game_Server& server = add_server();
  ASSERT_TRUE(start_client({server.address()}));  // entries 1 and 2 have no host
  ASSERT_TRUE(wait_greeted(server, 1));
  Socket_Peer* peer = client_session.server_peer;
  menu_frame();
  click("server-2");
  EXPECT_EQ(client_session.login_status_text, "Could not resolve that server.");
  EXPECT_EQ(client_session.selected_bootstrap_index, 0);
  EXPECT_EQ(client_session.server_peer, peer);
  // The click has set the session's text; one more frame makes the panel show it.
  menu_frame();
  const Rect* status = find("mainmenu-login-status");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->text, "Could not resolve that server.");
  pump_for(30);
  EXPECT_EQ(server.client_disconnects(), 0);
}

TEST_F(Main_Menu, TheOtherServersShowTheirLastProbe) {
  Fake_Game_Server& server = add_server();
  // The other entries name ports the test picked: a probe must never reach a server of the machine's.
  const u16 second = free_loopback_udp_port(), third = free_loopback_udp_port();
  ASSERT_TRUE(start_client({server.address(), {"127.0.0.2", second}, {"127.0.0.3", third}}));
  struct Row {
    SERVER_PROBE_STATE state;
    const char* text;
    vec4 colour;
  };
  // The probe result carries 42 ms in each row, yet only the online text may show it.
  const Row rows[] = {
      {SERVER_PROBE_STATE::UNKNOWN, "Unknown", {0.65f, 0.65f, 0.65f, 1.0f}},
      {SERVER_PROBE_STATE::CHECKING, "Checking…", {1.0f, 0.85f, 0.25f, 1.0f}},
      {SERVER_PROBE_STATE::ONLINE, "Online · 42 ms", {0.35f, 1.0f, 0.35f, 1.0f}},
      {SERVER_PROBE_STATE::OFFLINE, "Offline", {1.0f, 0.3f, 0.3f, 1.0f}},
  };
  // The results are indexed directly below, so the vector must have its full size first.
  server_probe.probe_results.resize(BOOTSTRAP_SERVER_COUNT);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    server_probe.probe_results[1] = {row.state, 42, 0};
    menu_frame();
    const Rect* button = find("server-1");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text, std::string("127.0.0.2 — ") + row.text);
    // Comparing the printed form checks all four components at once and shows both colours on
    // failure.
    EXPECT_EQ(tprint("%,%,%,%", button->colour.x, button->colour.y, button->colour.z, button->colour.w),
              tprint("%,%,%,%", row.colour.x, row.colour.y, row.colour.z, row.colour.w));
    EXPECT_FALSE(button->selected);
  }
  // The selected entry never takes the probe's word: without a connection it is offline.
  server_probe.probe_results[0] = {SERVER_PROBE_STATE::ONLINE, 5, 0};
  // The peer is closed while the session still points to it, and only then is the pointer cleared.
  socket_peer_disconnect_now(client_session.server_peer, 0);
  client_session.server_peer = nullptr;
  menu_frame();
  EXPECT_EQ(find("server-0")->text, "127.0.0.1 — Offline");
}

}  // namespace
