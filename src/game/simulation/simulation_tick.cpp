// The fixed-step tick and its phases. Main thread only.
#include "game/simulation/simulation_tick.h"

#include <source_location>

#include "engine/assert.h"
#include "engine/log/log.h"
#include "engine/metrics.h"
#include "engine/timing.h"
#include "game/domain/players.h"
#include "game/domain/world_clock.h"
#include "game/model/task_manager.h"
#include "game/navigation/navigation_cache.h"
#include "game/world/chunk.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/commands/world_commands.h"
#include "game/simulation/market/economy_day_close.h"
#include "game/simulation/market/economy_store_port.h"
#include "game/simulation/market/exchange_operations.h"
#include "game/simulation/players/player_contracts.h"
#include "game/simulation/players/player_loans.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/tasks/stockpile_hauling.h"
#include "game/simulation/tasks/stockpiles.h"
#include "game/simulation/tasks/task_assignment.h"
#include "game/simulation/tasks/task_release.h"
#include "game/simulation/tasks/timetable_reconciliation.h"
#include "game/simulation/tasks/workshop_craft.h"
#include "game/simulation/world/chunk_navigation_refresh.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "game/simulation/world/simulation_unit_rebalance.h"
#include "game/simulation/world/simulation_unit_payload.h"
#include "game/simulation/world/simulation_unit_workers.h"
#include "game/simulation/world/simulation_units.h"

// Turns uneven frame time into whole steps of fixed length and runs each step as an ordered series
// of phases. The frame's time goes into the accumulator, which is clamped to a cap, and ticks then
// run until at most one step is left or a tick refuses. Within a tick, clocks and commands come
// first, then task assignment and its durable commit, and only then the unit jobs. A tick takes
// its step out of the accumulator only after those phases have passed, so the time of a refused
// tick stays available to resume_simulation_ticks.
GameSimulation game_simulation;
Server_Simulation_Health server_simulation_health;
bool simulation_unpaced = false;

namespace {

constexpr std::string_view PROCEDURE = "update_simulation";

// Cleared by update_simulation alone, so ticks run by a later resume in the same frame add to the
// same count.
u64 frame_steps = 0;  // ticks run in the current frame

// Times one phase under the tick's procedure name and the phase label.
#define simulation_phase(label) Timed_Section QUORLS_TIMED_CONCAT(phase_, __LINE__){std::source_location::current(), PROCEDURE, label}

// Both clocks advance whether or not control work is allowed; only the day close and the contract
// expirations depend on that answer.
void run_clock_and_economy(f64 step) {
  simulation_phase("simulation_tick_clock_and_economy");
  authoritative_scheduling_advance(step);
  bool allowed = simulation_tick_port.authoritative_control_work_allowed();
  world_clock_advance(game_simulation.world_clock, step);
  if (allowed) {
    f64 game_seconds = authoritative_game_created();
    // The day close waits for the economy store: without it every close could only fail.
    if (economy_store_installed()) economy_advance_day(game_seconds);
    // Not tied to the economy store, so contract expirations are scheduled even while day closes
    // wait for it.
    schedule_player_contract_expirations(game_seconds);
  }
}

// The phases before the unit workers that never stop the tick.
void run_world_phases() {
  {
    simulation_phase("simulation_tick_timetables");
    reconcile_all_player_timetables(authoritative_game_created());
  }
  {
    simulation_phase("simulation_tick_commands");
    // The queue is drained after this call, so anything the call queues is handled in this tick
    // and not the next.
    simulation_tick_port.process_commands();
    drain_authoritative_game_commands();
  }
  {
    simulation_phase("simulation_tick_work_scheduling");
    schedule_authoritative_workshop_crafts();
    schedule_stockpile_hauling();
  }
  {
    simulation_phase("simulation_tick_integrate_generated");
    simulation_tick_port.integrate_simulation();
  }
  {
    simulation_phase("simulation_tick_pre_assignment_commit");
    // Commits the changes of the phases above on their own. run_task_assignment decides by the
    // result of its own commit whether a fence is needed, and leftover changes from here would
    // otherwise count there and force a flush.
    commit_authoritative_world_changes();
  }
}

// Task assignment, its commit and the durable fence that must hold before any unit job runs
// on those assignments. False ends the frame's ticks.
bool run_task_assignment() {
  {
    simulation_phase("simulation_tick_task_assignment");
    assign_queued_tasks_before_simulation_units();
  }
  // Declared outside the timed block so that the commit is timed separately from the fence that
  // uses its result.
  s64 committed = 0;
  {
    simulation_phase("simulation_tick_assignment_commit");
    committed = commit_authoritative_world_changes();
  }
  simulation_phase("simulation_tick_assignment_fence");
  // Nothing was committed, so there is nothing to make durable and the tick avoids the cost of a
  // flush.
  if (committed <= 0) return true;
  simulation_tick_port.db_flush_frame(true);
  // Without an active async database there is no barrier to wait for, and the flush alone is
  // enough to go on.
  if (!simulation_tick_port.db_async_active()) return true;
  // The barrier has to succeed before async work is started again; if either step fails, control
  // falls through to the failure path.
  if (simulation_tick_port.db_sync_barrier_begin("task assignment commit") && simulation_tick_port.db_async_start()) {
    return true;
  }
  simulation_tick_port.server_fail_closed_on_topology_ambiguity("task assignment", "durable fence failed");
  log_error(Log_Subsystem::DATABASE, "Could not durably commit task assignments before SimulationUnit jobs.");
  return false;
}

// Navigation summaries are refreshed before the jobs start. Item releases and unit migration wait
// until the jobs have ended, and rebalancing comes after their changes are committed.
void run_unit_phases(f64 step) {
  {
    simulation_phase("simulation_tick_navigation_refresh");
    refresh_dirty_chunk_navigation_summaries();
  }
  {
    simulation_phase("simulation_tick_unit_workers");
    run_simulation_units_tick(static_cast<f32>(step));
  }
  simulation_phase("simulation_tick_post_workers");
  run_deferred_item_releases();
  migrate_simulation_unit_crossers();
  commit_authoritative_world_changes();
  rebalance_simulation_units();
}

// One tick; false when a phase refused and the frame's ticks end here.
bool run_simulation_tick(f64 step) {
  // Only a candidate number until the end of the tick; a refused tick leaves the stored one
  // unchanged, so the next attempt uses the same number.
  u64 tick = game_simulation.simulation_tick + 1;
  quorls_assert(tick != 0, "simulation tick overflow");
  {
    simulation_phase("simulation_tick_gate");
    if (!simulation_tick_port.simulation_tick_can_start(tick)) return false;
  }
  // Taken after the gate, so the total metric leaves out the gate's own time.
  f64 tick_start = seconds_since_init();
  run_clock_and_economy(step);
  run_world_phases();
  if (!run_task_assignment()) return false;
  run_unit_phases(step);

  game_simulation.simulation_accumulator -= step;
  // Stored before the completion call, so code run from there already sees this tick as the last
  // completed one.
  game_simulation.simulation_tick = tick;
  {
    simulation_phase("simulation_tick_complete");
    simulation_tick_port.simulation_tick_completed(tick);
  }
  server_simulation_health.ticks_completed++;
  metric_accumulate(std::source_location::current(), PROCEDURE, perf_elapsed_ms(tick_start), "simulation_tick_total");
  return true;
}

}  // namespace

void update_simulation(f64 frame_dt) {
  server_simulation_health.frames++;
  const f64 step = simulation_fixed_step();
  const f64 cap = static_cast<f64>(SIMULATION_ACCUMULATOR_CAP_STEPS) * step;
  // Unpaced mode overwrites the accumulator with exactly the cap, so the clamp below is not
  // entered and no time counts as dropped.
  game_simulation.simulation_accumulator = simulation_unpaced ? cap : game_simulation.simulation_accumulator + frame_dt;
  // The step is about 0.00417 s and the cap about 0.0333 s. A 0.1 s frame on an empty accumulator
  // therefore keeps 0.0333 s and counts about 0.0667 s as dropped, which bounds the catch-up work
  // after a stall.
  if (game_simulation.simulation_accumulator > cap) {
    game_simulation.simulation_dropped_seconds += game_simulation.simulation_accumulator - cap;
    game_simulation.simulation_accumulator = cap;
    server_simulation_health.accumulator_clamps++;
  }
  frame_steps = 0;
  resume_simulation_ticks();
}

void resume_simulation_ticks() {
  const f64 step = simulation_fixed_step();
  // The comparison is strict, so exactly one step is left waiting: a full accumulator of 8 steps
  // runs 7 ticks if none refuses.
  while (game_simulation.simulation_accumulator > step) {
    if (!run_simulation_tick(step)) break;
    frame_steps++;
  }
  u64& max_steps = server_simulation_health.max_steps_per_frame;
  if (frame_steps > max_steps) max_steps = frame_steps;
}

f64 authoritative_scheduling_now() { return game_simulation.authoritative_scheduling_seconds; }

void authoritative_scheduling_advance(f64 dt) {
  // Zero, negative and NaN amounts are ignored, so this clock cannot run backwards.
  if (dt > 0) game_simulation.authoritative_scheduling_seconds += dt;
}

void reset_authoritative_world_storage() {
  deinit_task_manager(&task_manager);
  deinit_authoritative_players();
  reset_chunk_navigation_summaries();
  reset_tilemap_chunk_storage();
  deinit_authoritative_stockpiles();
  reset_tilemap_simulation_unit_storage();
  reset_player_contract_authoritative_runtime();
  reset_player_loan_authoritative_runtime();
  // The stores are emptied by now, and a leftover count would claim craft orders that are gone.
  game_simulation.runtime.craftorder_count = 0;  // reset_craftorder_id_allocator
}

void deinit_authoritative_chunk_contents(Chunk* chunk) {
  if (!chunk) return;
  for (Workshop& workshop : chunk->blocks._workshop) deinit_workshop_authoritative_runtime(&workshop);
  for (Exchange& exchange : chunk->blocks._exchange) deinit_exchange_authoritative_runtime(&exchange);
}
