/*
 * Changes the window mode, window size and game resolution through a state machine over one shared
 * record, display_change. A request is only queued; at a frame boundary the next window step is
 * chosen from what the window currently is, and reconcile confirms that step before the chain goes
 * on. A successful change passes through REQUESTED, OBSERVED and CONFIRMING until the player keeps
 * it. Failures, timeouts and refusals lead to REVERTING, which drives the same step functions
 * towards the previous settings and settles for the window's actual state if that fails too. No
 * call here blocks waiting for the window.
 */
#include "targets/shared/graphical_foundation/display_change.h"

#include <cmath>
#include <string_view>

#include "engine/graphics/vulkan/context.h"
#include "engine/log/log.h"
#include "engine/timing.h"
#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/window.h"
#include "targets/shared/graphical_foundation/window_port.h"

Display_Change_State display_change;

namespace {

using enum DISPLAY_REQUEST_STATE;

Display_Change_Request& request() { return display_change.request; }

bool is_windowed(const Display_Settings& settings) { return settings.mode == WINDOW_MODE::WINDOWED; }

bool same_settings(const Display_Settings& a, const Display_Settings& b) {
  return a.mode == b.mode && a.windowed_size == b.windowed_size && a.game_resolution == b.game_resolution;
}

// The existence test comes first so that the port is not asked about a window that is not there.
bool window_fullscreen() { return window_port.exists() && window_port.fullscreen(); }
bool window_maximized() { return window_port.exists() && window_port.maximized(); }

Window_Size logical_size() { return {display_state.logical_width, display_state.logical_height}; }
bool logical_size_positive() { return display_state.logical_width > 0 && display_state.logical_height > 0; }

void clear_request() {
  display_change.state = IDLE;
  display_change.keep_deadline = 0;
  display_change.request = {};
}

// The window may have ended anywhere: its metrics are read again and the swap chain follows
// the framebuffer.
void resync_window_and_swapchain() {
  sync_window_metrics();
  graphics_handle_resize(window_metrics.framebuffer_width, window_metrics.framebuffer_height);
}

// Ends a revert by recording what the window really is, not what was asked for. The target's
// windowed size is stored first and replaced by the real one only when the window is windowed, so
// in fullscreen the earlier windowed size is retained. A game resolution that cannot be restored
// is logged and the revert still ends, as there is nothing further to fall back to.
void display_settings_finish_revert() {
  Display_Change_Request& r = request();
  display_state.current.mode =
      display_settings_observed_mode() ? WINDOW_MODE::FULLSCREEN_BORDERLESS : WINDOW_MODE::WINDOWED;
  display_state.current.windowed_size = r.target.windowed_size;
  if (!display_settings_apply_game_resolution(r.target.game_resolution)) {
    log_error(Log_Subsystem::RENDERER, "Could not restore game resolution to %x%; retaining %x%.",
              r.target.game_resolution.width, r.target.game_resolution.height,
              display_state.current.game_resolution.width, display_state.current.game_resolution.height);
  }
  if (is_windowed(display_state.current) && logical_size_positive()) {
    display_state.current.windowed_size = logical_size();
  }
  // This resets the record that r refers to, so it must come after the last use of r.
  clear_request();
  display_settings_update_last_windowed_placement();
  display_settings_refresh_resolutions();
  log_info(Log_Subsystem::RENDERER, "Display settings reverted: mode=% logical=%x% framebuffer=%x% game=%x%",
           window_mode_display_text(display_state.current.mode), display_state.logical_width,
           display_state.logical_height, window_metrics.framebuffer_width, window_metrics.framebuffer_height,
           display_state.current.game_resolution.width, display_state.current.game_resolution.height);
}

// Common exit for failed window calls and a failed game resolution. A failure during a revert ends
// it with whatever state the window has, so that reverting cannot loop; any other failure starts
// one.
void display_settings_request_failed() {
  resync_window_and_swapchain();
  if (display_change.state == REVERTING) {
    display_settings_finish_revert();
    return;
  }
  // display_settings_begin_revert asks for a fresh step only when none is in flight; a step left
  // here would make the revert wait for a confirmation that may not come.
  request().step = DISPLAY_STEP::NONE;
  display_settings_begin_revert();
}

void display_settings_log_request_failure(std::string_view operation) {
  log_warning(Log_Subsystem::RENDERER, "Display request '%' failed: %", operation, window_port.error());
  display_settings_request_failed();
}

// Reached when the window needs no further step. A revert ends here; a request applies its game
// resolution last, after the window is in place, and then waits for a presented frame under a new
// deadline.
void display_settings_target_observed() {
  if (display_change.state == REVERTING) {
    display_settings_finish_revert();
    return;
  }
  Display_Change_Request& r = request();
  if (!display_settings_apply_game_resolution(r.target.game_resolution)) {
    log_error(Log_Subsystem::RENDERER, "Could not apply game resolution %x%; reverting display settings.",
              r.target.game_resolution.width, r.target.game_resolution.height);
    display_settings_request_failed();
    return;
  }
  // Makes the two windowed sizes agree: when windowed, the current size replaces the requested
  // one; in fullscreen, the requested size is recorded as the current one.
  if (is_windowed(display_state.current)) {
    r.target.windowed_size = display_state.current.windowed_size;
  } else {
    display_state.current.windowed_size = r.target.windowed_size;
  }
  display_change.state = OBSERVED;
  r.deadline = seconds_since_init() + DISPLAY_STEP_TIMEOUT_SECONDS;
  log_info(Log_Subsystem::RENDERER, "Display request observed: mode=% logical=%x% framebuffer=%x% game=%x% display=%",
           window_mode_display_text(display_state.current.mode), display_state.logical_width,
           display_state.logical_height, window_metrics.framebuffer_width, window_metrics.framebuffer_height,
           display_state.current.game_resolution.width, display_state.current.game_resolution.height,
           window_metrics.display_id);
}

void display_settings_issue_windowed_geometry() {
  Display_Change_Request& r = request();
  u32 display = window_port.display();
  Window_Size size = display_settings_clamp_size(r.target.windowed_size, display);
  s32 width = 0, height = 0;
  window_port.size(&width, &height);
  // The counter is read before the call because confirmation needs a higher count: with 7 stored
  // here, the next size event makes it 8 and confirms the step. Reading it afterwards could
  // swallow an event raised during the call.
  r.step_event_count = window_size_event_count;
  bool resize = Window_Size{width, height} != size;
  if (resize && !window_port.set_size(size.width, size.height)) {
    display_settings_log_request_failure("set window size");
    return;
  }
  Window_Position position = display_settings_clamped_position(r.target_placement, size, display);
  if (!window_port.set_position(position.x, position.y)) {
    display_settings_log_request_failure("set window position");
    return;
  }
  r.target.windowed_size = size;
  // With the size already right no size event need follow, so waiting for one could run into the
  // timeout; moving the window is enough to finish.
  if (!resize) {
    display_settings_target_observed();
    return;
  }
  r.step = DISPLAY_STEP::WINDOWED_GEOMETRY;
}

// Settles the size and placement before any geometry call. The placement is the window's present
// one, except that a revert prefers the one saved with the request and a return from fullscreen
// uses the last windowed one, which also stands in for an invalid choice.
void display_settings_apply_windowed_size() {
  Display_Change_Request& r = request();
  Window_Size size = display_settings_clamp_size(r.target.windowed_size, window_port.display());
  Window_Placement placement = display_settings_capture_placement();
  if (display_change.state == REVERTING && r.previous_placement.valid) {
    placement = r.previous_placement;
  } else if (display_change.state == REQUESTED && !is_windowed(r.previous)) {
    // Back from fullscreen: where the window was before it went fullscreen.
    placement = display_state.last_windowed_placement;
  }
  if (!placement.valid) placement = display_state.last_windowed_placement;
  r.target.windowed_size = size;
  r.target_placement = placement;
  if (window_maximized()) {
    // A maximised window ignores a new size: restore it first, the geometry follows the restore.
    r.step_event_count = window_restore_event_count;
    if (!window_port.restore()) {
      display_settings_log_request_failure("restore window");
      return;
    }
    r.step = DISPLAY_STEP::RESTORE;
    return;
  }
  display_settings_issue_windowed_geometry();
}

// Picks one step from the window's present state, so it can be called again at any point of a
// chain. Going from fullscreen to a 1280x720 window, it first leaves fullscreen; once that is
// confirmed, display_settings_apply_windowed_size restores the window if it is maximised and then
// sets the geometry.
void display_settings_issue_target_step() {
  Display_Change_Request& r = request();
  // The flag survives into a revert, so a change of game resolution alone is undone without
  // touching the window.
  if (!r.window_change) {
    display_settings_target_observed();
    return;
  }
  if (!is_windowed(r.target)) {
    if (window_fullscreen()) {
      display_settings_target_observed();
      return;
    }
    // This has to run before the switch, while the window still has a windowed placement to
    // record.
    display_settings_update_last_windowed_placement();
    r.step_event_count = window_fullscreen_event_count;
    if (!window_port.set_fullscreen(true)) {
      display_settings_log_request_failure("enter fullscreen borderless");
      return;
    }
    r.step = DISPLAY_STEP::ENTER_FULLSCREEN;
    return;
  }
  if (window_fullscreen()) {
    r.step_event_count = window_fullscreen_event_count;
    if (!window_port.set_fullscreen(false)) {
      display_settings_log_request_failure("leave fullscreen borderless");
      return;
    }
    r.step = DISPLAY_STEP::LEAVE_FULLSCREEN;
    return;
  }
  if (logical_size_positive() && logical_size() == r.target.windowed_size) {
    display_settings_target_observed();
    return;
  }
  display_settings_apply_windowed_size();
}

// Except for RESTORE, a step needs both an event newer than its call and a matching window flag:
// the event alone may belong to something else, and the flag alone may change before the event
// arrives.
bool step_confirmed(DISPLAY_STEP step, u64 since) {
  switch (step) {
    case DISPLAY_STEP::WINDOWED_GEOMETRY: return window_size_event_count > since && !window_fullscreen();
    // Confirmed by the flag alone: a window manager may restore without saying so.
    case DISPLAY_STEP::RESTORE: return !window_maximized();
    case DISPLAY_STEP::ENTER_FULLSCREEN: return window_fullscreen_event_count > since && window_fullscreen();
    case DISPLAY_STEP::LEAVE_FULLSCREEN: return window_fullscreen_event_count > since && !window_fullscreen();
    case DISPLAY_STEP::NONE: return false;
  }
  return false;
}

void check_step_in_flight() {
  Display_Change_Request& r = request();
  DISPLAY_STEP step = r.step;
  if (!step_confirmed(step, r.step_event_count)) return;
  // Cleared before the chain continues, because the functions below may set a new step that a
  // later reset would erase.
  r.step = DISPLAY_STEP::NONE;
  // During a revert the confirmed step may still belong to the abandoned request, so its chain is
  // not followed. The next frame boundary chooses again from the revert target, and the revert
  // ends when that choice finds nothing left to do.
  if (r.rollback_restarts) {
    r.step_pending = true;
    return;
  }
  switch (step) {
    case DISPLAY_STEP::LEAVE_FULLSCREEN: display_settings_apply_windowed_size(); break;
    case DISPLAY_STEP::RESTORE: display_settings_issue_windowed_geometry(); break;
    case DISPLAY_STEP::ENTER_FULLSCREEN:
    case DISPLAY_STEP::WINDOWED_GEOMETRY: display_settings_target_observed(); break;
    case DISPLAY_STEP::NONE: break;
  }
}

// A request gets one deadline, a revert two. If a step issued at second 0 is never confirmed, the
// revert begins at about 10 but still waits for that step; at 20 the step is dropped and a new one
// issued, and at 30 the revert ends with the window as it is.
void deadline_reached(f64 now) {
  Display_Change_Request& r = request();
  resync_window_and_swapchain();
  if (display_change.state != REVERTING) {
    log_warning(Log_Subsystem::RENDERER, "Display request timed out; reverting.");
    display_settings_begin_revert();
    return;
  }
  if (!r.rollback_grace_used) {
    r.rollback_grace_used = true;
    r.step = DISPLAY_STEP::NONE;
    r.step_pending = true;
    r.deadline = now + DISPLAY_ROLLBACK_GRACE_SECONDS;
    return;
  }
  log_warning(Log_Subsystem::RENDERER, "Display rollback timed out; retaining the actual SDL window state.");
  display_settings_finish_revert();
}

}  // namespace

bool display_settings_request(const Display_Settings& settings) {
  if (display_change.state != IDLE) return false;
  if (!display_settings_resolved_valid(settings)) return false;
  const Display_Settings& current = display_state.current;
  if (same_settings(settings, current)) return false;
  Display_Change_Request& r = request();
  r = {};
  // A new windowed size chosen while staying in fullscreen also sets this;
  // display_settings_issue_target_step then finds the window already fullscreen and finishes
  // without a window call.
  r.window_change = settings.mode != current.mode || settings.windowed_size != current.windowed_size;
  r.target = settings;
  r.target.windowed_size = display_settings_clamp_size(settings.windowed_size, window_metrics.display_id);
  r.previous = current;
  r.previous_placement = display_settings_capture_placement();
  if (!r.previous_placement.valid) r.previous_placement = display_state.last_windowed_placement;
  r.deadline = seconds_since_init() + DISPLAY_STEP_TIMEOUT_SECONDS;
  // No window call is made here; display_settings_frame_boundary issues the first step. The
  // deadline above already runs while the request waits for it.
  r.step_pending = true;
  display_change.state = REQUESTED;
  log_info(Log_Subsystem::RENDERER,
           "Display request queued: mode=% windowed=%x% game=%x% current_mode=% logical=%x% framebuffer=%x%",
           window_mode_display_text(r.target.mode), r.target.windowed_size.width, r.target.windowed_size.height,
           r.target.game_resolution.width, r.target.game_resolution.height, window_mode_display_text(current.mode),
           display_state.logical_width, display_state.logical_height, window_metrics.framebuffer_width,
           window_metrics.framebuffer_height);
  return true;
}

// The mode and size are read from the window again, since either may have changed during the
// countdown. False means either that no countdown was running or that the save failed.
bool display_settings_keep() {
  if (display_change.state != CONFIRMING) return false;
  Display_Settings kept = request().target;
  kept.mode = display_settings_observed_mode() ? WINDOW_MODE::FULLSCREEN_BORDERLESS : WINDOW_MODE::WINDOWED;
  if (is_windowed(kept)) kept.windowed_size = logical_size();
  display_state.current = kept;
  // A failed save keeps the change for the rest of the run all the same.
  bool persisted = display_settings_save(kept);
  clear_request();
  if (is_windowed(kept)) display_settings_update_last_windowed_placement();
  display_settings_refresh_resolutions();
  log_info(Log_Subsystem::RENDERER, "Display settings kept: mode=% windowed=%x% game=%x% persisted=%",
           window_mode_display_text(kept.mode), kept.windowed_size.width, kept.windowed_size.height,
           kept.game_resolution.width, kept.game_resolution.height, persisted);
  return persisted;
}

void display_settings_begin_revert() {
  // A second call during a revert does nothing, so repeated presses cannot extend its deadline or
  // renew its grace period.
  if (display_change.state == IDLE || display_change.state == REVERTING) return;
  Display_Change_Request& r = request();
  display_change.state = REVERTING;
  r.target = r.previous;
  r.deadline = seconds_since_init() + DISPLAY_STEP_TIMEOUT_SECONDS;
  r.rollback_restarts = true;
  // A step in flight finishes first; its confirmation then asks for the fresh step.
  if (r.step == DISPLAY_STEP::NONE) r.step_pending = true;
  log_info(Log_Subsystem::RENDERER, "Reverting display settings to mode=% windowed=%x%",
           window_mode_display_text(r.target.mode), r.target.windowed_size.width, r.target.windowed_size.height);
}

void display_settings_revert() { display_settings_begin_revert(); }

s32 display_settings_confirmation_seconds() {
  if (display_change.state != CONFIRMING) return 0;
  // Rounding up shows 15 with 14.2 seconds left and 1 with 0.3 left. Past the deadline the value
  // stays at 0 until reconcile starts the revert.
  f64 left = std::ceil(display_change.keep_deadline - seconds_since_init());
  return left > 0 ? static_cast<s32>(left) : 0;
}

void display_settings_note_frame_presented() {
  // The countdown starts with the first frame presented in the new state, so the wait for it costs
  // the player no time. Later frames find CONFIRMING and leave the deadline alone.
  if (display_change.state != OBSERVED) return;
  display_change.state = CONFIRMING;
  display_change.keep_deadline = seconds_since_init() + DISPLAY_KEEP_SECONDS;
}

void display_settings_frame_boundary() {
  Display_Change_Request& r = request();
  if (!r.step_pending || r.step != DISPLAY_STEP::NONE || !window_port.exists()) return;
  // Cleared before the step is issued, because a failing call starts a revert that sets it again;
  // clearing it afterwards would lose that retry.
  r.step_pending = false;
  display_settings_issue_target_step();
}

void display_settings_reconcile() {
  if (display_change.state == IDLE) return;
  f64 now = seconds_since_init();
  if (display_change.state == CONFIRMING) {
    // The player neither kept nor reverted in time.
    if (now >= display_change.keep_deadline) display_settings_begin_revert();
    // Returning here keeps the request's deadline out of the countdown: it was set to 10 seconds
    // after the target was observed and would cut the 15 seconds short.
    return;
  }
  if (now >= request().deadline) {
    deadline_reached(now);
    return;
  }
  // OBSERVED has no step to confirm; it waits for a presented frame, with only the deadline above
  // to end it.
  if (display_change.state == REQUESTED || display_change.state == REVERTING) check_step_in_flight();
}

bool display_change_idle() { return display_change.state == IDLE; }
