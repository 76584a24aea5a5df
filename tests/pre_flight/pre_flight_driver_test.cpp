// The pre-flight driver: stages passing several per frame, Exit from any stage, the window
// closed, a process past START, the renderer's failures, the frame's input wiped at the end, the
// window's shape; the real stages over a plain data folder; and one run through the real window,
// renderer and Dear ImGui on the test display.
#include "pre_flight/pre_flight.h"

#include <SDL.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine/graphics/vulkan/context.h"
#include "engine/startup.h"
#include "support/game_root_fixture.h"
#include "support/headless_imgui.h"
#include "support/log_capture.h"
#include "support/test_video.h"
#include "pre_flight/data_stage.h"
#include "pre_flight/svn_client.h"
#include "pre_flight/update_check.h"
#include "targets/shared/graphical_foundation/client_hooks.h"
#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/client_startup.h"
#include "targets/shared/graphical_foundation/imgui_setup.h"
#include "targets/shared/graphical_foundation/window.h"

namespace pre_flight_driver_test {

// What each scripted stage does: stay PENDING for `pending` ticks, then pass, or press Exit (its
// tick answers EXIT from the next tick on, as every real stage does while exit_requested is set).
struct Stage_Script {
  s64 pending = 0;
  bool press_exit = false;
  s64 enters = 0;
  s64 ticks = 0;
  s64 draws = 0;
  u64 entered_frame = 0;
  u64 first_draw_frame = 0;
};
Stage_Script scripts[3];
void (*tick_probe)(s64 stage) = nullptr;  // runs in every tick, before the answer

// A stage that would never end is a failure, not a hang.
constexpr s64 TICK_LIMIT = 300;

template <int I>
void scripted_enter() {
  scripts[I].enters++;
  scripts[I].entered_frame = frame_number;
}
template <int I>
Pre_Flight_Result scripted_tick() {
  Stage_Script& script = scripts[I];
  script.ticks++;
  if (tick_probe) tick_probe(I);
  if (pre_flight_state.exit_requested) return Pre_Flight_Result::EXIT;
  if (script.ticks > TICK_LIMIT) {
    ADD_FAILURE() << "stage " << I << " never ended";
    running = false;
    return Pre_Flight_Result::PENDING;
  }
  if (script.ticks <= script.pending) return Pre_Flight_Result::PENDING;
  if (script.press_exit) {
    pre_flight_state.exit_requested = true;
    return Pre_Flight_Result::PENDING;
  }
  return Pre_Flight_Result::PASSED;
}
template <int I>
void scripted_ui() {
  if (scripts[I].draws++ == 0) scripts[I].first_draw_frame = frame_number;
  ImGui::TextUnformatted("A scripted stage's content.");
}

const std::array<Pre_Flight_Stage, PRE_FLIGHT_STAGE_COUNT> SCRIPTED_STAGES = {{
    {"test.first", scripted_enter<0>, scripted_tick<0>, scripted_ui<0>},
    {"test.second", scripted_enter<1>, scripted_tick<1>, scripted_ui<1>},
    {"test.third", scripted_enter<2>, scripted_tick<2>, scripted_ui<2>},
}};

s64 deinit_calls = 0;

// The driver on the scripted stages, the window not drawable unless a test says otherwise (so a
// pending frame only sleeps), the shell's slots filled as the program fills them.
class Pre_Flight_Driver_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test_video_up());
    saved_phase_ = startup_phase.load();
    startup_phase = Startup_Phase::START;
    for (Stage_Script& script : scripts) script = {};
    tick_probe = nullptr;
    pre_flight_state = {};
    pre_flight_active_stages = &SCRIPTED_STAGES;
    client_hooks = {};
    install_pre_flight();
    deinit_calls = 0;
    running = true;
    window_renderable = false;
    dx.device_lost = false;
    std::vector<InputEvent>().swap(input_events);
    frame_input = {};
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  }
  void TearDown() override {
    pre_flight_active_stages = &PRE_FLIGHT_STAGES;
    pre_flight_deinit();
    pre_flight_state = {};
    tick_probe = nullptr;
    client_hooks = {};
    running = true;
    window_renderable = true;
    dx.device_lost = false;
    input_events.clear();
    frame_input = {};
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    startup_phase = saved_phase_;
  }
  static void push_typed_text(const char* text) {
    SDL_Event event{};
    event.type = SDL_TEXTINPUT;
    std::strncpy(event.text.text, text, sizeof event.text.text - 1);
    ASSERT_EQ(SDL_PushEvent(&event), 1);
  }

  Startup_Phase saved_phase_ = Startup_Phase::START;
  Temporary_Game_Root root_;
};

// Passing stages follow one another in the same frame; a pending one is ticked about every 16 ms
// while the window is not drawable, and nothing is drawn.
TEST_F(Pre_Flight_Driver_Test, PassingStagesRunInOneFrameAndAHiddenWindowSleeps) {
  scripts[1].pending = 3;
  Captured_Log log;
  const u64 frame_before = frame_number;
  const Uint64 start = SDL_GetTicks64();
  frame_clock.accumulator = 5;
  EXPECT_TRUE(pre_flight());
  EXPECT_EQ(frame_number - frame_before, 4u) << "three pending frames, then the one that passes";
  EXPECT_GE(SDL_GetTicks64() - start, 3u * 16u);
  EXPECT_EQ(frame_clock.accumulator, 0);
  EXPECT_EQ(startup_phase.load(), Startup_Phase::PRE_FLIGHT);
  EXPECT_TRUE(pre_flight_state.completed);
  EXPECT_EQ(pre_flight_state.stage_index, 3);
  EXPECT_TRUE(running);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(scripts[i].enters, 1) << i;
    EXPECT_EQ(scripts[i].draws, 0) << i;
  }
  EXPECT_EQ(scripts[0].ticks, 1);
  EXPECT_EQ(scripts[1].ticks, 4);
  EXPECT_EQ(scripts[2].ticks, 1);
  EXPECT_EQ(scripts[1].entered_frame, frame_before) << "entered in the frame the first stage passed";
  const std::vector<std::string> texts = log.texts();
  const char* expected[] = {"Preflight entering stage 1/3: test.first",
                            "Preflight stage finished: stage=test.first result=PASSED",
                            "Preflight entering stage 2/3: test.second",
                            "Preflight stage finished: stage=test.second result=PASSED",
                            "Preflight entering stage 3/3: test.third",
                            "Preflight stage finished: stage=test.third result=PASSED",
                            "Preflight completed all 3 stages."};
  size_t next = 0;
  for (const std::string& text : texts) {
    if (next < std::size(expected) && text.find(expected[next]) != std::string::npos) next++;
  }
  EXPECT_EQ(next, std::size(expected)) << "the lines in order; missing from: " << expected[std::min(next, size_t{6})];
  EXPECT_EQ(log.count_containing("Preflight entering"), 3u);
}

// Exit pressed in any stage: the next tick answers EXIT, the client stops, later stages are never
// entered, the stages' state stays for quit, whose release runs once.
TEST_F(Pre_Flight_Driver_Test, ExitInAnyStageEndsThePreFlightAndQuitReleasesOnce) {
  const char* names[] = {"test.first", "test.second", "test.third"};
  for (int exit_stage = 0; exit_stage < 3; exit_stage++) {
    SCOPED_TRACE(names[exit_stage]);
    SetUp();
    client_hooks.pre_flight_deinit = [] {
      deinit_calls++;
      pre_flight_deinit();
    };
    scripts[exit_stage].pending = 1;
    scripts[exit_stage].press_exit = true;
    data_stage.password = "typed before the exit";
    Captured_Log log;
    EXPECT_FALSE(pre_flight());
    EXPECT_FALSE(running);
    EXPECT_TRUE(pre_flight_state.exit_requested);
    EXPECT_FALSE(pre_flight_state.completed);
    EXPECT_EQ(pre_flight_state.stage_index, exit_stage);
    EXPECT_EQ(scripts[exit_stage].ticks, 3) << "pending, Exit pressed, EXIT";
    for (int later = exit_stage + 1; later < 3; later++) EXPECT_EQ(scripts[later].enters, 0);
    EXPECT_EQ(log.count_containing(std::string("Preflight stage finished: stage=") + names[exit_stage] +
                                   " result=EXIT"),
              1u);
    EXPECT_EQ(log.count_containing("Preflight completed"), 0u);
    EXPECT_EQ(data_stage.password, "typed before the exit") << "nothing is released before quit";
    EXPECT_EQ(startup_phase.load(), Startup_Phase::PRE_FLIGHT);

    quit(false);
    EXPECT_EQ(deinit_calls, 1);
    EXPECT_EQ(startup_phase.load(), Startup_Phase::STOPPED);
    TearDown();
  }
}

// Closing the window (SDL's quit request) ends the pre-flight in that frame, no stage answering EXIT.
TEST_F(Pre_Flight_Driver_Test, ClosingTheWindowEndsThePreFlight) {
  scripts[0].pending = TICK_LIMIT;
  SDL_Event close{};
  close.type = SDL_QUIT;
  ASSERT_EQ(SDL_PushEvent(&close), 1);
  Captured_Log log;
  const u64 frame_before = frame_number;
  EXPECT_FALSE(pre_flight());
  EXPECT_FALSE(running);
  EXPECT_EQ(frame_number - frame_before, 1u);
  EXPECT_EQ(scripts[0].ticks, 1);
  EXPECT_FALSE(pre_flight_state.exit_requested);
  EXPECT_EQ(log.count_containing("Preflight stage finished"), 0u);
}

// A process past START enters no stage and runs no frame.
TEST_F(Pre_Flight_Driver_Test, AProcessPastStartReturnsFalseAtOnce) {
  for (Startup_Phase phase : {Startup_Phase::PRE_FLIGHT, Startup_Phase::INITIALIZING, Startup_Phase::RUNNING,
                              Startup_Phase::SHUTTING_DOWN}) {
    SCOPED_TRACE(std::string(startup_phase_name(phase)));
    startup_phase = phase;
    Captured_Log log;
    const u64 frame_before = frame_number;
    EXPECT_FALSE(pre_flight());
    EXPECT_EQ(startup_phase.load(), phase);
    EXPECT_EQ(frame_number, frame_before);
    EXPECT_EQ(scripts[0].enters, 0);
    EXPECT_EQ(log.count_containing("Preflight entering"), 0u);
    EXPECT_TRUE(running);
  }
}

// A lost device ends the client with the renderer's error line; a surface being rebuilt (SKIP)
// draws nothing and the stages go on.
TEST_F(Pre_Flight_Driver_Test, RendererOutcomesOfAPendingFrame) {
  window_renderable = true;
  scripts[1].pending = 2;
  {
    dx.device_lost = true;
    Captured_Log log;
    EXPECT_FALSE(pre_flight());
    EXPECT_FALSE(running);
    EXPECT_EQ(log.count_containing("[Renderer] Graphics device was lost during the pre-flight; shutting down."), 1u);
    EXPECT_EQ(scripts[1].ticks, 1);
    EXPECT_EQ(scripts[1].draws, 0);
  }
  SetUp();
  window_renderable = true;
  scripts[1].pending = 2;
  const s32 saved_width = dx.requested_width;
  dx.requested_width = 0;  // an empty surface: prepared as SKIP
  Captured_Log log;
  EXPECT_TRUE(pre_flight());
  dx.requested_width = saved_width;
  EXPECT_EQ(scripts[1].ticks, 3);
  EXPECT_EQ(scripts[1].draws, 0);
  EXPECT_EQ(log.count_containing("[Renderer] "), 0u);
}

// Text typed and a key held during the pre-flight reach its stages, but not the game's first frame.
TEST_F(Pre_Flight_Driver_Test, InputOfThePreFlightDoesNotReachTheGame) {
  // The game's input folding, as far as this needs: typed text and the W key.
  client_hooks.fold_input_state = [] {
    for (const InputEvent& event : input_events) {
      if (event.kind == INPUT_EVENT_KIND::TEXT) frame_input.last_char = event.codepoint;
      if (event.kind == INPUT_EVENT_KIND::KEY_DOWN && event.key == GAME_KEY::UP) frame_input.up = true;
    }
  };
  static s64 text_seen = 0;
  text_seen = 0;
  tick_probe = [](s64 stage) {
    if (stage == 1 && frame_input.last_char == 's') text_seen++;
  };
  scripts[1].pending = 1;
  Captured_Log log;
  push_typed_text("s");
  SDL_Event key{};
  key.type = SDL_KEYDOWN;
  key.key.keysym.scancode = SDL_SCANCODE_W;
  ASSERT_EQ(SDL_PushEvent(&key), 1);

  EXPECT_TRUE(pre_flight());
  EXPECT_EQ(text_seen, 1) << "the pre-flight saw the typed text";
  EXPECT_TRUE(input_events.empty());
  EXPECT_EQ(frame_input.last_char, 0u);
  EXPECT_FALSE(frame_input.up);
  EXPECT_FALSE(frame_input.left);
  // The game's first frame pumps an empty queue.
  process_input();
  EXPECT_TRUE(input_events.empty());
  EXPECT_EQ(frame_input.last_char, 0u);
  EXPECT_FALSE(frame_input.up);
}

// The real stages over a plain data folder and nothing newer: all pass in the first frame, and
// nothing is drawn.
TEST_F(Pre_Flight_Driver_Test, RealStagesPassInTheFirstFrameOverAPlainDataFolder) {
  pre_flight_active_stages = &PRE_FLIGHT_STAGES;
  window_renderable = true;  // a drawing attempt would find no renderer and stop the client
  // Nothing newer: an empty service address fails both requests at once. The check is started
  // and finished first, so the stage's own start finds it done and passes in the first frame.
  const char* saved_base = std::getenv("QUORLS_UPDATE_BASE_URL");
  const std::string saved_base_text = saved_base ? saved_base : "";
  setenv("QUORLS_UPDATE_BASE_URL", "", 1);
  update_check_reset();
  update_check_start();
  for (int i = 0; i < 1000 && !update_check.done.load(std::memory_order_acquire); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(update_check.done.load(std::memory_order_acquire));
  Captured_Log log;
  const u64 frame_before = frame_number;
  EXPECT_TRUE(pre_flight());
  EXPECT_EQ(frame_number - frame_before, 1u);
  EXPECT_TRUE(running);
  EXPECT_EQ(log.count_containing("Preflight entering stage 2/3: pre_flight.svn"), 1u);
  EXPECT_EQ(log.count_containing("Preflight stage finished: stage=pre_flight.data result=PASSED"), 1u);
  EXPECT_EQ(log.count_containing("Preflight completed all 3 stages."), 1u);
  EXPECT_EQ(log.count_containing("[Renderer] "), 0u);
  EXPECT_EQ(log.count_containing("Update check completed: have_manifest=false has_update=false"), 1u);
  if (saved_base) {
    setenv("QUORLS_UPDATE_BASE_URL", saved_base_text.c_str(), 1);
  } else {
    unsetenv("QUORLS_UPDATE_BASE_URL");
  }
  update_check_reset();
}

// The window: "Quorls Setup", centred, 580 scaled pixels wide whatever its content, fixed in place
// and without a close button; only the current stage draws in it, and nothing once all passed.
TEST_F(Pre_Flight_Driver_Test, TheWindowsShape) {
  const Window_Metrics saved_metrics = window_metrics;
  window_metrics.ui_scale = 1.25f;
  window_metrics.display_scale = 1.2f;
  create_headless_imgui_context(ImVec2(1600, 1200));
  pre_flight_state.stage_index = 1;
  for (int frame = 0; frame < 3; frame++) {
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    pre_flight_ui();
    ImGui::Render();
  }
  ImGuiWindow* setup = ImGui::FindWindowByName("Quorls Setup");
  ASSERT_NE(setup, nullptr);
  EXPECT_FLOAT_EQ(setup->Size.x, 580 * 1.5f);
  EXPECT_GT(setup->Size.y, 0);
  EXPECT_LT(setup->Size.y, 400) << "the height follows the content";
  EXPECT_NEAR(setup->Pos.x + setup->Size.x / 2, 800, 1);
  EXPECT_NEAR(setup->Pos.y + setup->Size.y / 2, 600, 1);
  const ImGuiWindowFlags wanted = ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize;
  EXPECT_EQ(setup->Flags & wanted, wanted);
  EXPECT_FALSE(setup->HasCloseButton);
  EXPECT_EQ(scripts[1].draws, 3);
  EXPECT_EQ(scripts[0].draws + scripts[2].draws, 0);
  ImGui::DestroyContext();

  create_headless_imgui_context();
  pre_flight_state.stage_index = 3;
  ImGui::NewFrame();
  pre_flight_ui();
  ImGui::Render();
  EXPECT_EQ(ImGui::FindWindowByName("Quorls Setup"), nullptr);
  ImGui::DestroyContext();
  window_metrics = saved_metrics;
}

// Through the client's window, renderer and Dear ImGui: a stage entered by a pass is drawn, the
// frames are presented, and typed text is gone after the commit.
TEST_F(Pre_Flight_Driver_Test, RunsInTheRealWindow) {
  // Kept loaded, the Vulkan driver's and layer's allocations keep their library's name for the
  // leak checker.
  for (const char* library : {"libvulkan_lvp.so", "libVkLayer_khronos_validation.so"}) {
    dlopen(library, RTLD_NOW | RTLD_NODELETE);
  }
  setenv("XDG_DATA_HOME", root_.path("xdg").c_str(), 1);
  ASSERT_TRUE(create_window());
  ASSERT_TRUE(graphics_init(window));
  ASSERT_TRUE(init_imgui());
  window_renderable = true;
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  // The second stage stays until it has been drawn in three frames.
  static s64 pushed = 0;
  pushed = 0;
  scripts[1].pending = TICK_LIMIT;
  tick_probe = [](s64 stage) {
    if (stage != 1) return;
    if (scripts[1].ticks == 2 && pushed++ == 0) push_typed_text("k");
    if (scripts[1].draws >= 3) scripts[1].pending = 0;
  };
  const u64 submitted_before = dx.submit_serial;
  Captured_Log log;
  EXPECT_TRUE(pre_flight());
  EXPECT_GE(scripts[1].draws, 3);
  EXPECT_EQ(scripts[0].draws + scripts[2].draws, 0) << "stages passing on their first tick are never drawn";
  EXPECT_GT(dx.submit_serial, submitted_before);
  EXPECT_NE(ImGui::FindWindowByName("Quorls Setup"), nullptr);
  EXPECT_TRUE(input_events.empty());
  EXPECT_EQ(frame_input.last_char, 0u);

  shutdown_imgui(false);
  graphics_deinit();
  SDL_DestroyWindow(window);
  window = nullptr;
}

}  // namespace pre_flight_driver_test
