// Area work (sow, reap), target work (cut, hunt), construction and craft orders with their
// task trees, against a small ready world.
#include "engine/format.h"
#include "game/block/block_getters.h"
#include "game/block/block_world.h"
#include "game/domain/game_commands.h"
#include "game/object/recipes.h"
#include "game/simulation/world/block_spawn.h"
#include "game/simulation/world/entity_spawn.h"
#include "game/simulation/tasks/task_completion.h"
#include "game/simulation/tasks/task_lifecycle.h"
#include "game/simulation/commands/world_commands.h"
#include "game/simulation/world_command_fixture.h"

namespace {

// Fixture for orders that create work. Tests send a command through run or execute, then check the
// returned error, object id and object count, the tasks left in task_manager and the commit
// journal. They share one world within a test, so an accepted command changes what a later one
// finds, and several tests rely on that order.
class Work_Command_Test : public World_Command_Test {
 protected:
  template <typename Kind>
  static s64 stored_count() {
    s64 n = 0;
    // Only active tasks count. A record can still sit in its bucket array after its task was
    // cancelled or finished, so the array's own count could be higher than the work outstanding.
    for (Kind& task : task_storage_of<Kind>()) n += task_is_active(&task.task);
    return n;
  }
  // Declared without a general body: each task kind lives in its own member array, so a kind needs
  // a specialisation below. Calling stored_count with a kind that has none fails at link time.
  template <typename Kind>
  static Bucket_Array<Kind, TASK_STORAGE_BUCKET_SIZE>& task_storage_of();
  static std::string error_text(const AuthoritativeCommandResult& result) { return tprint("%", result.error); }
};

template <>
Bucket_Array<SowTask, TASK_STORAGE_BUCKET_SIZE>& Work_Command_Test::task_storage_of<SowTask>() {
  return task_manager.tasks->_sowtask;
}
template <>
Bucket_Array<ReapTask, TASK_STORAGE_BUCKET_SIZE>& Work_Command_Test::task_storage_of<ReapTask>() {
  return task_manager.tasks->_reaptask;
}

}  // namespace

TEST_F(Work_Command_Test, SowingAReversedAreaPlantsEveryFreeGrassTile) {
  // The corners come in the wrong order on both axes and both ends are included: x runs from 2 to
  // 5, y from 3 to 7, which gives 4 * 5 = 20 tiles.
  AuthoritativeCommandResult result = run(PLAYER, make_sow_wheat_area_command({5, 7}, {2, 3}));
  ASSERT_TRUE(result.ok) << error_text(result);
  EXPECT_EQ(result.object_count, 20) << "4 x 5 tiles";
  EXPECT_EQ(stored_count<SowTask>(), 20);
  Wheat* first = get_wheat_from_pos({2, 3});
  ASSERT_NE(first, nullptr);
  // An area command makes many objects but returns one id. It is that of the wheat on the lowest
  // corner, {2, 3}, even though the command named that corner second.
  EXPECT_EQ(result.object_id, first->block.id) << "the first tile in row order";
  EXPECT_EQ(first->block.owner_id, PLAYER);
  EXPECT_EQ(journal_count(CommittedWorldObjectKind::BLOCK, CommittedWorldOperation::CREATE), 20);
  EXPECT_EQ(journal_count(CommittedWorldObjectKind::TASK_TREE, CommittedWorldOperation::CREATE), 20);

  // The same area with its corners swapped back. Each tile now carries wheat from the first
  // command, so no tile qualifies and the command as a whole is refused instead of succeeding with
  // a count of 0.
  AuthoritativeCommandResult again = run(PLAYER, make_sow_wheat_area_command({2, 3}, {5, 7}));
  EXPECT_EQ(again.error, AuthoritativeCommandError::NO_VALID_TARGETS) << "no free grass left";
}

TEST_F(Work_Command_Test, AreaRefusals) {
  // Needed by the row whose far corner is {70, 2}: that corner has to fall in a unit other than
  // the one holding {1, 1}.
  SimulationUnit* other = make_unit_with_chunks({2, 0}, 2);
  ASSERT_NE(other, nullptr);
  struct Row {
    const char* name;
    AuthenticatedGameCommand command;
    AuthoritativeCommandError error;
  };
  // Fills in the routing fields by hand, so that a row can spoil one of them while the rest stay
  // valid. The result goes straight to execute_authoritative_game_command, without the fixture's
  // helpers in between.
  auto routed = [&](u64 actor, GameCommand command) {
    AuthenticatedGameCommand queued{};
    queued.actor_id = actor;
    queued.command = command;
    queued.target_unit_id = unit->id;
    queued.authority_epoch = unit->authority_epoch;
    queued.topology_revision = simulation_topology_revision;
    return queued;
  };
  // Differs from an acceptable sow command in the epoch alone, so the refusal can only come from
  // the routing check and not from the area or the actor.
  AuthenticatedGameCommand stale = routed(PLAYER, make_sow_wheat_area_command({1, 1}, {2, 2}));
  stale.authority_epoch++;
  const Row rows[] = {
      {"actor 0", routed(0, make_sow_wheat_area_command({1, 1}, {2, 2})), AuthoritativeCommandError::INVALID_ACTOR},
      {"unknown player", routed(9, make_reap_wheat_area_command({1, 1}, {2, 2})), AuthoritativeCommandError::MISSING_PLAYER},
      {"corners in two units", routed(PLAYER, make_sow_wheat_area_command({1, 1}, {70, 2})),
       AuthoritativeCommandError::INVALID_AREA},
      {"area larger than its unit", routed(PLAYER, make_gather_berry_area_command({0, 0}, {1 << 20, 1 << 20})),
       AuthoritativeCommandError::INVALID_AREA},
      {"routed against an old epoch", stale, AuthoritativeCommandError::INVALID_AREA},
      {"nothing ripe", routed(PLAYER, make_reap_wheat_area_command({1, 1}, {9, 9})), AuthoritativeCommandError::NO_VALID_TARGETS},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(execute_authoritative_game_command(row.command).error, row.error) << row.name;
  }
  // A refused command must leave nothing behind, so after all the rows there is still no task of
  // any kind.
  EXPECT_EQ(task_manager.tasks->count, 0);
}

TEST_F(Work_Command_Test, ReapingTheSameAreaTwiceFindsNothingNew) {
  // Plants three wheats in a row: those at x 10 and 11 are grown, the one at x 12 is still
  // growing. State NONE clears the flags left by the spawn, so ripeness is the only difference
  // between them.
  for (s64 x = 10; x < 13; x++) {
    BlockSpawnResult planted = spawn_block_in_world<Wheat>(PLAYER, {x, 10});
    ASSERT_TRUE(planted.ok);
    Wheat* wheat = get_wheat_from_chunk({x, 10}, planted.id);
    wheat->block.state = BLOCK_STATE::NONE;
    wheat->wheatstate = x == 12 ? WHEAT_STATE::GROWING : WHEAT_STATE::GROWN;
  }
  AuthoritativeCommandResult first = run(PLAYER, make_reap_wheat_area_command({10, 10}, {12, 10}));
  ASSERT_TRUE(first.ok) << error_text(first);
  EXPECT_EQ(first.object_count, 2) << "the growing wheat is passed over";
  // The two grown wheats already have a reap task each and the third is still not ripe, so nothing
  // is left to assign. The stored count staying at 2 shows that no duplicate was made.
  AuthoritativeCommandResult second = run(PLAYER, make_reap_wheat_area_command({10, 10}, {12, 10}));
  EXPECT_EQ(second.error, AuthoritativeCommandError::NO_VALID_TARGETS);
  EXPECT_EQ(stored_count<ReapTask>(), 2);
}

TEST_F(Work_Command_Test, TargetsMustBeRealLiveAndFree) {
  Tree record{};
  record.block.id = 4242;
  record.block.pos = {8, 8};
  // Health has to be above 0 for the tree to be a valid target. The last check of this test sets
  // it to 0 to get the opposite answer.
  record.block.health = 50;
  BlockSpawnResult planted = attach_block_to_world(get_chunk(make_world_tile(8, 8)), record);
  ASSERT_TRUE(planted.ok);
  Tree* tree = get_tree_from_chunk({8, 8}, planted.id);
  ASSERT_NE(tree, nullptr);
  // Owner 0 makes the cow wild and open to hunting, while the one owned by PLAYER must be refused.
  // Both get the same health below, so ownership is what separates them.
  EntitySpawnResult wild = spawn_cow(0, {300, 300});
  EntitySpawnResult owned = spawn_cow(PLAYER, {340, 300});
  ASSERT_TRUE(wild.ok && owned.ok);
  get_entity(wild.id)->health = 40;  // the test defaults leave creatures at health 0
  get_entity(owned.id)->health = 40;
  u64 quorl = execute(PLAYER, make_spawn_entity_command(ENTITY_TYPE::QUORL, {4, 4})).object_id;
  struct Row {
    const char* name;
    GameCommand command;
    AuthoritativeCommandError error;
  };
  // The rows run in order against one world. Each "again" row depends on the accepted row before
  // it having created the task, and the refused rows before that must leave the target free.
  // Reordering them changes the expected errors.
  const Row rows[] = {
      {"tree at the wrong position", make_cut_tree_target_command({9, 8}, planted.id),
       AuthoritativeCommandError::INVALID_RESOURCE_TARGET},
      {"tree id unknown", make_cut_tree_target_command({8, 8}, 12345), AuthoritativeCommandError::INVALID_RESOURCE_TARGET},
      {"tree in an unloaded chunk", make_cut_tree_target_command({900, 8}, planted.id), AuthoritativeCommandError::MISSING_CHUNK},
      {"tree", make_cut_tree_target_command({8, 8}, planted.id), AuthoritativeCommandError::NONE},
      {"the same tree again", make_cut_tree_target_command({8, 8}, planted.id), AuthoritativeCommandError::TARGET_ALREADY_ASSIGNED},
      {"owned cow", make_hunt_target_command(owned.id), AuthoritativeCommandError::INVALID_RESOURCE_TARGET},
      {"a quorl", make_hunt_target_command(quorl), AuthoritativeCommandError::INVALID_RESOURCE_TARGET},
      {"wild cow", make_hunt_target_command(wild.id), AuthoritativeCommandError::NONE},
      {"the same cow again", make_hunt_target_command(wild.id), AuthoritativeCommandError::TARGET_ALREADY_ASSIGNED},
  };
  for (const Row& row : rows) EXPECT_EQ(execute(PLAYER, row.command).error, row.error) << row.name;

  tree->block.health = 0;
  Task* cut = &find_active_woodcut_task_for_tree(planted.id)->task;
  // The woodcut task from the rows above has to go first. With it still active the tree would be
  // refused as TARGET_ALREADY_ASSIGNED, and the check on health would not be reached.
  task_cancel(cut, "test", 0);
  EXPECT_EQ(execute(PLAYER, make_cut_tree_target_command({8, 8}, planted.id)).error,
            AuthoritativeCommandError::INVALID_RESOURCE_TARGET)
      << "a tree at health 0";
}

TEST_F(Work_Command_Test, PlacedBuildingGetsABuildTaskWithItsHaulChild) {
  AuthoritativeCommandResult placed = run(PLAYER, make_place_block_command({12, 3}, BLOCK_TYPE::WALL, WORKSHOP_TYPE::NONE));
  ASSERT_TRUE(placed.ok) << error_text(placed);
  Block* wall = get_block_raw(placed.object_id);
  ASSERT_NE(wall, nullptr);
  EXPECT_TRUE(has_flag(wall->state, BLOCK_STATE::BUILDING));
  ASSERT_EQ(task_manager.tasks->_buildtask.count(), 1);
  BuildTask& build = *task_manager.tasks->_buildtask.begin();
  EXPECT_EQ(static_cast<u64>(build.blockid), placed.object_id);
  ASSERT_EQ(build.task.children.count, 1);
  // Children are stored as task ids, not pointers, so the haul task has to be looked up before its
  // kind can be tested.
  Task* haul = get_task(static_cast<u64>(build.task.children[0]));
  ASSERT_TRUE(task_is<BuildsiteHaulTask>(haul));
  // The build task and its haul child are journalled together: two tasks, but one TASK_TREE record
  // for the whole tree.
  EXPECT_EQ(journal_count(CommittedWorldObjectKind::TASK_TREE, CommittedWorldOperation::CREATE), 1);
}

// Adds a bread recipe and two finished, idle workshops of PLAYER. The bakery can make bread; the
// mill is there to be the wrong kind of workshop for it. Crafts start only when a test calls the
// scheduler itself, so each test decides when a tree may appear.
class Craft_Order_Test : public Work_Command_Test {
 protected:
  void SetUp() override {
    Work_Command_Test::SetUp();
    // The recipes are reset here and again in TearDown, so the bread recipe neither meets
    // leftovers from an earlier test nor reaches a later one.
    reset_recipes();
    Recipe bread{};
    bread.primary_output = &type_info_Bread;
    bread.workshop_type = WORKSHOP_TYPE::BAKERY;
    bread.input_count = 2;
    // One bread takes 3 flour and 1 berry. The haul amounts expected by the scheduler test follow
    // from these numbers and from the order of the inputs.
    bread.inputs[0] = {&type_info_Flour, 3};
    bread.inputs[1] = {&type_info_Berry, 1};
    array_add(recipes, bread);
    bakery = place_workshop({20, 20}, WORKSHOP_TYPE::BAKERY);
    mill = place_workshop({24, 20}, WORKSHOP_TYPE::MILL);
  }
  // The order arrays must be freed before the base TearDown, because bakery and mill point into
  // chunk storage that is released there.
  void TearDown() override {
    reset_recipes();
    array_free(bakery->orders);  // the chunk's release leaves a workshop's runtime to its owner
    array_free(mill->orders);
    Work_Command_Test::TearDown();
  }
  // Skips construction by setting the block and workshop states by hand. The spawn is checked with
  // EXPECT_TRUE because the ASSERT macros return without a value and cannot be used in a function
  // that returns a pointer.
  Workshop* place_workshop(vec2l pos, WORKSHOP_TYPE type) {
    BlockSpawnResult spawned = spawn_workshop(PLAYER, pos, type);
    EXPECT_TRUE(spawned.ok);
    Workshop* workshop = get_workshop_from_chunk(pos, spawned.id);
    workshop->block.state = BLOCK_STATE::NONE;
    workshop->workshopstate = WORKSHOP_STATE::IDLE;
    return workshop;
  }
  GameCommand order(Workshop* workshop, CRAFT_ORDER_TYPE type, const Type_Info* kind, s32 amount) {
    return make_add_craft_order_command(workshop->block.pos, workshop->block.id, type, kind, amount);
  }
  Workshop* bakery = nullptr;
  Workshop* mill = nullptr;
};

TEST_F(Craft_Order_Test, OrdersAreValidatedAndBounded) {
  // The amount 7 is deliberately meaningless for an endless order: it is neither refused nor kept,
  // but replaced by 0.
  AuthoritativeCommandResult infinite = execute(PLAYER, order(bakery, CRAFT_ORDER_TYPE::INFINITE, &type_info_Bread, 7));
  ASSERT_TRUE(infinite.ok) << error_text(infinite);
  ASSERT_EQ(bakery->orders.count, 1);
  EXPECT_EQ(bakery->orders[0].amount, 0) << "INFINITE is stored with amount 0";
  EXPECT_EQ(bakery->orders[0].id, infinite.object_id);

  struct Row {
    const char* name;
    u64 actor;
    GameCommand command;
    AuthoritativeCommandError error;
  };
  // Player 6 has to exist, otherwise the row for another player's workshop would fail on the
  // missing player before ownership is looked at.
  add_player(6);
  const Row rows[] = {
      {"MANY 0", PLAYER, order(bakery, CRAFT_ORDER_TYPE::MANY, &type_info_Bread, 0), AuthoritativeCommandError::INVALID_CRAFT_ORDER},
      {"MANY -3", PLAYER, order(bakery, CRAFT_ORDER_TYPE::MANY, &type_info_Bread, -3), AuthoritativeCommandError::INVALID_CRAFT_ORDER},
      {"type 3", PLAYER, order(bakery, static_cast<CRAFT_ORDER_TYPE>(3), &type_info_Bread, 2),
       AuthoritativeCommandError::INVALID_CRAFT_ORDER},
      {"bread at a mill", PLAYER, order(mill, CRAFT_ORDER_TYPE::MANY, &type_info_Bread, 2), AuthoritativeCommandError::INVALID_CRAFT_ORDER},
      {"no recipe", PLAYER, order(bakery, CRAFT_ORDER_TYPE::MANY, &type_info_Log, 2), AuthoritativeCommandError::INVALID_CRAFT_ORDER},
      {"another player's workshop", 6, order(bakery, CRAFT_ORDER_TYPE::MANY, &type_info_Bread, 2),
       AuthoritativeCommandError::WORKSHOP_NOT_OWNED},
      {"wrong position", PLAYER, make_add_craft_order_command({21, 20}, bakery->block.id, CRAFT_ORDER_TYPE::MANY, &type_info_Bread, 2),
       AuthoritativeCommandError::BLOCK_LOOKUP_FAILED},
      {"cancel of an unknown order", PLAYER, make_cancel_craft_order_command(bakery->block.pos, bakery->block.id, 999),
       AuthoritativeCommandError::CRAFT_ORDER_NOT_FOUND},
  };
  for (const Row& row : rows) EXPECT_EQ(execute(row.actor, row.command).error, row.error) << row.name;
  // Still just the INFINITE order from the start: none of the refused rows added or removed one.
  EXPECT_EQ(bakery->orders.count, 1);

  // Starts at 1 because the INFINITE order already takes one place, so this adds
  // MAX_CRAFT_ORDERS_PER_WORKSHOP - 1 orders and fills the list exactly.
  for (s64 i = 1; i < MAX_CRAFT_ORDERS_PER_WORKSHOP; i++) {
    ASSERT_TRUE(execute(PLAYER, order(bakery, CRAFT_ORDER_TYPE::MANY, &type_info_Bread, 1)).ok) << i;
  }
  // The same command was accepted on each pass of the loop above, so only the full list can be the
  // reason for this refusal.
  EXPECT_EQ(execute(PLAYER, order(bakery, CRAFT_ORDER_TYPE::MANY, &type_info_Bread, 1)).error,
            AuthoritativeCommandError::INVALID_CRAFT_ORDER)
      << "one order past the cap";
  EXPECT_EQ(bakery->orders.count, MAX_CRAFT_ORDERS_PER_WORKSHOP);
}

TEST_F(Craft_Order_Test, SchedulerMakesOneTreeWithHaulsOnlyForMissingInputs) {
  // The bakery holds 2 of the 3 flour and no berries.
  ItemStack* flour = items->put(&type_info_Flour, 2, PLAYER, world_tile{bakery->block.pos});
  ASSERT_NE(flour, nullptr);
  // Slot 0 stands for the flour because it is the first stack this test puts into items. Putting
  // another item in before it would hand the bakery the wrong slot.
  array_add(bakery->item_slots.slots, items->slot(0));
  ASSERT_TRUE(execute(PLAYER, order(bakery, CRAFT_ORDER_TYPE::MANY, &type_info_Bread, 2)).ok);
  ASSERT_TRUE(execute(PLAYER, order(bakery, CRAFT_ORDER_TYPE::MANY, &type_info_Bread, 1)).ok);

  // Two orders are waiting, yet one pass makes one tree, and it belongs to the order that was
  // added first.
  EXPECT_EQ(schedule_authoritative_workshop_crafts(), 1);
  ASSERT_EQ(task_manager.tasks->_crafttask.count(), 1);
  CraftTask& craft = *task_manager.tasks->_crafttask.begin();
  EXPECT_EQ(craft.craftorderid, craftorder_id{bakery->orders[0].id});
  EXPECT_EQ(bakery->orders[0].state, CRAFT_ORDER_STATE::INPROGRESS);
  // One haul child for each input that falls short, in the order of the recipe's inputs: flour
  // first, then berry.
  ASSERT_EQ(craft.task.children.count, 2);
  CraftHaulTask* flour_haul = task_as<CraftHaulTask>(get_task(static_cast<u64>(craft.task.children[0])));
  CraftHaulTask* berry_haul = task_as<CraftHaulTask>(get_task(static_cast<u64>(craft.task.children[1])));
  ASSERT_TRUE(flour_haul && berry_haul);
  EXPECT_EQ(flour_haul->item_type, &type_info_Flour);
  // The need is worked out for a single craft, not for the whole order of 2: 3 flour less the 2 in
  // the slot leaves 1. For both breads it would have been 6 - 2 = 4.
  EXPECT_EQ(flour_haul->itemamount, 1) << "only the missing flour";
  EXPECT_EQ(berry_haul->itemamount, 1);

  EXPECT_EQ(schedule_authoritative_workshop_crafts(), 0) << "one order in progress per workshop";
  EXPECT_EQ(bakery->orders[1].state, CRAFT_ORDER_STATE::NONE);

  // TearDown frees only the orders, so the slot array is released here. The bakery is now short of
  // all its flour, but the order in progress still keeps the scheduler from making a second tree.
  array_free(bakery->item_slots.slots);
  EXPECT_EQ(schedule_authoritative_workshop_crafts(), 0);
}

// A craft tree whose haul fails hands its order back; the workshop gets no new tree for it
// before a wait that doubles with each failure, so a haul that cannot arrive is not made again
// on every tick.
TEST_F(Craft_Order_Test, AFailedCraftTreeIsMadeAgainOnlyAfterAGrowingWait) {
  ASSERT_TRUE(execute(PLAYER, order(bakery, CRAFT_ORDER_TYPE::INFINITE, &type_info_Bread, 0)).ok);
  // The test drives the scheduling clock by hand. From 100, the failures fall at 100, 105 and 115,
  // and the new trees come at 105, 115 and 135.
  game_simulation.authoritative_scheduling_seconds = 100;
  ASSERT_EQ(schedule_authoritative_workshop_crafts(), 1);
  for (f64 wait : {5.0, 10.0, 20.0}) {
    CraftTask* craft = nullptr;
    // Failed trees may still be in storage, so the first entry need not be the current one. The
    // active task is the tree made by the latest scheduling pass.
    for (CraftTask& candidate : task_manager.tasks->_crafttask) {
      if (task_is_active(&candidate.task)) craft = &candidate;
    }
    ASSERT_NE(craft, nullptr) << wait;
    ASSERT_GT(craft->task.children.count, 0) << wait;
    Task* haul = get_task(static_cast<u64>(craft->task.children[0]));
    ASSERT_TRUE(task_is<CraftHaulTask>(haul)) << wait;
    haul->walk_failed = true;
    // Failing the haul is enough: the failure ends the parent craft task too and puts its order
    // back to NONE, ready to be scheduled again.
    finish_failed_task(haul, 0);
    EXPECT_FALSE(task_is_active(&craft->task)) << wait;
    EXPECT_EQ(bakery->orders[0].state, CRAFT_ORDER_STATE::NONE) << "the order waits again";
    const f64 failed = game_simulation.authoritative_scheduling_seconds;
    // Probes both sides of the limit. In the first round the pass at 104.9 must make nothing and
    // the one at 105 must make a tree, which the next round then fails.
    game_simulation.authoritative_scheduling_seconds = failed + wait - 0.1;
    EXPECT_EQ(schedule_authoritative_workshop_crafts(), 0) << wait;
    game_simulation.authoritative_scheduling_seconds = failed + wait;
    EXPECT_EQ(schedule_authoritative_workshop_crafts(), 1) << wait;
  }
}

TEST_F(Craft_Order_Test, CancellingAnOrderInProgressCancelsItsTaskAndIdlesTheWorkshop) {
  AuthoritativeCommandResult added = execute(PLAYER, order(bakery, CRAFT_ORDER_TYPE::INFINITE, &type_info_Bread, 0));
  ASSERT_TRUE(added.ok);
  ASSERT_EQ(schedule_authoritative_workshop_crafts(), 1);
  CraftTask& craft = *task_manager.tasks->_crafttask.begin();
  // No craft is really running, so its traces are set by hand. Without them the checks for IDLE,
  // progress 0 and no active recipe could pass even if cancelling reset nothing.
  bakery->workshopstate = WORKSHOP_STATE::CRAFTING;
  bakery->craft_progress = 0.5f;
  bakery->has_active_recipe = true;

  AuthoritativeCommandResult cancelled =
      execute(PLAYER, make_cancel_craft_order_command(bakery->block.pos, bakery->block.id, added.object_id));
  ASSERT_TRUE(cancelled.ok) << error_text(cancelled);
  EXPECT_EQ(cancelled.object_id, added.object_id);
  EXPECT_EQ(bakery->orders.count, 0);
  EXPECT_FALSE(task_is_active(&craft.task)) << "the craft task was cancelled";
  EXPECT_EQ(bakery->workshopstate, WORKSHOP_STATE::IDLE);
  EXPECT_EQ(bakery->craft_progress, 0.0f);
  EXPECT_FALSE(bakery->has_active_recipe);
  EXPECT_EQ(journal_count(CommittedWorldObjectKind::CRAFT_ORDER, CommittedWorldOperation::DESTROY), 1);
}
