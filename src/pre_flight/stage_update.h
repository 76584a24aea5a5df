#pragma once
// The pre-flight's first stage: the offer of a newer client release.
// State: main thread only.
#include "pre_flight/pre_flight.h"

void stage_update_enter();
Pre_Flight_Result stage_update_tick();
void stage_update_ui();
