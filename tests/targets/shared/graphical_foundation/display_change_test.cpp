// Display changes on a fake window: what each request asks of the window and in which order,
// when it reaches the keep countdown, what Keep saves, and every way back (a refused call, no
// presented frame, the countdown run out, a revert the window never answers). One test on the
// real window of the test display applies a change that needs no window call: without a window
// manager there, fullscreen and restore events may never come.
#include "targets/shared/graphical_foundation/display_change.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/file_io.h"
#include "engine/graphics/vulkan/context.h"
#include "engine/renderer/render_target.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "targets/shared/graphical_foundation/client_hooks.h"
#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/display_settings.h"
#include "targets/shared/graphical_foundation/frame_loop.h"
#include "targets/shared/graphical_foundation/platform_fixture.h"
#include "targets/shared/graphical_foundation/window.h"
#include "targets/shared/graphical_foundation/window_port.h"

namespace display_change_test {

// The area is 40 rows shorter than DESKTOP, so a height clamped to the usable area (1040) can be
// told from one clamped to the screen (1080).
constexpr Display_Rect USABLE = {0, 0, 1920, 1040};  // a task bar below
constexpr Window_Size DESKTOP = {1920, 1080};
constexpr const char* REFUSAL = "refused by the fake window";

// The window as a window manager keeps it: a call changes it at once and its events arrive with
// the next pump. A window that does not answer accepts calls and does nothing; a refused call
// fails once.
struct Fake_Window {
  bool fullscreen = false;
  bool maximized = false;
  Display_Rect geometry = {200, 150, 1280, 720};
  // Copied from geometry once, at construction, so geometry must stay declared before it. Code
  // that assigns geometry afterwards, as maximised_window() does, leaves this at 200,150 with
  // 1280x720, and a restore goes back there.
  Display_Rect windowed = geometry;  // where leaving fullscreen or restoring goes back to
  bool leaves_fullscreen_at_origin = false;  // some window managers put it in the corner instead
  bool answers = true;
  std::string refuse;  // "set_fullscreen", "restore", "set_size" or "set_position"
  std::vector<std::string> calls;
  // A move has no counter here: set_position changes the geometry and queues nothing, so no event
  // tells that a move has happened.
  u64 size_events = 0, restore_events = 0, fullscreen_events = 0;  // waiting for the pump
};
// The port's lambdas capture nothing and reach the window through this one object. SetUp() resets
// it and start() replaces it whole, recorded calls and queued events included.
Fake_Window fake;

// Forgets the order as it refuses, so a revert that needs the same call afterwards gets it
// through.
bool refused(const char* call) {
  if (fake.refuse != call) return false;
  fake.refuse.clear();
  return true;
}

// The calls that change the window are recorded before the refusal and `answers` are looked at, so
// fake.calls also lists calls that were refused or ignored.
Window_Port fake_window_port() {
  Window_Port port;
  port.exists = [] { return true; };
  port.fullscreen = [] { return fake.fullscreen; };
  port.maximized = [] { return fake.maximized; };
  port.position = [](s32* x, s32* y) {
    *x = fake.geometry.x;
    *y = fake.geometry.y;
    return true;
  };
  port.size = [](s32* w, s32* h) {
    *w = fake.geometry.w;
    *h = fake.geometry.h;
  };
  // Pixels equal logical units on this window, which is why the expected log lines show the same
  // numbers for logical and framebuffer. It copies port.size, so it must stay below that
  // assignment.
  port.size_in_pixels = port.size;
  port.display = []() -> u32 { return 1; };
  port.usable_bounds = [](u32 display, Display_Rect* bounds) {
    // Display 1 is the one port.display reports; for another id the call fails and leaves the
    // bounds unwritten.
    if (display != 1) return false;
    *bounds = USABLE;
    return true;
  };
  port.set_fullscreen = [](bool on) {
    fake.calls.push_back(on ? "fullscreen on" : "fullscreen off");
    if (refused("set_fullscreen")) return false;
    // Success does not promise an event: a window already in the wanted state, or one that does
    // not answer, returns true and queues nothing.
    if (!fake.answers || fake.fullscreen == on) return true;
    if (on) {
      // Saved before the geometry is overwritten with the desktop's, since leaving fullscreen has
      // no other record of the old place and size.
      fake.windowed = fake.geometry;
      fake.geometry = {0, 0, DESKTOP.width, DESKTOP.height};
    } else {
      fake.geometry = fake.windowed;
      // The position is lost but the size is still the windowed one, so going back to that same
      // size needs a move and no resize.
      if (fake.leaves_fullscreen_at_origin) fake.geometry.x = fake.geometry.y = 0;
    }
    fake.fullscreen = on;
    // One switch queues a fullscreen event and a size event, and both arrive with the same pump.
    fake.fullscreen_events++;
    fake.size_events++;
    return true;
  };
  port.restore = [] {
    fake.calls.push_back("restore");
    if (refused("restore")) return false;
    if (!fake.answers || !fake.maximized) return true;
    fake.maximized = false;
    fake.geometry = fake.windowed;
    fake.restore_events++;
    fake.size_events++;
    return true;
  };
  port.set_size = [](s32 w, s32 h) {
    fake.calls.push_back(tprint("set_size %x%", w, h));
    if (refused("set_size")) return false;
    // Asking for the size the window already has queues no event, so nothing will arrive for a
    // caller to wait on.
    if (!fake.answers || (fake.geometry.w == w && fake.geometry.h == h)) return true;
    fake.geometry.w = w;
    fake.geometry.h = h;
    fake.size_events++;
    return true;
  };
  port.set_position = [](s32 x, s32 y) {
    fake.calls.push_back(tprint("set_position %,%", x, y));
    if (refused("set_position")) return false;
    if (!fake.answers) return true;
    fake.geometry.x = x;
    fake.geometry.y = y;
    return true;
  };
  port.error = [] { return REFUSAL; };
  return port;
}

// The events the window sent since the last pump, counted as the event pump counts them; the
// metrics are read again as the world view does on WINDOW_CHANGED.
void pump_window_events() {
  u64 events = fake.size_events + fake.restore_events + fake.fullscreen_events;
  window_size_event_count += fake.size_events;
  window_restore_event_count += fake.restore_events;
  window_fullscreen_event_count += fake.fullscreen_events;
  // Takes the sum of the three kinds: entering fullscreen adds one to the size count, one to the
  // fullscreen count and two here.
  window_metric_event_count += events;
  // Cleared so that an event is delivered once; without this a later frame would count the same
  // resize again.
  fake.size_events = fake.restore_events = fake.fullscreen_events = 0;
  // After a move alone there are no events, and the metrics are not read again.
  if (events > 0) sync_window_metrics();
}

std::vector<Window_Size> renderer_requests;
bool renderer_accepts = true;

bool record_game_resolution(s32 width, s32 height) {
  // Recorded before the answer is given, so a refused size shows up in the list as well.
  renderer_requests.push_back({width, height});
  return renderer_accepts;
}

constexpr Window_Size START_GAME = {1280, 720};

// The renderer's game targets, registered without images: a game resolution reaches the real
// registry, and the radiance cascades' port, standing in for the cascades, records each size the
// renderer asks for and refuses it when told to.
struct Game_Targets {
  Game_Targets() {
    create_engine_render_targets(START_GAME.width, START_GAME.height);
    render_target_ports.resize_radiance_cascade_render_targets = record_game_resolution;
  }
  // The ports go back to their defaults, so later tests do not end up in record_game_resolution.
  ~Game_Targets() {
    destroy_managed_render_targets(false);
    render_target_ports = Render_Target_Ports{};
  }
  // The targets live in a shared registry, not in this object; a copy would destroy them a second
  // time.
  Game_Targets(const Game_Targets&) = delete;
  Game_Targets& operator=(const Game_Targets&) = delete;
};

Display_Settings windowed(Window_Size size, Window_Size game = START_GAME) {
  return {WINDOW_MODE::WINDOWED, size, game};
}
// The size is the windowed size also in this mode. The fullscreen extent comes from DESKTOP:
// borderless({1280, 720}) gives a window of 1920x1080 and leaves 1280x720 as the size for the way
// back.
Display_Settings borderless(Window_Size size, Window_Size game = START_GAME) {
  return {WINDOW_MODE::FULLSCREEN_BORDERLESS, size, game};
}

bool same_settings(const Display_Settings& a, const Display_Settings& b) {
  return a.mode == b.mode && a.windowed_size == b.windowed_size && a.game_resolution == b.game_resolution;
}

bool same_rect(const Display_Rect& a, const Display_Rect& b) {
  return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}

std::string rect_text(const Display_Rect& r) { return tprint("(%, %) %x%", r.x, r.y, r.w, r.h); }

// Tests with a case table call SetUp() and TearDown() themselves for each case, on top of the
// calls gtest makes. So SetUp() runs twice in a row before the first case and TearDown() twice
// after the last, and both must bear the repetition. An ASSERT that fails inside a case leaves the
// cleaning up to gtest's own TearDown().
class Display_Change_Test : public Platform_Test {
 protected:
  void SetUp() override {
    Platform_Test::SetUp();
    fake = {};
    renderer_requests.clear();
    renderer_accepts = true;
    window_port = fake_window_port();
    // On a repeated SetUp(), emplace destroys the earlier targets before it creates the new ones,
    // so the registry does not hold two sets.
    game_targets_.emplace();
    // Tests check by the file's existence whether something was saved, so none may be left from
    // before.
    std::filesystem::remove(settings_path());
    // The display change writes these swap chain fields, and one test overwrites two of them on
    // purpose. They are global, so TearDown() puts them back for the tests that follow.
    saved_swapchain_request_ = {dx.requested_width, dx.requested_height, dx.surface_empty, dx.resize_pending};
  }
  void TearDown() override {
    dx.requested_width = saved_swapchain_request_.width;
    dx.requested_height = saved_swapchain_request_.height;
    dx.surface_empty = saved_swapchain_request_.surface_empty;
    dx.resize_pending = saved_swapchain_request_.resize_pending;
    // The targets go while the platform is still up; on a second TearDown() the optional is
    // already empty and this does nothing.
    game_targets_.reset();
    Platform_Test::TearDown();
  }

  // The client's start with the fake window as given, at game resolution 1280 x 720.
  void start(const Fake_Window& window) {
    fake = window;
    // The metrics must describe the new fake before the settings code starts on them; no pump has
    // run yet to do it.
    sync_window_metrics();
    Display_Settings settings = windowed({fake.geometry.w, fake.geometry.h});
    ASSERT_TRUE(display_settings_after_window_created(settings, {fake.geometry.w, fake.geometry.h}, false));
    // Read back from the state instead of copied from `settings`, so a later comparison is against
    // what the start really left, also for a window that begins maximised or fullscreen.
    started_ = display_state.current;
    // Requests made during the start do not count; the tests compare the whole list.
    renderer_requests.clear();
  }

  // One frame as the loop runs it: events, supervision, the frame presented (or not), the
  // frame boundary.
  void frame(bool presented = true, f64 seconds = 1.0 / 64) {
    clock_.advance_ms(seconds * 1000);
    pump_window_events();
    display_settings_reconcile();
    // Stands between supervision and the boundary, so one frame can pass through two states: the
    // resize to 1600x900 is OBSERVED in its second frame when nothing is presented, and already
    // CONFIRMING in that same second frame when it is.
    if (presented) display_settings_note_frame_presented();
    display_settings_frame_boundary();
  }

  // Frames until the state is `state`; the number of frames it took, -1 when not within `limit`.
  int frames_until(DISPLAY_REQUEST_STATE state, bool presented, int limit = 10) {
    for (int i = 1; i <= limit; i++) {
      frame(presented);
      // Looked at after the frame, so at least one frame runs even if the state was there before.
      // A state entered and left within one frame is not seen.
      if (display_change.state == state) return i;
    }
    return -1;
  }

  // A request carried to the countdown, with every frame presented.
  void reach_countdown(const Display_Settings& settings) {
    // In gtest a failed ASSERT leaves just this helper, not the test that called it, so the caller
    // goes on and may report further failures.
    ASSERT_TRUE(display_settings_request(settings));
    ASSERT_GT(frames_until(DISPLAY_REQUEST_STATE::CONFIRMING, true), 0);
  }

  bool settings_file_exists() { return std::filesystem::exists(settings_path()); }

  // Frames of 1/64 s and periods of binary fractions keep the deadlines exact.
  Fake_Process_Clock clock_{100};
  // What a complete revert has to bring back.
  Display_Settings started_{};
  struct Swapchain_Request {
    s32 width, height;
    bool surface_empty, resize_pending;
  } saved_swapchain_request_{};
  std::optional<Game_Targets> game_targets_;
};

// The windowed geometry keeps its default, so a restore lands at 200,150 with 1280x720 and not in
// the middle of the usable area.
Fake_Window maximised_window() {
  Fake_Window window;
  window.maximized = true;
  window.geometry = {USABLE.x, USABLE.y, USABLE.w, USABLE.h};
  return window;
}

TEST_F(Display_Change_Test, RequestsReachTheCountdownThroughTheirWindowCalls) {
  struct Case {
    const char* name;
    Fake_Window window;
    Display_Settings request;
    std::vector<std::string> calls;
    // Not presenting holds the request at OBSERVED, where it can be examined before the countdown
    // begins.
    int frames_to_observed;  // frames not presented, from the request to OBSERVED
    Display_Rect geometry;   // the window after
    const char* observed_line;
  };
  // Positions keep the centre. The default window's centre is 200 + 640 = 840 and 150 + 360 = 510,
  // so 1600x900 goes to 840 - 800 = 40 and 510 - 450 = 60. For the maximised row the centre is
  // that of the maximised window, 960,520, which gives 160,70; the place the restore goes back to
  // would have given 40,60.
  const Case cases[] = {
      {"game resolution only: no window call", Fake_Window{}, windowed({1280, 720}, {1920, 1080}), {}, 1,
       {200, 150, 1280, 720}, "Display request observed: mode=Windowed logical=1280x720 framebuffer=1280x720 game=1920x1080 display=1"},
      {"new windowed size keeps the window's centre", Fake_Window{}, windowed({1600, 900}),
       {"set_size 1600x900", "set_position 40,60"}, 2, {40, 60, 1600, 900},
       "Display request observed: mode=Windowed logical=1600x900 framebuffer=1600x900 game=1280x720 display=1"},
      {"larger than the usable area: clamped", Fake_Window{}, windowed({2560, 1440}),
       {"set_size 1920x1040", "set_position 0,0"}, 2, {0, 0, 1920, 1040},
       "Display request observed: mode=Windowed logical=1920x1040 framebuffer=1920x1040"},
      {"maximised window restored before resizing", maximised_window(), windowed({1600, 900}),
       {"restore", "set_size 1600x900", "set_position 160,70"}, 3, {160, 70, 1600, 900},
       "Display request observed: mode=Windowed logical=1600x900"},
      {"borderless fullscreen", Fake_Window{}, borderless({1280, 720}, {1920, 1080}), {"fullscreen on"}, 2,
       {0, 0, 1920, 1080},
       "Display request observed: mode=Fullscreen Borderless logical=1920x1080 framebuffer=1920x1080 game=1920x1080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    start(c.window);
    Captured_Log log;
    ASSERT_TRUE(display_settings_request(c.request));
    EXPECT_EQ(log.count_containing("Display request queued: "), 1u);
    EXPECT_EQ(display_change.state, DISPLAY_REQUEST_STATE::REQUESTED);
    EXPECT_EQ(frames_until(DISPLAY_REQUEST_STATE::OBSERVED, false), c.frames_to_observed);
    EXPECT_EQ(fake.calls, c.calls);
    EXPECT_TRUE(same_rect(fake.geometry, c.geometry)) << rect_text(fake.geometry);
    // Matched as a part of the line, so the shorter rows check no more than its beginning.
    EXPECT_EQ(log.count_containing(c.observed_line), 1u);
    // The renderer is asked once when the game resolution differs from the start, and not at all
    // when only the window changes.
    const std::vector<Window_Size> asked = c.request.game_resolution == START_GAME
                                               ? std::vector<Window_Size>{}
                                               : std::vector<Window_Size>{c.request.game_resolution};
    EXPECT_EQ(renderer_requests, asked);
    // Zero means that no countdown is running.
    EXPECT_EQ(display_settings_confirmation_seconds(), 0);

    frame(true);
    EXPECT_EQ(display_change.state, DISPLAY_REQUEST_STATE::CONFIRMING) << "at the first presented frame";
    EXPECT_EQ(display_settings_confirmation_seconds(), 15);
    EXPECT_FALSE(settings_file_exists()) << "nothing is saved before Keep";
    TearDown();
  }
}

TEST_F(Display_Change_Test, KeepSavesWhatTheWindowIsOrKeepsItUnsaved) {
  struct Case {
    const char* name;
    bool folder_writable;
  };
  const Case cases[] = {{"saved", true}, {"save fails", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    start(Fake_Window{});
    std::string path = settings_path();
    // The folder does not exist, so the write fails. `path` still names the usual file, which lets
    // the end of the case check that nothing was written there instead.
    if (!c.folder_writable) display_state.settings_path = root_.path("no such folder/settings.json");
    ASSERT_TRUE(display_settings_request(windowed({1600, 900}, {1920, 1080})));
    // No frame is presented, so the request waits in OBSERVED and Keep can be tried too early.
    ASSERT_EQ(frames_until(DISPLAY_REQUEST_STATE::OBSERVED, false), 2);
    EXPECT_FALSE(display_settings_keep()) << "Keep before the countdown";

    frame(true);
    Captured_Log log;
    // The result tells whether the file was written, not whether the change was kept: with a
    // failed save the new settings still become current and the state still goes to IDLE.
    EXPECT_EQ(display_settings_keep(), c.folder_writable);
    const Display_Settings kept = windowed({1600, 900}, {1920, 1080});
    EXPECT_EQ(log.count_containing(tprint("Display settings kept: mode=Windowed windowed=1600x900 game=1920x1080 "
                                          "persisted=%",
                                          c.folder_writable)),
              1u);
    EXPECT_TRUE(same_settings(display_state.current, kept));
    EXPECT_EQ(display_change.state, DISPLAY_REQUEST_STATE::IDLE);
    EXPECT_EQ(display_change.request.step_pending, false);
    // The remembered placement moves along with Keep; a later way back from fullscreen takes its
    // centre from here.
    EXPECT_TRUE(same_rect({display_state.last_windowed_placement.x, display_state.last_windowed_placement.y,
                           display_state.last_windowed_placement.width, display_state.last_windowed_placement.height},
                          {40, 60, 1600, 900}));
    // The index is -1 for a size that is not in the list.
    EXPECT_GE(display_windowed_size_index({1600, 900}), 0) << "the lists are rebuilt with the kept size";
    std::string text;
    if (c.folder_writable) {
      ASSERT_TRUE(read_entire_file(path, &text));
      EXPECT_EQ(text, display_settings_text(kept));
    } else {
      EXPECT_FALSE(std::filesystem::exists(path));
    }
    // The first Keep ended the request, so there is nothing left to confirm.
    EXPECT_FALSE(display_settings_keep()) << "a second Keep";

    // The kept change stays through later frames.
    clock_.advance_ms(60000);
    // The clock has moved 60 s, past both the 10 s limit and the 15 s countdown, so a deadline
    // left behind by the request would fire in this frame.
    frame(true);
    EXPECT_TRUE(same_settings(display_state.current, kept));
    TearDown();
  }
}

TEST_F(Display_Change_Test, RefusedRequestsLeaveNoTrace) {
  // One start serves all rows, since a refused request must leave the state as it found it.
  start(Fake_Window{});
  struct Case {
    const char* name;
    Display_Settings request;
  };
  // Two rows lie one step past a limit: 4321 rows where 4320 are allowed, and a width of 32769
  // where 32768 is.
  const Case cases[] = {
      {"equal to the current settings", windowed({1280, 720})},
      {"game resolution not chosen", windowed({1600, 900}, {0, 0})},
      {"game resolution too large", windowed({1280, 720}, {8192, 4321})},
      {"windowed size of zero", windowed({0, 0})},
      {"windowed size too wide", windowed({32769, 720})},
      {"unknown mode", {static_cast<WINDOW_MODE>(2), {1280, 720}, {1280, 720}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures from VERBOSE up, so that even a low-level line about the refused request would be
    // noticed.
    Captured_Log log(VERBOSE);
    EXPECT_FALSE(display_settings_request(c.request));
    // A refused request that had been queued all the same would act in this frame.
    frame(true);
    // gtest evaluates the streamed part only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(log.texts().empty()) << log.texts().front();
    EXPECT_EQ(display_change.state, DISPLAY_REQUEST_STATE::IDLE);
    EXPECT_TRUE(fake.calls.empty());
  }

  // From here on a valid request is under way; a second one must neither replace its target nor
  // add window calls.
  ASSERT_TRUE(display_settings_request(windowed({1600, 900})));
  Captured_Log log(VERBOSE);
  EXPECT_FALSE(display_settings_request(windowed({1024, 768})));
  EXPECT_TRUE(log.texts().empty());
  EXPECT_EQ(display_change.request.target.windowed_size, (Window_Size{1600, 900}));
  ASSERT_EQ(frames_until(DISPLAY_REQUEST_STATE::CONFIRMING, true), 2);
  EXPECT_FALSE(display_settings_request(windowed({1024, 768}))) << "nor during the countdown";
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"set_size 1600x900", "set_position 40,60"}));
}

// Windowed, then borderless (kept), then windowed again: the window comes back centred where it
// was centred before it went fullscreen, inside the usable area, wherever leaving fullscreen put it.
TEST_F(Display_Change_Test, BackFromFullscreenTheWindowIsCentredWhereItWas) {
  struct Case {
    const char* name;
    Display_Rect before;
    Window_Size back_to;
    std::vector<std::string> calls;  // of the way back
    Display_Rect after;
  };
  // The third row's centre is 1700,850, which puts 1600x900 at 900,400; the usable area ends the
  // range at 1920 - 1600 = 320 and 1040 - 900 = 140. In the second row the size is right after
  // leaving fullscreen, so a move is enough.
  const Case cases[] = {
      {"larger, same centre", {200, 150, 1280, 720}, {1600, 900},
       {"fullscreen off", "set_size 1600x900", "set_position 40,60"}, {40, 60, 1600, 900}},
      {"same size, same place", {200, 150, 1280, 720}, {1280, 720}, {"fullscreen off", "set_position 200,150"},
       {200, 150, 1280, 720}},
      {"near the corner: clamped", {1500, 700, 400, 300}, {1600, 900},
       {"fullscreen off", "set_size 1600x900", "set_position 320,140"}, {320, 140, 1600, 900}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Fake_Window window;
    window.geometry = c.before;
    // With the window dropped in the corner, its position after fullscreen says nothing about
    // where it was, and the centre has to come from the remembered placement.
    window.leaves_fullscreen_at_origin = true;
    start(window);
    reach_countdown(borderless({c.before.w, c.before.h}));
    // Keep during fullscreen must not remember the fullscreen rectangle as the windowed placement.
    // Its centre, 960,540, would send the first case to 160,90 and not to 40,60.
    ASSERT_TRUE(display_settings_keep());
    EXPECT_EQ(display_state.current.mode, WINDOW_MODE::FULLSCREEN_BORDERLESS);

    // Drops the calls of the way in, so the comparison covers the way back alone.
    fake.calls.clear();
    reach_countdown(windowed(c.back_to));
    EXPECT_EQ(fake.calls, c.calls);
    EXPECT_TRUE(same_rect(fake.geometry, c.after)) << rect_text(fake.geometry);
    ASSERT_TRUE(display_settings_keep());
    EXPECT_TRUE(same_settings(display_state.current, windowed({c.after.w, c.after.h})));
    TearDown();
  }
}

TEST_F(Display_Change_Test, NoPresentedFrameWithinTenSecondsReverts) {
  start(Fake_Window{});
  ASSERT_TRUE(display_settings_request(windowed({1280, 720}, {1920, 1080})));
  ASSERT_EQ(frames_until(DISPLAY_REQUEST_STATE::OBSERVED, false), 1);
  Captured_Log log;
  // At 9.75 s after the observed frame the request still waits; the next 0.25 s make it 10 s and
  // end it.
  frame(false, 9.75);
  EXPECT_EQ(display_change.state, DISPLAY_REQUEST_STATE::OBSERVED);
  frame(false, 0.25);
  EXPECT_EQ(log.count_containing("Display request timed out; reverting."), 1u);
  EXPECT_EQ(log.count_containing("Reverting display settings to mode=Windowed windowed=1280x720"), 1u);
  // The window was never touched, so the frame that starts the revert also finishes it.
  EXPECT_EQ(display_change.state, DISPLAY_REQUEST_STATE::IDLE) << "nothing for the window to do";
  EXPECT_EQ(log.count_containing("Display settings reverted: mode=Windowed logical=1280x720 framebuffer=1280x720 "
                                 "game=1280x720"),
            1u);
  EXPECT_TRUE(same_settings(display_state.current, started_));
  // First the requested resolution, then the old one on the way back.
  EXPECT_EQ(renderer_requests, (std::vector<Window_Size>{{1920, 1080}, {1280, 720}}));
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_FALSE(settings_file_exists());
}

TEST_F(Display_Change_Test, TheCountdownShowsFifteenAndRevertsWhenItRunsOut) {
  start(Fake_Window{});
  reach_countdown(windowed({1600, 900}));
  struct Tick {
    f64 seconds;  // since the first presented frame
    s32 shown;
  };
  // The remaining time is rounded up: after 0.5 s there are 14.5 s left and 15 is shown, after
  // 14.75 s there is 0.25 s left and 1 is shown. So zero does not appear while Keep is still
  // possible.
  const Tick ticks[] = {{0.0, 15}, {0.5, 15}, {1.0, 14}, {14.0, 1}, {14.75, 1}};
  f64 at = 0;
  for (const Tick& t : ticks) {
    // Ticks count from the start of the countdown, so the frame advances by the difference to the
    // previous tick. The first advances by nothing, because reach_countdown() ended on the frame
    // that began it.
    frame(true, t.seconds - at);
    at = t.seconds;
    EXPECT_EQ(display_settings_confirmation_seconds(), t.shown) << t.seconds << " s";
    EXPECT_EQ(display_change.state, DISPLAY_REQUEST_STATE::CONFIRMING);
  }
  Captured_Log log;
  // Brings the total to exactly 15 s, where the countdown is over.
  frame(true, 15.0 - at);
  EXPECT_EQ(log.count_containing("Reverting display settings to mode=Windowed windowed=1280x720"), 1u);
  EXPECT_EQ(display_settings_confirmation_seconds(), 0);
  ASSERT_GT(frames_until(DISPLAY_REQUEST_STATE::IDLE, true), 0);
  // The revert moves the window back as well as resizing it: the last two calls restore the size
  // and place from the start.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"set_size 1600x900", "set_position 40,60", "set_size 1280x720",
                                                  "set_position 200,150"}));
  EXPECT_TRUE(same_rect(fake.geometry, {200, 150, 1280, 720})) << rect_text(fake.geometry);
  EXPECT_TRUE(same_settings(display_state.current, started_));
  EXPECT_EQ(log.count_containing("Display settings reverted: mode=Windowed logical=1280x720"), 1u);
  EXPECT_FALSE(settings_file_exists());
}

// The way back whose window calls never produce their events: one more period with a fresh step,
// then the window's actual state becomes the current settings.
TEST_F(Display_Change_Test, ARevertTheWindowNeverAnswersGetsOneMorePeriodThenAdoptsTheWindow) {
  start(Fake_Window{});
  reach_countdown(windowed({1600, 900}, {1920, 1080}));
  const std::vector<std::string> revert_calls = {"set_size 1280x720", "set_position 200,150"};
  // Set after the countdown is reached, so the request itself went through and the revert alone is
  // ignored.
  fake.answers = false;
  fake.calls.clear();
  Captured_Log log;
  display_settings_revert();
  frame(true);
  EXPECT_EQ(fake.calls, revert_calls);
  // Still inside the first period: the calls are not repeated while their step is waiting.
  frame(true, 9.75);
  EXPECT_EQ(fake.calls.size(), 2u);
  frame(true, 0.25);
  EXPECT_EQ(fake.calls.size(), 4u) << "a fresh step after 10 s";
  EXPECT_EQ(std::vector<std::string>(fake.calls.begin() + 2, fake.calls.end()), revert_calls);
  EXPECT_EQ(display_change.state, DISPLAY_REQUEST_STATE::REVERTING);

  frame(true, 9.75);
  EXPECT_EQ(display_change.state, DISPLAY_REQUEST_STATE::REVERTING);
  EXPECT_EQ(log.count_containing("Display rollback timed out"), 0u);
  frame(true, 0.25);
  EXPECT_EQ(log.count_containing("Display rollback timed out; retaining the actual SDL window state."), 1u);
  EXPECT_EQ(display_change.state, DISPLAY_REQUEST_STATE::IDLE);
  // The second period was the last one; no third attempt is made.
  EXPECT_EQ(fake.calls.size(), 4u);
  // The window stayed at the requested size; the old game resolution comes back.
  EXPECT_TRUE(same_settings(display_state.current, windowed({1600, 900}, START_GAME)));
  // The game resolution goes back through the renderer, so it returns although the window stays at
  // 1600x900.
  EXPECT_EQ(renderer_requests, (std::vector<Window_Size>{{1920, 1080}, {1280, 720}}));
  EXPECT_EQ(log.count_containing("Display settings reverted: mode=Windowed logical=1600x900 framebuffer=1600x900 "
                                 "game=1280x720"),
            1u);
  EXPECT_FALSE(settings_file_exists());
}

// A request whose step never produces its event times out; the step in flight is left the
// revert's period to finish, then the fresh step finds the window where it started and the
// revert ends without a window call.
TEST_F(Display_Change_Test, ARequestTheWindowNeverAnswersTimesOutAndRevertsInPlace) {
  start(Fake_Window{});
  fake.answers = false;
  ASSERT_TRUE(display_settings_request(windowed({1600, 900}, {1920, 1080})));
  Captured_Log log;
  // The calls go out in this frame and change nothing, so the time limit is the only way on.
  frame(true);
  const std::vector<std::string> request_calls = {"set_size 1600x900", "set_position 40,60"};
  EXPECT_EQ(fake.calls, request_calls);
  frame(true, 9.75);
  EXPECT_EQ(display_change.state, DISPLAY_REQUEST_STATE::REQUESTED);
  frame(true, 0.25);
  EXPECT_EQ(log.count_containing("Display request timed out; reverting."), 1u);
  EXPECT_EQ(display_change.state, DISPLAY_REQUEST_STATE::REVERTING);
  EXPECT_EQ(display_change.request.step, DISPLAY_STEP::WINDOWED_GEOMETRY) << "left to finish";

  frame(true, 9.75);
  EXPECT_EQ(display_change.state, DISPLAY_REQUEST_STATE::REVERTING);
  frame(true, 0.25);
  // The window still has its size and place from the start, so the fresh step has nothing to ask
  // of it.
  EXPECT_EQ(display_change.state, DISPLAY_REQUEST_STATE::IDLE);
  EXPECT_EQ(fake.calls, request_calls);
  EXPECT_EQ(log.count_containing("Display rollback timed out"), 0u);
  EXPECT_TRUE(same_settings(display_state.current, started_));
  // The game resolution waits for the window step, which never finished, although the request
  // wanted 1920x1080.
  EXPECT_TRUE(renderer_requests.empty()) << "the game resolution was never changed";
}

TEST_F(Display_Change_Test, AFailingWindowCallIsLoggedAndRevertsWithTheSwapChainResized) {
  Fake_Window fullscreen_window;
  fullscreen_window.fullscreen = true;
  fullscreen_window.geometry = {0, 0, DESKTOP.width, DESKTOP.height};
  struct Case {
    const char* name;
    Fake_Window window;
    Display_Settings request;
    const char* refuse;
    const char* label;
  };
  // In the move row the resize has already succeeded when set_position is refused, so the revert
  // has a size to undo. In the other rows the refused call was the first one and the window is
  // still as it began.
  const Case cases[] = {
      {"resize", Fake_Window{}, windowed({1600, 900}), "set_size", "set window size"},
      {"move", Fake_Window{}, windowed({1600, 900}), "set_position", "set window position"},
      {"restore", maximised_window(), windowed({1600, 900}), "restore", "restore window"},
      {"enter fullscreen", Fake_Window{}, borderless({1280, 720}), "set_fullscreen", "enter fullscreen borderless"},
      {"leave fullscreen", fullscreen_window, windowed({1280, 720}), "set_fullscreen", "leave fullscreen borderless"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    start(c.window);
    Display_Rect before = fake.geometry;
    // Set after start(), which replaces the whole fake and would wipe it out.
    fake.refuse = c.refuse;
    // No window has this size, so the later match with the metrics proves that the failure path
    // wrote both fields.
    dx.requested_width = dx.requested_height = -1;
    Captured_Log log;
    ASSERT_TRUE(display_settings_request(c.request));
    EXPECT_GT(frames_until(DISPLAY_REQUEST_STATE::REVERTING, true), 0);
    EXPECT_EQ(log.count_containing(tprint("Display request '%' failed: %", c.label, REFUSAL)), 1u);
    EXPECT_EQ(dx.requested_width, window_metrics.framebuffer_width) << "the swap chain follows the window";
    EXPECT_EQ(dx.requested_height, window_metrics.framebuffer_height);
    EXPECT_GT(frames_until(DISPLAY_REQUEST_STATE::IDLE, true), 0);
    EXPECT_EQ(log.count_containing("Display settings reverted: "), 1u);
    EXPECT_TRUE(same_settings(display_state.current, started_));
    EXPECT_TRUE(same_rect(fake.geometry, before)) << rect_text(fake.geometry);
    EXPECT_EQ(fake.fullscreen, c.window.fullscreen);
    EXPECT_FALSE(settings_file_exists());
    TearDown();
  }
}

TEST_F(Display_Change_Test, ARefusedGameResolutionRevertsAndARefusedRestoreRetainsTheNewOne) {
  start(Fake_Window{});
  // The windowed size does not change in this request, so the renderer is asked in the first
  // frame.
  renderer_accepts = false;
  Captured_Log log;
  ASSERT_TRUE(display_settings_request(windowed({1280, 720}, {1920, 1080})));
  frame(true);
  EXPECT_EQ(log.count_containing("Could not apply game resolution 1920x1080; reverting display settings."), 1u);
  ASSERT_GT(frames_until(DISPLAY_REQUEST_STATE::IDLE, true), 0);
  EXPECT_TRUE(same_settings(display_state.current, started_));

  renderer_accepts = true;
  reach_countdown(windowed({1280, 720}, {1920, 1080}));
  // Refuses from here on, so the new resolution is in use and the old one cannot be brought back.
  // The settings must then record 1920x1080, which is what the renderer really has.
  renderer_accepts = false;
  display_settings_revert();
  ASSERT_GT(frames_until(DISPLAY_REQUEST_STATE::IDLE, true), 0);
  EXPECT_EQ(log.count_containing("Could not restore game resolution to 1280x720; retaining 1920x1080."), 1u);
  EXPECT_EQ(display_state.current.game_resolution, (Window_Size{1920, 1080}));
  EXPECT_FALSE(settings_file_exists());
}

// The real window: a change of the game resolution alone, through the event pump, the frame's
// end and Keep.
TEST_F(Platform_Test, AGameResolutionChangeOnTheRealWindow) {
  open_window();
  renderer_requests.clear();
  renderer_accepts = true;
  // Being local, the targets are destroyed on leaving the test, also after a failed ASSERT, and
  // before the fixture's TearDown().
  Game_Targets game_targets;
  int width = 0, height = 0;
  SDL_GetWindowSize(window, &width, &height);
  const u32 flags = SDL_GetWindowFlags(window) & (SDL_WINDOW_FULLSCREEN | SDL_WINDOW_MAXIMIZED);
  // Starts from the current settings so that the game resolution is the one difference and no
  // window call is needed.
  Display_Settings request = display_state.current;
  request.game_resolution = {640, 360};
  ASSERT_TRUE(display_settings_request(request));

  // process_input() and finish_frame() do here what the pump, the supervision and the boundary do
  // in frame() on the fake.
  for (int frame = 0; frame < 2; frame++) {
    ASSERT_TRUE(process_input());
    display_settings_note_frame_presented();
    finish_frame();
  }
  EXPECT_EQ(display_change.state, DISPLAY_REQUEST_STATE::CONFIRMING);
  EXPECT_EQ(display_settings_confirmation_seconds(), 15);
  EXPECT_EQ(renderer_requests, (std::vector<Window_Size>{{640, 360}}));
  EXPECT_EQ(client_viewport.canvas.x, 640) << "the canvas follows the game resolution";
  EXPECT_EQ(client_viewport.canvas.y, 360);

  Captured_Log log;
  ASSERT_TRUE(display_settings_keep());
  EXPECT_EQ(log.count_containing("game=640x360 persisted=true"), 1u);
  std::string text;
  ASSERT_TRUE(read_entire_file(settings_path(), &text));
  EXPECT_EQ(text, display_settings_text(request));
  int width_after = 0, height_after = 0;
  SDL_GetWindowSize(window, &width_after, &height_after);
  EXPECT_EQ(width_after, width);
  EXPECT_EQ(height_after, height);
  // Size, fullscreen and maximised flags are compared with those from before the request: the
  // change must not have touched the window.
  EXPECT_EQ(SDL_GetWindowFlags(window) & (SDL_WINDOW_FULLSCREEN | SDL_WINDOW_MAXIMIZED), flags);
}

}  // namespace display_change_test
