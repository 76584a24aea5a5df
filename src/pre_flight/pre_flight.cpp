#include "pre_flight/pre_flight.h"

#include "pre_flight/data_stage.h"
#include "pre_flight/secure_text.h"
#include "pre_flight/stage_update.h"
#include "pre_flight/svn_client.h"
#include "pre_flight/update_check.h"
#include "pre_flight/update_install.h"
#include "targets/shared/graphical_foundation/client_hooks.h"

const std::array<Pre_Flight_Stage, PRE_FLIGHT_STAGE_COUNT> PRE_FLIGHT_STAGES = {{
    {"pre_flight.update", stage_update_enter, stage_update_tick, stage_update_ui},
    {"pre_flight.svn", stage_svn_enter, stage_svn_tick, stage_svn_ui},
    {"pre_flight.data", stage_data_enter, stage_data_tick, stage_data_ui},
}};

Pre_Flight_State pre_flight_state;

std::string_view pre_flight_result_name(Pre_Flight_Result result) {
  switch (result) {
    case Pre_Flight_Result::PENDING: return "PENDING";
    case Pre_Flight_Result::PASSED: return "PASSED";
    case Pre_Flight_Result::EXIT: return "EXIT";
  }
  return "UNKNOWN";
}

// PLACEHOLDER (driver helper replaces from here)
bool pre_flight() { return true; }
void pre_flight_run_frame() {}
void pre_flight_advance() {}
void pre_flight_enter_stage(s64) {}
void pre_flight_ui() {}
bool pre_flight_commit() { return true; }
void pre_flight_deinit() {}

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
