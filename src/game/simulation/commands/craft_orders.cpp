// ADD_CRAFT_ORDER and CANCEL_CRAFT_ORDER, the per-tick craft scheduler and the craft task trees.
// Main thread only (the command phase and the work-scheduling phase, before the unit workers).
#include "engine/assert.h"
#include "engine/memory.h"
#include "game/block/block_getters.h"
#include "game/world/chunk.h"
#include "game/item/item_pool.h"
#include "game/domain/players.h"
#include "game/object/recipes.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/commands/command_checks.h"
#include "game/simulation/world/simulation_units.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/tasks/haul_backoff.h"
#include "game/simulation/tasks/task_lifecycle.h"
#include "game/simulation/tasks/task_repository.h"
#include "game/simulation/tasks/workshop_craft.h"
#include "game/simulation/commands/world_commands.h"

namespace {

using E = AuthoritativeCommandError;

// Either `error` is NONE and both pointers are set, or it names the failure and both are null.
struct Workshop_Lookup {
  Player* player = nullptr;
  Workshop* workshop = nullptr;
  AuthoritativeCommandError error = E::NONE;
};

// Adding and cancelling an order share these checks, and the first that fails gives the error:
// actor, chunk, block, then ownership.
Workshop_Lookup find_command_workshop(const AuthenticatedGameCommand& command, vec2l pos, u64 id) {
  Command_Actor actor = command_actor(command);
  if (actor.error != E::NONE) return {nullptr, nullptr, actor.error};
  Command_Chunk chunk = command_chunk(pos);
  if (chunk.error != E::NONE) return {nullptr, nullptr, chunk.error};
  Workshop* workshop = get_workshop_from_chunk(pos, id);
  // The position must be the workshop's own `pos`, not just a tile where the lookup finds it, so
  // id and position have to agree.
  if (!workshop || has_flag(workshop->block.state, BLOCK_STATE::DESTROYED) || workshop->block.pos != pos) {
    return {nullptr, nullptr, E::BLOCK_LOOKUP_FAILED};
  }
  if (workshop->block.owner_id != command.actor_id) return {nullptr, nullptr, E::WORKSHOP_NOT_OWNED};
  return {actor.player, workshop, E::NONE};
}

// The recipe that makes the kind, when the workshop's type is the one it names.
const Recipe* workshop_recipe(const Workshop* workshop, const Type_Info* item_type) {
  Recipe_Lookup lookup = get_recipe(item_type);
  if (!lookup.found || !lookup.recipe || lookup.recipe->workshop_type != workshop->type) return nullptr;
  return lookup.recipe;
}

// Only an order that has not started can run. The amount counts for MANY alone, because an
// INFINITE order is stored with amount 0 and would otherwise never be picked.
bool order_runnable(const CraftOrder& order) {
  if (order.state != CRAFT_ORDER_STATE::NONE || order.type == CRAFT_ORDER_TYPE::NONE) return false;
  return order.type != CRAFT_ORDER_TYPE::MANY || order.amount > 0;
}

bool has_order_in_progress(const Workshop& workshop) {
  for (const CraftOrder& order : workshop.orders) {
    if (order.state == CRAFT_ORDER_STATE::INPROGRESS) return true;
  }
  return false;
}

bool workshop_schedulable(const Workshop& workshop) {
  if (has_flag(workshop.block.state, BLOCK_STATE::DESTROYED) || has_flag(workshop.block.state, BLOCK_STATE::BUILDING)) {
    return false;
  }
  // One craft tree per workshop at a time: an order whose tree waits for a quorl leaves the
  // workshop IDLE, and a second tree would race the first for the same inputs.
  return workshop.workshopstate == WORKSHOP_STATE::IDLE && workshop.orders.count > 0 && !has_order_in_progress(workshop);
}

// The unit is tested for null before it is dereferenced, so a chunk that belongs to no unit is
// passed over.
bool chunk_schedulable(const Chunk& chunk) {
  return chunk_is_ready(&chunk) && chunk.unit && simulation_unit_runs(*chunk.unit);
}

// True when a tree was made for the workshop's first runnable order.
bool schedule_workshop(Workshop& workshop) {
  CraftOrder* order = nullptr;
  // List order is priority: only the first runnable order is tried. If its tree cannot be made,
  // the orders behind it get no turn in this pass.
  for (CraftOrder& candidate : workshop.orders) {
    if (order_runnable(candidate)) {
      order = &candidate;
      break;
    }
  }
  if (!order) return false;
  Player* player = get_player(workshop.block.owner_id);
  if (!player) return false;
  CraftTask* root = create_authoritative_craft_task_tree(player, &workshop, order);
  if (!root) return false;  // the order stays waiting and is tried next tick
  // Set only once the tree exists. From here on has_order_in_progress keeps the workshop from
  // getting a second tree.
  order->state = CRAFT_ORDER_STATE::INPROGRESS;
  bool recorded = record_craft_order_committed_change(&workshop, order, CommittedWorldOperation::UPDATE);
  // The call stands to the left of `&&` so that the task tree is recorded even when recording the
  // order failed; swapped, a false `recorded` would skip it.
  recorded = record_task_tree_committed_change(task_id_of(root->task), CommittedWorldOperation::CREATE, 1) && recorded;
  quorls_assert(recorded, "craft scheduling publication failed workshop=% order=% task=%", workshop.block.id, order->id,
                task_id_of(root->task));
  return true;
}

}  // namespace

// All checks come before the list is touched, so a refused order leaves the workshop unchanged. A
// workshop still being built, or one of another type than the item's recipe names, takes no order.
AuthoritativeCommandResult execute_authoritative_add_craft_order(const AuthenticatedGameCommand& command) {
  const AddCraftOrderCommand& add = command.command.add_craft_order;
  Workshop_Lookup lookup = find_command_workshop(command, add.workshop_pos, add.workshop_id);
  if (lookup.error != E::NONE) return authoritative_command_failure(command, lookup.error);
  Workshop* workshop = lookup.workshop;
  if (has_flag(workshop->block.state, BLOCK_STATE::BUILDING)) return authoritative_command_failure(command, E::INVALID_CRAFT_ORDER);
  if (!workshop_recipe(workshop, add.item_type)) return authoritative_command_failure(command, E::INVALID_CRAFT_ORDER);
  s32 amount = add.amount;
  // An INFINITE order drops whatever amount the client sent and stores 0. MANY with 5 keeps 5,
  // MANY with 0 is refused, and so is any other order type.
  if (add.order_type == CRAFT_ORDER_TYPE::INFINITE) {
    amount = 0;
  } else if (add.order_type != CRAFT_ORDER_TYPE::MANY || amount < 1) {
    return authoritative_command_failure(command, E::INVALID_CRAFT_ORDER);
  }
  // Orders travel with the workshop; a client may not grow its list without bound.
  if (workshop->orders.count >= MAX_CRAFT_ORDERS_PER_WORKSHOP) {
    return authoritative_command_failure(command, E::INVALID_CRAFT_ORDER);
  }
  // A workshop's order list may have no allocator yet; it gets the heap before the first append
  // needs storage.
  if (!workshop->orders.allocator.allocate) workshop->orders.allocator = heap_allocator();
  array_add(workshop->orders, make_craftorder(add.order_type, add.item_type, amount));
  // Taken after the append, since growing the list may move its elements. The pointer holds only
  // until the list changes again.
  CraftOrder* order = &workshop->orders[workshop->orders.count - 1];
  bool recorded = record_craft_order_committed_change(workshop, order, CommittedWorldOperation::CREATE);
  quorls_assert(recorded, "craft order publication failed workshop=% order=%", workshop->block.id, order->id);
  return authoritative_command_success(command, order->id, 1);
}

// A waiting order is only recorded as destroyed and removed. One in progress first has its craft
// task cancelled and its workshop reset.
AuthoritativeCommandResult execute_authoritative_cancel_craft_order(const AuthenticatedGameCommand& command) {
  const CancelCraftOrderCommand& cancel = command.command.cancel_craft_order;
  Workshop_Lookup lookup = find_command_workshop(command, cancel.workshop_pos, cancel.workshop_id);
  if (lookup.error != E::NONE) return authoritative_command_failure(command, lookup.error);
  Workshop* workshop = lookup.workshop;
  CraftOrder* order = nullptr;
  for (CraftOrder& candidate : workshop->orders) {
    if (candidate.id == cancel.order_id) {
      order = &candidate;
      break;
    }
  }
  if (!order) return authoritative_command_failure(command, E::CRAFT_ORDER_NOT_FOUND);
  if (order->state == CRAFT_ORDER_STATE::INPROGRESS) {
    // The task may already be gone or inactive; the workshop is reset below in either case.
    if (CraftTask* task = find_active_craft_task_for_order(lookup.player, workshop->block.id, order->id)) {
      task_cancel(&task->task, "craft order removed", 0);
    }
    // workshop_schedulable accepts only an IDLE workshop, so without this reset the remaining
    // orders would stay blocked by the cancelled craft. Progress and recipe are cleared so that
    // the next craft does not start from the old one's values.
    workshop->workshopstate = WORKSHOP_STATE::IDLE;
    workshop->craft_progress = 0;
    workshop->active_recipe = Recipe{};
    workshop->has_active_recipe = false;
    record_block_committed_change(&workshop->block, CommittedWorldOperation::UPDATE);
  }
  // Recorded while the order is still in the list, because the recorder is handed a pointer to it.
  bool recorded = record_craft_order_committed_change(workshop, order, CommittedWorldOperation::DESTROY);
  quorls_assert(recorded, "craft order destroy publication failed workshop=% order=%", workshop->block.id, order->id);
  // Copied because `order` points into the list and must not be read once remove_craft_order has
  // changed it.
  u64 order_id = order->id;
  if (!remove_craft_order(workshop, order_id)) return authoritative_command_failure(command, E::ROLLBACK_FAILED);
  return authoritative_command_success(command, order_id, 1);
}

// Runs over the loaded chunks whose unit runs here and makes at most one tree per workshop in a
// call. The return value is the number of trees made.
s64 schedule_authoritative_workshop_crafts() {
  s64 made = 0;
  const f64 now = authoritative_scheduling_now();
  // Old backoffs are pruned before the walk, and the same `now` serves the pruning and each
  // workshop's test, so all workshops are judged at one moment.
  prune_craft_backoffs(now);
  for (Chunk& chunk : tilemap.chunk_storage) {
    if (!chunk_schedulable(chunk)) continue;
    for (Workshop& workshop : chunk.blocks._workshop) {
      if (!workshop_schedulable(workshop) || craft_backoff_holds(workshop.block.id, now)) continue;
      if (schedule_workshop(workshop)) made++;
    }
  }
  return made;
}

// Builds a root craft task and, below it, one haul task for each input the workshop is short of.
// It returns null with no tree left behind when the recipe does not fit or a task cannot be added;
// the caller sets the order's state and records the tree.
CraftTask* create_authoritative_craft_task_tree(Player* player, Workshop* workshop, CraftOrder* order) {
  if (!player || !workshop || !order) return nullptr;
  const Recipe* recipe = workshop_recipe(workshop, order->item_type);
  if (!recipe) return nullptr;
  u64 owner_id = static_cast<u64>(player->id);
  CraftTask craft{};
  init_task(&craft.task, &task_manager, owner_id, 0);
  craft.task.location = world_tile{workshop->block.pos};
  craft.workshopid = block_id{workshop->block.id};
  craft.craftorderid = craftorder_id{order->id};
  craft.item_type = order->item_type;
  // The root goes in first because each haul needs its id as parent. From here on `root` is the
  // stored task, and later changes to the local `craft` would not reach it.
  CraftTask* root = task_add_root(&task_manager, craft);
  if (!root) return nullptr;
  u64 root_id = task_id_of(root->task);
  for (s32 i = 0; i < recipe->input_count; i++) {
    const RecipeItemRow& row = recipe->inputs[i];
    // The haul covers only the shortfall: a need of 5 with 2 in storage hauls 3, while 7 in
    // storage gives -2 and no haul.
    s64 missing = static_cast<s64>(row.amount) - sum_items_of_type_in_storage(&workshop->item_slots, row.item_type);
    if (missing <= 0) continue;  // inputs the workshop already holds get no haul
    CraftHaulTask haul{};
    init_task(&haul.task, &task_manager, owner_id, root_id);
    haul.task.location = world_tile{workshop->block.pos};
    haul.haul_state = HAUL_STATE::START;
    haul.workshopid = block_id{workshop->block.id};
    haul.item_type = row.item_type;
    haul.itemamount = static_cast<s32>(missing);
    if (!task_add_child(&task_manager, root_id, haul)) {
      // One haul that cannot be added undoes the whole tree; a partial one would leave the craft
      // waiting for an input that nobody brings.
      bool rolled_back = rollback_authoritative_craft_task_tree(root);
      quorls_assert(rolled_back, "craft task-tree rollback failed workshop=% order=%", workshop->block.id, order->id);
      return nullptr;
    }
  }
  return root;  // stored tasks never move until removed
}

// Undoes a tree of one level: the root's children, then the root. After this call `root` points at
// a removed task and must not be used. False means at least one task could not be removed, or
// there was nothing to work on.
bool rollback_authoritative_craft_task_tree(CraftTask* root) {
  if (!root || !task_manager.tasks) return false;
  TaskStorage& storage = *task_manager.tasks;
  Array<task_id> children{};
  children.allocator = temporary_allocator();
  // The ids are copied first so that the loop does not walk the root's own child list while tasks
  // are being removed from storage.
  for (task_id child : root->task.children) array_add(children, child);
  bool removed_all = true;
  for (task_id child_id : children) {
    u64 id = static_cast<u64>(child_id);
    // The child's list of children has its own memory, which is freed while the task can still be
    // found.
    if (Task* child = find_task_in_storage(storage, id)) array_free(child->children);
    // A failed removal is noted but does not stop the loop, so the remaining tasks are still taken
    // out.
    if (!remove_task_from_storage(storage, id)) removed_all = false;
  }
  // Read before the removal below, after which `root` is no longer valid.
  u64 root_id = task_id_of(root->task);
  array_free(root->task.children);
  if (!remove_task_from_storage(storage, root_id)) removed_all = false;
  array_free(children);
  return removed_all;
}

// Owner, workshop and order must all match, and the task must still be active, so a finished craft
// of the same order is not returned. The scan covers all stored craft tasks and stops at the first
// match.
CraftTask* find_active_craft_task_for_order(const Player* player, u64 workshop_id, u64 order_id) {
  if (!player || !task_manager.tasks) return nullptr;
  for (CraftTask& task : task_manager.tasks->_crafttask) {
    if (task.task.owner_id == player->id && static_cast<u64>(task.workshopid) == workshop_id &&
        static_cast<u64>(task.craftorderid) == order_id && task_is_active(&task.task)) {
      return &task;
    }
  }
  return nullptr;
}
