// Split and merge pressure, the two tests, and rebalancing's one request per tick.
#include <gtest/gtest.h>

#include <cmath>

#include "game/simulation/topology_fixture.h"

namespace {

// Follows a unit from its measured cost to a change of topology. The pressure update compares
// average tick costs with two thresholds and raises or resets a counter per unit; the should-split
// and should-merge tests read those counters, which stop at 120 and 2400. Rebalancing then carries
// out at most one change per call and raises the topology revision, with a forced split taking
// precedence. Units in their warm-up build no pressure, so most tests settle them first.
class Simulation_Unit_Rebalance_Test : public Topology_Test {};

constexpr f64 JUST_ABOVE_SPLIT = 3333.3333333333344;  // the next double above the threshold

TEST_F(Simulation_Unit_Rebalance_Test, SplitPressure) {
  // Ties the literal to the constant, so a changed threshold fails here instead of quietly moving
  // the rows off the boundary they are meant to test.
  ASSERT_EQ(std::nextafter(SIMULATION_UNIT_SPLIT_COST_US, 1e9), JUST_ABOVE_SPLIT);
  struct Row {
    const char* name;
    s64 size;
    f64 average;
    u32 pressure_before;
    bool in_warmup;
    bool ready;
    s32 ticks;
    u32 expected;
  };
  // The comparison is strict, so an average equal to the threshold adds nothing. From 118, five
  // expensive ticks would give 123, but the counter stops at 120. A cheap tick or the warm-up
  // clears the count at once, while an unready unit is passed over and keeps its 50.
  const Row rows[] = {
      {"exactly the threshold builds nothing", 2, SIMULATION_UNIT_SPLIT_COST_US, 0, false, true, 5, 0},
      {"just above builds one per tick", 2, JUST_ABOVE_SPLIT, 0, false, true, 5, 5},
      {"saturates at 120", 2, 5000, 118, false, true, 5, 120},
      {"a drop below the threshold resets", 2, 100, 77, false, true, 1, 0},
      {"side 1 never builds pressure", 1, 9000, 0, false, true, 5, 0},
      {"the warm-up resets it", 2, 9000, 50, true, true, 1, 0},
      {"an unready unit keeps its counter", 2, 9000, 50, false, false, 5, 50},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    game_simulation.simulation_tick = 1000;
    SimulationUnit* unit = create_simulation_unit(0, 1, {-1, -1}, row.size, row.ready);
    ASSERT_NE(unit, nullptr);
    // A stable tick equal to the current one already counts as out of the warm-up. Rows in the
    // warm-up keep the later tick set at creation.
    if (!row.in_warmup) unit->topology_stable_after_tick = 1000;
    unit->tick_cost_ema_us = row.average;
    unit->split_pressure_ticks = row.pressure_before;
    for (s32 i = 0; i < row.ticks; i++) update_simulation_unit_pressure();
    EXPECT_EQ(unit->split_pressure_ticks, row.expected);
    EXPECT_EQ(simulation_unit_should_split(unit), row.ready && row.expected >= 120);
    reset_tilemap_simulation_unit_storage();
  }
}

TEST_F(Simulation_Unit_Rebalance_Test, SplitTestPassesAfter120TicksJustAboveTheThreshold) {
  SimulationUnit* unit = create_simulation_unit(0, 1, {-1, -1}, 2, true);
  // Ends the warm-up, which would otherwise reset the counter on every update and keep it from
  // reaching 120.
  settle();
  unit->tick_cost_ema_us = JUST_ABOVE_SPLIT;
  for (s32 i = 0; i < 119; i++) update_simulation_unit_pressure();
  EXPECT_FALSE(simulation_unit_should_split(unit));
  update_simulation_unit_pressure();
  EXPECT_TRUE(simulation_unit_should_split(unit));
}

TEST_F(Simulation_Unit_Rebalance_Test, MergePressureOnlyOnTheAnchor) {
  struct Row {
    const char* name;
    f64 averages[4];  // south-west, east, north, north-east
    u32 anchor_before;
    bool north_in_warmup;
    s32 ticks;
    u32 expected;
  };
  // The four averages are added up and must stay strictly below the threshold: 400 builds
  // pressure, 1800 clears it. From 2398, four ticks stop at 2400. The count belongs to the
  // south-west unit, the anchor of the side-4 square the siblings form.
  const Row rows[] = {
      {"cheap siblings build pressure", {100, 100, 100, 100}, 0, false, 3, 3},
      {"a sum of exactly the threshold builds nothing", {SIMULATION_UNIT_MERGE_COST_US, 0, 0, 0}, 0, false, 3, 0},
      {"an expensive sibling resets it", {100, 100, 1500, 100}, 900, false, 1, 0},
      {"a sibling in its warm-up resets it", {100, 100, 100, 100}, 900, true, 1, 0},
      {"saturates at 2400", {1, 1, 1, 1}, 2398, false, 4, 2400},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimulationUnit* units[4] = {create_simulation_unit(0, 1, {-1, -1}, 2, true), create_simulation_unit(0, 1, {1, -1}, 2, true),
                                create_simulation_unit(0, 1, {-1, 1}, 2, true), create_simulation_unit(0, 1, {1, 1}, 2, true)};
    settle();
    for (s32 i = 0; i < 4; i++) {
      units[i]->tick_cost_ema_us = row.averages[i];
      // The other siblings start at 77 so that the test can tell a counter that is cleared from
      // one that was never touched.
      units[i]->merge_pressure_ticks = i == 0 ? row.anchor_before : 77;
    }
    if (row.north_in_warmup) units[2]->topology_stable_after_tick = game_simulation.simulation_tick + 1;
    for (s32 i = 0; i < row.ticks; i++) update_simulation_unit_pressure();
    EXPECT_EQ(units[0]->merge_pressure_ticks, row.expected);
    for (s32 i = 1; i < 4; i++) EXPECT_EQ(units[i]->merge_pressure_ticks, 0u) << "sibling " << i;
    EXPECT_EQ(simulation_unit_should_merge(units[0]), row.expected >= 2400);
    EXPECT_FALSE(simulation_unit_should_merge(units[1]));
    reset_tilemap_simulation_unit_storage();
  }
}

// Two units under split pressure, one pair of mergeable siblings: each tick changes one thing.
TEST_F(Simulation_Unit_Rebalance_Test, AtMostOneRequestPerTick) {
  SimulationUnit* first = make_unit_with_chunks({-1, -1}, 2);
  SimulationUnit* second = make_unit_with_chunks({1, -1}, 2);
  settle();
  first->split_pressure_ticks = 120;
  second->split_pressure_ticks = 120;
  const u64 first_id = first->id;
  const u64 second_id = second->id;
  const u64 revision = simulation_topology_revision;

  rebalance_simulation_units();
  EXPECT_EQ(simulation_topology_revision, revision + 1);
  // A split keeps the original unit as one quarter and adds three, so two units become 5 and the
  // second split makes 8.
  EXPECT_EQ(unit_tables.units.count(), 5) << "only the first unit in storage order was split";
  EXPECT_EQ(get_simulation_unit(first_id)->size, 1);
  EXPECT_EQ(get_simulation_unit(second_id)->size, 2);

  rebalance_simulation_units();
  EXPECT_EQ(simulation_topology_revision, revision + 2);
  EXPECT_EQ(get_simulation_unit(second_id)->size, 1);
  EXPECT_EQ(unit_tables.units.count(), 8);
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

TEST_F(Simulation_Unit_Rebalance_Test, ForcedSplit) {
  struct Row {
    const char* name;
    bool quiescent;
    bool vanished;
    u64 revision_growth;
    bool forced_id_cleared;
    s64 other_size_after;
  };
  // The other unit has full pressure in all rows, so its side shows whether ordinary rebalancing
  // ran. A forced split uses up the call and leaves it at 2. A busy forced unit keeps its request,
  // blocks the call and changes nothing. An id without a unit is cleared, and the same call goes
  // on to split the other unit.
  const Row rows[] = {
      {"a forced unit in its warm-up is split and the id cleared", true, false, 1, true, 2},
      {"a forced unit that is not quiescent holds back every other change", false, false, 0, false, 2},
      {"a vanished forced unit is forgotten and pressure decides", true, true, 1, true, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimulationUnit* other = make_unit_with_chunks({1, -1}, 2);
    settle();
    other->split_pressure_ticks = 120;
    // Created after settle() on purpose, since a forced split must not wait for the warm-up.
    SimulationUnit* forced = make_unit_with_chunks({-1, -1}, 2);  // fresh: still in its warm-up
    ASSERT_LT(game_simulation.simulation_tick, forced->topology_stable_after_tick);
    if (!row.quiescent) {
      // One uncommitted journal entry is enough to make the unit not quiescent.
      CommittedWorldChange change;
      change.kind = CommittedWorldObjectKind::ENTITY;
      change.operation = CommittedWorldOperation::UPDATE;
      change.id = 99;
      record_committed_world_change(&forced->committed_changes, change);
    }
    server_forced_simulation_unit_split = row.vanished ? 424242 : forced->id;
    const u64 other_id = other->id;
    const u64 forced_id = forced->id;
    const u64 revision = simulation_topology_revision;
    rebalance_simulation_units();
    EXPECT_EQ(simulation_topology_revision, revision + row.revision_growth);
    EXPECT_EQ(server_forced_simulation_unit_split == 0, row.forced_id_cleared);
    EXPECT_EQ(get_simulation_unit(other_id)->size, row.other_size_after);
    if (!row.vanished) {
      EXPECT_EQ(get_simulation_unit(forced_id)->size, row.revision_growth ? 1 : 2);
    }
    Topology_Test::TearDown();
    Topology_Test::SetUp();
  }
}

TEST_F(Simulation_Unit_Rebalance_Test, SideOneIsNeverSplitEvenWhenForced) {
  SimulationUnit* unit = make_unit_with_chunks({0, 0}, 1);
  settle();
  unit->split_pressure_ticks = 120;
  const u64 revision = simulation_topology_revision;
  // Neither full pressure nor the forced flag overrides this limit: a unit of one chunk has no
  // quadrants to hand out.
  EXPECT_FALSE(split_simulation_unit(unit, 901, 902, 903, 0, true));
  EXPECT_FALSE(simulation_unit_should_split(unit));
  EXPECT_EQ(simulation_topology_revision, revision);
  EXPECT_EQ(unit_tables.units.count(), 1);
}

}  // namespace

namespace {

class Simulation_Unit_Topology_Tick_Test : public Topology_Test {};

// Called by the tick: the invariant check before the jobs, pressure after them, and the
// rebalancing after the commit.
TEST_F(Simulation_Unit_Topology_Tick_Test, TheTickRunsTheTopologyDuties) {
  init_simulation_units_with_workers(1);
  SimulationUnit* unit = make_unit_with_chunks({-1, -1}, 2);
  settle();
  // Far above the split threshold, so the average still exceeds it once the real cost of the
  // coming tick has been taken in.
  unit->tick_cost_ema_us = 1e7;
  unit->split_pressure_ticks = 119;
  // Makes the chunk's epoch differ from its unit's, which the invariant check reports once without
  // stopping the tick.
  get_chunk(make_chunk_key(0, 0))->authority_epoch = 5;
  // One and a half steps of time give exactly one tick, which lifts the pressure from 119 to the
  // 120 a split needs.
  update_simulation(simulation_fixed_step() * 1.5);
  EXPECT_EQ(server_simulation_health.ticks_completed, 1u);
  const std::vector<std::string> reports = Collected_Asserts::take();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "chunk (0, 0) has inconsistent SimulationUnit ownership");
  EXPECT_EQ(unit_tables.units.count(), 4) << "the pressure reached 120 and the unit was split in the same tick";
  EXPECT_EQ(unit->size, 1);
}

}  // namespace
