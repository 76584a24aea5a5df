#pragma once
// A clean simulation world with an empty task manager per test, and a log capture with the
// Tasks section switched on (it is off by default).
#include <string>
#include <vector>

#include "game/block/block_world.h"
#include "game/entity/creatures.h"
#include "game/entity/entity_storage.h"
#include "game/item/item_pool.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/tasks/task_repository.h"
#include "simulation_fixture.h"
#include "support/log_capture.h"

class Task_Test : public Simulation_Test {
 protected:
  void SetUp() override {
    Simulation_Test::SetUp();
    deinit_task_manager(&task_manager);
    init_task_manager(&task_manager);
  }
  void TearDown() override {
    deinit_task_manager(&task_manager);
    Simulation_Test::TearDown();
  }

  // The next id the allocator would hand out (reading it does not take one).
  static s64 next_id_counter() {
    return game_simulation.runtime.persistent_id_allocator.next_counter_raw.load();
  }

  template <typename Kind>
  static Kind* add_root(u64 owner = 1, vec2l location = {0, 0}) {
    Kind record{};
    init_task(&record.task, &task_manager, owner, 0);
    record.task.location = world_tile{location};
    return task_add_root(&task_manager, record);
  }
  template <typename Kind>
  static Kind* add_child(u64 parent, u64 owner = 1) {
    Kind record{};
    init_task(&record.task, &task_manager, owner, parent);
    return task_add_child(&task_manager, parent, record);
  }
};

// Captures the log with the Tasks section on.
struct Task_Log : Captured_Log {
  explicit Task_Log(Project_Log_Level level = NORMAL) : Captured_Log(level) {
    project_logger_data.enabled_user_flags |= Log_Subsystem::TASKS;
  }
};

// A 2x2-chunk unit with quorl 900 at tile (1, 1), stacks put into the unit's real pool (a
// carried one is dropped by the real item runtime), and behaviour trees counted when released.
class Task_World_Test : public Task_Test {
 protected:
  static constexpr u64 QUORL = 900;

  void SetUp() override {
    Task_Test::SetUp();
    unit = make_unit_with_chunks({0, 0}, 2);
    unit_id = unit->id;
    quorl = add_quorl(QUORL, {48, 48});
    released_trees = 0;
    set_behaviour_tree_release([](BehaviourNode*) { released_trees++; });
  }
  void TearDown() override {
    Task_Test::TearDown();  // still counting: a quorl freed here may hold the fake tree
    set_behaviour_tree_release(nullptr);
  }

  Quorl* add_quorl(u64 id, vec2 p) {
    Quorl record;
    init_entity(record.entity, id, 1, p);
    record.entity.entity_type = &type_info_Quorl;
    record.entity.health = 100;
    entity_storage_add(unit->entities, record);
    register_entity_in_simulation_unit(id, unit);
    return reinterpret_cast<Quorl*>(find_entity_in_storage(unit->entities, id));
  }
  Cart* add_cart(u64 id, vec2 p) {
    Cart record;
    init(record, id, 1, p);
    entity_storage_add(unit->entities, record);
    register_entity_in_simulation_unit(id, unit);
    return reinterpret_cast<Cart*>(find_entity_in_storage(unit->entities, id));
  }

  // A stack on the ground at the tile, or carried by the entity when carrier is not 0.
  ItemStack* put_stack(u64 id, const Type_Info* kind, world_tile tile, u64 carrier = 0,
                       ITEM_STATE state = ITEM_STATE::NONE) {
    ItemStack stack{};
    stack.id = id;
    stack.owner_id = 1;
    stack.item_type = kind;
    stack.count = 5;
    stack.state = state;
    ItemSlot slot{};
    slot.owner = carrier ? ItemOwner{OWNER_KIND::ENTITY, carrier} : ItemOwner{OWNER_KIND::SIMULATION_UNIT, unit_id};
    slot.pos = tile;
    if (!item_pool_add(unit_id, stack, slot)) return nullptr;
    return get_item_raw(id);
  }
  static bool on_ground(u64 stack) {
    ItemOwner owner{};
    return get_item_owner(stack, &owner) && owner.kind == OWNER_KIND::SIMULATION_UNIT;
  }

  // The quorl holds the task as assignment leaves it, with a tree and a path.
  void give_task(Quorl* q, Task* task, TASK_STATE state = TASK_STATE::RUNNING) {
    static char fake_tree;
    task->assigned_quorl_id = q->entity.id;
    task->state = state;
    task->executor_unit_id = simulation_unit_id{unit_id};
    task->executor_unit_epoch = 3;
    q->assigned = true;
    q->taskid = task->id;
    q->state = QUORL_STATE::WALKING;
    q->behaviour = reinterpret_cast<BehaviourNode*>(&fake_tree);
    Push_Allocator heap(heap_allocator());
    array_add(q->path, world_tile{{2, 2}});
  }

  // The net change recorded for the object in the unit's or the host's journal.
  const CommittedWorldChange* change_of(CommittedWorldObjectKind kind, u64 id) const {
    for (const CommittedChangeJournal* journal :
         {&unit->committed_changes, &game_simulation.authoritative_host.committed_changes}) {
      for (const CommittedWorldChange& change : journal->changes) {
        if (change.kind == kind && change.id == id) return &change;
      }
    }
    return nullptr;
  }
  bool destroyed(const Task* task) const {
    const CommittedWorldChange* change = change_of(CommittedWorldObjectKind::TASK, task_id_of(*task));
    return change && change->operation == CommittedWorldOperation::DESTROY;
  }

  template <typename Kind>
  Kind* add_block(u64 id, vec2l pos) {
    Kind block{};
    block.block.id = id;
    block.block.pos = pos;
    if (!insert_block_into_world_storage(get_chunk(world_tile{pos}), block)) return nullptr;
    return reinterpret_cast<Kind*>(get_block_raw(id));
  }

  SimulationUnit* unit = nullptr;
  Quorl* quorl = nullptr;
  static inline u64 unit_id = 0;
  static inline int released_trees = 0;
};
