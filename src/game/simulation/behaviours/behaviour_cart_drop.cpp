// The item-drop leaf's cart deliveries: goods loaded into a cart, and a carried cart item set
// down as a cart entity (see behaviour_item_drop.h). State: worker of the quorl's unit, no locks.
#include "engine/log/log.h"
#include "game/world/coordinates.h"
#include "game/entity/creatures.h"
#include "game/item/item_pool.h"
#include "game/simulation/behaviours/behaviour_item_drop.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/world/entity_spawn.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/inventory/item_storage_target.h"
#include "game/simulation/tasks/task_release.h"
#include "game/model/task_manager.h"
#include "game/world/world_tiles.h"

// Ends a cart delivery in a single call, with SUCCESS or FAILURE and never RUNNING. Loading moves
// the whole stack to the cart as its owner; deploying spawns a new cart and uses up one item of
// the carried stack. Both look up the stack by id and check it and the destination first, mark the
// item delivered only as the last steps succeed, and record the changed entity for the commit.
// Pointers do not outlive a move or spawn: whatever is needed afterwards is fetched again by id.
BehaviourReturnType drop_into_cart(Quorl*, CartLoadTask* task) {
  const u64 task_id = task_id_of(task->task);
  const u64 stack_id = static_cast<u64>(task->itemid);
  const u64 cart_id = static_cast<u64>(task->cartid);
  ItemStack* stack = get_item_raw(stack_id);
  if (!stack || has_flag(stack->state, ITEM_STATE::DESTROYED)) {
    log_warning(Log_Subsystem::TASKS, "cart.load failed: missing stack task=% stack=%", task_id, stack_id);
    return BehaviourReturnType::FAILURE;
  }
  Entity* entity = get_entity(cart_id);
  // The type test is what makes the cast to Cart below valid, so it has to come first.
  if (!entity || entity->entity_type != &type_info_Cart) {
    log_warning(Log_Subsystem::TASKS, "cart.load failed: missing cart task=% cart=%", task_id, cart_id);
    return BehaviourReturnType::FAILURE;
  }
  if (!cart_has_room(reinterpret_cast<const Cart*>(entity))) {
    log_warning(Log_Subsystem::TASKS, "cart.load failed: cart full task=% cart=% capacity=%", task_id, cart_id,
                CART_SLOT_CAPACITY);
    return BehaviourReturnType::FAILURE;
  }
  stack->state = stack->state & ~ITEM_STATE::RESERVED;
  const ItemOwner cart_owner = make_entity_owner(cart_id);
  if (!transfer_item_between_owners_for_target(stack_id, cart_owner, world_to_tile(entity->p, 0))) {
    return BehaviourReturnType::FAILURE;
  }
  const ItemSlot* slot = get_item_slot_raw(stack_id);
  // A move reported as done is not enough: the stack's slot must now name this cart as owner
  // before the delivery counts.
  if (!slot || !(slot->owner == cart_owner)) return BehaviourReturnType::FAILURE;
  task_mark_delivered_item(&task->task);
  // The move may have grown the cart's slots, so the cart is looked up again.
  record_entity_committed_change(get_entity_raw(cart_id), CommittedWorldOperation::UPDATE);
  return BehaviourReturnType::SUCCESS;
}

BehaviourReturnType deploy_cart(Quorl*, CartDeployTask* task) {
  const u64 task_id = task_id_of(task->task);
  const u64 stack_id = static_cast<u64>(task->itemid);
  ItemStack* stack = get_item_raw(stack_id);
  if (!stack || has_flag(stack->state, ITEM_STATE::DESTROYED) || stack->item_type != &type_info_ItemCart) {
    log_warning(Log_Subsystem::TASKS, "cart.deploy failed: invalid stack task=% stack=%", task_id, stack_id);
    return BehaviourReturnType::FAILURE;
  }
  const world_tile target = task->task.location;
  // Tested before anything is spawned or consumed, so a blocked tile leaves the cart item with its
  // holder.
  if (!is_traversable(target)) {
    log_warning(Log_Subsystem::TASKS, "cart.deploy failed: target not placeable task=% tile=%", task_id, target);
    return BehaviourReturnType::FAILURE;
  }
  // Tiles are 32 pixels wide, and 16 more reaches the middle: tile (3, 5) gives (112, 176).
  const vec2 centre = v2(f32(target.x * 32 + 16), f32(target.y * 32 + 16));
  const EntitySpawnResult spawned = spawn_cart(static_cast<u64>(task->task.owner_id), centre);
  if (!spawned.ok) {
    log_warning(Log_Subsystem::TASKS, "cart.deploy failed: spawn error task=% tile=% error=%", task_id, target,
                spawned.error);
    return BehaviourReturnType::FAILURE;
  }
  record_entity_committed_change(get_entity_raw(spawned.id), CommittedWorldOperation::CREATE);
  // The spawn may have moved stacks in memory; the carried one is looked up again.
  stack = get_item_raw(stack_id);
  // If the stack can no longer be found, the cart already spawned stays and the task still
  // succeeds.
  if (stack) {
    stack->state = stack->state & ~ITEM_STATE::RESERVED;
    // One cart costs one item. A stack of 3 is left with 2, recorded as an update and dropped; a
    // stack of 1 reaches 0 and is recorded as destroyed.
    stack->count -= 1;
    if (stack->count > 0) {
      advance_item_revision(stack);
      record_item_committed_change(stack, CommittedWorldOperation::UPDATE);
      // The remaining cart items go on the ground where their holder stands.
      drop_entity_stack_to_world(stack_id, target);
    } else {
      // Plain assignment, so DESTROYED replaces whatever other state flags the stack had.
      stack->state = ITEM_STATE::DESTROYED;
      advance_item_revision(stack);
      record_item_committed_change(stack, CommittedWorldOperation::DESTROY);
    }
  }
  task_mark_delivered_item(&task->task);
  return BehaviourReturnType::SUCCESS;
}
