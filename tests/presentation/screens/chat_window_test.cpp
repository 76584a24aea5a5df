// The chat window on the UI toolkit: opening with Enter, closing on an empty Enter, the closed
// feed, text made safe for labels, the tabs' unread counts, the status line; and, against a
// stand-in server, which texts are sent and which refused.
#include "presentation/screens/chat_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/memory.h"
#include "engine/ui/ui_text_input.h"
#include "generated/rpc_client_send.h"
#include "targets/client/calls/call_results.h"
#include "targets/client/calls/client_chat.h"
#include "targets/client/calls/player_directory.h"
#include "targets/client/network/client_network.h"
#include "targets/client/network/fake_game_server.h"
#include "../../engine/ui/ui_fixture.h"

namespace chat_window_test {
namespace {

using namespace ui_testing;

constexpr u64 LOCAL = 1;
constexpr u64 ANN = 2;
constexpr u64 BOB = 3;
constexpr std::string_view INVALID_TEXT = "Message must be 1-512 bytes and contain no control characters.";


void add_player(u64 id, std::string_view name, bool online = true) {
  PlayerDirectoryEntry entry;
  entry.id = player_id{id};
  entry.username = string_view_of(name);
  entry.online = online;
  client_apply_player_directory_upsert(entry);
}

void arrive(u64 id, CHAT_CHANNEL channel, u64 sender, u64 recipient, std::string_view text) {
  ChatMessage message;
  message.id = id;
  message.channel = channel;
  message.sender_id = player_id{sender};
  message.recipient_id = player_id{recipient};
  message.text = string_view_of(text);
  client_apply_chat_message(message);
}

// The nodes under `root` in declaration order.
void walk(Rect* root, std::vector<Rect*>& out) {
  for (Rect* child = root->first; child; child = child->next) {
    out.push_back(child);
    walk(child, out);
  }
}

// The chat window's state, store and directory start empty; the local player is LOCAL.
struct Chat_State_Guard {
  Chat_State_Guard() { reset(); }
  ~Chat_State_Guard() { reset(); }
  static void reset() {
    client_chat_clear();
    client_player_directory_clear();
    client_session.localplayer_id = 0;
  }
};

// Frames of the chat overlay alone on the toolkit's test canvas.
class Chat_Window_Test : public UI_Test {
 protected:
  void SetUp() override {
    UI_Test::SetUp();
    client_session.localplayer_id = LOCAL;
    add_player(ANN, "ann");
    add_player(BOB, "bob");
  }
  void TearDown() override {
    ui_text_input_drop_focus();
    UI_Test::TearDown();
    reset_temporary_storage();
  }

  void chat_frame(const std::function<void()>& after = {}) {
    frame([&] {
      chat_overlay_ui(0);
      if (after) after();
    });
    reset_temporary_storage();
  }
  // The declared node whose key is `id` under the chat root; null when there is none.
  Rect* chat_node(std::string_view id) {
    for (Rect* n : chat_nodes()) {
      if (n->key.size() > id.size() && n->key.compare(0, id.size(), id) == 0 && n->key[id.size()] == '-') return n;
    }
    return nullptr;
  }
  // The texts of the declared nodes whose ids start with `prefix`, in order.
  std::vector<std::string> texts_of(std::string_view prefix) {
    std::vector<std::string> texts;
    for (Rect* n : chat_nodes()) {
      if (n->key.compare(0, prefix.size(), prefix) == 0) texts.emplace_back(n->text);
    }
    return texts;
  }
  std::vector<Rect*> chat_nodes() {
    std::vector<Rect*> out;
    if (Rect* root = node("chat-bottom-right"); root && root->last_frame == ui_frame_number) walk(root, out);
    return out;
  }
  // Opens the window with Enter; the Global tab is drawn in the same frame.
  void open_chat() {
    key(GAME_KEY::RETURN);
    chat_frame();
    ASSERT_TRUE(chat_window_state.chat_open);
  }
  void click(Rect* target) {
    ASSERT_NE(target, nullptr);
    test_world.mouse = target->last_frame_pos + target->last_frame_size * 0.5f;
    press(MOUSE_BUTTON::LEFT);
    release(MOUSE_BUTTON::LEFT);
    chat_frame();
    test_world.mouse = {-100, -100};
  }
  // Opens the Direct tab (a click on its tab).
  void open_direct_tab() {
    open_chat();
    click(chat_node("chat-direct-tab"));
    chat_frame();
    ASSERT_EQ(chat_window_state.chat_tab, CHAT_TAB_DIRECT);
  }

  Chat_State_Guard state_;
};

TEST_F(Chat_Window_Test, EnterOpensTheGlobalTabFocusedAndNoOtherWidgetSeesIt) {
  // Left on the Direct tab and closed from the keyboard between two frames, so the tab bar
  // outlives the close.
  open_direct_tab();
  chat_ui_close();

  // A focused input declared after the overlay in the same frame would submit on that Enter.
  key(GAME_KEY::RETURN);
  bool other_submitted = true;
  chat_frame([&] {
    ui_begin("other", {0, 0});
    other_submitted = ui_text_input("other-input", false, false, 0, 0, true);
    ui_end();
    EXPECT_TRUE(input_events[0].consumed);
  });
  EXPECT_FALSE(other_submitted);
  EXPECT_TRUE(chat_window_state.chat_open);
  EXPECT_TRUE(chat_window_state.chat_captures_input);
  EXPECT_EQ(chat_window_state.chat_tab, CHAT_TAB_GLOBAL);
  EXPECT_FALSE(chat_window_state.chat_focus_input);
  // The opening Enter did not also close the window through its empty input.
  EXPECT_NE(chat_node("chat-global-input"), nullptr);
  EXPECT_NE(chat_node("chat-global-empty"), nullptr);

  // Alone, the window's input takes the focus with the opening Enter and the typed text.
  chat_ui_close();
  chat_frame();
  open_chat();
  EXPECT_EQ(ui_focused_text_input, chat_node("chat-global-input"));
  type("hi");
  chat_frame();
  ui_parent_stack.push_back(chat_node("chat-tabs"));
  EXPECT_EQ(ui_text_input_value("chat-global-input"), "hi");
  ui_parent_stack.pop_back();
}

TEST_F(Chat_Window_Test, AnEnterAnEarlierWidgetTookLeavesTheWindowClosed) {
  key(GAME_KEY::RETURN);
  input_events.back().consumed = true;
  chat_frame();
  EXPECT_FALSE(chat_window_state.chat_open);
  EXPECT_EQ(chat_node("chat-overlay-panel"), nullptr);
}

TEST_F(Chat_Window_Test, EnterOnAnInputOfBlanksClosesTheWindowAndDropsTheFocus) {
  open_chat();
  chat_window_state.chat_status_text = "earlier status";
  type("  \t ");
  key(GAME_KEY::RETURN);
  chat_frame();
  EXPECT_FALSE(chat_window_state.chat_open);
  EXPECT_TRUE(chat_window_state.chat_status_text.empty());
  EXPECT_EQ(ui_focused_text_input, nullptr);
  chat_frame();
  EXPECT_FALSE(chat_window_state.chat_captures_input);
  EXPECT_EQ(chat_node("chat-overlay-panel"), nullptr);
}

TEST_F(Chat_Window_Test, TheClosedFeedShowsTheSixHighestIdsOldestFirst) {
  // Ids interleave across the two lists, so a feed taken from one list alone shows wrong.
  const u64 global_ids[] = {1, 2, 3, 5, 6, 8, 9, 11, 12};
  for (u64 id : global_ids) arrive(id, CHAT_CHANNEL::GLOBAL, ANN, 0, "g" + std::to_string(id));
  arrive(4, CHAT_CHANNEL::DIRECT, BOB, LOCAL, "d4");
  arrive(10, CHAT_CHANNEL::DIRECT, LOCAL, BOB, "d10");
  arrive(13, CHAT_CHANNEL::DIRECT, BOB, LOCAL, "d13");
  chat_frame();
  EXPECT_EQ(texts_of("chat-collapsed-message-"),
            (std::vector<std::string>{"ann: g8", "ann: g9", "[DM to bob] Player #1: d10", "ann: g11", "ann: g12",
                                      "[DM] bob: d13"}));
  ASSERT_NE(chat_node("chat-collapsed-message-13"), nullptr);

  // Fewer than six: all of them.
  client_chat_clear();
  arrive(7, CHAT_CHANNEL::GLOBAL, BOB, 0, "only");
  chat_frame();
  EXPECT_EQ(texts_of("chat-collapsed-message-"), (std::vector<std::string>{"bob: only"}));
}

TEST_F(Chat_Window_Test, TextWithTheIdSeparatorIsShownWithFullWidthSignsAndKeepsItsNodeId) {
  struct Row {
    const char* name;
    std::string text;
    std::string shown;
  };
  const Row rows[] = {
      {"separator", "a###b", "a＃＃＃b"},
      {"every sign once the separator is in", "#1 ### #2", "＃1 ＃＃＃ ＃2"},
      {"separator at the end", "x###", "x＃＃＃"},
      {"two signs only", "a##b", "a##b"},
      {"no sign", "plain", "plain"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(chat_ui_visible_text(row.text), row.shown);
  }

  // A name and a text with the separator in a label: both shown safe, the node id the message's.
  add_player(4, "x###chat-global-empty");
  arrive(21, CHAT_CHANNEL::GLOBAL, 4, 0, "hi###chat-status");
  open_chat();
  Rect* label = chat_node("chat-global-message-21");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text, "x＃＃＃chat-global-empty: hi＃＃＃chat-status");
  EXPECT_EQ(chat_node("chat-status"), nullptr);
  EXPECT_EQ(chat_node("chat-global-empty"), nullptr);
}

TEST_F(Chat_Window_Test, SelectingAPartnerClearsTheirUnreadCountAndTheDirectTabsCount) {
  add_player(4, "cat");
  arrive(1, CHAT_CHANNEL::DIRECT, ANN, LOCAL, "a1");
  arrive(2, CHAT_CHANNEL::DIRECT, BOB, LOCAL, "b1");
  arrive(3, CHAT_CHANNEL::DIRECT, BOB, LOCAL, "b2");
  arrive(4, CHAT_CHANNEL::GLOBAL, ANN, 0, "g");
  open_chat();
  EXPECT_EQ(chat_node("chat-global-tab")->text, "Global (1)");
  // Global was shown: its count is gone from the next frame; Direct sums both partners.
  chat_frame();
  EXPECT_EQ(client_chat.global_unread_count, 0);
  EXPECT_EQ(chat_node("chat-global-tab")->text, "Global");
  EXPECT_EQ(chat_node("chat-direct-tab")->text, "Direct (3)");

  click(chat_node("chat-direct-tab"));
  chat_frame();
  EXPECT_EQ(texts_of("chat-recipient-"),
            (std::vector<std::string>{"ann — online (1)", "bob — online (2)", "cat — online"}));
  EXPECT_NE(chat_node("chat-direct-select-prompt"), nullptr);

  click(chat_node("chat-recipient-3"));
  chat_frame();
  EXPECT_EQ(chat_window_state.chat_direct_partner, BOB);
  EXPECT_EQ(client_chat_direct_unread_count(BOB), 0);
  EXPECT_EQ(client_chat_direct_unread_count(ANN), 1);
  EXPECT_EQ(chat_node("chat-recipient-3")->text, "bob — online");
  EXPECT_TRUE(chat_node("chat-recipient-3")->selected);
  EXPECT_EQ(chat_node("chat-direct-tab")->text, "Direct (1)");
  EXPECT_EQ(chat_node("chat-direct-heading")->text, "Conversation with bob");
  EXPECT_EQ(texts_of("chat-direct-message-"), (std::vector<std::string>{"[DM] bob: b1", "[DM] bob: b2"}));

  // A message from the open conversation is read at once; another partner's counts.
  arrive(5, CHAT_CHANNEL::DIRECT, BOB, LOCAL, "b3");
  arrive(6, CHAT_CHANNEL::DIRECT, ANN, LOCAL, "a2");
  chat_frame();
  EXPECT_EQ(chat_node("chat-direct-tab")->text, "Direct (2)");
  EXPECT_EQ(chat_node("chat-recipient-2")->text, "ann — online (2)");
}

TEST_F(Chat_Window_Test, AnOfflineOrBlockedPartnerCannotBeWrittenTo) {
  struct Row {
    const char* name;
    bool online, blocked;
    const char* toggle;
    const char* recipient;
  };
  const Row rows[] = {
      {"online", true, false, "Block", "bob — online"},
      {"offline", false, false, "Block", "bob — offline"},
      {"blocked", true, true, "Unblock", "bob — online — blocked"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    chat_ui_close();
    client_chat_clear();
    add_player(BOB, "bob", row.online);
    if (row.blocked) client_apply_chat_block_update(BOB, true);
    chat_window_state.chat_direct_partner = BOB;
    open_direct_tab();
    EXPECT_EQ(chat_node("chat-block-toggle-3")->text, row.toggle);
    EXPECT_EQ(chat_node("chat-recipient-3")->text, row.recipient);
    const bool available = row.online && !row.blocked;
    EXPECT_EQ(chat_node("chat-direct-unavailable") == nullptr, available);
    EXPECT_NE(chat_node("chat-direct-input"), nullptr);
    EXPECT_NE(chat_node("chat-direct-empty"), nullptr);

    if (available) continue;
    // Enter and a click on the disabled Send leave the text and the window as they were.
    click(chat_node("chat-direct-input"));
    type("hello");
    key(GAME_KEY::RETURN);
    chat_frame();
    click(chat_node("chat-direct-send"));
    EXPECT_TRUE(chat_window_state.chat_open);
    EXPECT_TRUE(chat_window_state.chat_status_text.empty());
    ui_parent_stack.push_back(chat_node("chat-tabs"));
    EXPECT_EQ(ui_text_input_value("chat-direct-input"), "hello");
    ui_parent_stack.pop_back();
  }
}

TEST_F(Chat_Window_Test, TheServersAnswersBecomeTheStatusLine) {
  struct Row {
    CHAT_ACTION action;
    CHAT_RESULT result;
    std::string_view status;
  };
  const Row rows[] = {
      {CHAT_ACTION::SEND_GLOBAL, CHAT_RESULT::OK, ""},
      {CHAT_ACTION::SEND_DIRECT, CHAT_RESULT::OK, ""},
      {CHAT_ACTION::BLOCK, CHAT_RESULT::OK, "Player blocked."},
      {CHAT_ACTION::UNBLOCK, CHAT_RESULT::OK, "Player unblocked."},
      {CHAT_ACTION::SEND_GLOBAL, CHAT_RESULT::NONE, ""},
      {CHAT_ACTION::SEND_GLOBAL, CHAT_RESULT::INVALID_TEXT, INVALID_TEXT},
      {CHAT_ACTION::SEND_DIRECT, CHAT_RESULT::INVALID_RECIPIENT, "Choose another player."},
      {CHAT_ACTION::SEND_DIRECT, CHAT_RESULT::DELIVERY_UNAVAILABLE, "That message could not be delivered."},
      {CHAT_ACTION::SEND_GLOBAL, CHAT_RESULT::RATE_LIMITED, "You're sending messages too quickly."},
      {CHAT_ACTION::BLOCK, CHAT_RESULT::PERSISTENCE_FAILED, "The block setting could not be saved."},
      {CHAT_ACTION::BLOCK, CHAT_RESULT(99), "Chat action failed."},
  };
  open_chat();
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << int(row.action) << " " << int(row.result));
    chat_window_state.chat_status_text = "earlier status";
    chat_ui_apply_action_result(row.action, row.result);
    EXPECT_EQ(chat_window_state.chat_status_text, row.status);
    chat_frame();
    Rect* status = chat_node("chat-status");
    EXPECT_EQ(status ? std::string(status->text) : std::string(), row.status);
  }

  // A result that arrives while the window is closed is shown when it opens.
  chat_ui_close();
  chat_frame();
  chat_ui_apply_action_result(CHAT_ACTION::SEND_GLOBAL, CHAT_RESULT::RATE_LIMITED);
  open_chat();
  ASSERT_NE(chat_node("chat-status"), nullptr);
  EXPECT_EQ(chat_node("chat-status")->text, "You're sending messages too quickly.");
}

TEST_F(Chat_Window_Test, TheOverlayRestoresTheStyleAndLiftsItsAnchor) {
  ui_style_font = 20;
  ui_style_layout = UILayout::LTR;
  ui_style_anchor = UIAnchor::TOP_LEFT;
  arrive(1, CHAT_CHANNEL::GLOBAL, ANN, 0, "x");
  frame([] { chat_overlay_ui(40); });
  EXPECT_EQ(ui_style_font, 20);
  EXPECT_EQ(ui_style_layout, UILayout::LTR);
  EXPECT_EQ(ui_style_anchor, UIAnchor::TOP_LEFT);
  Rect* root = node("chat-bottom-right");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->pos.y + root->size.y, 600 - 40);
  EXPECT_EQ(root->pos.x + root->size.x, 800);
  EXPECT_EQ(chat_node("chat-collapsed-message-1")->font, 12);
}

// The window's sends as the stand-in server receives them, beside the toolkit's test canvas.
class Chat_Send_Test : public client_network_testing::Client_Session_Test {
 protected:
  void SetUp() override {
    Client_Session_Test::SetUp();
    ui_reset();
    test_world = {};
    install_test_ports();
    set_scale(1, 1);
    input_events.clear();
    server_ = &add_server();
    ASSERT_TRUE(start_client({server_->address()}));
    ASSERT_TRUE(log_in(*server_, LOCAL));
    add_player(ANN, "ann");
    add_player(BOB, "bob", false);
    server_->take_messages();
  }
  void TearDown() override {
    ui_text_input_drop_focus();
    ui_reset();
    ui_world_port() = {};
    ui_text_port() = {};
    input_events.clear();
    set_scale(1, 1, 1, 1);
    Chat_State_Guard::reset();
    Client_Session_Test::TearDown();
  }

  void chat_frame() {
    ui_new_frame();
    chat_overlay_ui(0);
    ui_end_frame();
    input_events.clear();
    pass();
  }
  Rect* chat_node(std::string_view id) {
    for (auto& slot : ui_rects) {
      Rect* n = slot.value;
      if (n->last_frame == ui_frame_number && n->key.size() > id.size() && n->key.compare(0, id.size(), id) == 0 &&
          n->key[id.size()] == '-')
        return n;
    }
    return nullptr;
  }
  std::string input_value(std::string_view id) {
    Rect* input = chat_node(id);
    ui_parent_stack.push_back(input ? input->parent : nullptr);
    std::string value(ui_text_input_value(id));
    ui_parent_stack.pop_back();
    return value;
  }
  void click(std::string_view id) {
    Rect* target = chat_node(id);
    ASSERT_NE(target, nullptr) << id;
    test_world.mouse = target->last_frame_pos + target->last_frame_size * 0.5f;
    press(MOUSE_BUTTON::LEFT);
    release(MOUSE_BUTTON::LEFT);
    chat_frame();
    test_world.mouse = {-100, -100};
  }
  std::string next_sent() {
    std::optional<std::string> message = next_message(*server_);
    return message ? *message : std::string("(nothing)");
  }

  client_network_testing::Fake_Game_Server* server_ = nullptr;
};

std::string wire(const Packet& packet) { return client_network_testing::bytes_of(packet); }

TEST_F(Chat_Send_Test, InvalidTextIsRefusedWithTheStatusLineAndOnlyValidTextIsSent) {
  struct Row {
    const char* name;
    std::string typed;
  };
  const Row refused[] = {
      {"513 bytes", std::string(513, 'a')},
      {"a tab in the middle", "a\tb"},
      {"a delete byte", "a\x7f" "b"},
  };
  key(GAME_KEY::RETURN);
  chat_frame();
  ASSERT_TRUE(chat_window_state.chat_open);
  for (const Row& row : refused) {
    SCOPED_TRACE(row.name);
    type(row.typed);
    key(GAME_KEY::RETURN);
    chat_frame();
    EXPECT_TRUE(chat_window_state.chat_open);
    EXPECT_EQ(chat_window_state.chat_status_text, INVALID_TEXT);
    EXPECT_EQ(input_value("chat-global-input"), row.typed);
    // Emptied for the next row: one Backspace per byte.
    for (size_t i = 0; i < row.typed.size(); i++) key(GAME_KEY::BACKSPACE);
    chat_frame();
    ASSERT_EQ(input_value("chat-global-input"), "");
  }
  chat_frame();
  ASSERT_NE(chat_node("chat-status"), nullptr);
  EXPECT_EQ(chat_node("chat-status")->text, INVALID_TEXT);

  // 512 bytes with blanks around them: trimmed, sent, the input emptied and the window closed.
  // It is the first message the server sees, so none of the refused ones went out.
  const std::string longest(512, 'z');
  type(" \t" + longest + "  ");
  click("chat-global-send");
  EXPECT_FALSE(chat_window_state.chat_open);
  EXPECT_EQ(next_sent(), wire(pack_rpc_send_global_chat(string_view_of(longest))));
}

TEST_F(Chat_Send_Test, ADirectMessageAndTheBlockToggleGoToTheSelectedPartner) {
  key(GAME_KEY::RETURN);
  chat_frame();
  click("chat-direct-tab");
  click("chat-recipient-2");
  ASSERT_EQ(chat_window_state.chat_direct_partner, ANN);
  click("chat-block-toggle-2");
  EXPECT_EQ(next_sent(), wire(pack_rpc_set_player_blocked(ANN, true)));
  // Nothing changes until the server confirms.
  EXPECT_EQ(chat_node("chat-block-toggle-2")->text, "Block");

  click("chat-direct-input");
  type("hello ann");
  key(GAME_KEY::RETURN);
  chat_frame();
  EXPECT_EQ(next_sent(), wire(pack_rpc_send_direct_chat(ANN, string_view_of("hello ann"))));
  EXPECT_FALSE(chat_window_state.chat_open);

  // The offline partner: Enter with text sends nothing and keeps the window open; the global
  // message after it is the next thing the server sees.
  key(GAME_KEY::RETURN);
  chat_frame();
  click("chat-direct-tab");
  click("chat-recipient-3");
  click("chat-direct-input");
  type("hello bob");
  key(GAME_KEY::RETURN);
  chat_frame();
  EXPECT_TRUE(chat_window_state.chat_open);
  click("chat-global-tab");
  click("chat-global-input");
  type("to all");
  key(GAME_KEY::RETURN);
  chat_frame();
  EXPECT_EQ(next_sent(), wire(pack_rpc_send_global_chat(string_view_of("to all"))));
}

}  // namespace
}  // namespace chat_window_test
