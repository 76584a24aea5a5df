#pragma once
// The procedures the tick calls in subsystems that plug into it (world clock, economy,
// timetables, commands, scheduling, generation, assignment, the database fence, navigation,
// crossers, rebalance, the cluster gate and its completion, and the journal consumer). Each
// subsystem installs its procedure in `simulation_tick_hooks` at start-up; until then the
// default does what a lone node with that subsystem absent must do (mostly nothing).
// State: main thread only (installed at start-up, read by the tick).
#include <string_view>

#include "engine/base.h"
#include "generated/records.h"

struct Simulation_Tick_Hooks {
  // Cluster gate and completion. The default is the single-node gate (simulation_gate.h).
  bool (*simulation_tick_can_start)(u64 tick);
  void (*simulation_tick_completed)(u64 tick);
  bool (*authoritative_control_work_allowed)();
  // A durable commit whose outcome is unknown: simulation must stop.
  void (*server_fail_closed_on_topology_ambiguity)(std::string_view operation, std::string_view detail);

  // Clock and economy.
  void (*update_world_clock)(f64 step);
  f64 (*world_clock_elapsed_game_seconds)();
  void (*economy_advance_day)(f64 game_seconds);
  void (*schedule_player_contract_expirations)(f64 game_seconds);

  void (*reconcile_all_player_timetables)(f64 game_seconds);
  void (*process_commands)();
  void (*schedule_authoritative_workshop_crafts)();
  void (*schedule_stockpile_hauling)();
  void (*integrate_simulation)();
  // False: the tick may not go on (the assignment could not be made durable).
  bool (*assign_queued_tasks_before_simulation_units)();

  // The database fence after the assignment commit.
  void (*db_flush_frame)(bool flush_entities);
  bool (*db_async_active)();
  bool (*db_sync_barrier_begin)(std::string_view reason);
  bool (*db_async_start)();

  void (*refresh_dirty_chunk_navigation_summaries)();
  void (*migrate_simulation_unit_crossers)();
  void (*rebalance_simulation_units)();
  void (*update_simulation_unit_pressure)();
  void (*validate_chunk_runtime_invariants)();

  // Receives the host journal's batch at every commit that holds changes.
  void (*consume_committed_world_changes)(const CommittedWorldChange* changes, s64 count);

  // The stores that the world reset releases besides the units (in the reset's order).
  void (*deinit_task_manager)();
  void (*deinit_authoritative_players)();
  void (*reset_chunk_navigation_summaries)();
  void (*reset_tilemap_chunk_storage)();
  void (*deinit_authoritative_stockpiles)();
  void (*reset_player_contract_authoritative_runtime)();
  void (*reset_player_loan_authoritative_runtime)();

  // Release of a chunk's authoritative workshop and exchange runtimes.
  void (*deinit_workshop_authoritative_runtime)(Workshop* workshop);
  void (*deinit_exchange_authoritative_runtime)(Exchange* exchange);
};

extern Simulation_Tick_Hooks simulation_tick_hooks;

// The defaults of every hook (tests restore them between cases).
Simulation_Tick_Hooks default_simulation_tick_hooks();
