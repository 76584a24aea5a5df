/*
 * Checks how SDL events become the game's input events, and how window events move the shell's
 * render state and counters. The table tests build an event by hand and hand it straight to
 * process_input through convert, without a window. The tests that open a window mostly push events
 * into SDL's queue and let process_messages drain it, then read input_events, the counters or the
 * captured log. The events and counters are globals, so these tests rely on SetUp's reset and on
 * open_window having cleared the new window's own input events.
 */
#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstring>
#include <string>
#include <vector>

#include "backends/imgui_impl_sdl.h"
#include "engine/imguiui/imgui_input_text.h"
#include "engine/ui/ui_node.h"
#include "engine/ui/ui_widgets.h"
#include "support/log_capture.h"
#include "targets/client/network/client_network.h"
#include "targets/shared/graphical_foundation/client_hooks.h"
#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/frame_timing.h"
#include "targets/shared/graphical_foundation/imgui_setup.h"
#include "targets/shared/graphical_foundation/platform_fixture.h"
#include "targets/shared/graphical_foundation/window.h"

namespace window_input_test {

SDL_Event key_event(u32 type, SDL_Scancode scancode, u16 modifiers) {
  SDL_Event event{};
  event.type = type;
  event.key.keysym.scancode = scancode;
  event.key.keysym.mod = modifiers;
  return event;
}

SDL_Event text_event(const char* text) {
  SDL_Event event{};
  event.type = SDL_TEXTINPUT;
  // Copies at most one byte less than the buffer holds; the zeroed event supplies the terminating
  // null, and longer text would be cut.
  std::strncpy(event.text.text, text, sizeof event.text.text - 1);
  return event;
}

// Puts the pointer at (40, 30) in each button event, the position the button cases expect back.
SDL_Event button_event(u32 type, u8 button) {
  SDL_Event event{};
  event.type = type;
  event.button.button = button;
  event.button.x = 40;
  event.button.y = 30;
  return event;
}

SDL_Event window_event(u8 which) {
  SDL_Event event{};
  event.type = SDL_WINDOWEVENT;
  event.window.event = which;
  // The table tests open no window, so their window events carry the id 0.
  event.window.windowID = window ? SDL_GetWindowID(window) : 0;
  return event;
}

// Clears the list first, so the result holds just what this one event produced. It is returned as
// a copy and stays valid when the next call clears the list again. SDL's queue and
// process_messages are not involved.
std::vector<InputEvent> convert(const SDL_Event& event) {
  input_events.clear();
  process_input(event);
  return input_events;
}

// Either Ctrl key selects the Ctrl meaning: V with KMOD_LCTRL gives PASTE, V with KMOD_NONE gives
// NONE. W has no separate Ctrl meaning and stays UP. A key without a mapping still yields one
// event, with key NONE, and a key-up reports shift as false even when KMOD_LSHIFT is set.
TEST_F(Platform_Test, KeysMapThroughThePlainOrTheCtrlColumn) {
  struct Case {
    const char* name;
    u32 type;
    SDL_Scancode scancode;
    u16 modifiers;
    INPUT_EVENT_KIND kind;
    GAME_KEY key;
    bool shift;
  };
  const Case cases[] = {
      {"Ctrl+V pastes", SDL_KEYDOWN, SDL_SCANCODE_V, KMOD_LCTRL, INPUT_EVENT_KIND::KEY_DOWN, GAME_KEY::PASTE, false},
      {"V alone is no key", SDL_KEYDOWN, SDL_SCANCODE_V, KMOD_NONE, INPUT_EVENT_KIND::KEY_DOWN, GAME_KEY::NONE, false},
      {"right Ctrl+C copies", SDL_KEYDOWN, SDL_SCANCODE_C, KMOD_RCTRL, INPUT_EVENT_KIND::KEY_DOWN, GAME_KEY::COPY, false},
      {"Ctrl+X cuts", SDL_KEYDOWN, SDL_SCANCODE_X, KMOD_LCTRL, INPUT_EVENT_KIND::KEY_DOWN, GAME_KEY::CUT, false},
      {"Ctrl+Left is a word left", SDL_KEYDOWN, SDL_SCANCODE_LEFT, KMOD_LCTRL, INPUT_EVENT_KIND::KEY_DOWN, GAME_KEY::CTRL_LEFT,
       false},
      {"Left alone", SDL_KEYDOWN, SDL_SCANCODE_LEFT, KMOD_NONE, INPUT_EVENT_KIND::KEY_DOWN, GAME_KEY::ARROW_LEFT, false},
      {"Ctrl+Right", SDL_KEYDOWN, SDL_SCANCODE_RIGHT, KMOD_RCTRL, INPUT_EVENT_KIND::KEY_DOWN, GAME_KEY::CTRL_RIGHT, false},
      {"Ctrl+Up", SDL_KEYDOWN, SDL_SCANCODE_UP, KMOD_LCTRL, INPUT_EVENT_KIND::KEY_DOWN, GAME_KEY::CTRL_UP, false},
      {"Ctrl+Down", SDL_KEYDOWN, SDL_SCANCODE_DOWN, KMOD_LCTRL, INPUT_EVENT_KIND::KEY_DOWN, GAME_KEY::CTRL_DOWN, false},
      {"Ctrl+W keeps W", SDL_KEYDOWN, SDL_SCANCODE_W, KMOD_LCTRL, INPUT_EVENT_KIND::KEY_DOWN, GAME_KEY::UP, false},
      {"Shift+D notes the shift", SDL_KEYDOWN, SDL_SCANCODE_D, KMOD_RSHIFT, INPUT_EVENT_KIND::KEY_DOWN, GAME_KEY::RIGHT, true},
      {"Return is Enter", SDL_KEYDOWN, SDL_SCANCODE_RETURN, KMOD_NONE, INPUT_EVENT_KIND::KEY_DOWN, GAME_KEY::RETURN, false},
      {"F9", SDL_KEYDOWN, SDL_SCANCODE_F9, KMOD_NONE, INPUT_EVENT_KIND::KEY_DOWN, GAME_KEY::INSET_GRAPH, false},
      {"an unlisted key", SDL_KEYDOWN, SDL_SCANCODE_Q, KMOD_NONE, INPUT_EVENT_KIND::KEY_DOWN, GAME_KEY::NONE, false},
      {"key up, shift not noted", SDL_KEYUP, SDL_SCANCODE_V, KMOD_LCTRL | KMOD_LSHIFT, INPUT_EVENT_KIND::KEY_UP,
       GAME_KEY::PASTE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<InputEvent> events = convert(key_event(c.type, c.scancode, c.modifiers));
    // Fatal, because the checks below read events[0].
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, c.kind);
    EXPECT_EQ(events[0].key, c.key);
    EXPECT_EQ(events[0].shift, c.shift);
  }
}

// The bytes C3 A9 decode to (3 << 6) | 0x29 = 0xE9, and E2 82 AC to 0x20AC. A cut-off sequence
// such as E2 82 becomes a single 0xFFFD, while the overlong C0 AF becomes two, one for each byte.
// Decoding carries on after a bad byte, so the 'x' and 'z' that follow still arrive.
TEST_F(Platform_Test, TextBecomesOneEventPerCodePointWithBrokenTailsReplaced) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<u32> code_points;
  };
  const Case cases[] = {
      {"one letter", "v", {'v'}},
      {"multi-byte characters", "\xC3\xA9\xE2\x82\xAC", {0xE9, 0x20AC}},
      {"truncated tail", "ab\xE2\x82", {'a', 'b', 0xFFFD}},
      {"lone continuation byte", "\x80x", {0xFFFD, 'x'}},
      {"overlong form", "\xC0\xAFz", {0xFFFD, 0xFFFD, 'z'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<u32> code_points;
    for (const InputEvent& event : convert(text_event(c.text))) {
      EXPECT_EQ(event.kind, INPUT_EVENT_KIND::TEXT);
      code_points.push_back(event.codepoint);
    }
    EXPECT_EQ(code_points, c.code_points);
  }
}

TEST_F(Platform_Test, MouseButtonsOneToThreeOnlyAndTheOtherEventKinds) {
  struct Case {
    const char* name;
    SDL_Event event;
    bool produces;
    INPUT_EVENT_KIND kind;
    MOUSE_BUTTON button;
  };
  // Rows that produce nothing leave kind and button empty, since the loop stops before comparing
  // them.
  const Case cases[] = {
      {"left down", button_event(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT), true, INPUT_EVENT_KIND::BUTTON_DOWN,
       MOUSE_BUTTON::LEFT},
      {"middle down", button_event(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_MIDDLE), true, INPUT_EVENT_KIND::BUTTON_DOWN,
       MOUSE_BUTTON::MIDDLE},
      {"right up", button_event(SDL_MOUSEBUTTONUP, SDL_BUTTON_RIGHT), true, INPUT_EVENT_KIND::BUTTON_UP,
       MOUSE_BUTTON::RIGHT},
      {"fourth button", button_event(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_X1), false, {}, {}},
      {"fifth button", button_event(SDL_MOUSEBUTTONUP, SDL_BUTTON_X2), false, {}, {}},
      {"resized", window_event(SDL_WINDOWEVENT_RESIZED), true, INPUT_EVENT_KIND::WINDOW_CHANGED, {}},
      {"pixel size changed", window_event(SDL_WINDOWEVENT_SIZE_CHANGED), true, INPUT_EVENT_KIND::WINDOW_CHANGED, {}},
      {"display changed", window_event(SDL_WINDOWEVENT_DISPLAY_CHANGED), true, INPUT_EVENT_KIND::WINDOW_CHANGED, {}},
      {"restored", window_event(SDL_WINDOWEVENT_RESTORED), true, INPUT_EVENT_KIND::WINDOW_CHANGED, {}},
      {"moved", window_event(SDL_WINDOWEVENT_MOVED), false, {}, {}},
      {"focus gained", window_event(SDL_WINDOWEVENT_FOCUS_GAINED), false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<InputEvent> events = convert(c.event);
    ASSERT_EQ(events.size(), c.produces ? 1u : 0u);
    if (!c.produces) continue;
    EXPECT_EQ(events[0].kind, c.kind);
    // The button and the position have expected values just for button events; for window changes
    // the row's button is a filler.
    if (c.kind == INPUT_EVENT_KIND::BUTTON_DOWN || c.kind == INPUT_EVENT_KIND::BUTTON_UP) {
      EXPECT_EQ(events[0].button, c.button);
      EXPECT_EQ(events[0].x, 40);
      EXPECT_EQ(events[0].y, 30);
    }
  }

  SDL_Event motion{};
  motion.type = SDL_MOUSEMOTION;
  motion.motion.x = 100;
  motion.motion.y = 50;
  // The signs differ, so a swapped or negated axis would show up.
  motion.motion.xrel = -3;
  motion.motion.yrel = 4;
  std::vector<InputEvent> moved = convert(motion);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].kind, INPUT_EVENT_KIND::MOUSE_MOTION);
  EXPECT_EQ(moved[0].x, 100);
  EXPECT_EQ(moved[0].y, 50);
  EXPECT_EQ(moved[0].dx, -3);
  EXPECT_EQ(moved[0].dy, 4);

  SDL_Event wheel{};
  wheel.type = SDL_MOUSEWHEEL;
  // The whole-step and precise amounts differ on purpose: the expected -2.5 shows that the event
  // takes preciseY, not y.
  wheel.wheel.y = -2;
  wheel.wheel.preciseY = -2.5f;
  wheel.wheel.mouseX = 70;
  wheel.wheel.mouseY = 60;
  std::vector<InputEvent> wheeled = convert(wheel);
  ASSERT_EQ(wheeled.size(), 1u);
  EXPECT_EQ(wheeled[0].kind, INPUT_EVENT_KIND::MOUSE_WHEEL);
  EXPECT_EQ(wheeled[0].wheel, -2.5f);
  // Where the pointer was when the wheel turned, as the event carries it.
  EXPECT_EQ(wheeled[0].x, 70);
  EXPECT_EQ(wheeled[0].y, 60);

  SDL_Event quit{};
  quit.type = SDL_QUIT;
  // Quitting adds no input event; it clears running instead, which TearDown sets back to true for
  // the next test.
  EXPECT_TRUE(convert(quit).empty());
  EXPECT_FALSE(running);
}

// Typing v without Ctrl gives two events in queue order: a key-down with key NONE, then a TEXT
// event with the character. The letter therefore arrives once, as text, and is not taken for
// PASTE. The exact count of two relies on open_window having emptied the list.
TEST_F(Platform_Test, WhileTextInputIsOnAPlainVGivesKeyZeroAndItsCharacter) {
  open_window();
  SDL_StartTextInput();
  SDL_Event down = key_event(SDL_KEYDOWN, SDL_SCANCODE_V, KMOD_NONE);
  SDL_Event text = text_event("v");
  ASSERT_EQ(SDL_PushEvent(&down), 1);
  ASSERT_EQ(SDL_PushEvent(&text), 1);
  process_messages();
  SDL_StopTextInput();
  ASSERT_EQ(input_events.size(), 2u);
  EXPECT_EQ(input_events[0].kind, INPUT_EVENT_KIND::KEY_DOWN);
  EXPECT_EQ(input_events[0].key, GAME_KEY::NONE);
  EXPECT_EQ(input_events[1].kind, INPUT_EVENT_KIND::TEXT);
  EXPECT_EQ(input_events[1].codepoint, 'v');
}

TEST_F(Platform_Test, MinimiseSuspendsOnceAndRestoreResumesOnce) {
  open_window();
  Captured_Log log(VERBOSE);
  // Opening the window may already have moved these counters, so the test compares against their
  // values from here.
  u64 metric_events = window_metric_event_count;
  u64 restore_events = window_restore_event_count;
  // The second minimise arrives while rendering is already suspended: both events are logged, but
  // the state change is logged once.
  for (u8 which : {SDL_WINDOWEVENT_MINIMIZED, SDL_WINDOWEVENT_MINIMIZED}) {
    SDL_Event event = window_event(which);
    ASSERT_EQ(SDL_PushEvent(&event), 1);
  }
  process_messages();
  EXPECT_FALSE(window_renderable);
  EXPECT_EQ(log.count_containing("SDL window render state: suspended"), 1u);
  EXPECT_EQ(log.count_containing("SDL window event: minimized data=(0, 0)"), 2u);

  SDL_Event restore = window_event(SDL_WINDOWEVENT_RESTORED);
  ASSERT_EQ(SDL_PushEvent(&restore), 1);
  process_messages();
  EXPECT_TRUE(window_renderable);
  EXPECT_EQ(log.count_containing("SDL window render state: renderable"), 1u);
  EXPECT_EQ(window_restore_event_count, restore_events + 1);
  // The two minimises and the restore together add one, and that one belongs to the restore.
  EXPECT_EQ(window_metric_event_count, metric_events + 1) << "a minimise is no metric event";
}

// SDL2 sends no window event for entering or leaving fullscreen, so the shell has to notice the
// changed window flag while it handles other events. Each direction must be counted and logged
// once, however many events the display sends along with it.
TEST_F(Platform_Test, AFullscreenFlagChangeStandsInForTheMissingFullscreenEvents) {
  open_window();
  Captured_Log log(VERBOSE);
  ASSERT_EQ(SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN_DESKTOP), 0) << SDL_GetError();
  // Makes sure there is a window event to handle after the flag change, whatever the display
  // itself sends.
  SDL_Event moved = window_event(SDL_WINDOWEVENT_MOVED);
  ASSERT_EQ(SDL_PushEvent(&moved), 1);
  settle_events();
  EXPECT_EQ(window_fullscreen_event_count, 1u);
  EXPECT_EQ(log.count_containing("SDL window event: enter_fullscreen"), 1u);

  input_events.clear();
  ASSERT_EQ(SDL_SetWindowFullscreen(window, 0), 0) << SDL_GetError();
  ASSERT_EQ(SDL_PushEvent(&moved), 1);
  // Calls process_messages directly, because settle_events would clear the input events that the
  // loop below inspects.
  process_messages();
  EXPECT_EQ(window_fullscreen_event_count, 2u);
  EXPECT_EQ(log.count_containing("SDL window event: leave_fullscreen"), 1u);
  bool window_changed = false;
  // Looks for the kind anywhere in the list, since the display may add events of its own around
  // it.
  for (const InputEvent& event : input_events) window_changed |= event.kind == INPUT_EVENT_KIND::WINDOW_CHANGED;
  EXPECT_TRUE(window_changed);
}

// A content window's position follows the effective scale, unless it changes by less than a
// thousandth.
TEST_F(Platform_Test, ADisplayScaleChangeBelowAThousandthDoesNotRescaleTheUi) {
  open_window();
  // Brings the metrics up to date first, so the later calls see just the differences made here.
  sync_window_metrics();
  f32 display_scale = window_metrics.display_scale;
  // One UI frame has to run before the lookup, because the probe's rectangle must exist when the
  // result of find is dereferenced.
  ui_new_frame();
  ui_begin_window("scale probe", UILayout::TTB, UIWindowSizing::CONTENT, {0, 0});
  ui_end_window();
  ui_end_frame();
  Rect* probe = *ui_rects.find("scale probe");
  probe->pos = {100, 50};

  // Changes the stored scale, not the display's: the next sync reads the real scale again and sees
  // a step of 0.0005 back to it, half the limit.
  window_metrics.display_scale = display_scale + 0.0005f;
  Window_Metrics_Change small = sync_window_metrics();
  EXPECT_FALSE(small.scale_changed);
  EXPECT_EQ(probe->pos, (vec2{100, 50}));

  window_metrics.display_scale = display_scale + 0.25f;
  Window_Metrics_Change large = sync_window_metrics();
  EXPECT_TRUE(large.scale_changed);
  // The stored scale is the old one and the display's real scale the new one, so positions shrink
  // by real / stored. With a real scale of 1, f is 1 / 1.25 = 0.8 and the probe moves from (100,
  // 50) to (80, 40).
  const f32 f = display_scale / (display_scale + 0.25f);
  EXPECT_FLOAT_EQ(probe->pos.x, 100 * f);
  EXPECT_FLOAT_EQ(probe->pos.y, 50 * f);
  // Neither SetUp nor TearDown resets the UI, so the test clears its probe itself.
  ui_reset();
}

// In the main menu Dear ImGui's fields own the keyboard; in the game its capture is stale.
TEST_F(Platform_Test, InTheMainMenuAFocusedFieldKeepsTypingFromTheGameButNotEscape) {
  open_window();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // Stops Dear ImGui from saving its window layout to an ini file in the working directory.
  io.IniFilename = nullptr;
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  // No renderer back end is set up here to build the font atlas, and NewFrame needs it built. The
  // call is made for that effect; the pixels go unused.
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  ASSERT_TRUE(ImGui_ImplSDL2_InitForVulkan(window));
  std::string name;
  // Focus asked for in the first frame takes effect in a later one, and WantCaptureKeyboard is
  // worked out in NewFrame from the field that is active by then. A single frame would be too few.
  for (int frame = 0; frame < 3; frame++) {
    Platform_ImGui_NewFrame();
    ImGui::NewFrame();
    ImGui::Begin("Login");
    if (frame == 0) ImGui::SetKeyboardFocusHere();
    InputText("name", &name);
    ImGui::End();
    ImGui::Render();
  }
  ASSERT_TRUE(io.WantCaptureKeyboard) << "the field did not take the keyboard";

  struct Case {
    const char* name;
    GAME_STATE state;
    bool typing_reaches_game;
  };
  const Case cases[] = {{"main menu", GAME_STATE::MAINMENU, false}, {"playing", GAME_STATE::PLAYING, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    game_state = c.state;
    input_events.clear();
    // The A key and its text make three typing events: down, character and up. In the main menu
    // none of them may reach input_events, while playing all three must, although the field still
    // holds the focus. Escape's down and up get through in both states, hence the fixed count of
    // two.
    SDL_Event events[] = {key_event(SDL_KEYDOWN, SDL_SCANCODE_A, KMOD_NONE), text_event("a"),
                          key_event(SDL_KEYUP, SDL_SCANCODE_A, KMOD_NONE),
                          key_event(SDL_KEYDOWN, SDL_SCANCODE_ESCAPE, KMOD_NONE),
                          key_event(SDL_KEYUP, SDL_SCANCODE_ESCAPE, KMOD_NONE)};
    for (SDL_Event& event : events) ASSERT_EQ(SDL_PushEvent(&event), 1);
    process_messages();
    int typing = 0, escape = 0;
    for (const InputEvent& event : input_events) {
      if (event.key == GAME_KEY::LEFT || event.kind == INPUT_EVENT_KIND::TEXT) typing++;
      if (event.key == GAME_KEY::ESCAPE) escape++;
    }
    EXPECT_EQ(typing, c.typing_reaches_game ? 3 : 0);
    EXPECT_EQ(escape, 2);
  }
  // The back end goes first, since its shutdown still uses the ImGui context; the window outlives
  // both, until TearDown.
  ImGui_ImplSDL2_Shutdown();
  ImGui::DestroyContext();
}

}  // namespace window_input_test
