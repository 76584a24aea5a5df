// The nearest-stack searches, the owned-tool choice, gold payment and slot-storage resolution
// over real pools and real navigation.
#include <algorithm>
#include <cmath>
#include <vector>

#include "game/simulation/inventory/item_storage_target.h"
#include "game/simulation/item_runtime_fixture.h"
#include "game/simulation/market/economy_runtime.h"

namespace {

using Op = CommittedWorldOperation;

// Logs at growing distance from (0, 0): only the last two rows qualify, and the nearer wins.
TEST_F(Item_Runtime_Test, FindBestStackSkipsWhatItMustNotGive) {
  SimulationUnit* unit = grass_unit({0, 0}, 2);
  // Every stack but the last two breaks exactly one condition: wrong kind, reserved, below the
  // minimum of 2, excluded or destroyed. Each lies nearer than the winner, so if the search
  // dropped any one of these filters, that stack would win and its id would show up below.
  const u64 gold = ground(&type_info_Gold, 9, 7, tile(0, 0));
  const u64 reserved = ground(&type_info_Log, 9, 7, tile(1, 0));
  const u64 small = ground(&type_info_Log, 1, 7, tile(2, 0));
  const u64 excluded = ground(&type_info_Log, 9, 7, tile(3, 0));
  const u64 destroyed = ground(&type_info_Log, 9, 7, tile(4, 0));
  const u64 someone_elses = ground(&type_info_Log, 9, 8, tile(5, 0));
  const u64 farther = ground(&type_info_Log, 9, 7, tile(6, 0));
  get_item_raw(reserved)->state = ITEM_STATE::RESERVED;
  get_item_raw(destroyed)->state = ITEM_STATE::DESTROYED;
  Array<u64> exclude;
  array_add(exclude, excluded);
  // Drops whatever the setup recorded, so the journal checks below see only what the searches
  // themselves commit.
  clear_journal(unit);

  // With the reserve flag false the search only looks: state and journal must stay as they were.
  Item_Search_Result peek = find_best_stack(&type_info_Log, tile(0, 0), 2, false, exclude);
  EXPECT_TRUE(peek.found);
  EXPECT_EQ(peek.id, someone_elses) << "whoever owns it";
  EXPECT_TRUE(journal(unit).empty());
  EXPECT_EQ(get_item_raw(someone_elses)->state, ITEM_STATE::NONE);

  // The same search with the reserve flag set picks the same stack, but now marks it RESERVED,
  // raises its revision to 2 and journals one UPDATE.
  Item_Search_Result taken = find_best_stack(&type_info_Log, tile(0, 0), 2, true, exclude);
  EXPECT_EQ(taken.id, someone_elses);
  EXPECT_TRUE(has_flag(get_item_raw(someone_elses)->state, ITEM_STATE::RESERVED));
  EXPECT_EQ(journal(unit), (std::vector<Journal_Entry>{{Op::UPDATE, someone_elses, 2}}));
  // This call does more than check: it reserves `farther` as well, which is why the next search
  // has nothing left and returns id 0.
  EXPECT_EQ(find_best_stack(&type_info_Log, tile(0, 0), 2, true, exclude).id, farther) << "the reserved one is skipped";

  Item_Search_Result none = find_best_stack(&type_info_Log, tile(0, 0), 2, false, exclude);
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.id, 0u);
  // The minimum is only 1 here, so the kind alone makes this search fail.
  EXPECT_EQ(find_best_stack(&type_info_Bread, tile(0, 0), 1, false, exclude).found, false);
  (void)gold;
  (void)small;
  array_free(exclude);
}

// Two stacks at equal distance from (5, 5): the smaller id wins whichever was stored first.
TEST_F(Item_Runtime_Test, FindBestOwnedItemBreaksTiesBySmallerId) {
  // Tiles (9, 5) and (1, 5) both lie 4 tiles from (5, 5), since 9 - 5 = 5 - 1. Swapping them
  // between rounds shows that the side a stack lies on does not decide.
  for (bool east_first : {true, false}) {
    SCOPED_TRACE(east_first ? "east stored first" : "west stored first");
    grass_unit({0, 0}, 2);
    const world_tile first_tile = east_first ? tile(9, 5) : tile(1, 5);
    const world_tile second_tile = east_first ? tile(1, 5) : tile(9, 5);
    const u64 first = ground(&type_info_Log, 3, 7, first_tile);
    ground(&type_info_Log, 3, 7, second_tile);
    Item_Search_Result r = find_best_owned_item(&type_info_Log, 7, tile(5, 5), 1, false);
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.id, first);
    // Tears the world down and sets it up again. Without this the next round would still hold both
    // stacks of this one, and its unit would cover the same chunks.
    restart();
  }
}

// Nearer stacks that must be passed over, and one farther that is taken and reserved.
TEST_F(Item_Runtime_Test, FindBestOwnedItemTakesOnlyReachableGroundStacksOfThePlayer) {
  SimulationUnit* unit = grass_unit({0, 0}, 2);
  // The cow stands at the centre of tile (5, 6), which is (5 * 32 + 16, 6 * 32 + 16) = (176, 208),
  // so the stack it carries is one tile from the search point.
  add_cow(unit, 40, centre(5, 6));
  held(&type_info_Log, 5, 7, make_entity_owner(40), tile(5, 6));  // carried
  ground(&type_info_Log, 5, 8, tile(6, 5));                        // another player's
  // Spawned through the runtime and then marked by hand, since a reserving search would pick a
  // stack of its own choice.
  const u64 reserved = ground(&type_info_Log, 5, 7, tile(5, 4));
  get_item_raw(reserved)->state = ITEM_STATE::RESERVED;
  ground(&type_info_Log, 1, 7, tile(4, 5));  // too small
  // At (9, 9) this stack is 4 tiles off on each axis, against 15 for the one at (20, 5). Only the
  // water on its eight neighbouring tiles can rule it out.
  const u64 walled = ground(&type_info_Log, 5, 7, tile(9, 9));
  wall_in(tile(9, 9));
  const u64 reachable = ground(&type_info_Log, 5, 7, tile(20, 5));
  clear_journal(unit);

  // Player 7 asks for at least 2 logs near (5, 5) and reserves the result, so one call covers both
  // the choice and the UPDATE it journals.
  Item_Search_Result r = find_best_owned_item(&type_info_Log, 7, tile(5, 5), 2, true);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.id, reachable);
  EXPECT_NE(r.id, walled);
  EXPECT_TRUE(has_flag(get_item_raw(reachable)->state, ITEM_STATE::RESERVED));
  EXPECT_EQ(journal(unit), (std::vector<Journal_Entry>{{Op::UPDATE, reachable, 2}}));
  // The only match is now reserved and the others are still disqualified, so a second search must
  // come back empty rather than fall back to a worse stack.
  EXPECT_FALSE(find_best_owned_item(&type_info_Log, 7, tile(5, 5), 2, true).found) << "nothing else qualifies";
}

// Goods sought for a place nobody can stand on (water here; in play a building's own tile, such
// as the exchange a deposit goes to): a stack that can be carried to its side is found, one that
// cannot be reached is not.
TEST_F(Item_Runtime_Test, FindBestOwnedItemReachesALocationNobodyCanStandOn) {
  const struct {
    const char* name;
    bool goods_walled_in;
    bool found;
  } rows[] = {
      {"goods on open ground", false, true},
      {"goods walled in", true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    grass_unit({0, 0}, 2);
    // The destination itself is water, so a search that required a route ending on that very tile
    // would reject both rows.
    set_tile(tile(5, 5), TILE_TYPE::WATER);
    const u64 stack = ground(&type_info_Gold, 36, 7, tile(12, 9));
    // The wall goes up after the stack is on the ground. It changes only the stack's neighbours,
    // not its own tile, so the rows differ in reachability alone.
    if (row.goods_walled_in) wall_in(tile(12, 9));
    Item_Search_Result r = find_best_owned_item(&type_info_Gold, 7, tile(5, 5), 1, false);
    EXPECT_EQ(r.found, row.found);
    // A failed search must also leave the id at 0, not at a candidate it looked at and rejected.
    EXPECT_EQ(r.id, row.found ? stack : 0u);
    restart();
  }
}

// Fixture for the owned-tool choice. It republishes the pickaxe default object with a woodcutting
// rate above the axe's, so rate and distance can be set against each other. Worker and task are
// plain fields that a test may move before it calls `choose`.
class Tool_Choice_Test : public Item_Runtime_Test {
 protected:
  void SetUp() override {
    Item_Runtime_Test::SetUp();
    // A pickaxe that also cuts wood, faster than an axe.
    Pickaxe fast;
    // Entry 0 keeps what the Pickaxe initialiser gave it and the woodcutting entry is added at
    // index 1. The count must be raised too, to cover the new entry.
    fast.item.tool.capability_count = 2;
    fast.item.tool.capabilities[1] = ToolCapability{TOOL_ACTION::WOODCUTTING, 3.0f, 1};
    ASSERT_TRUE(publish_reloaded_cdo(&type_info_Pickaxe, &fast));
    unit = grass_unit({0, 0}, 2);
  }
  void TearDown() override {
    // The default objects are registered once for the whole suite, so the changed pickaxe would
    // outlast this test unless a freshly initialised one is published in its place.
    Pickaxe plain;
    publish_reloaded_cdo(&type_info_Pickaxe, &plain);
    Item_Runtime_Test::TearDown();
  }
  Item_Search_Result choose(bool reserve = false, s32 min_power = 1) {
    // Worker and task are read at the time of the call, and the owner is fixed to player 7, so a
    // stack of any other player must never come back.
    return find_best_owned_tool(TOOL_ACTION::WOODCUTTING, 7, worker, task, min_power, reserve);
  }
  SimulationUnit* unit = nullptr;
  // The worker and the task lie 28 tiles apart on each axis, so a tool near one is clearly far
  // from the other.
  world_tile worker = make_world_tile(2, 2);
  world_tile task = make_world_tile(30, 30);
};

TEST_F(Tool_Choice_Test, EqualRatesGoToTheToolNearerTheTask) {
  // This axe lies 3 tiles per axis from the worker, the other one tile from the task. The second
  // must win, so distance is measured from the task, not from the worker.
  ground(&type_info_Axe, 1, 7, tile(5, 5));
  const u64 near = ground(&type_info_Axe, 1, 7, tile(29, 30));
  EXPECT_EQ(choose().id, near);
}

TEST_F(Tool_Choice_Test, AHigherRateBeatsDistance) {
  ground(&type_info_Axe, 1, 7, tile(29, 30));
  // The pickaxe is 27 tiles per axis from the task and the axe just one, yet the pickaxe's rate
  // decides first. Distance counts only between equal rates.
  const u64 fast = ground(&type_info_Pickaxe, 1, 7, tile(3, 3));
  EXPECT_EQ(choose().id, fast);
  EXPECT_FALSE(choose(false, 2).found) << "no tool has power 2";
}

TEST_F(Tool_Choice_Test, ToolsThatMustNotBeChosen) {
  // The four pickaxes in this test are faster than the axe and nearer the task, so letting any one
  // of them through would change the result.
  add_cow(unit, 40, centre(29, 29));
  held(&type_info_Pickaxe, 1, 7, make_entity_owner(40), tile(29, 29));  // carried
  ground(&type_info_Pickaxe, 1, 8, tile(28, 30));                        // another player's
  const u64 reserved = ground(&type_info_Pickaxe, 1, 7, tile(27, 30));
  get_item_raw(reserved)->state = ITEM_STATE::RESERVED;
  ground(&type_info_Log, 1, 7, tile(26, 30));  // no tool
  const u64 walled = ground(&type_info_Pickaxe, 1, 7, tile(20, 20));
  wall_in(tile(20, 20));
  const u64 axe = ground(&type_info_Axe, 1, 7, tile(3, 3));
  clear_journal(unit);
  Item_Search_Result r = choose();
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.id, axe) << "the only usable tool, though slower and farther";
  EXPECT_NE(r.id, walled);
  EXPECT_EQ(get_item_raw(axe)->state, ITEM_STATE::NONE) << "not reserved without reserve_immediately";
  EXPECT_TRUE(journal(unit).empty());

  // The same choice with reservation on. It marks the axe and raises its revision to 2, so the
  // following call finds no tool at all.
  EXPECT_EQ(choose(true).id, axe);
  EXPECT_TRUE(has_flag(get_item_raw(axe)->state, ITEM_STATE::RESERVED));
  EXPECT_EQ(journal(unit), (std::vector<Journal_Entry>{{Op::UPDATE, axe, 2}}));
  EXPECT_FALSE(choose(true).found) << "the reserved axe is skipped next time";
}

// A water line at x = 40 cuts the unit in two: the task lies east, the worker and tool west.
TEST_F(Tool_Choice_Test, AToolFromWhichTheTaskCannotBeReachedIsSkipped) {
  // The unit is 2 chunks of 32 tiles high, so y from 0 to 63 closes the whole column; a single gap
  // would leave a route east.
  for (s64 y = 0; y < 64; y++) set_tile(tile(40, y), TILE_TYPE::WATER);
  // The worker can still reach the axe at (5, 5), but nobody can carry it from there to the task.
  task = tile(50, 30);
  ground(&type_info_Axe, 1, 7, tile(5, 5));
  EXPECT_FALSE(choose().found);
  task = tile(30, 30);
  EXPECT_TRUE(choose().found) << "the same tool serves a task on its side";
}

// std::sort needs a strict weak ordering. Plain `<` on floats would make NaN equal to both 2.0 and
// 3.0 while those two differ, which breaks it, so NaN rates get a fixed place after all numbers.
TEST(Tool_Keys, CompareIsAStrictWeakOrderingEvenWithNaN) {
  const f32 nan = std::nanf("");
  struct Row {
    const char* name;
    ToolKey a;
    ToolKey b;
    s64 expected;
  };
  // Fields are id, rate and distance. The id takes no part in the comparison: the "equal in both"
  // row has ids 1 and 2 and still gives 0.
  const Row rows[] = {
      {"higher rate first", {1, 3.0f, 90}, {2, 2.0f, 1}, -1},
      {"lower rate after", {1, 2.0f, 1}, {2, 3.0f, 90}, 1},
      {"equal rates, nearer first", {1, 2.0f, 5}, {2, 2.0f, 9}, -1},
      {"equal in both", {1, 2.0f, 5}, {2, 2.0f, 5}, 0},
      {"NaN rate after a rate", {1, nan, 1}, {2, 0.5f, 90}, 1},
      {"a rate before NaN", {1, 0.5f, 90}, {2, nan, 1}, -1},
      {"two NaN rates by distance", {1, nan, 1}, {2, nan, 3}, -1},
  };
  for (const Row& row : rows) EXPECT_EQ(compare_toolkeys(row.a, row.b), row.expected) << row.name;

  std::vector<ToolKey> keys = {{1, nan, 4}, {2, 2.0f, 9}, {3, nan, 1}, {4, 3.0f, 20}, {5, 2.0f, 2}, {6, nan, 7}};
  for (int round = 0; round < 20; round++) {
    // Permuting by id keeps the input orders independent of the comparison under test. Each round
    // moves on to the next arrangement.
    std::next_permutation(keys.begin(), keys.end(), [](const ToolKey& a, const ToolKey& b) { return a.id < b.id; });
    std::vector<ToolKey> sorted = keys;
    std::sort(sorted.begin(), sorted.end(), [](const ToolKey& a, const ToolKey& b) { return compare_toolkeys(a, b) < 0; });
    std::vector<u64> ids;
    for (const ToolKey& k : sorted) ids.push_back(k.id);
    // Rate 3.0 puts 4 first, then the 2.0 pair by distance (5 at 2, 2 at 9), then the NaN keys by
    // distance (3 at 1, 1 at 4, 6 at 7). No two keys tie, so every input order must give this
    // result.
    EXPECT_EQ(ids, (std::vector<u64>{4, 5, 2, 3, 1, 6}));
  }
}

// Fixture for paying in gold. A stack exists twice here, live in the unit's pool and as a holding
// in the global economy runtime, so the runtime is reset before and after each test.
class Gold_Payment_Test : public Item_Runtime_Test {
 protected:
  void SetUp() override {
    Item_Runtime_Test::SetUp();
    economy_reset_runtime(false);
    unit = grass_unit({0, 0}, 2);
  }
  void TearDown() override {
    economy_reset_runtime(false);
    Item_Runtime_Test::TearDown();
  }
  // A stack with the given id on its own tile, mirrored in the economy's holdings.
  void gold(u64 id, s64 count, u64 owner = 5, const Type_Info* kind = &type_info_Gold) {
    // Ids are given by hand because payment order depends on them. The id is also the x of the
    // tile, which keeps stacks apart but limits ids to 63, the last column of the unit.
    ItemSpawnResult r = attach_item_to_world(unit, create_item_stack(kind, count, id, owner), tile(s64(id), 1));
    // A failure returns from this helper before the holding is seeded, so the economy does not
    // list a stack that the pool lacks.
    ASSERT_TRUE(r.ok);
    economy_seed_holding({id, owner, kind, count, ITEM_STATE::NONE});
  }
  SimulationUnit* unit = nullptr;
};

TEST_F(Gold_Payment_Test, OldestStacksAreSpentFirst) {
  // Stack 7 is stored before stack 3, yet 3 must be spent first: age goes by id, not by insertion.
  gold(7, 4);
  gold(3, 9);
  clear_journal(unit);
  // Paying 10 takes all 9 from stack 3 and 1 of the 4 in stack 7, which leaves 3 there.
  EXPECT_EQ(consume_gold_from_owner(5, 10), 10);
  EXPECT_TRUE(has_flag(get_item_raw(3)->state, ITEM_STATE::DESTROYED));
  EXPECT_EQ(get_item_raw(3)->count, 9) << "a used-up stack keeps its count";
  EXPECT_EQ(get_item_raw(7)->count, 3);
  EXPECT_EQ(get_item_raw(7)->state, ITEM_STATE::NONE);
  EXPECT_EQ(journal(unit), (std::vector<Journal_Entry>{{Op::DESTROY, 3, 2}, {Op::UPDATE, 7, 2}}));
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

TEST_F(Gold_Payment_Test, WhatIsNotSpentAndShortfalls) {
  gold(2, 5, 6);                      // another owner
  gold(4, 5, 5, &type_info_Log);      // not gold
  gold(6, 5);                         // the holding says reserved
  // A reservation can be marked in three places: holding, live stack and slot. Stacks 6, 8 and 10
  // set one each, so every mark must be enough by itself to keep the gold.
  economy_runtime.holdings.find(6)->state = ITEM_STATE::RESERVED;
  gold(8, 5);                         // the live stack is reserved
  get_item_raw(8)->state = ITEM_STATE::RESERVED;
  gold(10, 5);                        // its slot is reserved
  // The flag is added to the slot's existing state, so the slot stays as it was apart from the
  // reservation.
  get_item_slot_raw(10)->state = get_item_slot_raw(10)->state | ITEM_SLOT_STATE::RESERVED;
  gold(12, 3);                        // spendable
  clear_journal(unit);
  EXPECT_EQ(consume_gold_from_owner(5, 0), 0);
  EXPECT_EQ(consume_gold_from_owner(0, 5), 0);
  EXPECT_EQ(consume_gold_from_owner(9, 5), 0) << "an owner without gold";
  EXPECT_TRUE(journal(unit).empty());
  // Asked for 10, the owner has only the 3 in stack 12. Payment is partial, not all or nothing, so
  // a caller must compare the returned amount with what it asked for.
  EXPECT_EQ(consume_gold_from_owner(5, 10), 3) << "a shortfall gives what there was";
  EXPECT_TRUE(has_flag(get_item_raw(12)->state, ITEM_STATE::DESTROYED));
  for (u64 id : {2, 4, 6, 8, 10}) EXPECT_EQ(get_item_raw(id)->count, 5) << id;
  EXPECT_EQ(journal(unit), (std::vector<Journal_Entry>{{Op::DESTROY, 12, 2}}));
}

TEST_F(Item_Runtime_Test, SlotStorageResolvesByOwnerKind) {
  SimulationUnit* running = grass_unit({0, 0}, 2);
  SimulationUnit* held_elsewhere = grass_unit({2, 0}, 2);
  // The unit stays in place with its id; only its authority is gone, which must be enough to deny
  // its slots.
  held_elsewhere->authoritative = false;
  Entity* cow = add_cow(running, 40, centre(3, 3));
  cow->lifecycle_state = ENTITY_STATE::NONE | ENTITY_STATE::FROZEN;
  struct Row {
    const char* name;
    ItemOwner owner;
    const ItemSlotStorage* expected;
  };
  // The expected values are addresses, so the resolver must return the holder's own storage, not a
  // copy. The out-of-range row carries a real unit id, so its kind alone has to cause the null.
  const Row rows[] = {
      {"authoritative unit", make_simulation_unit_owner(running->id), &running->world_item_slots},
      {"unit held but not authoritative", make_simulation_unit_owner(held_elsewhere->id), nullptr},
      {"unknown unit", make_simulation_unit_owner(987654), nullptr},
      {"frozen entity still yields its slots", make_entity_owner(40), &cow->item_slots},
      {"unknown entity", make_entity_owner(41), nullptr},
      {"unknown workshop", make_workshop_owner(42), nullptr},
      {"unknown exchange", make_exchange_owner(43), nullptr},
      {"no owner", ItemOwner{}, nullptr},
      {"out-of-range kind", ItemOwner{OWNER_KIND(9), running->id}, nullptr},
  };
  for (const Row& row : rows) EXPECT_EQ(resolve_item_slot_storage_for_target(row.owner), row.expected) << row.name;
}

}  // namespace
