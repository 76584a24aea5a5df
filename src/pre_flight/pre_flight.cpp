/*
 * Runs a fixed series of stages before the game starts. pre_flight enters the first stage and then
 * runs frames; each frame takes the input, ticks the current stage, moves on when it passed and
 * draws its window. pre_flight_state holds the stage index and the completed flag, while clearing
 * the global running flag ends the loop early. After the last stage the commit releases the
 * stages' state; after an early end the quit path does so through the hook set by
 * install_pre_flight.
 */
#include "pre_flight/pre_flight.h"

#include <SDL.h>
#include <imgui.h>

#include "engine/graphics/vulkan/context.h"
#include "engine/log/log.h"
#include "engine/startup.h"
#include "pre_flight/data_repository.h"
#include "pre_flight/data_stage.h"
#include "pre_flight/secure_text.h"
#include "pre_flight/stage_update.h"
#include "pre_flight/svn_client.h"
#include "pre_flight/update_check.h"
#include "pre_flight/update_install.h"
#include "targets/shared/graphical_foundation/client_hooks.h"
#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/display_change.h"
#include "targets/shared/graphical_foundation/frame_loop.h"
#include "targets/shared/graphical_foundation/imgui_setup.h"
#include "targets/shared/graphical_foundation/window.h"

// The rows run from top to bottom, and the name is used for the log. Raising the count without
// adding a row would leave an empty entry that the loop would still call.
const std::array<Pre_Flight_Stage, PRE_FLIGHT_STAGE_COUNT> PRE_FLIGHT_STAGES = {{
    {"pre_flight.update", stage_update_enter, stage_update_tick, stage_update_ui},
    {"pre_flight.svn", stage_svn_enter, stage_svn_tick, stage_svn_ui},
    {"pre_flight.data", stage_data_enter, stage_data_tick, stage_data_ui},
}};

// The stages are reached only through this pointer, so another table of the same size can take the
// place of the default one.
const std::array<Pre_Flight_Stage, PRE_FLIGHT_STAGE_COUNT>* pre_flight_active_stages = &PRE_FLIGHT_STAGES;

Pre_Flight_State pre_flight_state;

std::string_view pre_flight_result_name(Pre_Flight_Result result) {
  switch (result) {
    case Pre_Flight_Result::PENDING: return "PENDING";
    case Pre_Flight_Result::PASSED: return "PASSED";
    case Pre_Flight_Result::EXIT: return "EXIT";
  }
  return "UNKNOWN";
}

// Stops the build when the constant no longer matches these three ImGui flags.
static_assert(PRE_FLIGHT_WINDOW_FLAGS ==
              (ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize));

namespace {

// Valid only while the index is below the stage count. After the last stage the index equals the
// count, so callers test it first.
const Pre_Flight_Stage& pre_flight_current_stage() {
  return (*pre_flight_active_stages)[static_cast<size_t>(pre_flight_state.stage_index)];
}

}  // namespace

bool pre_flight() {
  // Staying in START is allowed and nothing moves back to it, so this passes only in a process
  // that has not gone past START; the refusal is logged by startup_enter_phase.
  if (!startup_enter_phase(Startup_Phase::START)) return false;
  if (!startup_enter_phase(Startup_Phase::PRE_FLIGHT)) return false;
  // Loaded before the first stage is entered, because the data stage's checkout uses the address.
  load_data_repository_address();
  pre_flight_enter_stage(0);
  while (running && !pre_flight_state.completed) pre_flight_run_frame();
  // The stages keep their state until quit releases it through pre_flight_deinit.
  if (!running) return false;
  // Reached only when the stages completed and nothing asked the program to quit in the same
  // frame.
  return pre_flight_commit();
}

void pre_flight_run_frame() {
  // The time spent here is not caught up by fixed game steps later.
  frame_clock.accumulator = 0;
  process_input();
  pre_flight_advance();
  // Tested again because the input or a stage's tick may have ended the loop during this very
  // frame.
  if (running && !pre_flight_state.completed) {
    if (!window_renderable) {
      // With nothing to draw, the loop would otherwise spin at full speed. The stages go on
      // ticking, about 60 times a second.
      SDL_Delay(16);
    } else {
      switch (renderer_prepare_frame_surfaces()) {
        // Only the drawing is left out; the next frame tries again.
        case Dx_Surface_Result::SKIP: break;
        case Dx_Surface_Result::DEVICE_LOST:
          log_error(Log_Subsystem::RENDERER, "Graphics device was lost during the pre-flight; shutting down.");
          running = false;
          break;
        case Dx_Surface_Result::FAILED:
          log_error(Log_Subsystem::RENDERER, "Presentation surface preparation failed during the pre-flight.");
          running = false;
          break;
        case Dx_Surface_Result::READY:
          ImGui_Backend_NewFrame();
          Platform_ImGui_NewFrame();
          ImGui::NewFrame();
          pre_flight_ui();
          ImGui::Render();
          // The display settings hear only of frames that were submitted without an error and
          // really shown.
          if (submit_frame() == 0 && frame_presented) display_settings_note_frame_presented();
          break;
      }
    }
  }
  // Runs on each path above, including frames that drew nothing or cleared running.
  finish_frame();
}

// A stage entered here is ticked in the same call, so stages with nothing to do cost no frame: if
// all of them pass at their first tick, one call goes from the first to completion.
void pre_flight_advance() {
  while (pre_flight_state.stage_index < PRE_FLIGHT_STAGE_COUNT) {
    const Pre_Flight_Stage& stage = pre_flight_current_stage();
    const Pre_Flight_Result result = stage.tick();
    if (result == Pre_Flight_Result::PENDING) return;
    log_info(Log_Subsystem::NONE, "Preflight stage finished: stage=% result=%", stage.name,
             pre_flight_result_name(result));
    // PENDING has returned already, so this is EXIT: the whole program is asked to stop and the
    // index stays where it is.
    if (result != Pre_Flight_Result::PASSED) {
      running = false;
      return;
    }
    pre_flight_enter_stage(pre_flight_state.stage_index + 1);
  }
}

void pre_flight_enter_stage(s64 index) {
  // Set before enter is called, since pre_flight_current_stage looks the stage up by this index.
  // An index equal to the count means completion, and no stage is entered.
  pre_flight_state.stage_index = index;
  if (index >= PRE_FLIGHT_STAGE_COUNT) {
    log_info(Log_Subsystem::NONE, "Preflight completed all % stages.", PRE_FLIGHT_STAGE_COUNT);
    pre_flight_state.completed = true;
    return;
  }
  const Pre_Flight_Stage& stage = pre_flight_current_stage();
  log_info(Log_Subsystem::NONE, "Preflight entering stage %/%: %", index + 1, PRE_FLIGHT_STAGE_COUNT, stage.name);
  stage.enter();
}

void pre_flight_ui() {
  if (pre_flight_state.stage_index >= PRE_FLIGHT_STAGE_COUNT) return;
  // The pivot of 0.5 puts the window's middle on the centre of the work area, in each frame, so it
  // stays centred as its height changes.
  ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetWorkCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  // A fixed width; the height follows the content.
  const f32 s = effective_ui_scale();
  // Equal minimum and maximum widths fix the width, while the range from 0 to 9999 leaves the
  // height to the automatic resize.
  ImGui::SetNextWindowSizeConstraints(ImVec2(PRE_FLIGHT_WINDOW_WIDTH * s, 0),
                                      ImVec2(PRE_FLIGHT_WINDOW_WIDTH * s, 9999 * s));
  if (ImGui::Begin(PRE_FLIGHT_WINDOW_TITLE, nullptr, PRE_FLIGHT_WINDOW_FLAGS)) pre_flight_current_stage().ui();
  // ImGui requires End after each Begin, even when Begin returned false.
  ImGui::End();
}

bool pre_flight_commit() {
  pre_flight_deinit();
  // Nothing held or typed in the pre-flight reaches the game's first frame.
  frame_input = VirtualInput{};
  input_events.clear();
  return true;
}

// Called after a completed pre-flight and also installed as a hook for quitting, so the calls in
// it have to bear being repeated.
void pre_flight_deinit() {
  stage_data_deinit();
  stage_svn_deinit();
  // A pre-flight ended early may leave the update check or a download running; a thread still
  // joinable when the process ends would abort it.
  update_workers_stop();
}

// Only stores function pointers and notes the executable; no stage starts until the pre_flight
// hook is called.
void install_pre_flight() {
  client_hooks.pre_flight = pre_flight;
  client_hooks.pre_flight_deinit = pre_flight_deinit;
  client_hooks.stage_data_frame_boundary = stage_data_frame_boundary;
  client_hooks.update_check_poll = update_check_poll;
  client_hooks.update_install_poll = update_install_poll;
  client_hooks.update_install_apply_pending = update_install_apply_pending;
  client_hooks.update_install_apply_and_relaunch = update_install_apply_and_relaunch;
  client_hooks.update_install_relaunch_requested = update_install_relaunch_requested;
  update_install_remember_executable();
}
