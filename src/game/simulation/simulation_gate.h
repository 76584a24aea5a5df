#pragma once
// The tick gate of a node that runs alone: no lease, no peers, no placement. It counts every
// attempt and refuses only in the fail-closed state, which also asks the main loop to stop
// with exit code 1. The cluster layer replaces it (simulation_tick_port).
// State: main thread only.
#include <string_view>

#include "engine/base.h"

struct Single_Node_Gate_State {
  bool failed_closed = false;     // a durable commit's outcome is unknown
  bool stop_requested = false;    // the main loop must end
  s32 process_exit_code = 0;
};
extern Single_Node_Gate_State single_node_gate;

bool single_node_simulation_tick_can_start(u64 tick);
bool single_node_control_work_allowed();
void single_node_fail_closed(std::string_view operation, std::string_view detail);
