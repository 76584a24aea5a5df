// Default hooks of the tick. Main thread only.
#include "game/simulation/simulation_hooks.h"

#include "game/simulation/simulation_gate.h"
#include "game/simulation/tasks/stockpile_hauling.h"
#include "game/simulation/tasks/stockpiles.h"
#include "game/simulation/tasks/workshop_craft.h"
#include "game/simulation/commands/world_commands.h"

namespace {
// Builds the table of hooks that the tick calls, from small procedures that do nothing or give a
// fixed answer. The fixed answers are chosen so that a tick can proceed without the subsystem:
// checks succeed and no asynchronous work is reported. The gate, the workshop and hauling
// scheduling, and the stockpile and workshop releases lead to real procedures instead.
void no_op() {}
void no_op_f64(f64) {}
void no_op_tick(u64) {}
bool yes() { return true; }
bool no() { return false; }
f64 zero_seconds() { return 0; }
void no_flush(bool) {}
bool barrier_ok(std::string_view) { return true; }
void no_consumer(const CommittedWorldChange*, s64) {}
// A function pointer needs the slot's exact type, so a callee with default arguments or a result
// could not be stored directly; these wrappers have that type.
void schedule_workshop_crafts() { schedule_authoritative_workshop_crafts(); }
void schedule_hauling() { schedule_stockpile_hauling(); }
}  // namespace

Simulation_Tick_Hooks default_simulation_tick_hooks() {
  // Zeroes the table first, so a hook added to the struct stays null, and calling it is undefined,
  // until it also gets a line here.
  Simulation_Tick_Hooks h{};
  h.simulation_tick_can_start = single_node_simulation_tick_can_start;
  h.simulation_tick_completed = no_op_tick;
  h.authoritative_control_work_allowed = single_node_control_work_allowed;
  h.server_fail_closed_on_topology_ambiguity = single_node_fail_closed;
  h.update_world_clock = no_op_f64;
  // Gives 0 at every call, so a reader sees no game time pass until a clock is installed.
  h.world_clock_elapsed_game_seconds = zero_seconds;
  h.economy_advance_day = no_op_f64;
  h.schedule_player_contract_expirations = no_op_f64;
  h.reconcile_all_player_timetables = no_op_f64;
  h.process_commands = no_op;
  h.schedule_authoritative_workshop_crafts = schedule_workshop_crafts;
  h.schedule_stockpile_hauling = schedule_hauling;
  h.integrate_simulation = no_op;
  // True means the tick may go on; here it does so with no assignment having been made.
  h.assign_queued_tasks_before_simulation_units = yes;
  h.db_flush_frame = no_flush;
  h.db_async_active = no;
  h.db_sync_barrier_begin = barrier_ok;
  h.db_async_start = yes;
  h.refresh_dirty_chunk_navigation_summaries = no_op;
  h.migrate_simulation_unit_crossers = no_op;
  h.rebalance_simulation_units = no_op;
  h.update_simulation_unit_pressure = no_op;
  h.validate_chunk_runtime_invariants = no_op;
  h.consume_committed_world_changes = no_consumer;
  h.deinit_task_manager = no_op;
  h.deinit_authoritative_players = no_op;
  h.reset_chunk_navigation_summaries = no_op;
  h.reset_tilemap_chunk_storage = no_op;
  h.deinit_authoritative_stockpiles = deinit_authoritative_stockpiles;
  h.reset_player_contract_authoritative_runtime = no_op;
  h.reset_player_loan_authoritative_runtime = no_op;
  h.deinit_workshop_authoritative_runtime = deinit_workshop_authoritative_runtime;
  h.deinit_exchange_authoritative_runtime = [](Exchange*) {};
  return h;
}

Simulation_Tick_Hooks simulation_tick_hooks = default_simulation_tick_hooks();
