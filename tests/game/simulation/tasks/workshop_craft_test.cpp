// Craft orders and the end of a craft cycle: what each order type becomes after a finished or
// failed cycle, the live-order count, and where outputs may be dropped.
#include "game/simulation/tasks/workshop_craft.h"

#include <cstring>

#include "game/simulation/simulation_fixture.h"

namespace {

// Keeps a workshop as a plain member beside a one-unit world. Its tile (10, 10) lies in that unit,
// so the changes made to it and its orders arrive in the unit's journal, where change_of looks
// them up.
class Workshop_Craft_Test : public Simulation_Test {
 protected:
  void SetUp() override {
    Simulation_Test::SetUp();
    unit = make_unit_with_chunks({0, 0}, 1);
    workshop.block.id = 500;
    workshop.block.pos = {10, 10};
    workshop.type = WORKSHOP_TYPE::WOODWORK;
    workshop.workshopstate = WORKSHOP_STATE::CRAFTING;
  }
  void TearDown() override {
    // The order array's memory is released by hand, before the base takes down the simulation.
    array_free(workshop.orders);
    Simulation_Test::TearDown();
  }
  CraftOrder* add_order(CRAFT_ORDER_TYPE type, s32 amount) {
    array_add(workshop.orders, make_craftorder(type, &type_info_Axe, amount));
    // Points into the array, and the next array_add may move it. Callers that add another order
    // must save the id first.
    CraftOrder* order = &workshop.orders[workshop.orders.count - 1];
    // Orders start as INPROGRESS, so a return to NONE is a visible change.
    order->state = CRAFT_ORDER_STATE::INPROGRESS;
    return order;
  }
  const CommittedWorldChange* change_of(CommittedWorldObjectKind kind, u64 id) const {
    for (const CommittedWorldChange& change : unit->committed_changes.changes) {
      if (change.kind == kind && change.id == id) return &change;
    }
    return nullptr;
  }
  // Sets a recipe and a progress other than zero, so that expect_recipe_cleared has something to
  // find cleared.
  void start_cycle() {
    workshop.has_active_recipe = true;
    workshop.active_recipe.input_count = 1;
    workshop.active_recipe.inputs[0] = RecipeItemRow{&type_info_Log, 2};
    workshop.craft_progress = 1.0f;
  }
  void expect_recipe_cleared(const char* name) {
    Recipe empty{};
    EXPECT_FALSE(workshop.has_active_recipe) << name;
    EXPECT_EQ(workshop.craft_progress, 0.0f) << name;
    // Compares the whole record byte by byte, which also catches leftovers in fields that are not
    // named here, such as the two logs of the input row.
    EXPECT_EQ(std::memcmp(&workshop.active_recipe, &empty, sizeof(Recipe)), 0) << name;
  }
  SimulationUnit* unit = nullptr;
  Workshop workshop;
};

}  // namespace

TEST_F(Workshop_Craft_Test, MakeCraftorderGivesAFreshWaitingOrderAndCountsIt) {
  CraftOrder a = make_craftorder(CRAFT_ORDER_TYPE::MANY, &type_info_Bread, 3);
  CraftOrder b = make_craftorder(CRAFT_ORDER_TYPE::INFINITE, &type_info_Flour, 0);
  EXPECT_NE(a.id, 0u);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.state, CRAFT_ORDER_STATE::NONE);
  EXPECT_EQ(a.type, CRAFT_ORDER_TYPE::MANY);
  EXPECT_EQ(a.item_type, &type_info_Bread);
  EXPECT_EQ(a.amount, 3);
  EXPECT_EQ(a.revision, 1u);
  // Making an order already counts it, before it is put into any workshop.
  EXPECT_EQ(game_simulation.runtime.craftorder_count, 2u);
}

TEST_F(Workshop_Craft_Test, FinishedCycleMovesEachOrderTypeOn) {
  struct Case {
    const char* name;
    CRAFT_ORDER_TYPE type;
    s32 amount;
    bool destroyed;
    s32 amount_after;
  };
  // MANY counts down: 3 becomes 2 and waits again, while 1 has nothing left and is destroyed. NONE
  // is good for one cycle, and INFINITE ignores its amount.
  const Case cases[] = {
      {"none_is_destroyed", CRAFT_ORDER_TYPE::NONE, 0, true, 0},
      {"many_1_is_destroyed", CRAFT_ORDER_TYPE::MANY, 1, true, 0},
      {"many_3_goes_to_2", CRAFT_ORDER_TYPE::MANY, 3, false, 2},
      {"infinite_waits_again", CRAFT_ORDER_TYPE::INFINITE, 0, false, 0},
  };
  for (const Case& c : cases) {
    // The rows share one journal. An entry from an earlier row could otherwise satisfy the checks
    // of this one.
    reset_committed_change_journal(&unit->committed_changes);
    // Back to 0, so that the two orders added below make the count 2, or 1 after a removal.
    game_simulation.runtime.craftorder_count = 0;
    CraftOrder* keep = add_order(CRAFT_ORDER_TYPE::INFINITE, 0);
    // Saved now because adding the second order may move the first one.
    u64 keep_id = keep->id;
    u64 id = add_order(c.type, c.amount)->id;
    start_cycle();
    finish_craft_order_cycle(&workshop, id);

    expect_recipe_cleared(c.name);
    EXPECT_EQ(workshop.workshopstate, WORKSHOP_STATE::CRAFTING) << c.name << ": the behaviour owns the state";
    const CommittedWorldChange* order_change = change_of(CommittedWorldObjectKind::CRAFT_ORDER, id);
    ASSERT_NE(order_change, nullptr) << c.name;
    // An order's change carries the workshop's id as its scope.
    EXPECT_EQ(order_change->scope_id, 500u) << c.name;
    EXPECT_EQ(change_of(CommittedWorldObjectKind::BLOCK, 500)->operation, CommittedWorldOperation::UPDATE) << c.name;
    if (c.destroyed) {
      EXPECT_EQ(order_change->operation, CommittedWorldOperation::DESTROY) << c.name;
      ASSERT_EQ(workshop.orders.count, 1) << c.name;
      EXPECT_EQ(workshop.orders[0].id, keep_id) << c.name;
      EXPECT_EQ(game_simulation.runtime.craftorder_count, 1u) << c.name;
    } else {
      EXPECT_EQ(order_change->operation, CommittedWorldOperation::UPDATE) << c.name;
      ASSERT_EQ(workshop.orders.count, 2) << c.name;
      EXPECT_EQ(workshop.orders[1].state, CRAFT_ORDER_STATE::NONE) << c.name;
      EXPECT_EQ(workshop.orders[1].amount, c.amount_after) << c.name;
      EXPECT_EQ(game_simulation.runtime.craftorder_count, 2u) << c.name;
    }
    // The bystander order must not be journalled, since nothing about it changed.
    EXPECT_EQ(change_of(CommittedWorldObjectKind::CRAFT_ORDER, keep_id), nullptr) << c.name;
    // Empties the array but keeps its memory for the next row; TearDown frees it.
    workshop.orders.count = 0;
  }
}

TEST_F(Workshop_Craft_Test, FailedCycleRestsTheWorkshopAndRequeuesTheOrder) {
  u64 id = add_order(CRAFT_ORDER_TYPE::MANY, 2)->id;
  start_cycle();
  fail_craft_order_cycle(&workshop, id);
  expect_recipe_cleared("fail");
  // Unlike a finished cycle, a failed one also sets the workshop's state itself.
  EXPECT_EQ(workshop.workshopstate, WORKSHOP_STATE::IDLE);
  EXPECT_EQ(workshop.orders[0].state, CRAFT_ORDER_STATE::NONE);
  // A failed cycle produced nothing, so the amount stays 2 instead of counting down.
  EXPECT_EQ(workshop.orders[0].amount, 2);
  EXPECT_EQ(change_of(CommittedWorldObjectKind::CRAFT_ORDER, id)->operation, CommittedWorldOperation::UPDATE);
  EXPECT_EQ(change_of(CommittedWorldObjectKind::BLOCK, 500)->operation, CommittedWorldOperation::UPDATE);
}

TEST_F(Workshop_Craft_Test, UnknownOrderLeavesEverythingAlone) {
  // An order of type NONE would be destroyed by a finished cycle, so its survival shows that the
  // id was really checked.
  add_order(CRAFT_ORDER_TYPE::NONE, 0);
  start_cycle();
  finish_craft_order_cycle(&workshop, 999);
  fail_craft_order_cycle(&workshop, 999);
  finish_craft_order_cycle(nullptr, 999);
  EXPECT_TRUE(workshop.has_active_recipe);
  EXPECT_EQ(workshop.orders.count, 1);
  // An unknown id must not leave a journal entry either, not even one for the workshop block.
  EXPECT_EQ(unit->committed_changes.changes.count, 0);
}

TEST_F(Workshop_Craft_Test, RemovingAnOrderNeverWrapsTheCountBelowZero) {
  // An order loaded from the store that was never counted.
  CraftOrder loaded{};
  loaded.id = 77;
  array_add(workshop.orders, loaded);
  game_simulation.runtime.craftorder_count = 0;
  EXPECT_TRUE(remove_craft_order(&workshop, 77));
  // The count is unsigned, so 0 - 1 would wrap to its largest value; removal has to stop at 0.
  EXPECT_EQ(game_simulation.runtime.craftorder_count, 0u);
  EXPECT_EQ(workshop.orders.count, 0);
  EXPECT_FALSE(remove_craft_order(&workshop, 77));
  EXPECT_FALSE(remove_craft_order(nullptr, 77));
}

TEST_F(Workshop_Craft_Test, OutputTileStaysInTheWorkshopsUnitAndOnWalkableGround) {
  // Covers chunk (1, 0), whose tiles start at x = 32. It is painted with grass too, so a tile
  // there can be refused only for belonging to another unit.
  SimulationUnit* other = make_unit_with_chunks({1, 0}, 1);
  ASSERT_NE(other, nullptr);
  for (Chunk* chunk : {get_chunk(make_chunk_key(0, 0)), get_chunk(make_chunk_key(1, 0))}) {
    for (TILE_TYPE& tile : chunk->tiles) tile = TILE_TYPE::GRASS;
  }
  struct Case {
    const char* name;
    vec2l pos;
    vec2l water;  // made unwalkable first; (-1, -1): none
    bool found;
    vec2l tile;
  };
  // From (31, 5) the +x neighbour (32, 5) belongs to the other unit, so -x gives (30, 5). Tile
  // (40, 80) lies in chunk (1, 2), which no unit covers, so the result is not found with tile (0,
  // 0).
  const Case cases[] = {
      {"plus_x_first", {10, 10}, {-1, -1}, true, {11, 10}},
      {"minus_x_when_plus_x_is_water", {10, 10}, {11, 10}, true, {9, 10}},
      {"other_units_tile_is_skipped", {31, 5}, {-1, -1}, true, {30, 5}},
      {"nothing_outside_any_unit", {40, 80}, {-1, -1}, false, {0, 0}},
  };
  for (const Case& c : cases) {
    Chunk* home = get_chunk(make_chunk_key(0, 0));
    // Repainted for each row, or the water from an earlier one would remain.
    for (TILE_TYPE& tile : home->tiles) tile = TILE_TYPE::GRASS;
    // Rows of 32 tiles: (11, 10) is index 10 * 32 + 11 = 331. World and chunk coordinates agree
    // here because the home chunk starts at (0, 0).
    if (c.water.x >= 0) home->tiles[c.water.y * 32 + c.water.x] = TILE_TYPE::WATER;
    workshop.block.pos = c.pos;
    Workshop_Output_Tile out = find_workshop_output_tile(&workshop);
    EXPECT_EQ(out.found, c.found) << c.name;
    EXPECT_EQ(out.tile.x, c.tile.x) << c.name;
    EXPECT_EQ(out.tile.y, c.tile.y) << c.name;
  }
  EXPECT_FALSE(find_workshop_output_tile(nullptr).found);
}
