// The single-node tick gate. Main thread only.
#include "game/simulation/simulation_gate.h"

#include "engine/log/log.h"
#include "game/simulation/simulation_tick.h"

// Keeps one latch, failed_closed, which single_node_fail_closed sets and nothing here clears.
// Control work is refused from that moment, while the exit code and the stop request are set only
// when the next tick asks to start.
Single_Node_Gate_State single_node_gate;

bool single_node_simulation_tick_can_start(u64) {
  server_simulation_health.gate_attempts++;
  if (single_node_gate.failed_closed) {
    server_simulation_health.blocked_lease++;
    single_node_gate.process_exit_code = 1;
    single_node_gate.stop_requested = true;
    return false;
  }
  return true;
}

bool single_node_control_work_allowed() { return !single_node_gate.failed_closed; }

void single_node_fail_closed(std::string_view operation, std::string_view detail) {
  // Later calls return before logging, so the log names the first operation that failed.
  if (single_node_gate.failed_closed) return;
  single_node_gate.failed_closed = true;
  log_error(Log_Subsystem::NONE, "Simulation paused after ambiguous % commit: %. Restart this node to reload PostgreSQL topology.",
            operation, detail);
}
