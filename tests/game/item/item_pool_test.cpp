// Item pools, slots and locators: the edge cases as one table, each consistency message provoked
// by its own corruption, and the worker-thread pool rule.
#include <gtest/gtest.h>

#include <functional>

#include "game/item_test_port.h"
#include "support/log_capture.h"

namespace {

constexpr u64 UNIT = 1;
constexpr u64 OTHER_UNIT = 2;
// A ground is keyed by the unit id itself, so its owner key is also the id of its pool.
const ItemOwner GROUND = make_simulation_unit_owner(UNIT);
const ItemOwner OTHER_GROUND = make_simulation_unit_owner(OTHER_UNIT);
const ItemOwner WORKSHOP = make_workshop_owner(50);
const ItemOwner QUORL = make_entity_owner(60);
const ItemOwner EXCHANGE = make_exchange_owner(70);
constexpr u64 CART = 80;
const world_tile TILE = make_world_tile(3, 4);
// Moving an item to the holder it already has, with this tile as the target, keeps its old tile;
// other tiles replace it.
const world_tile ORIGIN = make_world_tile(0, 0);

// Two units with grounds, a workshop, a quorl, an exchange and a cart, all in unit 1.
struct Fixture {
  Item_Test_World world;
  Fixture() {
    // Indexing the map with a new key is enough to create an empty pool.
    world.pools[UNIT];
    world.pools[OTHER_UNIT];
    world.add_holder(GROUND);
    world.add_holder(OTHER_GROUND);
    for (ItemOwner owner : {WORKSHOP, QUORL, EXCHANGE}) {
      world.add_holder(owner);
      // Holders other than grounds have keys unrelated to a pool, so the unit they stand in has to
      // be registered before items can be added to them.
      world.holder_unit[{u8(owner.kind), owner.key}] = UNIT;
    }
    world.add_cart(CART, UNIT);
  }
  ItemPool& pool(u64 id = UNIT) { return world.pools.at(id); }
  ItemSlotStorage& slots(ItemOwner owner) { return world.storage(owner); }
  bool add(u64 id, ItemOwner owner, world_tile pos = TILE, const Type_Info* kind = &type_info_Log, s64 count = 5) {
    // Right as it stands for a ground; a registered holder replaces it with its unit. The workshop
    // has key 50, for example, but its items go to pool 1.
    u64 pool_id = owner.key;
    auto held = world.holder_unit.find({u8(owner.kind), owner.key});
    if (held != world.holder_unit.end()) pool_id = held->second;
    ItemSlot slot;
    slot.owner = owner;
    slot.pos = pos;
    // Set to the id so that a slot can still be recognised by this field after it has moved within
    // its storage.
    slot.index = s64(id);
    return item_pool_add(pool_id, make_test_stack(id, kind, count), slot);
  }
};

struct Edge_Case {
  const char* name;
  std::function<void(Fixture&)> run;
};

const Edge_Case edge_cases[] = {
    {"cart_refuses_ninth_slot_and_leaves_pool_and_locators",
     [](Fixture& f) {
       for (u64 id = 1; id <= 8; id++) ASSERT_TRUE(f.add(id, make_entity_owner(CART)));
       EXPECT_FALSE(f.add(9, make_entity_owner(CART)));
       EXPECT_EQ(f.pool().stacks.count, 8);
       // A refused add must not leave a locator behind, or lookups of id 9 would lead to a stack
       // that the pool does not hold.
       EXPECT_EQ(f.world.locators.count(9), 0u);
       EXPECT_EQ(f.slots(make_entity_owner(CART)).slots.count, 8);
     }},
    {"quorl_workshop_exchange_and_ground_have_no_slot_limit",
     [](Fixture& f) {
       u64 id = 1;
       for (ItemOwner owner : {QUORL, WORKSHOP, EXCHANGE, GROUND}) {
         // Nine per holder is one more than a cart takes, so a limit applied to the wrong kind of
         // holder would show here.
         for (s32 i = 0; i < 9; i++) ASSERT_TRUE(f.add(id++, owner, make_world_tile(i, 1)));
       }
     }},
    {"move_into_full_cart_fails_and_returns_slot_to_end_of_old_holder",
     [](Fixture& f) {
       for (u64 id = 1; id <= 8; id++) ASSERT_TRUE(f.add(id, make_entity_owner(CART)));
       ASSERT_TRUE(f.add(20, QUORL));
       ASSERT_TRUE(f.add(21, QUORL));
       // The slot leaves the quorl before the cart refuses it, so stack 21 closes the gap at index
       // 0 and stack 20 comes back behind it at index 1.
       EXPECT_FALSE(move_item_between_owners(20, make_entity_owner(CART), ORIGIN));
       ItemOwner owner;
       ASSERT_TRUE(get_item_owner(20, &owner));
       EXPECT_EQ(owner, QUORL);
       EXPECT_EQ(f.slots(QUORL).slots[1].stack_id, 20u);
       EXPECT_TRUE(validate_item_pool(UNIT));
     }},
    {"removing_last_slot_moves_nothing",
     [](Fixture& f) {
       ASSERT_TRUE(f.add(1, QUORL));
       ASSERT_TRUE(f.add(2, QUORL));
       ASSERT_TRUE(remove_item_from_owner(2));
       EXPECT_EQ(f.slots(QUORL).slots.count, 1);
       EXPECT_EQ(f.slots(QUORL).slots[0].stack_id, 1u);
       EXPECT_EQ(f.pool().placements[0].slot_index, 0);
     }},
    {"removing_middle_slot_moves_last_into_gap_keeping_its_index_field",
     [](Fixture& f) {
       for (u64 id = 1; id <= 3; id++) ASSERT_TRUE(f.add(id, QUORL));
       // Takes out stack 2 at index 1. Stack 3 moves from index 2 into the gap, and its placement
       // has to follow from 2 to 1, or the pool would point past the end of the slots.
       ASSERT_TRUE(item_slot_storage_remove(QUORL, &f.slots(QUORL), 1));
       EXPECT_EQ(f.slots(QUORL).slots[1].stack_id, 3u);
       // The index field is the slot's own data, set to 3 by the add, and does not follow its
       // position in the array.
       EXPECT_EQ(f.slots(QUORL).slots[1].index, 3);
       EXPECT_EQ(f.pool().placements[2].slot_index, 1);
     }},
    {"removing_middle_stack_moves_last_with_its_locator_and_slot",
     [](Fixture& f) {
       for (u64 id = 1; id <= 3; id++) ASSERT_TRUE(f.add(id, WORKSHOP));
       // Stack 1 sits at pool index 0, so the last stack, 3, moves from index 2 to 0. Two links
       // have to follow it: the locator used to find it by id, and the pool index stored in its
       // slot.
       ASSERT_TRUE(remove_item_from_owner(1));
       EXPECT_EQ(f.world.locators.count(1), 0u);
       EXPECT_EQ(f.world.locators.at(3).stack_index, 0);
       const ItemSlot* slot = get_item_slot_raw(3);
       ASSERT_NE(slot, nullptr);
       EXPECT_EQ(slot->pool_index, 0);
       EXPECT_TRUE(validate_item_pool(UNIT));
     }},
    {"move_to_current_holder_at_origin_changes_nothing",
     [](Fixture& f) {
       ASSERT_TRUE(f.add(1, QUORL));
       EXPECT_TRUE(move_item_between_owners(1, QUORL, ORIGIN));
       world_tile pos;
       ASSERT_TRUE(get_item_pos(1, &pos));
       EXPECT_EQ(pos, TILE);
     }},
    {"move_to_current_holder_with_pos_changes_only_the_tile",
     [](Fixture& f) {
       ASSERT_TRUE(f.add(1, QUORL));
       const u64 revision = get_item_raw(1)->revision;
       EXPECT_TRUE(move_item_between_owners(1, QUORL, make_world_tile(9, 9)));
       world_tile pos;
       ASSERT_TRUE(get_item_pos(1, &pos));
       EXPECT_EQ(pos, make_world_tile(9, 9));
       // A change of tile under the same holder does not count as a new revision of the stack.
       EXPECT_EQ(get_item_raw(1)->revision, revision);
     }},
    {"move_keeps_reserved_and_destroyed_state_across_holders_and_pools",
     [](Fixture& f) {
       ASSERT_TRUE(f.add(1, QUORL));
       // Written straight into the pool so that both moves start from a stack that is reserved and
       // destroyed at once. The first move stays within pool 1, the second crosses into pool 2,
       // and neither may reset the state.
       f.pool().stacks[0].state = ITEM_STATE::DESTROYED_AND_RESERVED;
       EXPECT_TRUE(move_item_between_owners(1, WORKSHOP, ORIGIN));
       EXPECT_EQ(get_item_raw(1)->state, ITEM_STATE::DESTROYED_AND_RESERVED);
       EXPECT_TRUE(move_item_between_owners(1, OTHER_GROUND, make_world_tile(1, 1)));
       EXPECT_EQ(get_item_raw(1)->state, ITEM_STATE::DESTROYED_AND_RESERVED);
       EXPECT_EQ(f.world.locators.at(1).pool_id, OTHER_UNIT);
       EXPECT_EQ(f.pool().stacks.count, 0);
     }},
    {"attach_same_kind_owner_and_tile_on_ground_merges",
     [](Fixture& f) {
       ItemStack first = make_test_stack(1, &type_info_Berry, 4);
       ItemStack second = make_test_stack(2, &type_info_Berry, 6);
       ASSERT_TRUE(attach_item_stack_mutation(&first, GROUND, TILE, 0, true).ok);
       // The stack already on the tile survives: 4 + 6 = 10 under id 1, with its revision going
       // from 1 to 2. Id 2 never enters the pool.
       const ItemSpawnResult result = attach_item_stack_mutation(&second, GROUND, TILE, 0, true);
       EXPECT_TRUE(result.ok);
       EXPECT_EQ(result.operation, ItemSpawnOperation::UPDATE);
       EXPECT_EQ(result.id, 1u);
       EXPECT_EQ(result.revision, 2u);
       EXPECT_EQ(get_item_raw(1)->count, 10);
       EXPECT_EQ(f.pool().stacks.count, 1);
     }},
    {"attach_with_other_player_on_same_tile_creates_second_stack",
     [](Fixture& f) {
       // Kind, holder and tile match; only the last argument, 7 against 8, keeps the two stacks
       // apart.
       ItemStack first = make_test_stack(1, &type_info_Berry, 4, 7);
       ItemStack second = make_test_stack(2, &type_info_Berry, 6, 8);
       ASSERT_TRUE(attach_item_stack_mutation(&first, GROUND, TILE, 0, true).ok);
       const ItemSpawnResult result = attach_item_stack_mutation(&second, GROUND, TILE, 0, true);
       EXPECT_EQ(result.operation, ItemSpawnOperation::CREATE);
       EXPECT_EQ(f.pool().stacks.count, 2);
     }},
    {"attach_to_workshop_entity_or_exchange_never_merges",
     [](Fixture& f) {
       u64 id = 1;
       for (ItemOwner owner : {WORKSHOP, QUORL, EXCHANGE}) {
         // The second stack repeats kind, holder and tile, which on a ground would merge. Here
         // three holders with two stacks each leave six.
         for (s32 i = 0; i < 2; i++) {
           ItemStack stack = make_test_stack(id++, &type_info_Berry, 1);
           EXPECT_EQ(attach_item_stack_mutation(&stack, owner, TILE, 0, true).operation, ItemSpawnOperation::CREATE);
         }
       }
       EXPECT_EQ(f.pool().stacks.count, 6);
     }},
    {"attach_refuses_used_id_and_zero_count_before_any_change",
     [](Fixture& f) {
       ASSERT_TRUE(f.add(1, QUORL));
       // Id 1 is taken by a stack the quorl holds, so the conflict is found across holders, not
       // just on the ground being attached to.
       ItemStack used = make_test_stack(1, &type_info_Berry, 3);
       EXPECT_EQ(attach_item_stack_mutation(&used, GROUND, TILE, 0, true).error, ItemSpawnError::IDENTITY_CONFLICT);
       ItemStack empty = make_test_stack(2, &type_info_Berry, 0);
       EXPECT_EQ(attach_item_stack_mutation(&empty, GROUND, TILE, 0, true).error, ItemSpawnError::INVALID_COUNT);
       ItemStack none = make_test_stack(0, &type_info_Berry, 1);
       EXPECT_EQ(attach_item_stack_mutation(&none, GROUND, TILE, 0, true).error, ItemSpawnError::INVALID_ID);
       EXPECT_EQ(f.pool().stacks.count, 1);
       EXPECT_EQ(f.slots(GROUND).slots.count, 0);
     }},
    {"strict_merge_refuses_count_overflow_and_keeps_the_stack",
     [](Fixture& f) {
       // INT64_MAX - 1 plus 2 is one more than the type can hold. The merge is refused before
       // anything is written, so both count and revision stay as they were.
       ItemStack first = make_test_stack(1, &type_info_Gold, INT64_MAX - 1);
       ASSERT_TRUE(attach_item_stack_mutation(&first, GROUND, TILE, 0, true).ok);
       ItemStack second = make_test_stack(2, &type_info_Gold, 2);
       EXPECT_EQ(attach_item_stack_mutation(&second, GROUND, TILE, 0, true).error, ItemSpawnError::COUNT_OVERFLOW);
       EXPECT_EQ(get_item_raw(1)->count, INT64_MAX - 1);
       EXPECT_EQ(get_item_raw(1)->revision, 1u);
       EXPECT_EQ(f.pool().stacks.count, 1);
     }},
    {"attach_to_holder_without_unit_is_missing_simulation_unit",
     [](Fixture& f) {
       ItemStack stack = make_test_stack(1, &type_info_Berry, 1);
       EXPECT_EQ(attach_item_stack_mutation(&stack, make_workshop_owner(999), TILE, 0, true).error,
                 ItemSpawnError::MISSING_SIMULATION_UNIT);
       EXPECT_EQ(f.pool().stacks.count, 0);
     }},
    {"clear_storage_drops_a_slot_whose_stack_has_no_locator",
     [](Fixture& f) {
       for (u64 id = 1; id <= 3; id++) ASSERT_TRUE(f.add(id, WORKSHOP));
       // This slot names stack 99, which has no locator, so it cannot be cleared by removing its
       // item. Clearing has to drop the slot itself and still finish the other three.
       ItemSlot orphan;
       orphan.stack_id = 99;
       array_add(f.slots(WORKSHOP).slots, orphan);
       clear_item_slot_storage(&f.slots(WORKSHOP));
       EXPECT_EQ(f.slots(WORKSHOP).slots.count, 0);
       EXPECT_EQ(f.pool().stacks.count, 0);
       EXPECT_TRUE(f.world.locators.empty());
     }},
    {"amount_with_all_locations_skips_a_placement_of_kind_none",
     [](Fixture& f) {
       // Four stacks of 5, one per holder, make the 20 that the first sum below expects.
       u64 id = 1;
       for (ItemOwner owner : {GROUND, QUORL, WORKSHOP, EXCHANGE}) {
         ASSERT_TRUE(f.add(id, owner, make_world_tile(s64(id), 0)));
         id++;
       }
       ItemPool& pool = f.pool();
       // Pushed straight into both arrays, since a stack without a holder has no slot to be added
       // to. The arrays must grow together, because a stack and its placement share one index.
       array_add(pool.stacks, make_test_stack(42, &type_info_Log, 100));
       array_add(pool.placements, ItemPlacement{});
       EXPECT_EQ(item_amount_in_pool(&pool, 0, false, &type_info_Log, ITEM_LOCATION::ALL, ITEM_RESERVATION::ANY), 20);
       // Asking for NONE finds just the stack without a holder; ALL means all real locations and
       // leaves that one out.
       EXPECT_EQ(item_amount_in_pool(&pool, 0, false, &type_info_Log, ITEM_LOCATION::NONE, ITEM_RESERVATION::ANY), 100);
       pool.stacks[0].state = ITEM_STATE::RESERVED;
       // With the ground stack reserved, 15 logs remain available in the other three holders. The
       // sum is 10, so one of those three does not count as physical.
       EXPECT_EQ(item_amount_in_pool(&pool, 0, false, &type_info_Log, ITEM_LOCATION::PHYSICAL, ITEM_RESERVATION::AVAILABLE), 10);
       EXPECT_EQ(item_amount_in_pool(&pool, 0, false, &type_info_Log, ITEM_LOCATION::ALL, ITEM_RESERVATION::RESERVED), 5);
       // With the flag set, the number before it becomes a filter, and no stack here belongs to 8.
       EXPECT_EQ(item_amount_in_pool(&pool, 8, true, &type_info_Log, ITEM_LOCATION::ALL, ITEM_RESERVATION::ANY), 0);
     }},
    {"destroyed_stack_is_found_only_by_raw_lookups",
     [](Fixture& f) {
       ASSERT_TRUE(f.add(1, QUORL));
       // The stack keeps its pool entry, slot and locator. The plain lookups and the sum hide it
       // by state alone, so code that has to reach destroyed stacks needs the raw ones.
       f.pool().stacks[0].state = ITEM_STATE::DESTROYED;
       EXPECT_EQ(get_item(1), nullptr);
       EXPECT_EQ(get_item_slot(1), nullptr);
       EXPECT_NE(get_item_raw(1), nullptr);
       EXPECT_NE(get_item_slot_raw(1), nullptr);
       EXPECT_EQ(sum_items_of_type_in_storage(&f.slots(QUORL), &type_info_Log), 0);
     }},
    {"migrate_moves_pool_entry_and_keeps_holder_and_slot",
     [](Fixture& f) {
       ASSERT_TRUE(f.add(1, QUORL));
       ASSERT_TRUE(f.add(2, QUORL));
       // Only the pool entry moves. The quorl is still registered in unit 1, so a stack's pool may
       // differ from its holder's unit, and the slot has to carry the pool id to find its stack.
       EXPECT_TRUE(migrate_item_stack_to_pool(1, OTHER_UNIT));
       EXPECT_EQ(f.world.locators.at(1).pool_id, OTHER_UNIT);
       const ItemSlot* slot = get_item_slot_raw(1);
       ASSERT_NE(slot, nullptr);
       EXPECT_EQ(slot->owner, QUORL);
       EXPECT_EQ(slot->pool_id, OTHER_UNIT);
       // Stack 1 left index 0 of this pool, so stack 2 must have taken its place with its links
       // intact.
       EXPECT_TRUE(validate_item_pool(UNIT));
     }},
};

TEST(Item_Pool, EdgeCases) {
  for (const Edge_Case& row : edge_cases) {
    SCOPED_TRACE(row.name);
    Fixture f;
    // A failed ASSERT returns from the row's lambda only, so the remaining rows still run, each on
    // a fresh fixture.
    row.run(f);
  }
}

// Each per-stack consistency message, provoked by breaking exactly one link.
TEST(Item_Pool, ValidationNamesEachCorruption) {
  struct Row {
    const char* message;
    // Each message is matched as a part of the logged line, so rows that end in "owner=" leave
    // open how the owner is printed.
    std::function<void(Fixture&)> corrupt;
  } rows[] = {
      {"item.pool invalid: missing pool pool=3", [](Fixture& f) { f.world.pools.erase(3); }},
      {"item.pool invalid: count mismatch pool=1 stacks=2 placements=1", [](Fixture& f) { f.pool().placements.count--; }},
      {"item.pool invalid: missing locator pool=1 stack_index=0 stack=1 type=Log", [](Fixture& f) { f.world.locators.erase(1); }},
      {"item.pool invalid: locator mismatch pool=1 stack_index=1 stack=2 type=Log locator_pool=1 locator_index=0",
       [](Fixture& f) { f.world.locators[2] = ItemLocator{UNIT, 0}; }},
      {"item.pool invalid: missing owner storage pool=1 stack_index=0 stack=1 type=Log owner=",
       [](Fixture& f) { f.pool().placements[0].owner = make_workshop_owner(999); }},
      {"item.pool invalid: placement slot out of range pool=1 stack_index=1 stack=2 type=Log owner=",
       [](Fixture& f) { f.pool().placements[1].slot_index = 7; }},
      {"item.pool invalid: slot backlink mismatch pool=1 stack_index=0 stack=1 type=Log owner=",
       [](Fixture& f) { f.slots(QUORL).slots[0].pool_index = 5; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    Fixture f;
    ASSERT_TRUE(f.add(1, QUORL));
    ASSERT_TRUE(f.add(2, QUORL));
    // Shows that the pool was sound beforehand, so the message that follows comes from the row's
    // one change.
    ASSERT_TRUE(validate_item_pool(UNIT));
    row.corrupt(f);
    Captured_Log log;
    // Only the first row asks about pool 3, which the fixture never creates; the others check pool
    // 1.
    EXPECT_FALSE(validate_item_pool(std::string(row.message).find("pool=3") != std::string::npos ? 3 : UNIT));
    EXPECT_EQ(log.count_containing(row.message), 1u);
    // One broken link must yield one line in total, without follow-up messages for the same stack.
    EXPECT_EQ(log.texts().size(), 1u);
  }
}

// A bulk load switches the per-mutation check off and validates once at the end.
TEST(Item_Pool, BulkLoadSkipsThePerMutationCheckAndOneValidationStillFindsCorruption) {
  Fixture f;
  ASSERT_TRUE(f.add(1, QUORL));
  f.world.locators[1] = ItemLocator{UNIT, 7};  // broken before the load
  Captured_Log log;
  set_item_pool_validation(false);
  const bool added = f.add(2, QUORL);
  // The switch outlives this test, so it is turned on again before any check on the result; the
  // outcome of the add is kept in a variable until then.
  set_item_pool_validation(true);
  EXPECT_TRUE(added);
  EXPECT_EQ(log.count_containing("item.pool"), 0u) << "no check ran during the load";
  EXPECT_FALSE(validate_item_pool(UNIT));
  EXPECT_EQ(log.count_containing("item.pool invalid: locator mismatch pool=1 stack_index=0 stack=1"), 1u);
  EXPECT_TRUE(item_pool_validation_enabled());
}

// A bulk load's own check covers what it appended (and the counts), not the stacks before it.
TEST(Item_Pool, ValidationFromAnIndexChecksTheAppendedStacksAndTheCounts) {
  Fixture f;
  ASSERT_TRUE(f.add(1, QUORL));
  ASSERT_TRUE(f.add(2, QUORL));
  f.world.locators[1] = ItemLocator{UNIT, 7};  // stack 1, index 0: before the range
  // Starting at index 1 checks stack 2 alone and passes, while the full check below still meets
  // the broken locator of stack 1.
  EXPECT_TRUE(validate_item_pool_from(UNIT, 1));
  EXPECT_FALSE(validate_item_pool(UNIT));

  Fixture g;
  ASSERT_TRUE(g.add(1, QUORL));
  ASSERT_TRUE(g.add(2, QUORL));
  g.world.locators[2] = ItemLocator{UNIT, 0};
  Captured_Log log;
  EXPECT_FALSE(validate_item_pool_from(UNIT, 1));
  EXPECT_EQ(log.count_containing("item.pool invalid: locator mismatch pool=1 stack_index=1 stack=2"), 1u);
  // Repairs the locator first, so that the counts are the only thing left to fail.
  g.world.locators[2] = ItemLocator{UNIT, 1};
  g.pool().placements.count--;
  // Index 2 is past both stacks, so no stack is checked one by one; the failure comes from two
  // stacks against one placement.
  EXPECT_FALSE(validate_item_pool_from(UNIT, 2)) << "the counts are checked whatever the range";
}

TEST(Item_Pool, EmptyPoolIsValid) {
  Fixture f;
  EXPECT_TRUE(validate_item_pool(UNIT));
}

// On a worker only the worker's own pool may change.
TEST(Item_Pool, WorkerRefusesForeignPools) {
  Fixture f;
  ASSERT_TRUE(f.add(1, QUORL));
  ASSERT_TRUE(f.add(2, OTHER_GROUND));
  // Set after the fixture is filled, because from here on the add to the other unit's ground would
  // be refused too.
  f.world.worker_unit = UNIT;
  EXPECT_FALSE(f.add(3, OTHER_GROUND));
  EXPECT_FALSE(item_pool_remove_at(OTHER_UNIT, 0));
  // The item's own pool is allowed, but the move would also write to pool 2, so the target alone
  // is enough for a refusal.
  EXPECT_FALSE(move_item_between_owners(1, OTHER_GROUND, TILE));
  EXPECT_FALSE(migrate_item_stack_to_pool(1, OTHER_UNIT));
  EXPECT_EQ(f.pool(OTHER_UNIT).stacks.count, 1);
  EXPECT_TRUE(f.add(4, GROUND));
  // The workshop stands in unit 1, so this move changes the holder and stays within the worker's
  // pool.
  EXPECT_TRUE(move_item_between_owners(1, WORKSHOP, TILE));
}

}  // namespace
