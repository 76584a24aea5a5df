// Input at any frame rate, through the real input path: pointer and key events sent to the test
// display through XTest, read by SDL from the X server, pumped by the shell's input step into the
// frame's queue, folded, and taken by the UI toolkit's widgets and the chat. Each case gathers a
// slow frame's worth of events before the frame runs: a press and release in one frame click where
// they happened, and a held Enter's auto-repeat opens the chat once. The process runs on a display
// of its own: on the shared test display other tests' windows would cover its window or take the
// keyboard.
#include <SDL2/SDL.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/input/input_events.h"
#include "engine/memory.h"
#include "engine/ui/ui_buttons.h"
#include "engine/ui/ui_fixture.h"
#include "engine/ui/ui_text_input.h"
#include "play/x_display.h"
#include "presentation/interaction/input_fold.h"
#include "presentation/interaction/interaction.h"
#include "presentation/screens/chat_window.h"
#include "support/test_video.h"
#include "targets/client/calls/client_chat.h"
#include "targets/client/network/client_network.h"
#include "targets/shared/graphical_foundation/client_hooks.h"
#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/window.h"
#include "targets/shared/graphical_foundation/window_port.h"

namespace slow_frame_input_test {
namespace {

using namespace ui_testing;

// The window sits at the display's origin: its points are the display's.
constexpr s32 WIDTH = 800, HEIGHT = 600;
// Where the pointer waits between cases: in the window, on no widget.
constexpr s32 AWAY_X = 700, AWAY_Y = 500;
// A key held this long repeats several times (the display's repeat starts after some 600 ms).
constexpr u32 HOLD_MS = 1500;

class Slow_Frame_Input : public UI_Test {
 protected:
  // The display is started before SDL's video comes up on it, and lives as long as the process.
  static void SetUpTestSuite() {
    static Virtual_Display own;
    if (!own.name().empty()) setenv("DISPLAY", own.name().c_str(), 1);
    own_display_ = own.name();
  }
  void SetUp() override {
    UI_Test::SetUp();
    ASSERT_FALSE(own_display_.empty()) << "Xvfb did not start";
    ASSERT_TRUE(test_video_up());
    x_ = std::make_unique<X_Display>();
    ASSERT_TRUE(x_->ok()) << "the test display has no XTest";
    install_interaction();
    game_state = GAME_STATE::PLAYING;
    frame_input = {};
    window_metrics.pixel_density = 1;
    client_viewport = {{WIDTH, HEIGHT}, {0, 0}, {WIDTH, HEIGHT}};
    chat_window_state = {};
    client_chat_clear();
    running = true;
    // The shell's window port answers "no window": the pointer comes from the events alone.
    window_port.exists = [] { return false; };
    test_window_ = SDL_CreateWindow("slow frame input", 0, 0, WIDTH, HEIGHT, SDL_WINDOW_SHOWN | SDL_WINDOW_BORDERLESS);
    ASSERT_NE(test_window_, nullptr) << SDL_GetError();
    // Keys go to the window under the pointer on a display without a window manager.
    ASSERT_TRUE(deliver([] {}, AWAY_X, AWAY_Y)) << "the pointer never reached the window";
    // SDL drops a click in the first 10 ms after the window takes the focus, as the click that
    // focused it.
    SDL_Delay(30);
    SDL_PumpEvents();
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  }
  void TearDown() override {
    if (x_) {
      x_->key(XK_Return, false);
      x_->button(1, false);
    }
    if (test_window_) SDL_DestroyWindow(test_window_);
    SDL_PumpEvents();
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    ui_text_input_drop_focus();
    client_hooks = hooks_;
    ui_world_port() = port_;
    window_port = window_port_;
    game_state = state_;
    frame_input = input_;
    window_metrics = metrics_;
    client_viewport = viewport_;
    chat_window_state = {};
    client_chat_clear();
    running = true;
    UI_Test::TearDown();
    reset_temporary_storage();
  }

  // Sends the events, then the pointer one point right of (end_x, end_y) and back, and waits until
  // SDL's queue holds those two moves: the display keeps one client's events in order, so every
  // event sent before them is in the queue too. No frame runs meanwhile: they all fall in the next.
  template <typename Send>
  bool deliver(Send send, s32 end_x, s32 end_y) {
    send();
    x_->move(end_x + 1, end_y);
    x_->move(end_x, end_y);
    SDL_Event queued[512];
    for (int tries = 0; tries < 400; tries++) {
      SDL_PumpEvents();
      const int n = SDL_PeepEvents(queued, 512, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
      bool aside = false;
      for (int i = 0; i < n; i++) {
        if (queued[i].type != SDL_MOUSEMOTION || queued[i].motion.windowID != SDL_GetWindowID(test_window_)) continue;
        const bool at_end = queued[i].motion.x == end_x && queued[i].motion.y == end_y;
        if (aside && at_end) return true;
        aside = queued[i].motion.x == end_x + 1 && queued[i].motion.y == end_y;
      }
      SDL_Delay(5);
    }
    return false;
  }

  // One frame of the shell over what SDL holds: the input step, then the UI pass with a button,
  // a dropdown menu (as the tool bar's menus are) and the chat. Counts the button's clicks and
  // the frame's Enter presses.
  void frame() {
    ASSERT_TRUE(process_input());
    for (const InputEvent& event : input_events) {
      if (event.kind == INPUT_EVENT_KIND::KEY_DOWN && event.key == GAME_KEY::RETURN) enter_downs_++;
    }
    ui_new_frame();
    ui_begin("bar", {0, 0});
    if (ui_button("Go", {}, true, true, WHITE, false, false, false)) clicks_++;
    ui_begin_dropdown("Orders");
    ui_end_dropdown();
    ui_end();
    chat_overlay_ui(0);
    ui_end_frame();
    input_events.clear();
    reset_temporary_storage();
  }
  // The node's centre in window points, from its last frame.
  static void centre(std::string_view id, s32* x, s32* y) {
    const Rect* node = find_node(id);
    ASSERT_NE(node, nullptr);
    ASSERT_GT(node->last_frame_size.x, 0);
    *x = s32(node->last_frame_pos.x + node->last_frame_size.x / 2);
    *y = s32(node->last_frame_pos.y + node->last_frame_size.y / 2);
  }

  static inline std::string own_display_;
  std::unique_ptr<X_Display> x_;
  SDL_Window* test_window_ = nullptr;
  s64 clicks_ = 0;
  s64 enter_downs_ = 0;

  Client_Hooks hooks_ = client_hooks;
  UI_World_Port port_ = ui_world_port();
  Window_Port window_port_ = window_port;
  GAME_STATE state_ = game_state;
  VirtualInput input_ = frame_input;
  Window_Metrics metrics_ = window_metrics;
  Client_Viewport viewport_ = client_viewport;
};

// Pointer moves, presses and releases that all fall in one frame: a click counts where its press
// and its release happened, wherever the pointer ends the frame. A button wants both on it; a
// menu opens on a release over it.
TEST_F(Slow_Frame_Input, APressAndReleaseInOneFrameClickWhereTheyHappened) {
  // Two frames lay the bar out: a new node is placed from its measured size a frame later.
  frame();
  frame();
  s32 button_x = 0, button_y = 0, menu_x = 0, menu_y = 0;
  centre("Go", &button_x, &button_y);
  centre("Orders", &menu_x, &menu_y);
  ASSERT_FALSE(HasFatalFailure());

  enum Step { ON_IT, AWAY, PRESS, RELEASE };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // the frame's events; the pointer then ends where the last move put it
    s64 button_clicks;
    bool menu_opens;
  };
  const Case cases[] = {
      {"moved onto it, pressed and released", {ON_IT, PRESS, RELEASE, ON_IT}, 1, true},
      {"clicked on it, then moved away", {ON_IT, PRESS, RELEASE, AWAY}, 1, true},
      {"pressed on it, released away", {ON_IT, PRESS, AWAY, RELEASE, AWAY}, 0, false},
      {"pressed away, released on it", {AWAY, PRESS, ON_IT, RELEASE, ON_IT}, 0, true},
  };
  for (const bool menu : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(menu ? "menu: " : "button: ") + c.name);
      clicks_ = 0;
      find_node("Orders")->showing = false;
      const s32 x = menu ? menu_x : button_x, y = menu ? menu_y : button_y;
      const bool ends_on_it = c.steps.back() == ON_IT;
      const bool delivered = deliver(
          [&] {
            for (Step step : c.steps) {
              switch (step) {
                case ON_IT: x_->move(x, y); break;
                case AWAY: x_->move(AWAY_X, AWAY_Y); break;
                case PRESS: x_->button(1, true); break;
                case RELEASE: x_->button(1, false); break;
              }
            }
          },
          ends_on_it ? x : AWAY_X, ends_on_it ? y : AWAY_Y);
      ASSERT_TRUE(delivered) << "SDL never saw the events";
      frame();
      // The next frame, with the pointer away, changes nothing more.
      ASSERT_TRUE(deliver([] {}, AWAY_X, AWAY_Y));
      frame();
      EXPECT_EQ(clicks_, menu ? 0 : c.button_clicks);
      EXPECT_EQ(find_node("Orders")->showing, menu && c.menu_opens);
    }
  }
}

// Enter held down: its first press opens the chat, and the display's auto-repeat, whether it falls
// in that same slow frame or in the frames after, neither closes it nor opens it again.
TEST_F(Slow_Frame_Input, AHeldEnterOpensTheChatOnce) {
  struct Case {
    const char* name;
    bool frames_while_held;  // frames run during the hold, or only after it
  };
  const Case cases[] = {{"the whole hold in one frame", false}, {"frames during the hold", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chat_window_state = {};
    ui_text_input_drop_focus();
    enter_downs_ = 0;
    s64 closed_after_open = 0;
    ASSERT_TRUE(deliver([&] { x_->key(XK_Return, true); }, AWAY_X, AWAY_Y));
    const u64 start = SDL_GetTicks64();
    while (SDL_GetTicks64() - start < HOLD_MS) {
      SDL_Delay(50);
      if (!c.frames_while_held) continue;
      frame();
      if (!chat_window_state.chat_open) closed_after_open++;
    }
    ASSERT_TRUE(deliver([&] { x_->key(XK_Return, false); }, AWAY_X, AWAY_Y));
    frame();
    EXPECT_TRUE(chat_window_state.chat_open);
    EXPECT_EQ(closed_after_open, 0);
    // The hold did repeat: more presses than the one.
    EXPECT_GT(enter_downs_, 1) << "the display sent no auto-repeat";
    // A later tap on Enter with the chat open and empty closes it, as a single press does.
    ASSERT_TRUE(deliver(
        [&] {
          x_->key(XK_Return, true);
          x_->key(XK_Return, false);
        },
        AWAY_X, AWAY_Y));
    frame();
    EXPECT_FALSE(chat_window_state.chat_open);
  }
}

}  // namespace
}  // namespace slow_frame_input_test
