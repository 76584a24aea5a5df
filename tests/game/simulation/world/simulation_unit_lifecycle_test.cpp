// Creating, destroying and resetting units, siblings on both grids, payload and quiescence.
#include <gtest/gtest.h>

#include "game/simulation/simulation_fixture.h"

namespace {

// Exercises units as entries in the global tables: making them, finding the four that form a
// larger square, judging whether one is empty or at rest, and removing one or all. Creation
// registers a unit under its id and answers bad input with null. Removal also has to clear the
// entity index and the item locators that lead to the unit's contents. Several tests make units
// without chunks, which is enough where tables and payload are what counts.
class Simulation_Unit_Lifecycle_Test : public Simulation_Test {};

TEST_F(Simulation_Unit_Lifecycle_Test, Creation) {
  game_simulation.simulation_tick = 10;
  SimulationUnit* fresh = create_simulation_unit(0, 3, {-1, -1}, 2, false);
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh->id, 0u) << "id 0 takes a persistent id";
  EXPECT_TRUE(fresh->authoritative);
  EXPECT_FALSE(fresh->ready);
  // The current tick 10 plus 64.
  EXPECT_EQ(fresh->topology_stable_after_tick, 74u);
  EXPECT_EQ(get_simulation_unit(fresh->id), fresh);

  struct Row {
    const char* name;
    u64 id;
    u64 epoch;
    vec2l min;
    s64 size;
  };
  // Each row spoils one argument and keeps the others valid. Id 0 is not a fault, since it asks
  // for a new id. The corner (1, 1) is legal with side 2, as the sibling test shows, but not with
  // side 4.
  const Row refused[] = {
      {"taken id", fresh->id, 3, {1, 1}, 2},
      {"epoch 0", 0, 0, {-1, -1}, 2},
      {"illegal square", 0, 3, {1, 1}, 4},
      {"side 2^32", 0, 3, {-1, -1}, s64(1) << 32},
  };
  for (const Row& row : refused) {
    EXPECT_EQ(create_simulation_unit(row.id, row.epoch, row.min, row.size, true), nullptr) << row.name;
  }
  EXPECT_EQ(unit_tables.units.count(), 1);
  EXPECT_EQ(get_simulation_unit(fresh->id)->min.x, -1) << "the existing unit is left alone";
  // Half the refused side is accepted, although this square covers the existing unit: creation
  // does not reject overlap.
  EXPECT_NE(create_simulation_unit(0, 3, {-1, -1}, s64(1) << 31, true), nullptr);
}

TEST_F(Simulation_Unit_Lifecycle_Test, SiblingsOnTheInitialAndLegacyGrids) {
  // Initial grid: the four quadrants of the side-4 square at (-1,-1).
  SimulationUnit* sw = create_simulation_unit(0, 1, {-1, -1}, 2, true);
  SimulationUnit* e = create_simulation_unit(0, 1, {1, -1}, 2, true);
  SimulationUnit* n = create_simulation_unit(0, 1, {-1, 1}, 2, true);
  SimulationUnit* ne = create_simulation_unit(0, 1, {1, 1}, 2, true);
  // Legacy grid only: the side-4 square at (8,8) has no initial-grid parent with all four.
  SimulationUnit* lsw = create_simulation_unit(0, 1, {8, 8}, 2, true);
  SimulationUnit* le = create_simulation_unit(0, 1, {10, 8}, 2, true);
  SimulationUnit* ln = create_simulation_unit(0, 1, {8, 10}, 2, true);
  SimulationUnit* lne = create_simulation_unit(0, 1, {10, 10}, 2, true);
  // No other unit of side 4 exists, so nothing is found, yet the first place of the result still
  // holds the unit itself.
  SimulationUnit* lonely = create_simulation_unit(0, 1, {-32, -32}, 4, true);

  struct Row {
    const char* name;
    SimulationUnit* unit;
    bool found;
    // The order is fixed as anchor, east, north, north-east, whichever of the four was asked
    // about.
    SimulationUnit* expected[4];
  };
  const Row rows[] = {
      {"anchor on the initial grid", sw, true, {sw, e, n, ne}},
      {"north-east quadrant names the anchor first", ne, true, {sw, e, n, ne}},
      {"east quadrant", e, true, {sw, e, n, ne}},
      {"legacy grid when the initial parent is incomplete", le, true, {lsw, le, ln, lne}},
      {"legacy anchor", lsw, true, {lsw, le, ln, lne}},
      {"no siblings", lonely, false, {lonely, nullptr, nullptr, nullptr}},
      {"none", nullptr, false, {nullptr, nullptr, nullptr, nullptr}},
  };
  for (const Row& row : rows) {
    Simulation_Unit_Siblings siblings = simulation_unit_siblings(row.unit);
    EXPECT_EQ(siblings.found, row.found) << row.name;
    for (s32 i = 0; i < 4; i++) EXPECT_EQ(siblings.units[i], row.expected[i]) << row.name << " #" << i;
  }
  // Never registered in the tables, since the parent corner follows from min and size. On the
  // initial grid x steps back by the side, 0 - 2 = -2; on the legacy grid 0 is already a parent
  // corner and stays.
  SimulationUnit probe;
  probe.min = {0, 0};
  probe.size = 2;
  EXPECT_EQ(simulation_unit_parent_min(&probe, SIMULATION_INITIAL_GRID_MIN).x, -2);
  EXPECT_EQ(simulation_unit_parent_min(&probe, SIMULATION_LEGACY_GRID_MIN).x, 0);
  // Stepping back by 2 from the smallest s64 plus 1 would underflow.
  probe.min = {std::numeric_limits<s64>::min() + 1, 3};
  EXPECT_EQ(simulation_unit_parent_min(&probe, SIMULATION_INITIAL_GRID_MIN).y, 3) << "underflow keeps the corner";
}

TEST_F(Simulation_Unit_Lifecycle_Test, PayloadAndQuiescence) {
  SimulationUnit* unit = create_simulation_unit(0, 1, {-1, -1}, 2, true);
  EXPECT_TRUE(simulation_unit_payload_empty(unit));
  EXPECT_TRUE(simulation_unit_topology_quiescent(unit));

  CommittedWorldChange change;
  change.kind = CommittedWorldObjectKind::BLOCK;
  change.operation = CommittedWorldOperation::UPDATE;
  change.id = 1;
  record_committed_world_change(&unit->committed_changes, change);
  EXPECT_FALSE(simulation_unit_topology_quiescent(unit)) << "one journalled change";
  EXPECT_TRUE(simulation_unit_payload_empty(unit));
  // Emptied again, so that the next checks depend on the cow alone.
  reset_committed_change_journal(&unit->committed_changes);

  Entity* cow = add_cow(unit, 5, {1, 1});
  EXPECT_FALSE(simulation_unit_payload_empty(unit));
  cow->handoff_pending = true;
  EXPECT_FALSE(simulation_unit_topology_quiescent(unit)) << "a creature in the middle of a hand-off";
  // handoff_pending is still true, so it is the DESTROYED flag that takes the cow out of
  // consideration.
  cow->lifecycle_state = ENTITY_STATE::NONE | ENTITY_STATE::DESTROYED;
  EXPECT_TRUE(simulation_unit_topology_quiescent(unit)) << "destroyed creatures do not count";
  EconomicProductionEvent pending{};
  pending.id = 9;
  array_add(unit->economic_events.events, pending);
  EXPECT_FALSE(simulation_unit_topology_quiescent(unit)) << "a production event waits for its commit";
  EXPECT_FALSE(simulation_unit_topology_quiescent(nullptr));
}

TEST_F(Simulation_Unit_Lifecycle_Test, DestroyReleasesPayloadAndIndexes) {
  SimulationUnit* unit = make_unit_with_chunks({-1, -1}, 2);
  Entity* cow = add_cow(unit, 5, {1, 1});
  ItemSlot slot;
  slot.stack_id = 77;
  array_add(cow->item_slots.slots, slot);
  // The locators stand for three cases: 77 in the cow's slot, 78 in the unit's pool, 79 in
  // neither. The first two have to go with the unit.
  unit_tables.item_locators.set(77, ItemLocator{});
  ItemStack pooled;
  pooled.id = 78;
  array_add(unit->item_pool.stacks, pooled);
  unit_tables.item_locators.set(78, ItemLocator{});
  unit_tables.item_locators.set(79, ItemLocator{});  // another unit's stack
  // Saved now, because the unit must not be read once it is destroyed.
  u64 id = unit->id;

  EXPECT_FALSE(destroy_simulation_unit(nullptr));
  // Its four chunks still point to it: a broken invariant the caller must avoid.
  destroy_simulation_unit(unit);  // the cow's slots go with it (LeakSanitizer checks)
  std::vector<std::string> asserts = Collected_Asserts::take();
  // One report for each chunk, 2 * 2 = 4. The unit is removed all the same.
  ASSERT_EQ(asserts.size(), 4u);
  EXPECT_EQ(asserts[0], tprint("destroying SimulationUnit % while chunk (-1, -1) still points to it", id));
  EXPECT_EQ(get_simulation_unit(id), nullptr);
  EXPECT_TRUE(tilemap.entity_to_simulation_unit.empty());
  EXPECT_EQ(unit_tables.item_locators.count(), 1);
  EXPECT_NE(unit_tables.item_locators.find(79), nullptr);
  // The chunks still hold the address of the destroyed unit, so it is cleared before the fixture's
  // teardown.
  for (Chunk& chunk : tilemap.chunk_storage) chunk.unit = nullptr;
}

TEST_F(Simulation_Unit_Lifecycle_Test, ResetClearsEverythingAndTopologyRevisionIsOne) {
  SimulationUnit* a = create_simulation_unit(0, 1, {-1, -1}, 2, true);
  SimulationUnit* b = create_simulation_unit(0, 1, {1, -1}, 2, false);
  // Neither ready nor authoritative, yet the reset has to remove b and its cow as well. Pixel 1100
  // is in tile 34, which lies inside b.
  b->authoritative = false;
  add_cow(a, 1, {0, 0});
  add_cow(b, 2, {1100, 0});
  unit_tables.item_locators.set(9, ItemLocator{});
  // Any value other than 1 would do; it shows that the reset sets the revision and does not just
  // leave it or raise it.
  simulation_topology_revision = 41;
  reset_tilemap_simulation_unit_storage();
  EXPECT_EQ(simulation_topology_revision, 1u);
  EXPECT_EQ(unit_tables.units.count(), 0);
  EXPECT_TRUE(unit_tables.units_by_id.empty());
  EXPECT_TRUE(tilemap.entity_to_simulation_unit.empty());
  EXPECT_TRUE(unit_tables.item_locators.empty());
}

}  // namespace
