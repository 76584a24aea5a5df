// The lone-node defaults of the simulation's ports. Main thread only.
#include "game/simulation/simulation_ports.h"

#include "game/simulation/simulation_gate.h"

namespace {
void no_op() {}
void no_op_tick(u64) {}
bool yes() { return true; }
bool no() { return false; }
void no_flush(bool) {}
bool barrier_ok(std::string_view) { return true; }
void no_consumer(const CommittedWorldChange*, s64) {}
}  // namespace

Simulation_Tick_Port default_simulation_tick_port() {
  Simulation_Tick_Port p{};
  p.simulation_tick_can_start = single_node_simulation_tick_can_start;
  p.simulation_tick_completed = no_op_tick;
  p.authoritative_control_work_allowed = single_node_control_work_allowed;
  p.server_fail_closed_on_topology_ambiguity = single_node_fail_closed;
  p.process_commands = no_op;
  p.integrate_simulation = no_op;
  p.db_flush_frame = no_flush;
  p.db_async_active = no;
  p.db_sync_barrier_begin = barrier_ok;
  p.db_async_start = yes;
  p.consume_committed_world_changes = no_consumer;
  return p;
}

Simulation_Tick_Port simulation_tick_port = default_simulation_tick_port();
