// Ticking behaviour trees: dispatch by node kind, and the root and sequence semantics.
// State: runs on the worker of the quorl's unit; reads the task storage.
#include "game/simulation/behaviours/behaviour_runtime.h"

#include "game/model/task_manager.h"

namespace {

using Leaf_Updater = BehaviourReturnType (*)(Quorl*, BehaviourNode*, Task*, f32);

Leaf_Updater updater_of(BehaviourNodeKind kind) {
  switch (kind) {
    case BehaviourNodeKind::ROOT:
    case BehaviourNodeKind::SEQUENCE:
      return update_behaviour_composite_node;
    case BehaviourNodeKind::WALK:
      return update_behaviour_movement_node;
    case BehaviourNodeKind::BUILD:
    case BehaviourNodeKind::SOW:
    case BehaviourNodeKind::REAP:
    case BehaviourNodeKind::GATHER:
    case BehaviourNodeKind::SET_RECIPE:
    case BehaviourNodeKind::CRAFT:
    case BehaviourNodeKind::WOOD_CUT:
    case BehaviourNodeKind::MINE_ORE:
      return update_behaviour_work_node;
    case BehaviourNodeKind::EQUIP_TOOL:
    case BehaviourNodeKind::ITEM_PICKUP:
    case BehaviourNodeKind::ITEM_DROP:
      return update_behaviour_inventory_node;
    case BehaviourNodeKind::HITCH_CART:
    case BehaviourNodeKind::CART_UNLOAD:
    case BehaviourNodeKind::UNHITCH_CART:
    case BehaviourNodeKind::ATTACK:
    case BehaviourNodeKind::EAT:
    case BehaviourNodeKind::SLEEP:
      return update_behaviour_combat_needs_node;
    default:
      return nullptr;
  }
}

BehaviourReturnType update_root(Quorl* quorl, BehaviourNode* root, f32 dt) {
  if (root->children.count == 0) return BehaviourReturnType::FAILURE;
  BehaviourNode* child = root->children[0];
  if (!child) return BehaviourReturnType::FAILURE;
  if (child->hasresolved) return child->result;
  return update_node(quorl, child, dt);
}

// Runs the unresolved children in order within one call, so leaves that finish at once let the
// next one start in the same tick; the first failure ends the sequence.
BehaviourReturnType update_sequence(Quorl* quorl, BehaviourNode* sequence, f32 dt) {
  for (BehaviourNode* child : sequence->children) {
    if (!child) return BehaviourReturnType::FAILURE;
    if (child->hasresolved) {
      if (child->result == BehaviourReturnType::FAILURE) return BehaviourReturnType::FAILURE;
      continue;
    }
    BehaviourReturnType result = update_node(quorl, child, dt);
    if (result == BehaviourReturnType::RUNNING) return result;
    child->hasresolved = true;
    child->result = result == BehaviourReturnType::SUCCESS ? result : BehaviourReturnType::FAILURE;
    if (child->result == BehaviourReturnType::FAILURE) return BehaviourReturnType::FAILURE;
  }
  return BehaviourReturnType::SUCCESS;
}

}  // namespace

BehaviourReturnType update_node(Quorl* quorl, BehaviourNode* node, f32 dt) {
  if (!node) return BehaviourReturnType::FAILURE;
  Leaf_Updater updater = updater_of(behaviour_node_kind(node));
  if (!updater) return BehaviourReturnType::FAILURE;
  // The root and the sequence never read the task, so only leaves look it up: each leaf
  // afresh, since an earlier leaf of the same tick may have finished or replaced it.
  if (updater == update_behaviour_composite_node) return updater(quorl, node, nullptr, dt);
  Task* task = quorl ? get_task(static_cast<u64>(quorl->taskid)) : nullptr;
  return updater(quorl, node, task, dt);
}

BehaviourReturnType update_behaviour_composite_node(Quorl* quorl, BehaviourNode* node, Task* task, f32 dt) {
  (void)task;  // each child looks the task up itself
  switch (behaviour_node_kind(node)) {
    case BehaviourNodeKind::ROOT: return update_root(quorl, node, dt);
    case BehaviourNodeKind::SEQUENCE:
      return node->children.count == 0 ? BehaviourReturnType::SUCCESS : update_sequence(quorl, node, dt);
    default: return BehaviourReturnType::FAILURE;
  }
}
