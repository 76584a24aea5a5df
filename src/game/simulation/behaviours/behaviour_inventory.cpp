// The equip-tool leaf (see behaviour_inventory.h) and the dispatch of the inventory leaves.
// Worker of the quorl's unit only.
#include "game/simulation/behaviours/behaviour_inventory.h"

#include "game/world/chunk.h"
#include "game/world/coordinates.h"
#include "game/entity/creatures.h"
#include "game/item/item_pool.h"
#include "game/item/item_records.h"
#include "game/simulation/behaviours/behaviour_runtime.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/inventory/item_storage_target.h"
#include "game/simulation/tasks/task_release.h"
#include "game/simulation/world/simulation_units.h"
#include "game/model/task_manager.h"

namespace {

using R = BehaviourReturnType;


bool tool_fits_task(const ItemStack* tool, const Quorl* quorl, const Task* task) {
  if (!tool || has_flag(tool->state, ITEM_STATE::DESTROYED)) return false;
  if (tool->owner_id != static_cast<u64>(quorl->entity.owner_id)) return false;
  return item_tool_capability(tool->item_type, task->tool.action, task->tool.minimum_power) != nullptr;
}

// The quorl puts down whatever other tool it holds; false when that tool cannot be dropped.
bool put_down_other_tool(Quorl* quorl, u64 claimed) {
  const u64 equipped = static_cast<u64>(quorl->equipped_tool_id);
  if (equipped == 0 || equipped == claimed) return true;
  if (!drop_entity_stack_to_world(equipped, quorl_tile(quorl))) return false;
  quorl->equipped_tool_id = item_id{0};
  return true;
}

}  // namespace

BehaviourReturnType update_equip_tool_node(Quorl* quorl, Task* task) {
  if (!quorl || !task) return R::FAILURE;
  const u64 tool_id = static_cast<u64>(task->claimed_tool_id);
  // A tool in another unit's pool is not this job's to take. A quorl that has walked onto another
  // unit's tile waits for the crossing step to move it there; otherwise the task fails and its
  // release hands the claim to the main thread.
  if (item_held_by_other_unit(tool_id)) {
    const Chunk* chunk = get_chunk(quorl_tile(quorl));
    return chunk && chunk->unit && chunk->unit != simulation_unit_worker ? R::RUNNING : R::FAILURE;
  }
  if (!tool_fits_task(get_item_raw(tool_id), quorl, task)) return R::FAILURE;
  if (!put_down_other_tool(quorl, tool_id)) return R::FAILURE;
  // The drop may have moved stacks within the pool: look the tool up again.
  ItemStack* tool = get_item_raw(tool_id);
  if (!tool) return R::FAILURE;
  tool->state = tool->state & ~ITEM_STATE::RESERVED;
  if (!transfer_item_between_owners_transactional(tool_id, make_entity_owner(quorl_id(quorl)), quorl_tile(quorl),
                                                  publish_committed_item_move)) {
    // The claim is given up on the tool itself; publish that, or the stored copy stays reserved
    // while the task's release (which sees an unreserved tool) leaves it alone.
    publish_item_state_update(get_item_raw(tool_id));
    return R::FAILURE;
  }
  quorl->equipped_tool_id = item_id{tool_id};
  task->claimed_tool_id = item_id{0};  // later walks head for the work site, not the tool
  record_entity_committed_change(&quorl->entity, CommittedWorldOperation::UPDATE);
  record_task_committed_change(task, CommittedWorldOperation::UPDATE, quorl_id(quorl), false);
  return R::SUCCESS;
}

BehaviourReturnType update_behaviour_inventory_node(Quorl* quorl, BehaviourNode* node, Task* task, f32 dt) {
  switch (behaviour_node_kind(node)) {
    case BehaviourNodeKind::EQUIP_TOOL: return update_equip_tool_node(quorl, task);
    case BehaviourNodeKind::ITEM_PICKUP: return update_item_pickup_node(quorl, task);
    case BehaviourNodeKind::ITEM_DROP: return update_item_drop_node(quorl, node, task, dt);
    default: return R::FAILURE;
  }
}
