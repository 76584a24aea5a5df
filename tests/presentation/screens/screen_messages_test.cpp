// Screen messages over frames on a fake clock: the six-message queue, the fade in the sixth
// second, expiry one message per frame, no surface when empty; and the build label.
#include <map>
#include <string>
#include <vector>

#include "engine/ui/ui_fixture.h"
#include "presentation/screens/screen_messages.h"
#include "presentation/screens/screens.h"
#include "support/fake_clock.h"
#include "support/headless_imgui.h"
#include "targets/shared/graphical_foundation/client_hooks.h"
#include "targets/shared/graphical_foundation/frame_loop.h"
#include "targets/client/network/client_network.h"

namespace {

using namespace ui_testing;

// Full alpha, so any lower alpha read back comes from the fade.
constexpr vec4 GREY{0.8f, 0.8f, 0.8f, 1.0f};

// Runs the overlays frame by frame on a clock that moves only when a test sets it.
class Screen_Messages : public UI_Test {
 protected:
  void SetUp() override {
    UI_Test::SetUp();
    screen_messages.clear();
    // Ids come from this counter, so with 0 the first message of each test gets id 1. The node
    // keys written out below, such as "screen-message-1-screen-message-stack", depend on it.
    screen_message_counter = 0;
  }
  void TearDown() override {
    screen_messages.clear();
    screen_message_counter = 0;
    UI_Test::TearDown();
  }
  // One UI frame of the shell's overlays at `now`; the drawn texts and their alpha.
  std::map<std::string, f32> frame_at(f64 now) {
    // The clock is set before the frame, since a message's age is worked out while the overlay is
    // being declared.
    clock_.set(now);
    frame([] {
      draw_screen_messages();
      draw_build_info_overlay();
    });
    // Keyed by text: if the same text is drawn more than once, the alpha of the last command
    // stays.
    std::map<std::string, f32> texts;
    for (const RenderCommand& c : draw())
      if (static_cast<RenderCommandKind>(c.kind) == RenderCommandKind::GpuText)
        texts[std::string(c.gpu_text.text)] = c.gpu_text.colour.w;
    return texts;
  }
  bool stack_exists() const { return node("screen-message-stack") != nullptr; }
  std::vector<s64> ids() const {
    std::vector<s64> out;
    for (const ScreenMessage& m : screen_messages) out.push_back(m.id);
    return out;
  }
  // Starts at 100, so a message pushed at the start of a test is frame time minus 100 seconds old.
  Fake_Process_Clock clock_{100.0};
};

// Seven pushes leave ids 2 to 7: the oldest goes, and the others keep their ids instead of being
// renumbered.
TEST_F(Screen_Messages, TheSeventhPushDisplacesTheOldest) {
  for (int i = 1; i <= 7; i++) push_screen_message(tprint("message %", i), GREY);
  EXPECT_EQ(ids(), (std::vector<s64>{2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(screen_messages.front().text, "message 2");
  const auto texts = frame_at(100.0);
  EXPECT_FALSE(texts.contains("message 1"));
  for (int i = 2; i <= 7; i++) EXPECT_TRUE(texts.contains(tprint("message %", i))) << i;
}

TEST_F(Screen_Messages, AMessageFadesInItsSixthSecondAndGoesTheFrameAfter) {
  push_screen_message("Reloaded textures", GREY);
  struct Row {
    f64 age;
    bool listed;
    f32 alpha;
  };
  // The alpha is 6 minus the age, at most 1: 6 − 5.75 = 0.25. At exactly 6.0 the message is still
  // listed, fully transparent, and it goes only beyond that. The ages must rise, because each row
  // looks at the same message, and once removed it does not return.
  const Row rows[] = {{0.0, true, 1.0f},   {5.0, true, 1.0f}, {5.5, true, 0.5f},
                      {5.75, true, 0.25f}, {6.0, true, 0.0f}, {6.001, false, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(tprint("age %", row.age));
    const auto texts = frame_at(100.0 + row.age);
    EXPECT_EQ(stack_exists(), row.listed);
    EXPECT_EQ(s64(screen_messages.size()), row.listed ? 1 : 0);
    if (!row.listed) continue;
    const Rect* label = node("screen-message-1-screen-message-stack");
    ASSERT_NE(label, nullptr);
    EXPECT_NEAR(label->colour.w, row.alpha, 1e-4);
    EXPECT_FLOAT_EQ(label->colour.x, GREY.x) << "only the alpha fades";
    // At alpha 0 the node's colour has been checked already; whether a text command is recorded is
    // left open.
    if (row.alpha > 0) {
      ASSERT_TRUE(texts.contains("Reloaded textures"));
      EXPECT_NEAR(texts.at("Reloaded textures"), row.alpha, 1e-4);
    }
  }
}

TEST_F(Screen_Messages, ExpiredMessagesLeaveOnePerFrameOldestFirst) {
  push_screen_message("first", GREY);
  clock_.set(101.0);
  push_screen_message("second", GREY);
  // "first" was pushed at 100 and is 6.5 seconds old; "second", pushed at 101, is 5.5 seconds old
  // and stays.
  frame_at(106.5);
  EXPECT_EQ(ids(), (std::vector<s64>{2})) << "the first goes in the first frame after T + 6";
  // "second" is exactly 6 seconds old here, which does not yet count as expired.
  frame_at(107.0);
  EXPECT_EQ(ids(), (std::vector<s64>{2})) << "the second lives until T + 7";
  frame_at(107.01);
  EXPECT_TRUE(screen_messages.empty());

  // Both long expired: still one per frame.
  push_screen_message("third", GREY);
  push_screen_message("fourth", GREY);
  // Two frames at the same time: the second message goes without the clock moving, so removal is
  // paced by frames.
  frame_at(200.0);
  EXPECT_EQ(ids(), (std::vector<s64>{4}));
  frame_at(200.0);
  EXPECT_TRUE(screen_messages.empty());
  EXPECT_FALSE(stack_exists()) << "no surface in a frame without messages";
}

TEST_F(Screen_Messages, ALabelKeepsItsNodeForItsWholeLifeUnderItsId) {
  push_screen_message("Moving to the owning server...", vec4{0.85f, 0.9f, 1.0f, 1.0f});
  frame_at(100.0);
  Rect* label = node("screen-message-1-screen-message-stack");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text, "Moving to the owning server...");
  EXPECT_EQ(label->font, 26 * 1.0f);
  // Halfway through the fade the same node must come back, not a new one under the same key.
  frame_at(105.5);
  EXPECT_EQ(node("screen-message-1-screen-message-stack"), label);
}

// Through the shell's own UI pass with the screens installed: the label (and a message) are
// declared whatever the game state.
TEST_F(Screen_Messages, TheShellShowsTheBuildLabelAndMessagesInEveryGameState) {
  // Installing the screens changes these global tables, so copies are kept and put back at the
  // end.
  const Client_Hooks saved_hooks = client_hooks;
  const Client_Session_Port saved_port = client_session_port;
  ImGuiContext* imgui = create_headless_imgui_context();
  install_screens();
  // Pushed through the port instead of directly, which also checks that the screens are connected
  // to it. The clock stays at 100, so the message cannot expire during the loop.
  client_session_port.push_screen_message("Moving to the owning server...", GREY);
  for (GAME_STATE state : {GAME_STATE::LOADING, GAME_STATE::CONNECTING, GAME_STATE::MAINMENU, GAME_STATE::PLAYING,
                           GAME_STATE::GAMEMENU}) {
    SCOPED_TRACE(int(state));
    game_state = state;
    // The shell's UI pass runs inside an ImGui frame, so one is opened before each call.
    ImGui::NewFrame();
    ui();
    const Rect* label = node("v0.1.14 r439-build-info-overlay");
    ASSERT_NE(label, nullptr);
    // A node from an earlier state could still be found by its key; the frame number proves it was
    // declared in this one.
    EXPECT_EQ(label->last_frame, ui_frame_number);
    EXPECT_EQ(label->colour.w, 0.5f);
    const Rect* message = node("screen-message-1-screen-message-stack");
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->last_frame, ui_frame_number);
  }
  game_state = GAME_STATE::LOADING;
  ImGui::DestroyContext(imgui);
  client_hooks = saved_hooks;
  client_session_port = saved_port;
  // The overlay puts the anchor and sizing back for the panels after it.
  EXPECT_EQ(ui_style_anchor, UIAnchor::NONE);
  EXPECT_EQ(ui_style_sizing_x, UISizing::NONE);
  EXPECT_EQ(build_info_text(), "v0.1.14 r439");
}

}  // namespace
