// The frame loop's arithmetic: fixed steps after a stall and by game state, the letterboxed
// viewport, and the UI scale committed at the frame's end.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "engine/ui/ui_node.h"
#include "engine/ui/ui_widgets.h"
#include "support/log_capture.h"
#include "targets/client/network/client_network.h"
#include "targets/shared/graphical_foundation/client_hooks.h"
#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/display_settings.h"
#include "targets/shared/graphical_foundation/frame_loop.h"

namespace {

s64 game_updates = 0;
f32 last_step = 0;
bool leave_play_on_first_update = false;

class Frame_Loop_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    client_hooks = Client_Hooks{};
    client_hooks.game_update = [](f32 step) {
      game_updates++;
      last_step = step;
      if (leave_play_on_first_update) game_state = GAME_STATE::GAMEMENU;
    };
    game_updates = 0;
    leave_play_on_first_update = false;
    frame_clock = Frame_Clock{};
  }
  void TearDown() override {
    client_hooks = Client_Hooks{};
    game_state = GAME_STATE::LOADING;
  }

  // The fixed steps taken so far, from the game time they consumed.
  static s64 steps_run() {
    const f64 step = static_cast<f64>(frame_clock.fixed_step) * frame_clock.rate;
    return step > 0 ? std::llround(frame_clock.simulated / step) : 0;
  }

  // One frame's clock and steps after `seconds` of real time.
  void frame_after(f64 seconds) {
    frame_clock.frequency = SDL_GetPerformanceFrequency();
    frame_clock.last_counter =
        SDL_GetPerformanceCounter() - static_cast<u64>(seconds * static_cast<f64>(frame_clock.frequency));
    frame_start();
    update_presentation();
  }
};

}  // namespace

TEST_F(Frame_Loop_Test, FixedStepsByStallAndState) {
  struct Case {
    const char* name;
    GAME_STATE state;
    f64 rate;
    f64 leftover;  // accumulated before the frame
    f64 seconds;
    s64 steps;
    s64 updates;
  };
  const Case cases[] = {
      // A stall is capped at 0.25 s: with the previous frame's remainder that is 15 steps, never more.
      {"stall", GAME_STATE::PLAYING, 1.0, 0.0166, 2.0, 15, 15},
      {"stall from nothing", GAME_STATE::PLAYING, 1.0, 0.0, 2.0, 14, 14},
      {"main menu consumes steps", GAME_STATE::MAINMENU, 1.0, 0.0166, 2.0, 15, 0},
      {"double rate", GAME_STATE::PLAYING, 2.0, 0.0, 0.11, 6, 6},
      {"paused time scale", GAME_STATE::PLAYING, 0.0, 0.5, 2.0, 0, 0},
      {"short frame", GAME_STATE::PLAYING, 1.0, 0.0, 0.005, 0, 0},
  };
  for (const Case& c : cases) {
    SetUp();
    game_state = c.state;
    frame_clock.rate = c.rate;
    frame_clock.accumulator = c.leftover;
    frame_after(c.seconds);
    EXPECT_EQ(steps_run(), c.steps) << c.name;
    EXPECT_EQ(game_updates, c.updates) << c.name;
    EXPECT_LE(frame_clock.dt, 0.25) << c.name;
    if (c.rate > 0) {
      EXPECT_NEAR(frame_clock.simulated, static_cast<f64>(c.steps) * c.rate / 60.0, 1e-6) << c.name;
    }
    // Each update is given one step at the time scale.
    if (c.updates > 0) {
      EXPECT_NEAR(last_step, c.rate / 60.0, 1e-6) << c.name;
    }
  }
}

// Leaving play for the game menu during a frame stops the updates at the next step; the steps
// are still consumed.
TEST_F(Frame_Loop_Test, LeavingPlayStopsUpdatesAtTheNextStep) {
  game_state = GAME_STATE::PLAYING;
  leave_play_on_first_update = true;
  frame_clock.accumulator = 0.0166;
  frame_after(2.0);
  EXPECT_EQ(game_updates, 1);
  EXPECT_EQ(steps_run(), 15);
}

TEST_F(Frame_Loop_Test, LetterboxesTheCanvasInTheWindow) {
  struct Case {
    s32 game_width, game_height, window_width, window_height;
    vec2 size, offset;
  };
  const Case cases[] = {
      {1920, 1080, 1000, 1000, {1000, 562.5f}, {0, 218.75f}},
      {1920, 1080, 1920, 1080, {1920, 1080}, {0, 0}},
      {1000, 1000, 1920, 1080, {1080, 1080}, {420, 0}},
      {1920, 1080, 0, 600, {0, 0}, {0, 300}},
  };
  const Window_Metrics saved = window_metrics;
  for (const Case& c : cases) {
    display_state.current.game_resolution = {c.game_width, c.game_height};
    window_metrics.framebuffer_width = c.window_width;
    window_metrics.framebuffer_height = c.window_height;
    set_viewport_to_window();
    EXPECT_NEAR(client_viewport.size.x, c.size.x, 1e-3);
    EXPECT_NEAR(client_viewport.size.y, c.size.y, 1e-3);
    EXPECT_NEAR(client_viewport.offset.x, c.offset.x, 1e-3);
    EXPECT_NEAR(client_viewport.offset.y, c.offset.y, 1e-3);
    EXPECT_FLOAT_EQ(client_viewport.canvas.x, static_cast<f32>(c.game_width));
  }
  // A side below 2 is taken as 1.
  display_state.current.game_resolution = {1, 0};
  EXPECT_EQ(active_game_canvas().x, 1.0f);
  EXPECT_EQ(active_game_canvas().y, 1.0f);
  window_metrics = saved;
}

// The UI is rescaled by the committed change: a content window at (100, 50) moves with the scale
// from 2 to 2.5.
TEST_F(Frame_Loop_Test, PendingUiScaleIsCommittedAtTheFramesEnd) {
  ui_new_frame();
  ui_begin_window("scale probe", UILayout::TTB, UIWindowSizing::CONTENT, {0, 0});
  ui_end_window();
  ui_end_frame();
  Rect* probe = *ui_rects.find("scale probe");
  probe->pos = {100, 50};
  const Window_Metrics saved = window_metrics;
  window_metrics.display_scale = 2;
  window_metrics.ui_scale = 1;
  window_metrics.pending_ui_scale = 1.25f;
  Captured_Log log(VERBOSE);
  const u64 frame = frame_number;

  finish_frame();

  EXPECT_EQ(window_metrics.ui_scale, 1.25f);
  EXPECT_EQ(window_metrics.pending_ui_scale, -1.0f);
  EXPECT_EQ(effective_ui_scale(), 2.5f);
  EXPECT_FLOAT_EQ(probe->pos.x, 125.0f);
  EXPECT_FLOAT_EQ(probe->pos.y, 62.5f);
  EXPECT_EQ(log.count_containing("UI scale committed: 1 -> 1.25 (effective 2.5, frame " + std::to_string(frame) + ")."),
            1u);
  EXPECT_EQ(frame_number, frame + 1);

  // Nothing pending: nothing committed.
  finish_frame();
  EXPECT_EQ(log.count_containing("UI scale committed"), 1u);
  window_metrics = saved;
  ui_reset();
}

// Parts that are not built yet are reported once each, and the frame goes on without them.
TEST_F(Frame_Loop_Test, MissingPartsAreReportedOnce) {
  client_hooks_reset_reports();
  Captured_Log log(VERBOSE);
  game_state = GAME_STATE::PLAYING;
  client_hooks.game_update = nullptr;
  frame_clock.accumulator = 0.1;
  frame_after(0.0);
  frame_clock.accumulator = 0.1;
  frame_after(0.0);
  EXPECT_EQ(log.count_containing("Client part 'game_update' is not built yet; skipping."), 1u);
  EXPECT_EQ(log.count_containing("Client part 'game_pre_update' is not built yet; skipping."), 1u);
  EXPECT_GT(steps_run(), 0);
}
