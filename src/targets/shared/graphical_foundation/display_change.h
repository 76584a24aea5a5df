#pragma once
// Display changes at run time. A request from the options menu (mode, windowed size, game
// resolution) becomes a chain of window steps, each issued at a frame boundary and confirmed by
// the window events after it; then the machine waits for a frame presented in the new state and
// gives the player 15 seconds to keep it. Whatever fails, times out or is not kept rolls back to
// the settings in force before the request. Only a kept change is saved to settings.json.
// Driven by the frame loop (reconcile during input, the step at the frame boundary, the presented
// frame after submission); window calls go through window_port.
// State: main thread only (display_change is this module's one instance).
#include "engine/base.h"
#include "targets/shared/graphical_foundation/display_settings.h"

enum class DISPLAY_REQUEST_STATE : u8 {
  IDLE = 0,
  REQUESTED = 1,   // steps being issued and confirmed
  OBSERVED = 2,    // target reached, waiting for the first presented frame
  CONFIRMING = 3,  // keep countdown running
  REVERTING = 4,
};

// The window operation in flight.
enum class DISPLAY_STEP : u8 {
  NONE = 0,
  ENTER_FULLSCREEN = 1,
  LEAVE_FULLSCREEN = 2,
  RESTORE = 3,  // un-maximise
  WINDOWED_GEOMETRY = 4,
};

// All zero when idle.
struct Display_Change_Request {
  Display_Settings target{};    // what the request (or the revert) drives towards
  Display_Settings previous{};  // the settings when the request was accepted: the revert target
  // The window placement when the request was accepted (the last windowed one if that capture
  // was invalid), and the one the windowed geometry step uses.
  Window_Placement previous_placement;
  Window_Placement target_placement;
  DISPLAY_STEP step = DISPLAY_STEP::NONE;
  u64 step_event_count = 0;    // the event counter that confirms `step`, read before its call
  bool window_change = false;  // false when only the game resolution changes
  f64 deadline = 0;            // seconds since start-up
  bool step_pending = false;   // issue the next step at the coming frame boundary
  // Set when a revert begins: every confirmed step is then followed by a fresh issue from the
  // revert target instead of the request's chain.
  bool rollback_restarts = false;
  bool rollback_grace_used = false;
};

struct Display_Change_State {
  DISPLAY_REQUEST_STATE state = DISPLAY_REQUEST_STATE::IDLE;
  f64 keep_deadline = 0;
  Display_Change_Request request;
};
extern Display_Change_State display_change;

// Request, observation and revert deadline; the keep countdown; the one extra period a revert gets.
constexpr f64 DISPLAY_STEP_TIMEOUT_SECONDS = 10;
constexpr f64 DISPLAY_KEEP_SECONDS = 15;
constexpr f64 DISPLAY_ROLLBACK_GRACE_SECONDS = 10;

// From the options menu; false (and nothing logged) when a change is under way, the settings are
// not resolved and valid, or they equal the current ones.
bool display_settings_request(const Display_Settings& settings);
// The Keep button: only while the countdown runs; the result says whether the file was written.
bool display_settings_keep();
// The Revert button, Escape in the menu and every failure path.
void display_settings_begin_revert();
void display_settings_revert();
// Seconds left to keep the change, rounded up; 0 when no countdown runs.
s32 display_settings_confirmation_seconds();
void display_settings_note_frame_presented();
void display_settings_frame_boundary();
// Once per frame during input: timeouts and the confirmation of the step in flight.
void display_settings_reconcile();
// False while a change is under way (its window steps are not the player's placement).
bool display_change_idle();
