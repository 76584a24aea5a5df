// The operations the behaviour leaves share: neighbour tiles inside one unit, worker-local
// targets and entities, the carry load split, the haul task's item and the towed cart.
#include <gtest/gtest.h>

#include "game/world/coordinates.h"
#include "game/simulation/behaviours/behaviour_runtime.h"
#include "game/simulation/task_fixture.h"

namespace {

// Calls the leaves' shared operations directly, without ticking a tree, in a world of two
// neighbouring units. The quorl's unit covers tiles 0..63 on x and the second one starts at 64, so
// a target or entity can be placed on either side of the border to see whether an operation stays
// within its own unit. Everything starts as grass, and each test adds the obstacles, stacks, tasks
// or carts it needs. Operations that change the world are also checked for the change they
// journal, and refused ones for journalling nothing.
class Behaviour_Shared_Test : public Task_World_Test {
 protected:
  void SetUp() override {
    Task_World_Test::SetUp();
    // A second unit east of the quorl's: tiles 64..127 on x.
    east = make_unit_with_chunks({2, 0}, 2);
    ASSERT_NE(east, nullptr);
    east_id = east->id;
    for (SimulationUnit* u : {unit, east}) {
      for_each_unit_chunk(u, [](Chunk* chunk) {
        for (TILE_TYPE& tile : chunk->tiles) tile = TILE_TYPE::GRASS;
      });
    }
  }
  // Finds the chunk that holds the world tile, then the tile's index inside that chunk. The tile
  // must lie in one of the two units, because the chunk pointer is used unchecked.
  static void set_tile(vec2l tile, TILE_TYPE type) {
    world_tile t{tile};
    get_chunk(world_tile_chunk(t))->tiles[local_tile_index(world_tile_to_chunk_tile(t, 0))] = type;
  }

  SimulationUnit* east = nullptr;
  u64 east_id = 0;
};

TEST_F(Behaviour_Shared_Test, AdjacentTileIsTheFirstFreeNeighbourInTheTargetsUnit) {
  struct Case {
    const char* name;
    vec2l target;
    std::vector<vec2l> water;
    bool found;
    vec2l tile;
  };
  // The first cases block one more neighbour of (10, 10) each time, which exposes the search order
  // east, west, south, north. Target (63, 5) sits on the border: its east neighbour (64, 5) is
  // grass but belongs to the next unit, so the answer is (62, 5).
  const Case cases[] = {
      {"east neighbour comes first", {10, 10}, {}, true, {11, 10}},
      {"then west", {10, 10}, {{11, 10}}, true, {9, 10}},
      {"then south (y + 1)", {10, 10}, {{11, 10}, {9, 10}}, true, {10, 11}},
      {"north last", {10, 10}, {{11, 10}, {9, 10}, {10, 11}}, true, {10, 9}},
      {"all four blocked", {10, 10}, {{11, 10}, {9, 10}, {10, 11}, {10, 9}}, false, {0, 0}},
      {"a free neighbour in the next unit is skipped", {63, 5}, {}, true, {62, 5}},
      {"only the next unit's neighbour is free", {63, 5}, {{62, 5}, {63, 6}, {63, 4}}, false, {0, 0}},
      {"a target in no unit", {-5, -5}, {}, false, {0, 0}},
  };
  for (const Case& c : cases) {
    for (vec2l w : c.water) set_tile(w, TILE_TYPE::WATER);
    Adjacent_Tile result = find_worker_local_adjacent_traversable_tile(c.target);
    EXPECT_EQ(result.found, c.found) << c.name;
    // Compared for failed searches too: the tile must then be (0, 0), so callers have to look at
    // found first.
    EXPECT_EQ(result.tile, c.tile) << c.name;
    // Turned back to grass, or this case's water would block neighbours in the next one.
    for (vec2l w : c.water) set_tile(w, TILE_TYPE::GRASS);
  }
}

TEST_F(Behaviour_Shared_Test, WorkerLocalTestsCompareIndexedUnits) {
  // Positions are in pixels, 32 to a tile: (80, 80) is tile (2, 2) in the quorl's unit, and the
  // cow's 70 * 32 is tile 70, beyond the border at 64.
  Cart* near_cart = add_cart(901, {80, 80});
  ASSERT_NE(near_cart, nullptr);
  ASSERT_NE(add_cow(east, 902, {70 * 32, 80}), nullptr);
  // Never added to the world, so looking up id 903 finds no unit.
  Quorl unindexed;
  unindexed.entity.id = entity_id{903};

  struct Case {
    const char* name;
    const Quorl* quorl;
    vec2l target;
    bool local;
  };
  const Case targets[] = {
      {"a tile of the quorl's unit", quorl, {30, 40}, true},
      {"a tile of the next unit", quorl, {70, 40}, false},
      {"a tile in no unit", quorl, {-3, 0}, false},
      {"no quorl", nullptr, {30, 40}, false},
      {"a quorl missing from the index", &unindexed, {30, 40}, false},
  };
  for (const Case& c : targets) EXPECT_EQ(walk_interaction_target_is_worker_local(c.quorl, c.target), c.local) << c.name;

  EXPECT_TRUE(entities_share_worker(QUORL, 901));
  EXPECT_FALSE(entities_share_worker(QUORL, 902)) << "the cow stands in the next unit";
  EXPECT_FALSE(entities_share_worker(QUORL, 903)) << "not indexed";
  // Equal ids are not enough. Two failed lookups must not be taken for the same unit.
  EXPECT_FALSE(entities_share_worker(903, 903)) << "both missing";
}

TEST_F(Behaviour_Shared_Test, CarryLoadTakesTheWholeStackUpToTheLimit) {
  struct Case {
    const char* name;
    s64 count;
    s64 limit;
  };
  const Case cases[] = {
      {"fewer than the limit", 10, 64},
      {"exactly the limit", 64, 64},
      {"no limit", 500, 0},
      {"negative limit", 500, -1},
  };
  u64 id = 5000;
  for (const Case& c : cases) {
    // The limit is a global, set for each case and put back to the default after the loop. Zero
    // and negative values both mean that the whole stack is taken.
    quorl_carry_units = c.limit;
    // Each case gets a new id, 5001 to 5004, so the journal check below cannot meet an entry from
    // an earlier case.
    ItemStack* stack = put_stack(++id, &type_info_Log, {3, 3}, 0, ITEM_STATE::RESERVED);
    ASSERT_NE(stack, nullptr) << c.name;
    stack->count = c.count;
    u64 revision = stack->revision;
    // Getting the same id back means the stack itself is carried. Nothing about it changes, so its
    // revision stays and no change is journalled.
    EXPECT_EQ(quorl_take_carry_load(quorl, stack), id) << c.name;
    EXPECT_EQ(get_item_raw(id)->count, c.count) << c.name;
    EXPECT_EQ(get_item_raw(id)->state, ITEM_STATE::RESERVED) << c.name;
    EXPECT_EQ(get_item_raw(id)->revision, revision) << c.name;
    EXPECT_EQ(change_of(CommittedWorldObjectKind::ITEM, id), nullptr) << c.name;
  }
  quorl_carry_units = QUORL_CARRY_UNITS_DEFAULT;
  // Zero is the answer for "nothing to carry", here for a missing quorl and a missing stack.
  EXPECT_EQ(quorl_take_carry_load(nullptr, get_item_raw(id)), 0u);
  EXPECT_EQ(quorl_take_carry_load(quorl, nullptr), 0u);
}

TEST_F(Behaviour_Shared_Test, CarryLoadSplitsALargeStackAndFreesTheRest) {
  Task_Log log;
  ItemStack* stack = put_stack(700, &type_info_Log, {1, 1}, 0, ITEM_STATE::RESERVED);
  ASSERT_NE(stack, nullptr);
  // More than the default limit of 64, so the stack has to be split: 64 go into a new stack and
  // 100 - 64 = 36 stay under id 700.
  stack->count = 100;
  // A known starting revision, so the check for more than 9 shows that the split raised it.
  stack->revision = 9;

  u64 carried = quorl_take_carry_load(quorl, stack);
  ASSERT_NE(carried, 0u);
  ASSERT_NE(carried, 700u);
  ItemStack* load = get_item_raw(carried);
  ASSERT_NE(load, nullptr);
  EXPECT_EQ(load->count, 64);
  ItemOwner owner{};
  // The new stack already belongs to the quorl when the call returns; the caller does not have to
  // assign it.
  ASSERT_TRUE(get_item_owner(carried, &owner));
  EXPECT_EQ(owner.kind, OWNER_KIND::ENTITY);
  EXPECT_EQ(owner.key, QUORL);

  ItemStack* rest = get_item_raw(700);
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(rest->count, 36);
  // The reservation was for the load. What stays behind loses the flag and is free for other
  // tasks.
  EXPECT_FALSE(has_flag(rest->state, ITEM_STATE::RESERVED));
  const CommittedWorldChange* change = change_of(CommittedWorldObjectKind::ITEM, 700);
  ASSERT_NE(change, nullptr);
  // The journal entry carries the stack's final revision, so the stack must not be changed again
  // after it is journalled.
  EXPECT_EQ(change->revision, rest->revision);
  EXPECT_GT(rest->revision, 9u);
  EXPECT_EQ(log.count_containing(tprint("haul.pickup split stack=700 carrying=64 as stack=% left=36", carried)), 1u);
}

TEST_F(Behaviour_Shared_Test, CarryLoadOfAStackOutsideThePoolFailsWithAWarning) {
  Task_Log log;
  // A local object whose id 777 was never put in the pool. Its 100 items exceed the limit of 64,
  // so a split is attempted, and it fails with 0 and one warning.
  ItemStack loose{};
  loose.id = 777;
  loose.count = 100;
  loose.item_type = &type_info_Log;
  EXPECT_EQ(quorl_take_carry_load(quorl, &loose), 0u);
  EXPECT_EQ(log.count_containing("haul.pickup could not split stack=777 count=100 carry=64"), 1u);
}

TEST_F(Behaviour_Shared_Test, HaulItemIsSetAndJournalledOnlyOnHaulKinds) {
  // Takes the itemid field by reference to the stored record, so the same checks read the real
  // field of each task type after the setter has gone through the common Task part.
  auto check_haul = [&](Task* task, const item_id& field, const char* name) {
    task->assigned_quorl_id = entity_id{QUORL};
    // Item 0 has to be tried before a real id: the later call journals a change, after which the
    // check for no change could not pass.
    haul_task_set_itemid(task, 0);
    EXPECT_EQ(static_cast<u64>(field), 0u) << name << ": item 0 is ignored";
    EXPECT_EQ(change_of(CommittedWorldObjectKind::TASK, task_id_of(*task)), nullptr) << name;
    haul_task_set_itemid(task, 4242);
    EXPECT_EQ(static_cast<u64>(field), 4242u) << name;
    const CommittedWorldChange* change = change_of(CommittedWorldObjectKind::TASK, task_id_of(*task));
    ASSERT_NE(change, nullptr) << name;
    EXPECT_EQ(change->operation, CommittedWorldOperation::UPDATE) << name;
  };
  const u64 parent = task_id_of(add_root<BuildTask>()->task);
  StockpileHaulTask stockpile_record{};
  init_task(&stockpile_record.task, &task_manager, 1, 0);
  // The checks need the task in storage, so they use the returned pointer and not the local
  // record.
  auto* stockpile = task_add_to_storage(&task_manager, stockpile_record);
  ASSERT_NE(stockpile, nullptr);
  check_haul(&stockpile->task, stockpile->itemid, "stockpile haul");
  auto* buildsite = add_child<BuildsiteHaulTask>(parent);
  check_haul(&buildsite->task, buildsite->itemid, "buildsite haul");
  auto* craft = add_child<CraftHaulTask>(parent);
  check_haul(&craft->task, craft->itemid, "craft haul");
  auto* deposit = add_root<ExchangeDepositTask>();
  check_haul(&deposit->task, deposit->itemid, "exchange deposit");
  auto* load = add_root<CartLoadTask>();
  check_haul(&load->task, load->itemid, "cart load");
  auto* deploy = add_root<CartDeployTask>();
  check_haul(&deploy->task, deploy->itemid, "cart deploy");

  // A sow task is no haul, so the call must leave its revision alone and journal nothing.
  auto* sow = add_root<SowTask>();
  u64 revision = sow->task.revision;
  haul_task_set_itemid(&sow->task, 4242);
  EXPECT_EQ(sow->task.revision, revision);
  EXPECT_EQ(change_of(CommittedWorldObjectKind::TASK, task_id_of(sow->task)), nullptr);
  // Has no result to check; the call only has to return when given no task.
  haul_task_set_itemid(nullptr, 4242);
}

TEST_F(Behaviour_Shared_Test, TowedCartFollowsBeyond24Pixels) {
  Cart* cart = add_cart(901, {0, 0});
  ASSERT_NE(cart, nullptr);
  quorl->towed_cart_id = entity_id{901};
  const f32 dt = 1.0f / 240.0f;
  const vec2 quorl_p = quorl->entity.p;

  // Exactly 24 px: the cart rests; its velocity halves and its pull stops.
  cart->entity.p = world_pos{vec2{quorl_p.x - 24.0f, quorl_p.y}};
  // Velocity and pull both start nonzero, so the halving to (4, -2) and the clearing to (0, 0) can
  // be seen.
  cart->entity.v = vec2{8.0f, -4.0f};
  cart->entity.a = vec2{3.0f, 3.0f};
  quorl_drag_towed_cart(quorl, dt);
  EXPECT_EQ(cart->entity.v, (vec2{4.0f, -2.0f}));
  EXPECT_EQ(cart->entity.a, (vec2{0.0f, 0.0f}));
  EXPECT_EQ(cart->entity.p.x, quorl_p.x - 24.0f);
  // A resting cart is journalled as well, because its velocity has changed.
  ASSERT_NE(change_of(CommittedWorldObjectKind::ENTITY, 901), nullptr);

  // 24.5 px: pulled along +x with damping 15, velocity first, then position.
  cart->entity.p = world_pos{vec2{quorl_p.x - 24.5f, quorl_p.y}};
  // The resting step halved the velocity, so it is set again for the second half.
  cart->entity.v = vec2{8.0f, -4.0f};
  quorl_drag_towed_cart(quorl, dt);
  // The pull is 1000 towards the quorl, less 15 times the velocity: x gives 1000 - 120 = 880 and y
  // gives 0 + 60 = 60. Over 1/240 the velocity becomes about (11.67, -3.75).
  vec2 a{1000.0f - 8.0f * 15.0f, 4.0f * 15.0f};
  vec2 v{8.0f + a.x * dt, -4.0f + a.y * dt};
  EXPECT_EQ(cart->entity.a, a);
  EXPECT_EQ(cart->entity.v, v);
  // The position moves by the new velocity, not the old (8, -4). These comparisons are exact, so
  // the arithmetic here has to follow the same order as the code under test.
  EXPECT_EQ(cart->entity.p.x, quorl_p.x - 24.5f + v.x * dt);
  EXPECT_EQ(cart->entity.p.y, quorl_p.y + v.y * dt);
}

TEST_F(Behaviour_Shared_Test, TowedCartStaysPutWhenItCannotBeDragged) {
  Cart* cart = add_cart(901, {0, 0});
  ASSERT_NE(cart, nullptr);
  ASSERT_NE(add_cow(east, 905, {80 * 32, 40}), nullptr);
  struct Case {
    const char* name;
    u64 towed;
    ENTITY_STATE state;
  };
  const Case cases[] = {
      {"no cart towed", 0, ENTITY_STATE::NONE},
      {"unknown cart id", 999, ENTITY_STATE::NONE},
      {"frozen cart", 901, ENTITY_STATE::NONE | ENTITY_STATE::FROZEN},
      {"destroyed cart", 901, ENTITY_STATE::NONE | ENTITY_STATE::DESTROYED},
      {"towed entity in another unit", 905, ENTITY_STATE::NONE},
  };
  for (const Case& c : cases) {
    // The flags go on cart 901 in every case, even where the quorl tows another id or none.
    cart->entity.lifecycle_state = c.state;
    // Given anew in each case. At (0, 0) the cart is more than 24 pixels from the quorl on tile
    // (1, 1), so a drag that went ahead would change this velocity.
    cart->entity.v = vec2{8.0f, 0.0f};
    quorl->towed_cart_id = entity_id{c.towed};
    quorl_drag_towed_cart(quorl, 1.0f / 240.0f);
    EXPECT_EQ(cart->entity.v, (vec2{8.0f, 0.0f})) << c.name;
    EXPECT_EQ(cart->entity.p, (world_pos{vec2{0.0f, 0.0f}})) << c.name;
    EXPECT_EQ(change_of(CommittedWorldObjectKind::ENTITY, 901), nullptr) << c.name;
    // The cow in the next unit must not be journalled either, although its id is a real one.
    EXPECT_EQ(change_of(CommittedWorldObjectKind::ENTITY, 905), nullptr) << c.name;
  }
  quorl_drag_towed_cart(nullptr, 1.0f / 240.0f);
}

}  // namespace
