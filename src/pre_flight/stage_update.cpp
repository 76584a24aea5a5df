#include "pre_flight/stage_update.h"

// This build has no client for the update service: there is never a newer release to offer,
// so the stage passes on its first tick unless Exit was already asked for.
void stage_update_enter() {}

Pre_Flight_Result stage_update_tick() {
  return pre_flight_state.exit_requested ? Pre_Flight_Result::EXIT : Pre_Flight_Result::PASSED;
}

void stage_update_ui() {}
