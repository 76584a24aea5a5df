// The fixed tick: accumulator and clamp, phase order and labels, gate refusal, assignment
// refusal and the durable fence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/metrics.h"
#include "game/simulation/market/economy_day_close.h"
#include "game/simulation/market/economy_store_port.h"
#include "simulation_fixture.h"
#include "support/log_capture.h"

namespace {

// Drives the fixed tick through update_simulation and checks what it leaves in the global
// simulation state and health counters. A frame adds its seconds to an accumulator, capped at
// eight steps, and runs ticks while more than one step is held. Each tick asks the gate, moves the
// clock, calls the ports and phases in order and then reports completion. The tests swap ports in
// simulation_tick_port for small lambdas that note their name or refuse, so one frame shows both
// order and failure. The last tests call commit, storage reset and chunk release directly, without
// the tick loop.
class Simulation_Tick_Test : public Simulation_Test {};

// Records which port ran, in order, for the phase-order tests.
std::vector<std::string> calls;
// The port lambdas capture nothing, so they write to this namespace-scope list. It outlives each
// test, so a test that reads it clears it first.
void note(const char* name) { calls.emplace_back(name); }

// A quarter second is about 60 steps. The cap cuts the accumulator to 8 steps (0.0333 s), and
// since a tick needs more than one step held, 7 run and exactly one step stays behind.
TEST_F(Simulation_Tick_Test, QuarterSecondOnEmptyAccumulatorRunsSevenTicks) {
  update_simulation(0.25);
  EXPECT_EQ(game_simulation.simulation_tick, 7u);
  EXPECT_EQ(server_simulation_health.ticks_completed, 7u);
  EXPECT_EQ(server_simulation_health.accumulator_clamps, 1u);
  // What the cap threw away stays counted: the node is that far behind real time.
  EXPECT_DOUBLE_EQ(game_simulation.simulation_dropped_seconds, 0.25 - 8 * simulation_fixed_step());
  EXPECT_EQ(server_simulation_health.max_steps_per_frame, 7u);
  EXPECT_EQ(server_simulation_health.frames, 1u);
  // The leftover equals the step to the last bit, so these two checks use exact equality and not a
  // tolerance.
  EXPECT_EQ(game_simulation.simulation_accumulator, 0.004166666883975267);
  EXPECT_EQ(simulation_fixed_step(), 0.004166666883975267);
  EXPECT_DOUBLE_EQ(authoritative_scheduling_now(), 7 * simulation_fixed_step());
}

// The loop compares strictly: an accumulator equal to the step is not enough. Neither the gate nor
// any tick is reached, so gate_attempts stays 0 as well.
TEST_F(Simulation_Tick_Test, ExactlyOneStepRunsNoTick) {
  update_simulation(simulation_fixed_step());
  EXPECT_EQ(game_simulation.simulation_tick, 0u);
  EXPECT_EQ(server_simulation_health.ticks_completed, 0u);
  EXPECT_EQ(server_simulation_health.gate_attempts, 0u);
  EXPECT_EQ(game_simulation.simulation_accumulator, simulation_fixed_step());
  // The kept step counts towards the next frame.
  update_simulation(0.001);
  // One step plus 0.001 s is now more than a step, so a single tick runs and about 0.001 s
  // remains.
  EXPECT_EQ(game_simulation.simulation_tick, 1u);
}

// The benchmarks' switch fills the accumulator whatever the frame's time; off again, the frames
// pace as before.
TEST_F(Simulation_Tick_Test, UnpacedFramesRunTheCapWithoutRealTimeUntilSwitchedOff) {
  // The switch is a global, so the destructor turns it off on any way out of the test; left on, it
  // would make later tests run the cap on each frame.
  struct Paced_Again {
    ~Paced_Again() { simulation_unpaced = false; }
  } paced_again;
  simulation_unpaced = true;
  update_simulation(0);
  EXPECT_EQ(game_simulation.simulation_tick, 7u);
  update_simulation(0);
  EXPECT_EQ(game_simulation.simulation_tick, 14u);
  // Filling the accumulator is not counted as a clamp and drops no time, so the counters for
  // falling behind stay clean in unpaced runs.
  EXPECT_EQ(server_simulation_health.accumulator_clamps, 0u);
  EXPECT_EQ(game_simulation.simulation_dropped_seconds, 0.0);
  simulation_unpaced = false;
  // The last unpaced frame left exactly one step, which is not enough for a tick at zero frame
  // time. One more step makes two held, so the next frame runs one tick and reaches 15.
  update_simulation(0);
  EXPECT_EQ(game_simulation.simulation_tick, 14u);
  update_simulation(simulation_fixed_step());
  EXPECT_EQ(game_simulation.simulation_tick, 15u);
}

// The frame holds 0.01 s, enough for two ticks, yet the gate is asked only once: the first refusal
// ends the frame. The time is kept whole, so the same tick number can be tried again later.
TEST_F(Simulation_Tick_Test, RefusedGateChangesOnlyTheGateCounters) {
  simulation_tick_port.simulation_tick_can_start = [](u64 tick) {
    EXPECT_EQ(tick, 1u);
    server_simulation_health.gate_attempts++;
    server_simulation_health.blocked_peer_tick++;
    return false;
  };
  simulation_tick_port.process_commands = [] { note("commands"); };
  calls.clear();
  update_simulation(0.01);

  Server_Simulation_Health expected{};
  expected.frames = 1;
  expected.gate_attempts = 1;
  expected.blocked_peer_tick = 1;
  // Comparing the whole struct catches a change to any counter, including ones this test does not
  // name.
  EXPECT_EQ(std::memcmp(&server_simulation_health, &expected, sizeof expected), 0);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(authoritative_game_created(), WorldClock{}.elapsed_game_seconds) << "the clock stood still";
  EXPECT_EQ(game_simulation.simulation_tick, 0u);
  EXPECT_EQ(game_simulation.simulation_accumulator, 0.01);
  EXPECT_EQ(authoritative_scheduling_now(), 0.0);
}

// Runs the single-node gate itself, not a lambda. Failing closed does not stop the tick that is
// already done; the next gate call refuses, counts blocked_lease and asks the process to stop with
// code 1.
TEST_F(Simulation_Tick_Test, SingleNodeGateRefusesOnceFailedClosedAndStopsWithExitCode1) {
  update_simulation(0.005);
  EXPECT_EQ(server_simulation_health.gate_attempts, 1u);
  EXPECT_EQ(game_simulation.simulation_tick, 1u);
  simulation_tick_port.server_fail_closed_on_topology_ambiguity("task assignment", "test");
  // About 0.0108 s is held by now, enough for two ticks, so a blocked_lease of 1 shows that the
  // frame gave up after the first refusal.
  update_simulation(0.01);
  EXPECT_EQ(game_simulation.simulation_tick, 1u);
  EXPECT_EQ(server_simulation_health.blocked_lease, 1u);
  EXPECT_TRUE(single_node_gate.stop_requested);
  EXPECT_EQ(single_node_gate.process_exit_code, 1);
}

// The ports are called in order around the phases the tick calls directly; those phases show
// in the timed labels below, one per phase, in the order the tick runs them.
TEST_F(Simulation_Tick_Test, PhasesRunInOrderAndSeeThePreviousTickNumber) {
  calls.clear();
  auto& p = simulation_tick_port;
  p.simulation_tick_can_start = [](u64 tick) {
    note("gate");
    // The gate is given the number of the tick about to start, one above the stored number, which
    // moves on only after the commands have run.
    EXPECT_EQ(tick, game_simulation.simulation_tick + 1);
    return true;
  };
  p.authoritative_control_work_allowed = [] { return true; };
  p.process_commands = [] {
    EXPECT_EQ(game_simulation.simulation_tick, 0u);
    // One step of real time is 60 steps of game time, about 0.25 game seconds per tick.
    EXPECT_DOUBLE_EQ(authoritative_game_created(), WorldClock{}.elapsed_game_seconds + 60 * simulation_fixed_step())
        << "the clock advanced one step before the commands";
    note("process_commands");
  };
  p.integrate_simulation = [] { note("integrate_simulation"); };
  p.simulation_tick_completed = [](u64 tick) {
    EXPECT_EQ(tick, 1u);
    // By the completion call the stored number already names the finished tick.
    EXPECT_EQ(game_simulation.simulation_tick, 1u);
    note("simulation_tick_completed");
  };

  // The label check needs a log line from each timed phase of this single tick. The setting is
  // global, so it is switched back straight after the frame.
  set_timed_log_all_samples(true);
  Captured_Log log(VERBOSE);
  update_simulation(0.005);
  set_timed_log_all_samples(false);

  const std::vector<std::string> expected_calls = {"gate", "process_commands", "integrate_simulation",
                                                   "simulation_tick_completed"};
  EXPECT_EQ(calls, expected_calls);

  std::vector<std::string> labels;
  for (const std::string& line : log.texts()) {
    size_t at = line.find(":update_simulation:");
    if (at == std::string::npos) continue;
    // The marker ":update_simulation:" is 19 characters long, so the search starts just past it,
    // skips one more field up to the next colon, and takes the label from there to the equals
    // sign.
    size_t label = line.find(':', at + 19) + 1;
    labels.push_back(line.substr(label, line.find('=', label) - label));
  }
  const std::vector<std::string> expected_labels = {
      "simulation_tick_gate", "simulation_tick_clock_and_economy", "simulation_tick_timetables",
      "simulation_tick_commands", "simulation_tick_work_scheduling", "simulation_tick_integrate_generated",
      "simulation_tick_pre_assignment_commit", "simulation_tick_task_assignment", "simulation_tick_assignment_commit",
      "simulation_tick_assignment_fence", "simulation_tick_navigation_refresh", "simulation_tick_unit_workers",
      "simulation_tick_post_workers", "simulation_tick_complete"};
  EXPECT_EQ(labels, expected_labels);  // the total is accumulated, not a timed scope
}

// The day close reaches the economy store only on the node allowed to do control work, and only
// once a store is installed; the clock advances either way.
TEST_F(Simulation_Tick_Test, EconomyRunsOnlyWhereControlWorkIsAllowedAndAStoreIsInstalled) {
  struct Row {
    const char* name;
    bool control_allowed;
    bool store_installed;
    bool economy_reached;
  };
  // Static, so that the lambda below can read the current row's value without a capture.
  static bool control_allowed;
  const Row rows[] = {
      {"control node with a store", true, true, true},
      {"not the control node", false, true, false},
      {"no store", true, false, false},
  };
  for (const Row& row : rows) {
    // Each row needs a fresh world: the clock check compares with the starting time, and the tick
    // must be the first one.
    reset_world();
    calls.clear();
    control_allowed = row.control_allowed;
    simulation_tick_port.authoritative_control_work_allowed = [] { return control_allowed; };
    economy_store_port = default_economy_store_port();
    if (row.store_installed) {
      // Noting the load is enough to prove the store was reached. Refusing it keeps the test from
      // needing any economy state.
      economy_store_port.load_economy_state = [] {
        note("economy");
        return Economy_Port_Result{false, "refused by the test"};
      };
      economy_store_port.persist_finalized_day = [](s64, s64) { return Economy_Port_Result{false, "unused"}; };
    }
    Captured_Log log;
    update_simulation(0.005);
    EXPECT_EQ(calls, row.economy_reached ? std::vector<std::string>{"economy"} : std::vector<std::string>{})
        << row.name;
    EXPECT_GT(authoritative_game_created(), WorldClock{}.elapsed_game_seconds) << row.name;
    // The store port, the retry state and the failure record are globals. The refused load would
    // otherwise carry over into the next row or a later test.
    economy_store_port = default_economy_store_port();
    economy_day_close_retry = {};
    reset_economy_store_port_failures();
  }
}

// The fence: what runs for each combination of committed changes, pipeline mode and failure.
TEST_F(Simulation_Tick_Test, AssignmentFence) {
  struct Row {
    const char* name;
    bool commits_something;
    bool async_active;
    bool barrier_ok;
    std::vector<std::string> calls;
    bool tick_completes;
  };
  static bool async_active, barrier_ok, commits_something;
  // The first two rows set barrier_ok to false and still complete, which proves that the barrier
  // is not consulted when nothing was committed or when the database is not pipelined.
  const Row rows[] = {
      {"nothing committed skips the fence", false, true, false, {"flush entities=0"}, true},
      {"not pipelined: flush only", true, false, false, {"flush entities=0", "flush entities=1"}, true},
      {"pipelined: flush, barrier, restart", true, true, true,
       {"flush entities=0", "flush entities=1", "barrier task assignment commit", "async start"}, true},
      {"failed barrier fails closed", true, true, false,
       {"flush entities=0", "flush entities=1", "barrier task assignment commit"}, false},
  };
  for (const Row& row : rows) {
    reset_world();
    calls.clear();
    async_active = row.async_active;
    barrier_ok = row.barrier_ok;
    commits_something = row.commits_something;
    auto& h = simulation_tick_port;
    // The assignment phase opens with its own flush (no entities); a change that reaches the
    // host journal there is what the assignment commit hands on.
    h.db_flush_frame = [](bool entities) {
      note(entities ? "flush entities=1" : "flush entities=0");
      // Only the opening flush records a change. Recording again in the fence's own flush would
      // leave a new entry behind after the commit.
      if (entities || !commits_something) return;
      CommittedWorldChange c;
      c.kind = CommittedWorldObjectKind::TASK;
      c.operation = CommittedWorldOperation::UPDATE;
      c.id = 5;
      // The change goes into the host's journal, so the host has to exist before the record call.
      ensure_authoritative_host();
      record_committed_world_change(&game_simulation.authoritative_host.committed_changes, c);
    };
    h.db_async_active = [] { return async_active; };
    h.db_sync_barrier_begin = [](std::string_view reason) {
      calls.push_back("barrier " + std::string(reason));
      return barrier_ok;
    };
    h.db_async_start = [] {
      note("async start");
      return true;
    };
    Captured_Log log;
    update_simulation(0.005);
    EXPECT_EQ(calls, row.calls) << row.name;
    // After a failed barrier the tick number stays at 0: the tick stops at the fence and does not
    // count as completed.
    EXPECT_EQ(game_simulation.simulation_tick, row.tick_completes ? 1u : 0u) << row.name;
    EXPECT_EQ(single_node_gate.failed_closed, !row.tick_completes) << row.name;
    EXPECT_EQ(log.count_containing("Could not durably commit task assignments before SimulationUnit jobs."),
              row.tick_completes ? 0u : 1u)
        << row.name;
    if (!row.tick_completes) {
      // The next frame's gate refuses and stops the server with exit code 1.
      update_simulation(0.005);
      EXPECT_EQ(server_simulation_health.blocked_lease, 1u) << row.name;
      EXPECT_EQ(single_node_gate.process_exit_code, 1) << row.name;
    }
  }
}

// Two units report the same block, one as created and one as updated. The host journal keeps one
// net entry per object, so three records become two.
TEST_F(Simulation_Tick_Test, CommitFoldsUnitJournalsIntoTheHostAndHandsThemOn) {
  SimulationUnit* a = create_simulation_unit(0, 1, {-1, -1}, 2, true);
  SimulationUnit* b = create_simulation_unit(0, 1, {1, -1}, 2, true);
  auto entry = [](CommittedWorldObjectKind kind, CommittedWorldOperation op, u64 id) {
    CommittedWorldChange c;
    c.kind = kind;
    c.operation = op;
    c.id = id;
    return c;
  };
  record_committed_world_change(&a->committed_changes, entry(CommittedWorldObjectKind::BLOCK, CommittedWorldOperation::CREATE, 1));
  record_committed_world_change(&b->committed_changes, entry(CommittedWorldObjectKind::BLOCK, CommittedWorldOperation::UPDATE, 1));
  record_committed_world_change(&b->committed_changes, entry(CommittedWorldObjectKind::ITEM, CommittedWorldOperation::MOVE, 2));
  // Static for the captureless lambda, and therefore cleared before each commit that is checked.
  static std::vector<CommittedWorldChange> consumed;
  consumed.clear();
  simulation_tick_port.consume_committed_world_changes = [](const CommittedWorldChange* changes, s64 count) {
    consumed.assign(changes, changes + count);
  };
  EXPECT_EQ(commit_authoritative_world_changes(), 2);
  ASSERT_EQ(consumed.size(), 2u);
  // A create followed by an update is still a create to the consumer, which has not seen the block
  // before.
  EXPECT_EQ(consumed[0].operation, CommittedWorldOperation::CREATE);
  EXPECT_EQ(consumed[1].kind, CommittedWorldObjectKind::ITEM);
  EXPECT_EQ(a->committed_changes.changes.count, 0);
  EXPECT_EQ(b->committed_changes.changes.count, 0);
  consumed.clear();
  // The first commit emptied the host's journal as well as those of the units, so a second one has
  // nothing to hand on.
  EXPECT_EQ(commit_authoritative_world_changes(), 0);
  EXPECT_TRUE(consumed.empty());
}

// Resetting the storage drops the world's contents but not its time: tick number, clock and
// accumulator carry on.
TEST_F(Simulation_Tick_Test, ResetKeepsClockTickAndAccumulator) {
  // Runs two ticks and leaves about 0.0017 s, so the three kept values are all nonzero and a reset
  // to zero would show.
  update_simulation(0.01);
  create_simulation_unit(0, 1, {-1, -1}, 2, true);
  simulation_topology_revision = 9;
  game_simulation.runtime.craftorder_count = 4;
  u64 tick = game_simulation.simulation_tick;
  f64 clock = authoritative_scheduling_now();
  f64 accumulator = game_simulation.simulation_accumulator;
  reset_authoritative_world_storage();
  EXPECT_EQ(game_simulation.simulation_tick, tick);
  EXPECT_EQ(authoritative_scheduling_now(), clock);
  EXPECT_EQ(game_simulation.simulation_accumulator, accumulator);
  EXPECT_EQ(unit_tables.units.count(), 0);
  // The revision goes back to 1, not 0.
  EXPECT_EQ(simulation_topology_revision, 1u);
  EXPECT_EQ(game_simulation.runtime.craftorder_count, 0u);
}

TEST_F(Simulation_Tick_Test, ChunkReleaseVisitsWorkshopsThenExchanges) {
  Chunk* chunk = init_chunk(make_chunk_key(0, 0));
  Named_Release_Allocators allocators;
  for (u64 id : {1, 2}) block_storage_add(chunk->blocks, allocators.workshop(id));
  block_storage_add(chunk->blocks, allocators.exchange(3));
  // The list of released names is static, so earlier entries are removed before the release under
  // test.
  Named_Release_Allocators::released.clear();
  // A null chunk is accepted and releases nothing; the exact list below would show any extra
  // entry.
  deinit_authoritative_chunk_contents(nullptr);
  deinit_authoritative_chunk_contents(chunk);
  EXPECT_EQ(Named_Release_Allocators::released, (std::vector<std::string>{"workshop 1", "workshop 2", "exchange 3"}));
}

}  // namespace
