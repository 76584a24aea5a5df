// The input folding: window-system keys pushed through SDL reach their codes and their effects,
// the debug switches flip on release only, Escape goes to the chat before the game menu, a focused
// text input keeps typing from panning and spawning, presses outside the game view are consumed
// while releases always clear, the window-to-game-view mapping, the wheel zoom, and the cursor
// read from the window system.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/graphics/vulkan/context.h"
#include "engine/input/input_events.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/ui/ui_input.h"
#include "engine/ui/ui_node.h"
#include "engine/ui/ui_ports.h"
#include "engine/ui/ui_widgets.h"
#include "presentation/interaction/input_fold.h"
#include "presentation/interaction/interaction.h"
#include "presentation/world_view/camera.h"
#include "presentation/world_view/game_view.h"
#include "support/test_video.h"
#include "targets/client/calls/client_chat.h"
#include "targets/client/network/client_network.h"
#include "targets/shared/graphical_foundation/client_hooks.h"
#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/display_settings.h"
#include "targets/shared/graphical_foundation/frame_timing.h"
#include "targets/shared/graphical_foundation/window.h"
#include "targets/shared/graphical_foundation/window_port.h"

namespace input_fold_test {


SDL_Event key(u32 type, SDL_Scancode scancode, u16 modifiers = KMOD_NONE) {
  SDL_Event event{};
  event.type = type;
  event.key.keysym.scancode = scancode;
  event.key.keysym.mod = modifiers;
  return event;
}
SDL_Event press(SDL_Scancode scancode, u16 modifiers = KMOD_NONE) { return key(SDL_KEYDOWN, scancode, modifiers); }
SDL_Event release(SDL_Scancode scancode) { return key(SDL_KEYUP, scancode); }

InputEvent queued(INPUT_EVENT_KIND kind, vec2 window_point = {}, MOUSE_BUTTON button = MOUSE_BUTTON::LEFT) {
  InputEvent event;
  event.kind = kind;
  event.x = window_point.x;
  event.y = window_point.y;
  event.button = button;
  return event;
}

// The interaction installed as the program does it, in PLAYING with a 800 × 400 game view shown
// 1:1 in the window; every global the fold touches is put back afterwards.
class Input_Fold : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test_video_up());
    SDL_PumpEvents();
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    install_interaction();
    game_state = GAME_STATE::PLAYING;
    frame_input = {};
    window_metrics.pixel_density = 1;
    client_viewport = {{800, 400}, {0, 0}, {800, 400}};
    camera = Camera{};
    chat_window_state = {};
    ui_text_input_wanted = false;
    debug_ui_visible = ui_debug_frames_switch = coordinate_overlay_enabled = frame_graph_inset = false;
    spawn_key_held = false;
    spawn_repeat_timer = 0;
    input_events.clear();
    running = true;
  }
  void TearDown() override {
    client_hooks = hooks_;
    ui_world_port() = port_;
    game_view_ports = view_ports_;
    game_state = state_;
    frame_input = input_;
    window_metrics = metrics_;
    client_viewport = viewport_;
    camera = camera_;
    chat_window_state = {};
    ui_text_input_wanted = false;
    debug_ui_visible = ui_debug_frames_switch = coordinate_overlay_enabled = frame_graph_inset = false;
    spawn_key_held = false;
    spawn_repeat_timer = 0;
    input_events.clear();
    running = true;
  }

  // One input step of the shell over these window-system events, through its slots.
  void step(std::vector<SDL_Event> events) {
    input_events.clear();
    for (SDL_Event& event : events) ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
    ASSERT_TRUE(process_input());
  }
  // The fold alone over hand-made events.
  void fold(std::vector<InputEvent> events) {
    input_events = std::move(events);
    fold_input_state();
  }

  Client_Hooks hooks_ = client_hooks;
  UI_World_Port port_ = ui_world_port();
  Game_View_Ports view_ports_ = game_view_ports;
  GAME_STATE state_ = game_state;
  VirtualInput input_ = frame_input;
  Window_Metrics metrics_ = window_metrics;
  Client_Viewport viewport_ = client_viewport;
  Camera camera_ = camera;
};

// Physical keys as the window system reports them reach the game's codes: the acting keys, the
// editing keys, and the Ctrl column that replaces V, C, X and the arrows.
TEST_F(Input_Fold, WindowKeysReachTheirCodes) {
  struct Case {
    const char* name;
    SDL_Scancode scancode;
    u16 modifiers;
    u8 code;
  };
  const Case cases[] = {
      {"W", SDL_SCANCODE_W, KMOD_NONE, 1},           {"A", SDL_SCANCODE_A, KMOD_NONE, 2},
      {"S", SDL_SCANCODE_S, KMOD_NONE, 3},           {"D", SDL_SCANCODE_D, KMOD_NONE, 4},
      {"E", SDL_SCANCODE_E, KMOD_NONE, 5},           {"F1", SDL_SCANCODE_F1, KMOD_NONE, 6},
      {"F2", SDL_SCANCODE_F2, KMOD_NONE, 7},         {"F3", SDL_SCANCODE_F3, KMOD_NONE, 8},
      {"F9", SDL_SCANCODE_F9, KMOD_NONE, 9},         {"Escape", SDL_SCANCODE_ESCAPE, KMOD_NONE, 10},
      {"F4 is no key", SDL_SCANCODE_F4, KMOD_NONE, 0}, {"Backspace", SDL_SCANCODE_BACKSPACE, KMOD_NONE, 11},
      {"Return", SDL_SCANCODE_RETURN, KMOD_NONE, 19}, {"Ctrl+V", SDL_SCANCODE_V, KMOD_LCTRL, 20},
      {"Ctrl+C", SDL_SCANCODE_C, KMOD_RCTRL, 21},     {"Ctrl+X", SDL_SCANCODE_X, KMOD_LCTRL, 22},
      {"Ctrl+Left", SDL_SCANCODE_LEFT, KMOD_LCTRL, 23}, {"Ctrl+Right", SDL_SCANCODE_RIGHT, KMOD_RCTRL, 24},
      {"Ctrl+Up", SDL_SCANCODE_UP, KMOD_LCTRL, 25},   {"Ctrl+Down", SDL_SCANCODE_DOWN, KMOD_LCTRL, 26},
      {"Up alone", SDL_SCANCODE_UP, KMOD_NONE, 15},   {"Ctrl+W keeps W", SDL_SCANCODE_W, KMOD_LCTRL, 1},
  };
  game_state = GAME_STATE::MAINMENU;  // nothing acts on a press outside PLAYING
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    step({press(c.scancode, c.modifiers)});
    ASSERT_EQ(input_events.size(), 1u);
    EXPECT_EQ(input_events[0].kind, INPUT_EVENT_KIND::KEY_DOWN);
    EXPECT_EQ(u8(input_events[0].key), c.code);
  }
}

// The pan keys hold from press to release in PLAYING; outside PLAYING and while a text input has
// the keyboard a press sets nothing.
TEST_F(Input_Fold, PanKeysHoldFromPressToReleaseOnlyWhilePlayingAndNotTyping) {
  step({press(SDL_SCANCODE_W), press(SDL_SCANCODE_A), press(SDL_SCANCODE_S), press(SDL_SCANCODE_D)});
  EXPECT_TRUE(frame_input.up && frame_input.left && frame_input.down && frame_input.right);
  step({});  // held across frames
  EXPECT_TRUE(frame_input.up && frame_input.left && frame_input.down && frame_input.right);
  step({release(SDL_SCANCODE_W), release(SDL_SCANCODE_D)});
  EXPECT_FALSE(frame_input.up);
  EXPECT_FALSE(frame_input.right);
  EXPECT_TRUE(frame_input.left && frame_input.down);

  frame_input = {};
  ui_text_input_wanted = true;
  step({press(SDL_SCANCODE_W), press(SDL_SCANCODE_E)});
  EXPECT_FALSE(frame_input.up);
  EXPECT_FALSE(spawn_key_held);

  ui_text_input_wanted = false;
  game_state = GAME_STATE::MAINMENU;
  step({press(SDL_SCANCODE_A), press(SDL_SCANCODE_E)});
  EXPECT_FALSE(frame_input.left);
  EXPECT_FALSE(spawn_key_held);
}

// The four switches flip on each release in any state and whatever has the keyboard; presses and
// repeats flip nothing, and each release is folded once (two releases cancel out).
TEST_F(Input_Fold, DebugSwitchesFlipOncePerRelease) {
  struct Case {
    const char* name;
    GAME_STATE state;
    bool typing;
    std::vector<SDL_Event> events;
    bool interface, frames, overlay, inset;
  };
  const Case cases[] = {
      {"presses and repeats flip nothing", GAME_STATE::PLAYING, false,
       {press(SDL_SCANCODE_F1), press(SDL_SCANCODE_F1), press(SDL_SCANCODE_F3), press(SDL_SCANCODE_F9)},
       false, false, false, false},
      {"F1's release: the debug interface", GAME_STATE::PLAYING, false, {release(SDL_SCANCODE_F1)}, true, false, false,
       false},
      {"F2's release in the main menu: UI frames", GAME_STATE::MAINMENU, false, {release(SDL_SCANCODE_F2)}, false, true,
       false, false},
      {"F3's release while typing: the overlay", GAME_STATE::PLAYING, true, {release(SDL_SCANCODE_F3)}, false, false,
       true, false},
      {"F9's release in the game menu: the inset graph", GAME_STATE::GAMEMENU, false, {release(SDL_SCANCODE_F9)}, false,
       false, false, true},
      {"two releases in one frame cancel out", GAME_STATE::PLAYING, false,
       {release(SDL_SCANCODE_F3), release(SDL_SCANCODE_F9), release(SDL_SCANCODE_F3)}, false, false, false, true},
      {"other releases flip nothing", GAME_STATE::PLAYING, false, {release(SDL_SCANCODE_F4), release(SDL_SCANCODE_E)},
       false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    debug_ui_visible = ui_debug_frames_switch = coordinate_overlay_enabled = frame_graph_inset = false;
    game_state = c.state;
    ui_text_input_wanted = c.typing;
    step(c.events);
    EXPECT_EQ(debug_ui_visible, c.interface);
    EXPECT_EQ(ui_debug_frames_switch, c.frames);
    EXPECT_EQ(coordinate_overlay_enabled, c.overlay);
    EXPECT_EQ(frame_graph_inset, c.inset);
    // What the game view and the toolkit read.
    EXPECT_EQ(game_view_debug_interface_shown(), c.interface);
    EXPECT_EQ(ui_debug_frames_on(), c.frames);
  }
}

// Escape: the open chat takes it (closed, the event consumed, no menu); otherwise the game menu
// opens from PLAYING, releasing the held pan keys, and the next Escape resumes; a focused text
// input does not stop it.
TEST_F(Input_Fold, EscapeClosesTheChatFirstOtherwiseStepsTheGameMenu) {
  chat_window_state.chat_open = true;
  chat_window_state.chat_captures_input = true;
  ui_text_input_wanted = true;
  step({release(SDL_SCANCODE_ESCAPE)});
  EXPECT_FALSE(chat_window_state.chat_open);
  EXPECT_EQ(game_state, GAME_STATE::PLAYING);
  ASSERT_EQ(input_events.size(), 1u);
  EXPECT_TRUE(input_events[0].consumed);

  chat_window_state.chat_captures_input = false;
  ui_text_input_wanted = false;
  step({press(SDL_SCANCODE_W)});
  ASSERT_TRUE(frame_input.up);
  ui_text_input_wanted = true;
  step({release(SDL_SCANCODE_ESCAPE)});
  EXPECT_EQ(game_state, GAME_STATE::GAMEMENU);
  EXPECT_FALSE(frame_input.up);
  EXPECT_FALSE(input_events[0].consumed);
  step({release(SDL_SCANCODE_ESCAPE)});
  EXPECT_EQ(game_state, GAME_STATE::PLAYING);

  // The chat's capture counts only while playing: in the game menu Escape resumes.
  chat_window_state.chat_open = chat_window_state.chat_captures_input = true;
  game_state = GAME_STATE::GAMEMENU;
  step({release(SDL_SCANCODE_ESCAPE)});
  EXPECT_EQ(game_state, GAME_STATE::PLAYING);
  EXPECT_TRUE(chat_window_state.chat_open);
}

// Window units to game-view pixels: density, letterbox offset and the canvas scale; motion without
// the offset; a presentation of no area maps everything to (0, 0).
TEST_F(Input_Fold, WindowPointsMapOntoTheGameView) {
  struct Case {
    const char* name;
    f32 density;
    Client_Viewport viewport;
    vec2 window_point, point, window_motion, motion;
  };
  const Case cases[] = {
      {"density 2, canvas shown at 1.25", 2, {{800, 400}, {0, 0}, {1000, 500}}, {250, 125}, {400, 200}, {10, 5}, {16, 8}},
      {"pillarboxed: left edge", 2, {{800, 400}, {100, 0}, {800, 400}}, {50, 10}, {0, 20}, {1, 1}, {2, 2}},
      {"pillarboxed: left of the image", 2, {{800, 400}, {100, 0}, {800, 400}}, {30, 10}, {-40, 20}, {0, 0}, {0, 0}},
      {"minimised: no width", 1, {{800, 400}, {0, 0}, {0, 400}}, {250, 125}, {0, 0}, {10, 5}, {0, 0}},
      {"minimised: no height", 1, {{800, 400}, {10, 10}, {800, 0}}, {-7, 3000}, {0, 0}, {-3, 4}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window_metrics.pixel_density = c.density;
    client_viewport = c.viewport;
    EXPECT_EQ(window_to_game_view(c.window_point), c.point);
    EXPECT_EQ(window_motion_to_game_view(c.window_motion), c.motion);
    // The fold puts the cursor there and adds up the frame's motion.
    frame_input = {};
    InputEvent motion = queued(INPUT_EVENT_KIND::MOUSE_MOTION, c.window_point);
    motion.dx = c.window_motion.x;
    motion.dy = c.window_motion.y;
    fold({motion, motion});
    EXPECT_EQ(frame_input.mouse, c.point);
    EXPECT_EQ(frame_input.mouse_delta, c.motion * 2.0f);
    EXPECT_EQ(frame_input.mouse_in_world, screen_to_world(c.point));
  }
}

// A press outside the game view is consumed and holds nothing; a release anywhere clears its
// button; a press and release in one frame leave the button up with both events in the list for
// the selection step. Buttons fold in every state.
TEST_F(Input_Fold, PressesOutsideTheViewAreConsumedAndReleasesAlwaysClear) {
  const vec2 inside{799, 399}, right_of{800, 10}, above{10, -1};
  fold({queued(INPUT_EVENT_KIND::BUTTON_DOWN, right_of), queued(INPUT_EVENT_KIND::BUTTON_DOWN, above, MOUSE_BUTTON::RIGHT),
        queued(INPUT_EVENT_KIND::BUTTON_DOWN, inside, MOUSE_BUTTON::MIDDLE)});
  EXPECT_TRUE(input_events[0].consumed);
  EXPECT_TRUE(input_events[1].consumed);
  EXPECT_FALSE(input_events[2].consumed);
  EXPECT_FALSE(frame_input.mouse_left);
  EXPECT_FALSE(frame_input.mouse_right);
  EXPECT_TRUE(frame_input.mouse_middle);
  EXPECT_EQ(frame_input.mouse, inside);

  game_state = GAME_STATE::MAINMENU;
  fold({queued(INPUT_EVENT_KIND::BUTTON_DOWN, {5, 5})});
  EXPECT_TRUE(frame_input.mouse_left);
  EXPECT_TRUE(ui_port_mouse_left_held());  // the toolkit reads the same state
  fold({queued(INPUT_EVENT_KIND::BUTTON_UP, right_of), queued(INPUT_EVENT_KIND::BUTTON_UP, above, MOUSE_BUTTON::MIDDLE)});
  EXPECT_FALSE(frame_input.mouse_left);
  EXPECT_FALSE(frame_input.mouse_middle);
  EXPECT_FALSE(input_events[0].consumed);
  EXPECT_EQ(ui_port_mouse(), above);

  fold({queued(INPUT_EVENT_KIND::BUTTON_DOWN, {5, 5}), queued(INPUT_EVENT_KIND::BUTTON_UP, {5, 5})});
  EXPECT_FALSE(frame_input.mouse_left);
  ASSERT_EQ(input_events.size(), 2u);
  EXPECT_FALSE(input_events[0].consumed || input_events[1].consumed);
}

// The last code point of the frame is the typed character; the next frame starts at 0.
TEST_F(Input_Fold, TypedTextLeavesTheFramesLastCodePoint) {
  SDL_Event text{};
  text.type = SDL_TEXTINPUT;
  std::snprintf(text.text.text, sizeof text.text.text, "%s", "a\xE2\x82\xAC");
  step({text});
  EXPECT_EQ(frame_input.last_char, 0x20ACu);
  step({});
  EXPECT_EQ(frame_input.last_char, 0u);
}

// A scrolling container the toolkit laid out last frame at the top left, 200 × 100.
void lay_out_scroll_list() {
  renderer_set_viewport(800, 400, 1, 1);
  for (int frame = 0; frame < 2; ++frame) {
    ui_style_layout = UILayout::TTB;
    ui_new_frame();
    ui_begin("input-fold-root", {0, 0});
    ui_begin_container("input-fold-list", SCROLL | FIXED_HEIGHT, 100);
    Sprite wide;
    wide.size = {200, 300};
    ui_icon("input-fold-content", wide);
    ui_end_container();
    ui_end();
    ui_end_frame();
  }
}

// One zoom step per wheel event over the game view while PLAYING and not over a scrolling
// container, within 0.1 .. 10.
TEST_F(Input_Fold, TheWheelZoomsOneStepPerEventWithinItsRange) {
  auto wheel = [](vec2 at, f32 amount) {
    InputEvent event = queued(INPUT_EVENT_KIND::MOUSE_WHEEL, at);
    event.wheel = amount;
    return event;
  };
  const vec2 centre{400, 200};
  struct Case {
    const char* name;
    GAME_STATE state;
    f32 start;
    std::vector<InputEvent> events;
    f32 want;
  };
  const Case cases[] = {
      {"ten events, ten steps whatever the amount", GAME_STATE::PLAYING, 1,
       std::vector<InputEvent>(10, wheel(centre, 3.5f)), std::pow(1.03125f, 10.0f)},
      {"down and up", GAME_STATE::PLAYING, 1, {wheel(centre, -1), wheel(centre, 0.2f)}, (1 - 0.03125f) * 1.03125f},
      {"zero changes nothing", GAME_STATE::PLAYING, 2, {wheel(centre, 0)}, 2},
      {"outside the view", GAME_STATE::PLAYING, 1, {wheel({900, 10}, 1), wheel({10, -5}, -1)}, 1},
      {"in the game menu", GAME_STATE::GAMEMENU, 1, {wheel(centre, 1)}, 1},
      {"in the main menu", GAME_STATE::MAINMENU, 1, {wheel(centre, 1)}, 1},
      {"at the top", GAME_STATE::PLAYING, 9.9f, {wheel(centre, 1), wheel(centre, 1)}, 10},
      {"at the bottom", GAME_STATE::PLAYING, 0.102f, {wheel(centre, -1), wheel(centre, -1)}, 0.1f},
      {"over a scrolling container", GAME_STATE::PLAYING, 1, {wheel({100, 50}, 1)}, 1},
  };
  lay_out_scroll_list();
  ASSERT_TRUE(ui_captures_mouse_wheel({100, 50}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    game_state = c.state;
    camera.zoom = c.start;
    camera.pos = {64, -32, 0};
    fold(c.events);
    EXPECT_NEAR(camera.zoom, c.want, 1e-5f);
    // The mouse's world position follows the new zoom.
    EXPECT_EQ(frame_input.mouse_in_world, screen_to_world(frame_input.mouse));
  }
  ui_reset();
}

// A window the size the test says: 640 × 360 units at density 2 unless changed.
struct Fake_Window {
  static inline s32 width = 640, height = 360, density = 2;
  static Window_Port port() {
    Window_Port p = sdl_window_port();
    p.exists = [] { return true; };
    p.fullscreen = [] { return false; };
    p.maximized = [] { return false; };
    p.size = [](s32* w, s32* h) { *w = width, *h = height; };
    p.size_in_pixels = [](s32* w, s32* h) { *w = width * density, *h = height * density; };
    p.display = [] { return u32(0); };
    return p;
  }
};

// A window change among the frame's events re-reads the window once, before the other events
// (a press in the same frame maps with the new density), and hands a new pixel size to the
// graphics layer; a frame without one reads nothing.
TEST_F(Input_Fold, AWindowChangeReadsTheWindowFirstAndResizesTheSwapChain) {
  const Window_Port saved_port = window_port;
  const Display_State saved_display = display_state;
  const s32 saved_width = dx.requested_width, saved_height = dx.requested_height;
  Fake_Window::width = 640;
  Fake_Window::height = 360;
  window_port = Fake_Window::port();
  window_metrics.framebuffer_width = 800;
  window_metrics.framebuffer_height = 400;
  dx.requested_width = 800;
  dx.requested_height = 400;

  fold({queued(INPUT_EVENT_KIND::BUTTON_DOWN, {10, 10})});
  EXPECT_EQ(window_metrics.framebuffer_width, 800);
  EXPECT_EQ(dx.requested_width, 800);

  fold({queued(INPUT_EVENT_KIND::MOUSE_MOTION, {10, 10}), queued(INPUT_EVENT_KIND::WINDOW_CHANGED)});
  EXPECT_EQ(window_metrics.framebuffer_width, 1280);
  EXPECT_EQ(window_metrics.pixel_density, 2);
  EXPECT_EQ(dx.requested_width, 1280);
  EXPECT_EQ(dx.requested_height, 720);
  EXPECT_EQ(frame_input.mouse, window_to_game_view({10, 10}));
  EXPECT_NE(window_to_game_view({10, 10}), (vec2{10, 10}));

  window_port = saved_port;
  display_state = saved_display;
  dx.requested_width = saved_width;
  dx.requested_height = saved_height;
}

// The cursor read from the window system at the end of the input step: a pointer warped into a
// window at density 2 with the game view letterboxed lands where the mapping puts it, in game-view
// pixels and in the world; with no window nothing is read.
TEST_F(Input_Fold, TheCursorIsReadFromTheWindowSystemWhenAWindowExists) {
  // The window, and the port that says whether the shell has one, put back however the test ends.
  static bool exists = true;
  struct Test_Window {
    SDL_Window* window = SDL_CreateWindow("input fold test", 0, 0, 640, 360, SDL_WINDOW_SHOWN);
    Window_Port saved = window_port;
    Test_Window() { window_port.exists = [] { return exists; }; }
    ~Test_Window() {
      window_port = saved;
      exists = true;
      if (window) SDL_DestroyWindow(window);
      SDL_PumpEvents();
      SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
  } test_window;
  ASSERT_NE(test_window.window, nullptr) << SDL_GetError();
  window_metrics.pixel_density = 2;
  client_viewport = {{800, 400}, {40, 0}, {1200, 600}};
  camera.pos = {64, -32, 0};

  // The warp reaches SDL's cursor through the display server's motion event.
  const vec2 at{310, 150};
  SDL_WarpMouseInWindow(test_window.window, s32(at.x), s32(at.y));
  s32 x = -1, y = -1;
  for (int tries = 0; tries < 200 && (x != s32(at.x) || y != s32(at.y)); tries++) {
    SDL_PumpEvents();
    SDL_GetMouseState(&x, &y);
    if (x != s32(at.x) || y != s32(at.y)) SDL_Delay(5);
  }
  ASSERT_EQ((vec2{f32(x), f32(y)}), at) << "the display did not move the pointer";
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);

  frame_input = {};
  refresh_virtual_mouse_position();
  EXPECT_EQ(frame_input.mouse, (vec2{(310 * 2 - 40) * 800 / 1200.0f, 150 * 2 * 400 / 600.0f}));
  EXPECT_EQ(frame_input.mouse_in_world, screen_to_world(frame_input.mouse));

  exists = false;
  frame_input = {};
  refresh_virtual_mouse_position();
  EXPECT_EQ(frame_input.mouse, (vec2{0, 0}));
  EXPECT_EQ(frame_input.mouse_in_world, (vec2{0, 0}));
}

}  // namespace input_fold_test
