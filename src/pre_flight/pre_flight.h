#pragma once
// The pre-flight: three stages run in the client's window before the game initialises (the
// update offer, the version-control client, the game data), each passing before the next starts,
// in a frame loop of its own drawn with Dear ImGui.
// State: main thread only.
#include <array>
#include <string_view>

#include "engine/base.h"

enum class Pre_Flight_Result : u8 {
  PENDING = 0,  // stay in this stage; tick it again next frame
  PASSED = 1,   // go on to the next stage at once
  EXIT = 2,     // end the pre-flight; the client shuts down
};
std::string_view pre_flight_result_name(Pre_Flight_Result result);

struct Pre_Flight_Stage {
  std::string_view name;  // in log lines
  void (*enter)();
  Pre_Flight_Result (*tick)();
  void (*ui)();
};
inline constexpr s64 PRE_FLIGHT_STAGE_COUNT = 3;
extern const std::array<Pre_Flight_Stage, PRE_FLIGHT_STAGE_COUNT> PRE_FLIGHT_STAGES;
// The table the driver runs: PRE_FLIGHT_STAGES; tests point it at stages of their own.
extern const std::array<Pre_Flight_Stage, PRE_FLIGHT_STAGE_COUNT>* pre_flight_active_stages;

// The pre-flight window: a fixed width in unscaled pixels, the title, and NoMove | NoCollapse |
// AlwaysAutoResize (Dear ImGui's window flags; no close button).
inline constexpr f32 PRE_FLIGHT_WINDOW_WIDTH = 580;
inline constexpr const char* PRE_FLIGHT_WINDOW_TITLE = "Quorls Setup";
inline constexpr s32 PRE_FLIGHT_WINDOW_FLAGS = 0x64;

struct Pre_Flight_State {
  s64 stage_index = 0;  // 3 once every stage passed
  bool completed = false;
  bool exit_requested = false;  // set by any stage's Exit; never cleared
};
extern Pre_Flight_State pre_flight_state;

// True when all three stages passed; false when the client is to shut down instead.
bool pre_flight();
void pre_flight_run_frame();
void pre_flight_advance();
void pre_flight_enter_stage(s64 index);
void pre_flight_ui();
bool pre_flight_commit();
// Releases every stage's state; may run more than once.
void pre_flight_deinit();

// Fills the shell's pre-flight slots (pre_flight, pre_flight_deinit, the frame boundary).
void install_pre_flight();
