#pragma once
// The behaviour leaves over the real item runtime: one grass unit of 2x2 chunks, quorl 900 of
// player 1 standing in the middle of tile (3, 3), an empty task manager, and helpers that read
// what the unit journalled.
#include <string>
#include <vector>

#include "game/block/block_world.h"
#include "game/simulation/tasks/task_repository.h"
#include "item_runtime_fixture.h"
#include "task_fixture.h"

class Behaviour_Leaf_Test : public Item_Runtime_Test {
 protected:
  static constexpr u64 QUORL = 900;
  static constexpr u64 PLAYER = 1;

  void SetUp() override {
    Item_Runtime_Test::SetUp();
    deinit_task_manager(&task_manager);
    init_task_manager(&task_manager);
    unit = grass_unit({0, 0}, 2);
    quorl = add_quorl(unit, QUORL, centre(3, 3));
    quorl->entity.owner_id = player_id{PLAYER};
    quorl->entity.entity_type = &type_info_Quorl;
  }
  void TearDown() override {
    deinit_task_manager(&task_manager);
    Item_Runtime_Test::TearDown();
  }

  // A stored task of the kind at the tile, owned by player 1 and held by the quorl.
  template <typename Kind>
  Kind* add_task(world_tile location) {
    Kind record{};
    init_task(&record.task, &task_manager, PLAYER, 0);
    record.task.location = location;
    record.task.assigned_quorl_id = entity_id{QUORL};
    record.task.state = TASK_STATE::RUNNING;
    Kind* task = task_add_to_storage(&task_manager, record);
    quorl->taskid = task->task.id;
    return task;
  }
  template <typename Kind>
  Kind* add_block(u64 id, vec2l pos) {
    Kind block{};
    block.block.id = id;
    block.block.pos = pos;
    if (!insert_block_into_world_storage(get_chunk(world_tile{pos}), block)) return nullptr;
    return reinterpret_cast<Kind*>(get_block_raw(id));
  }
  Cart* add_cart(u64 id, vec2 p, u64 owner = PLAYER) {
    Cart record;
    init(record, id, owner, p);
    entity_storage_add(unit->entities, record);
    register_entity_in_simulation_unit(id, unit);
    return reinterpret_cast<Cart*>(find_entity_in_storage(unit->entities, id));
  }
  // A stack of player 1 in the quorl's hands.
  u64 carried(const Type_Info* kind, s64 count, ITEM_STATE state = ITEM_STATE::NONE) {
    const u64 id = held(kind, count, PLAYER, make_entity_owner(QUORL), tile(3, 3));
    if (ItemStack* stack = get_item_raw(id)) stack->state = state;
    return id;
  }
  static ItemOwner owner_of(u64 stack) {
    ItemOwner owner{};
    get_item_owner(stack, &owner);
    return owner;
  }
  static world_tile tile_of(u64 stack) {
    world_tile pos{};
    get_item_pos_raw(stack, &pos);
    return pos;
  }
  // The net change the unit's or the host's journal holds for the object, or NONE.
  CommittedWorldOperation journalled(CommittedWorldObjectKind kind, u64 id) const {
    for (const CommittedChangeJournal* journal :
         {&unit->committed_changes, &game_simulation.authoritative_host.committed_changes}) {
      for (const CommittedWorldChange& c : journal->changes) {
        if (c.kind == kind && c.id == id) return c.operation;
      }
    }
    return CommittedWorldOperation::NONE;
  }

  SimulationUnit* unit = nullptr;
  Quorl* quorl = nullptr;
};
