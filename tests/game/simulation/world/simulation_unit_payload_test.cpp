// Payload migration between units and the per-tick boundary crossers.
#include <gtest/gtest.h>

#include <string>

#include "game/simulation/topology_fixture.h"

namespace {

// Moves items, stockpiles and entities between two neighbouring side-2 units and checks that every
// index follows. The migration calls take one unit, send each object to the ready unit holding its
// tile, and return false when something cannot go. The crossers call takes no unit: it goes
// through the ready ones, moves entities with their cargo and loose stacks, and leaves stockpiles
// alone. The tests place objects by tile or position, run one of these, then compare storages,
// item locators, owners and the journal.
class Simulation_Unit_Payload_Test : public Topology_Test {
 protected:
  // Several tests call TearDown and SetUp after each table row, which replaces west and east, so
  // no unit pointer may be kept from one row to the next.
  void SetUp() override {
    Topology_Test::SetUp();
    west = make_unit_with_chunks({-1, -1}, 2);  // chunks -1..0
    east = make_unit_with_chunks({1, -1}, 2);   // chunks 1..2
    settle();
  }
  // A stack without a locator gives 0, so a lost stack shows up as a failed comparison and not as
  // a null dereference.
  u64 pool_of(u64 stack) const {
    const ItemLocator* locator = unit_tables.item_locators.find(stack);
    return locator ? locator->pool_id : 0;
  }
  SimulationUnit* west = nullptr;
  SimulationUnit* east = nullptr;
};

TEST_F(Simulation_Unit_Payload_Test, CarriedStackMovesPoolsWithItsSlotAndLooseStackThroughTheWorldSlots) {
  add_cow(west, 30, chunk_centre(0, 0));
  ASSERT_TRUE(add_stack(west, 900, make_entity_owner(30), chunk_tile(2, 0)));
  ASSERT_TRUE(add_stack(west, 901, make_simulation_unit_owner(west->id), chunk_tile(1, 0)));
  ASSERT_TRUE(add_stack(west, 902, make_simulation_unit_owner(west->id), chunk_tile(0, 0)));

  // The stack's own tile decides, not its carrier's place: cow 30 stands in chunk (0,0) of the
  // west unit, but stack 900 has a tile in chunk (2,0), so its pool becomes the east one while the
  // cow stays its owner.
  EXPECT_TRUE(migrate_items_to_current_units(west));
  EXPECT_EQ(pool_of(900), east->id) << "carried: only the pool changes";
  ItemOwner owner;
  ASSERT_TRUE(get_item_owner(900, &owner));
  EXPECT_EQ(owner, make_entity_owner(30));
  ASSERT_TRUE(get_item_owner(901, &owner));
  EXPECT_EQ(owner, make_simulation_unit_owner(east->id)) << "loose: handed to the east unit's ground";
  EXPECT_EQ(pool_of(901), east->id);
  EXPECT_EQ(pool_of(902), west->id);
  // Only stack 902 is left on the west ground: 901 gave up its slot when it was handed over, and
  // 900 was in the cow's slots from the start.
  EXPECT_EQ(west->world_item_slots.slots.count, 1);
  EXPECT_TRUE(validate_item_pool(west->id));
  EXPECT_TRUE(validate_item_pool(east->id));
}

TEST_F(Simulation_Unit_Payload_Test, StacksOnTilesWithoutAReadyUnitFailTheMigration) {
  struct Row {
    const char* name;
    bool loose;
  };
  const Row rows[] = {{"carried stack", false}, {"loose stack", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    add_cow(west, 30, chunk_centre(0, 0));
    ItemOwner owner = row.loose ? make_simulation_unit_owner(west->id) : make_entity_owner(30);
    // Tile 9000 falls in chunk 281 on both axes, far outside the two units, so there is no
    // destination. The stack must then stay in its old pool instead of being dropped.
    ASSERT_TRUE(add_stack(west, 900, owner, make_world_tile(9000, 9000)));
    EXPECT_FALSE(migrate_items_to_current_units(west));
    EXPECT_EQ(pool_of(900), west->id);
    EXPECT_FALSE(simulation_unit_payload_inside(west));
    TearDown();
    SetUp();
  }
}

TEST_F(Simulation_Unit_Payload_Test, StockpilesFollowTheirStartTile) {
  add_stockpile(west, 7, chunk_tile(2, 0));
  add_stockpile(west, 8, chunk_tile(0, 0));
  EXPECT_TRUE(migrate_stockpiles_to_current_units(west));
  EXPECT_TRUE(east->stockpiles.contains(7));
  EXPECT_FALSE(west->stockpiles.contains(7));
  EXPECT_TRUE(west->stockpiles.contains(8));
  EXPECT_EQ(east->stockpiles.find(7)->start, chunk_tile(2, 0));

  // Stockpile id 7 would be held twice.
  add_stockpile(west, 7, chunk_tile(1, -1));
  // The start in chunk (1,-1) does belong to the east unit, so the refusal comes from the id
  // alone. The stockpile stays in the west unit and does not overwrite the one already there.
  EXPECT_FALSE(migrate_stockpiles_to_current_units(west));
  EXPECT_TRUE(west->stockpiles.contains(7));
  EXPECT_EQ(east->stockpiles.find(7)->start, chunk_tile(2, 0)) << "the east unit's own stockpile 7 is untouched";
}

TEST_F(Simulation_Unit_Payload_Test, StockpileInTheNorthQuadrantMovesToTheNorthChild) {
  SimulationUnit* parent = make_unit_with_chunks({-1, 3}, 4);  // chunks (-1..2, 3..6)
  settle();
  add_stockpile(parent, 9, chunk_tile(0, 5));
  // The three ids go to the east, north and north-east children in that order. The parent's square
  // starts at (-1,3) with side 4, so its north child starts at (-1,5) and holds chunk (0,5). The
  // split is forced because no pressure has built up.
  ASSERT_TRUE(split_simulation_unit(parent, 601, 602, 603, 0, true));
  EXPECT_TRUE(get_simulation_unit(u64{602})->stockpiles.contains(9));
  EXPECT_TRUE(parent->stockpiles.empty());
}

TEST_F(Simulation_Unit_Payload_Test, RetiringUnitMustEndEmpty) {
  add_stockpile(west, 7, chunk_tile(0, 0));  // no other unit contains it
  EXPECT_TRUE(migrate_simulation_unit_payload(west, false));
  // The second argument demands that nothing is left behind. The same stockpile passes with false
  // because it is at home, but a unit about to disappear may not keep it.
  EXPECT_FALSE(migrate_simulation_unit_payload(west, true));
  west->stockpiles.remove(7);
  EXPECT_TRUE(migrate_simulation_unit_payload(west, true));
}

TEST_F(Simulation_Unit_Payload_Test, PayloadInside) {
  struct Row {
    const char* name;
    // A plain function pointer accepts only lambdas without captures, so the units come in as
    // arguments. This also hands each row the units of the current SetUp, although the table is
    // built once.
    void (*place)(SimulationUnit* west, SimulationUnit* east);
    bool inside;
  };
  const Row rows[] = {
      {"everything at home", [](SimulationUnit* w, SimulationUnit*) { add_cow(w, 30, chunk_centre(0, 0)); }, true},
      {"a cow across the border", [](SimulationUnit* w, SimulationUnit*) { add_cow(w, 30, chunk_centre(1, 0)); }, false},
      {"a destroyed cow across the border does not count",
       [](SimulationUnit* w, SimulationUnit*) {
         add_cow(w, 30, chunk_centre(1, 0))->lifecycle_state = ENTITY_STATE::DESTROYED;
       },
       true},
      {"a stack across the border",
       [](SimulationUnit* w, SimulationUnit*) {
         // The cow is at home and only the stack it carries has a tile in the east unit, so
         // carried items are checked by their own tile.
         add_cow(w, 30, chunk_centre(0, 0));
         add_stack(w, 900, make_entity_owner(30), chunk_tile(2, -1));
       },
       false},
      {"a stockpile across the border", [](SimulationUnit* w, SimulationUnit*) { add_stockpile(w, 7, chunk_tile(1, 0)); },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.place(west, east);
    EXPECT_EQ(simulation_unit_payload_inside(west), row.inside);
    TearDown();
    SetUp();
  }
}

TEST_F(Simulation_Unit_Payload_Test, CrossersMoveEntitiesAndLooseStacksButNotStockpiles) {
  Entity* cow = add_cow(west, 30, chunk_centre(0, 0));
  // This stack keeps a tile in the west unit, yet it must end in the east pool: for crossers the
  // cargo follows its carrier, unlike in the item migration, where the stack's tile decides.
  ASSERT_TRUE(add_stack(west, 900, make_entity_owner(30), chunk_tile(0, 0)));
  ASSERT_TRUE(add_stack(west, 901, make_simulation_unit_owner(west->id), chunk_tile(2, 0)));
  add_stockpile(west, 7, chunk_tile(1, 0));
  cow->p = world_pos{chunk_centre(1, -1)};  // walked east during the tick
  west->ready = false;
  migrate_simulation_unit_crossers();
  EXPECT_NE(find_entity_in_storage(west->entities, 30), nullptr) << "an unready unit is skipped";
  west->ready = true;

  migrate_simulation_unit_crossers();
  EXPECT_EQ(find_entity_in_storage(west->entities, 30), nullptr);
  ASSERT_NE(find_entity_in_storage(east->entities, 30), nullptr);
  EXPECT_EQ(registered_unit(30), east->id);
  EXPECT_EQ(pool_of(900), east->id) << "the cargo travels with its cow";
  EXPECT_EQ(pool_of(901), east->id);
  EXPECT_TRUE(west->stockpiles.contains(7));
  // Searches the east unit's journal, because a crossing is recorded by the unit that receives the
  // object: the cow as an update, the loose stack as a move.
  auto journalled = [&](CommittedWorldObjectKind kind, u64 id, CommittedWorldOperation operation) {
    for (const CommittedWorldChange& change : east->committed_changes.changes) {
      if (change.kind == kind && change.id == id && change.operation == operation) return true;
    }
    return false;
  };
  EXPECT_TRUE(journalled(CommittedWorldObjectKind::ENTITY, 30, CommittedWorldOperation::UPDATE));
  EXPECT_TRUE(journalled(CommittedWorldObjectKind::ITEM, 901, CommittedWorldOperation::MOVE));
  EXPECT_TRUE(validate_item_pool(west->id));
  EXPECT_TRUE(validate_item_pool(east->id));
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

TEST_F(Simulation_Unit_Payload_Test, CrossersAnswerTheSmallestUnitThatHoldsTheNewPosition) {
  // A parent square (chunks 3..6 east of the fixture's units) with, in some rows, a child unit
  // inside it; the quorl stands in the parent when the crossers run.
  struct Row {
    const char* name;
    bool child;
    bool child_ready;
    vec2 position;
    const char* expected;  // "parent", "child" or "east"
  };
  // The parent covers chunks 3..6 on both axes and the child 5..6, so chunk (6,6) lies in both and
  // the smaller ready unit wins. Chunk (2,0) lies outside the parent and inside the east unit.
  const Row rows[] = {
      {"a quorl inside the parent and no child stays", false, false, chunk_centre(4, 4), "parent"},
      {"a quorl in the child's chunk moves into the child", true, true, chunk_centre(6, 6), "child"},
      {"a quorl beside the child stays in the parent", true, true, chunk_centre(3, 3), "parent"},
      {"a child that is not ready takes nobody", true, false, chunk_centre(6, 6), "parent"},
      {"a quorl that walked out west lands in the east unit", true, true, chunk_centre(2, 0), "east"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimulationUnit* parent = make_unit_with_chunks({3, 3}, 4);
    SimulationUnit* child = row.child ? create_simulation_unit(0, 1, {5, 5}, 2, row.child_ready) : nullptr;
    settle();
    Entity* quorl = add_quorl(parent, 40, chunk_centre(4, 4));
    // The quorl is added at (4,4) and moved afterwards, so it is still stored and registered in
    // the parent when the crossers look at it.
    quorl->p = world_pos{row.position};
    migrate_simulation_unit_crossers();
    const std::string expected = row.expected;
    SimulationUnit* home = expected == "child" ? child : expected == "east" ? east : parent;
    ASSERT_NE(home, nullptr);
    EXPECT_NE(find_entity_in_storage(home->entities, 40), nullptr);
    EXPECT_EQ(registered_unit(40), home->id);
    if (home != parent) {
      EXPECT_EQ(find_entity_in_storage(parent->entities, 40), nullptr);
    }
    EXPECT_TRUE(Collected_Asserts::take().empty());
    TearDown();
    SetUp();
  }
}

// The same answers when the quorl moved during its unit's job and the crossers run right after
// the unit phase (the job tells whether anything of its unit lies outside the square).
TEST_F(Simulation_Unit_Payload_Test, CrossersAfterTheUnitPhaseAnswerAsWithoutIt) {
  struct Row {
    const char* name;
    bool child;
    vec2 position;  // where the job leaves the quorl
    const char* expected;
    bool marked = false;  // the job's walk stopped the quorl at the parent's edge with a hand-off tile
  };
  // In the marked row the quorl stands on tile (223,130), which is chunk (6,4) and still in the
  // parent. Its hand-off tile (224,130) is chunk (7,4), in the unit that starts at chunk 7. The
  // hand-off tile therefore decides the destination, not the position.
  const Row rows[] = {
      {"a quorl that stayed inside the parent without a child stays", false, chunk_centre(4, 4), "parent"},
      {"a quorl that stayed inside the parent but stands in the child's chunk moves", true, chunk_centre(6, 6), "child"},
      {"a quorl that walked out during its job lands in the east unit", false, chunk_centre(2, 0), "east"},
      {"a quorl marked at the parent's edge crosses though it stands inside", false, v2(223 * 32 + 16, 130 * 32 + 16),
       "beyond", true},
  };
  // Static, so that the job below can read them without capturing anything. They must be set
  // before the jobs start.
  static vec2 job_leaves_quorl_at;
  static bool job_marks_quorl;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimulationUnit* parent = make_unit_with_chunks({3, 3}, 4);
    SimulationUnit* child = row.child ? create_simulation_unit(0, 1, {5, 5}, 2, true) : nullptr;
    SimulationUnit* beyond = row.marked ? make_unit_with_chunks({7, 3}, 4) : nullptr;
    settle();
    add_quorl(parent, 40, chunk_centre(4, 4));
    job_leaves_quorl_at = row.position;
    job_marks_quorl = row.marked;
    Stepped_Unit_Jobs::start(2, [](SimulationUnit* unit) {
      Entity* quorl = find_entity_in_storage(unit->entities, 40);
      // The job is run for the other units too, and those do not hold quorl 40.
      if (!quorl) return;
      quorl->p = world_pos{job_leaves_quorl_at};
      quorl->handoff_pending = job_marks_quorl;
      quorl->handoff_tile = job_marks_quorl ? make_world_tile(224, 130) : world_tile{};
    });
    // The order matters: the jobs move the quorl and set its hand-off fields, and only then do the
    // crossers act on them. The shutdown ends the jobs before the row is checked and torn down.
    run_simulation_units_tick(0.01f);
    migrate_simulation_unit_crossers();
    shutdown_simulation_units();
    const std::string expected = row.expected;
    SimulationUnit* home = expected == "child"    ? child
                           : expected == "east"   ? east
                           : expected == "beyond" ? beyond
                                                  : parent;
    ASSERT_NE(home, nullptr);
    EXPECT_NE(find_entity_in_storage(home->entities, 40), nullptr);
    EXPECT_EQ(registered_unit(40), home->id);
    if (home != parent) {
      EXPECT_EQ(find_entity_in_storage(parent->entities, 40), nullptr);
    }
    EXPECT_TRUE(Collected_Asserts::take().empty());
    TearDown();
    SetUp();
  }
}

}  // namespace
