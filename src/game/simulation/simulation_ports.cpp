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
Task_Claim_Result claim_without_store(Task*, Quorl*, SimulationUnit*) {
  // ok keeps its initial false, which means failure. A refused claim looks different: ok is true
  // and revision is 0.
  Task_Claim_Result result;
  result.error = "no task store is installed";
  return result;
}
bool persist_without_store(const Stockpile&, SimulationUnit*) { return false; }
bool remove_without_store(u64) { return false; }
}  // namespace

Simulation_Tick_Port default_simulation_tick_port() {
  Simulation_Tick_Port p{};
  // The gate procedures here are the same ones the hooks table uses, so both tables obey the one
  // failed_closed latch in single_node_gate.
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
QUORLS_REGISTER_PORT(Simulation_Tick_Port, simulation_tick_port);

Task_Store_Port default_task_store_port() {
  Task_Store_Port port{};
  port.claim_task_assignment = claim_without_store;
  return port;
}

Task_Store_Port task_store_port = default_task_store_port();
QUORLS_REGISTER_PORT(Task_Store_Port, task_store_port);

Task_Claim_Result claim_task_assignment(Task* task, Quorl* quorl, SimulationUnit* unit) {
  // The slot is read at each call, so a claim procedure installed later takes effect without any
  // change to the callers.
  return task_store_port.claim_task_assignment(task, quorl, unit);
}

Stockpile_Store_Port default_stockpile_store_port() {
  Stockpile_Store_Port port{};
  port.persist_stockpile_create_for_target = persist_without_store;
  port.remove_stockpile_persistence_for_target = remove_without_store;
  return port;
}

Stockpile_Store_Port stockpile_store_port = default_stockpile_store_port();
QUORLS_REGISTER_PORT(Stockpile_Store_Port, stockpile_store_port);

// Its only slot starts null through the member's own initializer, so a caller must test the
// pointer before calling it.
Chunk_Navigation_Store_Port chunk_navigation_store_port;
QUORLS_REGISTER_PORT(Chunk_Navigation_Store_Port, chunk_navigation_store_port);

Player_Store_Port default_player_store_port() {
  Player_Store_Port port{};
  port.persist_player_timetable = [](Player*) { return true; };
  // Only the pointer is tested: null gives false, and any other contract gives true without being
  // read or stored.
  port.persist_player_contract = [](const PlayerContract* contract) { return contract != nullptr; };
  return port;
}

Player_Store_Port player_store_port = default_player_store_port();
QUORLS_REGISTER_PORT(Player_Store_Port, player_store_port);
