#pragma once
// The real item runtime with a task manager: one grass unit of 2x2 chunks, quorl 50 of player 7
// at tile (4, 4), blocks and tasks made to order, production events collected, and readers of
// the unit's journal.
#include <vector>

#include "game/block/block_world.h"
#include "game/simulation/behaviours/behaviour_runtime.h"
#include "game/simulation/tasks/task_repository.h"
#include "item_runtime_fixture.h"
#include "support/log_capture.h"

// Captures the log at a level with the Tasks section on (it is off by default).
struct Task_Log_Capture : Captured_Log {
  explicit Task_Log_Capture(Project_Log_Level level = NORMAL) : Captured_Log(level) {
    project_logger_data.enabled_user_flags |= Log_Subsystem::TASKS;
  }
};

class Quorl_Leaf_Test : public Item_Runtime_Test {
 public:  // table rows reach the helpers through a reference
  static constexpr u64 PLAYER = 7;
  static constexpr u64 QUORL = 50;
  static constexpr f32 TICK = 1.0f / 240.0f;

  void SetUp() override {
    Item_Runtime_Test::SetUp();
    deinit_task_manager(&task_manager);
    init_task_manager(&task_manager);
    unit = grass_unit({0, 0}, 2);
    quorl = add_quorl(unit, QUORL, centre(4, 4));
    quorl->entity.owner_id = player_id{PLAYER};
  }
  void TearDown() override {
    deinit_task_manager(&task_manager);
    Item_Runtime_Test::TearDown();
  }

  static std::vector<EconomicProductionEvent> events() { return recorded_events(); }

  template <typename Kind>
  static Kind* add_task(vec2l location, u64 owner = PLAYER) {
    Kind record{};
    init_task(&record.task, &task_manager, owner, 0);
    record.task.location = world_tile{location};
    return task_add_to_storage(&task_manager, record);
  }
  // Stores a copy of the block in its chunk; the stored block, or null.
  template <typename Kind>
  static Kind* add_block(Kind block, u64 id, vec2l pos) {
    block.block.id = id;
    block.block.owner_id = PLAYER;
    block.block.pos = pos;
    if (!insert_block_into_world_storage(get_chunk(world_tile{pos}), block)) return nullptr;
    return reinterpret_cast<Kind*>(get_block_raw(id));
  }

  // The operation journalled for the object in the unit, or NONE.
  CommittedWorldOperation journalled(CommittedWorldObjectKind kind, u64 id) const {
    for (const CommittedWorldChange& c : unit->committed_changes.changes) {
      if (c.kind == kind && c.id == id) return c.operation;
    }
    return CommittedWorldOperation::NONE;
  }
  CommittedWorldOperation block_journalled(u64 id) const { return journalled(CommittedWorldObjectKind::BLOCK, id); }
  // Live stacks of the kind on the ground of the unit, as (id) in pool order.
  std::vector<u64> ground_stacks(const Type_Info* kind) const {
    std::vector<u64> out;
    for (const ItemStack& s : unit->item_pool.stacks) {
      ItemOwner owner{};
      if (s.item_type == kind && !has_flag(s.state, ITEM_STATE::DESTROYED) && get_item_owner(s.id, &owner) &&
          owner.kind == OWNER_KIND::SIMULATION_UNIT) {
        out.push_back(s.id);
      }
    }
    return out;
  }
  static ItemOwner owner_of(u64 id) {
    ItemOwner owner{};
    get_item_owner(id, &owner);
    return owner;
  }

  SimulationUnit* unit = nullptr;
  Quorl* quorl = nullptr;
};
