// Creatures moving between the units of one node: a quorl waiting at its unit's edge crosses to
// its hand-off tile with its cart, cargo and task; the cases that leave it where it is; a quorl
// whose task another unit of the node executes; a creature that walked out of every unit is put
// back.
#include <functional>
#include <string>

#include "game/model/behaviour_nodes.h"
#include "game/simulation/inventory/item_storage_target.h"
#include "game/simulation/simulation_cluster_port.h"
#include "game/simulation/world/entity_migration.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/task_fixture.h"

namespace {

constexpr u64 MIGRATION_CART = 950;
constexpr u64 MIGRATION_COPY_HOLDER = 960;

vec2 migration_centre(s64 x, s64 y) { return v2(static_cast<f32>(x * 32 + 16), static_cast<f32>(y * 32 + 16)); }

// The fixture's unit (tiles 0..63) and a ready unit east of it (tiles 64..127); quorl 900 runs a
// task of its unit, tows cart 950 and carries stack 61, the cart stack 62.
class Entity_Migration_Test : public Task_World_Test {
 protected:
  void SetUp() override {
    Task_World_Test::SetUp();
    east = make_unit_with_chunks({2, 0}, 2);
    ASSERT_NE(east, nullptr);
    WalkTask record{};
    init_task(&record.task, &task_manager, 1, 0);
    record.task.assigned_quorl_id = entity_id{QUORL};
    record.task.state = TASK_STATE::RUNNING;
    record.task.executor_unit_id = simulation_unit_id{unit->id};
    record.task.executor_unit_epoch = unit->authority_epoch;
    ASSERT_TRUE(task_storage_add(*task_manager.tasks, record));
    task = find_task_in_storage(*task_manager.tasks, task_id_of(record.task));
    quorl->taskid = record.task.id;
    Cart* cart = add_cart(MIGRATION_CART, migration_centre(62, 5));
    ASSERT_NE(cart, nullptr);
    cart->state = CART_STATE::HITCHED;
    cart->hitched_quorl_id = entity_id{QUORL};
    quorl->towed_cart_id = entity_id{MIGRATION_CART};
    ASSERT_NE(put_stack(61, &type_info_Log, make_world_tile(63, 5), QUORL), nullptr);
    ASSERT_NE(put_stack(62, &type_info_Log, make_world_tile(62, 5), MIGRATION_CART), nullptr);
    ASSERT_EQ(quorl->entity.item_slots.slots.count, 1);
    // A walk node that planned the leg to the border, as the quorl's tree holds it.
    walk.hastargetpos = true;
    walk.hascalculatedpath = true;
    walk.path_continues = true;
    walk.handoff_pending = true;
    walk.handoff_tile = vec2l{64, 5};
    array_add(root.base.children, &walk.base);
    quorl->behaviour = &root.base;
  }
  void TearDown() override {
    array_free(root.base.children);
    if (Quorl* q = get_quorl_raw(QUORL)) q->behaviour = nullptr;
    Task_World_Test::TearDown();
  }

  Quorl* held_quorl(SimulationUnit* holder) {
    Entity* entity = find_entity_in_storage(holder->entities, QUORL);
    return entity && entity->entity_type == &type_info_Quorl ? reinterpret_cast<Quorl*>(entity) : nullptr;
  }
  static u64 pool_of(u64 stack) {
    ItemLocator locator{};
    return get_item_locator_for_target(stack, &locator) ? locator.pool_id : 0;
  }
  void mark(world_tile at, world_tile handoff) {
    quorl->entity.p = world_pos{migration_centre(at.x, at.y)};
    quorl->entity.handoff_pending = true;
    quorl->entity.handoff_tile = handoff;
  }

  SimulationUnit* east = nullptr;
  Task* task = nullptr;
  SequenceNode root{};
  WalkNode walk{};
};

TEST_F(Entity_Migration_Test, AWaitingQuorlCrossesToItsHandoffTileWithCartCargoAndTask) {
  struct Row {
    const char* name;
    vec2l stands_on;
    bool crosses;
  };
  const Row rows[] = {
      {"two tiles from its hand-off tile it stays waiting", {62, 5}, false},
      {"next to it it crosses", {63, 5}, true},
  };
  for (const Row& row : rows) {
    mark(world_tile{row.stands_on}, make_world_tile(64, 5));
    migrate_simulation_unit_entities(unit);
    if (!row.crosses) {
      EXPECT_EQ(held_quorl(unit), quorl) << row.name;
      EXPECT_TRUE(quorl->entity.handoff_pending) << row.name;
      EXPECT_EQ(unit->committed_changes.changes.count, 0) << row.name << ": nothing written";
      EXPECT_EQ(pool_of(61), unit->id) << row.name;
      continue;
    }
    ASSERT_EQ(held_quorl(unit), nullptr) << row.name;
    Quorl* moved = held_quorl(east);
    ASSERT_NE(moved, nullptr) << row.name;
    const vec2 centre = migration_centre(64, 5);
    EXPECT_EQ(static_cast<vec2>(moved->entity.p), centre);
    EXPECT_EQ(moved->target_p, centre);
    EXPECT_EQ(moved->path.count, 0);
    EXPECT_FALSE(moved->entity.handoff_pending);
    EXPECT_EQ(moved->entity.handoff_tile, (vec2l{0, 0}));
    EXPECT_FALSE(walk.handoff_pending || walk.hascalculatedpath || walk.path_continues) << "plans again from there";
    EXPECT_TRUE(walk.hastargetpos) << "the target is kept";
    Entity* cart = find_entity_in_storage(east->entities, MIGRATION_CART);
    ASSERT_NE(cart, nullptr) << "the hitched cart moved in the quorl's call";
    EXPECT_EQ(static_cast<vec2>(cart->p), centre);
    EXPECT_EQ(find_entity_in_storage(unit->entities, MIGRATION_CART), nullptr);
    EXPECT_EQ(*tilemap.entity_to_simulation_unit.find(QUORL), east->id);
    EXPECT_EQ(*tilemap.entity_to_simulation_unit.find(MIGRATION_CART), east->id);
    ASSERT_EQ(east->item_pool.stacks.count, 2);
    EXPECT_EQ(east->item_pool.stacks[0].id, 61u) << "the quorl's cargo first";
    EXPECT_EQ(east->item_pool.stacks[1].id, 62u);
    EXPECT_EQ(static_cast<u64>(task->executor_unit_id), east->id);
    EXPECT_EQ(task->executor_unit_epoch, east->authority_epoch);
  }
  // The cart's own turn in a later call does not move it again.
  migrate_simulation_unit_entities(east);
  EXPECT_NE(find_entity_in_storage(east->entities, MIGRATION_CART), nullptr);
}

// A quorl that walked into the east unit by position (no mark), and what keeps it home.
TEST_F(Entity_Migration_Test, AQuorlThatCannotTakeAllItsCargoOrWhoseCopyExistsStays) {
  quorl->entity.p = world_pos{migration_centre(65, 5)};
  get_entity_raw(MIGRATION_CART)->p = world_pos{migration_centre(64, 5)};
  quorl->behaviour = nullptr;
  struct Row {
    const char* name;
    std::function<void()> prepare;
  };
  const Row rows[] = {
      {"the east unit already holds a live copy",
       [&] {
         Quorl copy;
         init_entity(copy.entity, QUORL, 1, migration_centre(70, 5));
         copy.entity.entity_type = &type_info_Quorl;
         ASSERT_TRUE(entity_storage_add(east->entities, copy));
       }},
      {"the second of three stacks cannot move",
       [&] {
         ASSERT_NE(put_stack(63, &type_info_Log, make_world_tile(62, 5), MIGRATION_CART), nullptr);
         // Its locator names the right pool but no stack there: the move itself fails.
         set_item_locator_for_target(62, ItemLocator{unit->id, 999});
       }},
  };
  for (const Row& row : rows) {
    row.prepare();
    if (HasFatalFailure()) return;
    migrate_simulation_unit_entities(unit);
    EXPECT_EQ(held_quorl(unit), quorl) << row.name;
    EXPECT_NE(find_entity_in_storage(unit->entities, MIGRATION_CART), nullptr) << row.name;
    EXPECT_EQ(pool_of(61), unit->id) << row.name << ": the stack that moved came back";
    EXPECT_EQ(east->item_pool.stacks.count, 0) << row.name;
    EXPECT_EQ(static_cast<u64>(task->executor_unit_id), unit->id) << row.name;
    remove_entity_from_storage(east->entities, QUORL);
  }
  // With nothing in the way the same quorl moves, all three stacks with it.
  for (s64 i = 0; i < unit->item_pool.stacks.count; i++) {
    if (unit->item_pool.stacks[i].id == 62) set_item_locator_for_target(62, ItemLocator{unit->id, i});
  }
  migrate_simulation_unit_entities(unit);
  EXPECT_EQ(held_quorl(unit), nullptr);
  EXPECT_NE(held_quorl(east), nullptr);
  EXPECT_EQ(east->item_pool.stacks.count, 3);
  EXPECT_EQ(static_cast<u64>(task->executor_unit_id), east->id);
}

// The rows of a crossing reach the store apart: a node that died between them leaves the
// hydrated quorl behind the unit its task already names. While a running unit of this node
// executes the task in its epoch the task is this node's, and the two cross together.
TEST_F(Entity_Migration_Test, AQuorlCrossesWithATaskThatAnyRunningUnitOfThisNodeExecutes) {
  SimulationUnit* north = make_unit_with_chunks({0, 2}, 2);
  ASSERT_NE(north, nullptr);
  quorl->behaviour = nullptr;
  Entity* cart = get_entity_raw(MIGRATION_CART);
  struct Row {
    const char* name;
    SimulationUnit* executor;
    u64 epoch_ahead;
    bool executor_ready;
    u64 assigned;
    bool crosses;
    bool source_ready = true;  // false: a merge drains the quorl's own unit
  };
  const Row rows[] = {
      {"its task names the unit it walked into", east, 0, true, QUORL, true},
      {"its task names its own unit, which a merge drains", unit, 0, true, QUORL, true, false},
      {"its task names a third unit of this node", north, 0, true, QUORL, true},
      {"its task names its own unit", unit, 0, true, QUORL, true},
      {"the third unit in another epoch", north, 1, true, QUORL, false},
      {"the third unit not ready", north, 0, false, QUORL, false},
      {"another quorl runs the task", unit, 0, true, QUORL + 1, false},
  };
  for (const Row& row : rows) {
    // Home again in its own unit with cart and cargo, by the ordinary crossing back.
    if (held_quorl(unit) == nullptr) {
      held_quorl(east)->entity.p = world_pos{migration_centre(62, 5)};
      get_entity_raw(MIGRATION_CART)->p = world_pos{migration_centre(63, 5)};
      task->executor_unit_id = simulation_unit_id{east->id};
      task->executor_unit_epoch = east->authority_epoch;
      migrate_simulation_unit_entities(east);
      ASSERT_NE(held_quorl(unit), nullptr) << row.name;
    }
    Quorl* walker = held_quorl(unit);
    cart = get_entity_raw(MIGRATION_CART);
    ASSERT_NE(cart, nullptr) << row.name;
    walker->entity.p = world_pos{migration_centre(65, 5)};
    cart->p = world_pos{migration_centre(64, 5)};
    task->assigned_quorl_id = entity_id{row.assigned};
    task->executor_unit_id = simulation_unit_id{row.executor->id};
    task->executor_unit_epoch = row.executor->authority_epoch + row.epoch_ahead;
    north->ready = row.executor_ready;
    unit->ready = row.source_ready;

    migrate_simulation_unit_entities(unit);
    north->ready = true;
    unit->ready = true;
    task->assigned_quorl_id = entity_id{QUORL};
    if (!row.crosses) {
      EXPECT_EQ(held_quorl(unit), walker) << row.name;
      EXPECT_EQ(held_quorl(east), nullptr) << row.name;
      EXPECT_EQ(static_cast<u64>(task->executor_unit_id), row.executor->id) << row.name << ": the task untouched";
      EXPECT_EQ(pool_of(61), unit->id) << row.name;
      continue;
    }
    EXPECT_EQ(held_quorl(unit), nullptr) << row.name;
    ASSERT_NE(held_quorl(east), nullptr) << row.name;
    EXPECT_NE(find_entity_in_storage(east->entities, MIGRATION_CART), nullptr) << row.name;
    EXPECT_EQ(*tilemap.entity_to_simulation_unit.find(QUORL), east->id) << row.name;
    EXPECT_EQ(pool_of(61), east->id) << row.name;
    EXPECT_EQ(pool_of(62), east->id) << row.name;
    EXPECT_EQ(static_cast<u64>(task->executor_unit_id), east->id) << row.name << ": the task is with its quorl again";
    EXPECT_EQ(task->executor_unit_epoch, east->authority_epoch) << row.name;
  }
}

TEST_F(Entity_Migration_Test, ACreatureOutsideEveryUnitIsPutBackInsideItsOwn) {
  Cow record;
  init(record, 905, 1, v2(-40.0f, 100.5f));
  record.entity.v = v2(3.0f, 1.0f);
  record.state = COW_STATE::WALKING;
  record.target_p = world_pos{v2(-80.0f, 100.0f)};
  Push_Allocator heap(heap_allocator());
  array_add(record.path, make_world_tile(-3, 3));
  ASSERT_TRUE(entity_storage_add(unit->entities, record));
  register_entity_in_simulation_unit(905, unit);
  Task_Log log(VERBOSE);
  project_logger_data.enabled_user_flags |= Log_Subsystem::CONTENT;

  migrate_simulation_unit_entities(unit);
  Cow* cow = reinterpret_cast<Cow*>(find_entity_in_storage(unit->entities, 905));
  ASSERT_NE(cow, nullptr);
  EXPECT_EQ(static_cast<vec2>(cow->entity.p), migration_centre(0, 3)) << "the nearest tile of its unit";
  EXPECT_EQ(cow->entity.v, v2(0));
  EXPECT_EQ(cow->entity.a, v2(0));
  EXPECT_EQ(cow->state, COW_STATE::IDLE);
  EXPECT_EQ(cow->path.count, 0);
  EXPECT_EQ(static_cast<vec2>(cow->target_p), migration_centre(0, 3));
  EXPECT_EQ(log.count_containing(tprint("entity.migrate skipped: no unit at destination id=905 type=COW p=% "
                                        "source_unit=%",
                                        cow->entity.p, unit->id)),
            1u);
  array_free(cow->path);
}

}  // namespace
