// Task lifecycle (see task_lifecycle.h). State: tick context, no locks.
#include "game/simulation/tasks/task_lifecycle.h"

#include <vector>

#include "engine/assert.h"
#include "engine/log/log.h"
#include "game/block/block_getters.h"
#include "game/block/block_world.h"
#include "game/world/coordinates.h"
#include "game/entity/creatures.h"
#include "game/item/item_pool.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/tasks/task_failure_counters.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/world/simulation_units.h"
#include "game/simulation/tasks/task_release.h"

namespace {

using Op = CommittedWorldOperation;

u64 quorl_of(const Task* task) { return static_cast<u64>(task->assigned_quorl_id); }

bool publish_quorl(Quorl* quorl) { return record_entity_committed_change(&quorl->entity, Op::UPDATE); }

// Id 0, or a stack whose owner cannot be looked up, counts as not held, so a haul without a chosen
// stack reads as having empty hands.
bool held_by_entity(u64 item) {
  ItemOwner owner{};
  return item != 0 && get_item_owner(item, &owner) && owner.kind == OWNER_KIND::ENTITY;
}

// Removes the first occurrence of the id; later entries move up one place.
bool remove_child_id(Task* parent, u64 id) {
  Array<task_id>& children = parent->children;
  for (s64 i = 0; i < children.count; i++) {
    if (static_cast<u64>(children[i]) != id) continue;
    // Order is kept because task_tree_assigned_quorl searches the children in order: removing 7
    // from 4, 7, 9 leaves 4, 9.
    for (s64 j = i + 1; j < children.count; j++) children[j - 1] = children[j];
    children.count--;
    return true;
  }
  return false;
}

// The first stack in the quorl's slots that is cargo (live, not the equipped tool); 0 when none.
u64 first_cargo_stack(const Quorl* quorl) {
  for (const ItemSlot& slot : quorl->entity.item_slots.slots) {
    const ItemStack* stack = get_item_raw(slot.stack_id);
    if (!stack || has_flag(stack->state, ITEM_STATE::DESTROYED)) continue;
    // The equipped tool lies in the same slots as the cargo, so without this test a quorl would
    // drop its tool with every task it gives up.
    if (slot.stack_id == static_cast<u64>(quorl->equipped_tool_id)) continue;
    return slot.stack_id;
  }
  return 0;
}

void drop_cargo(Quorl* quorl) {
  world_tile tile = world_to_tile(quorl->entity.p, 0);
  // Each successful drop takes one slot away; the bound only guards against a drop that claims
  // success but leaves the stack.
  s64 budget = quorl->entity.item_slots.slots.count;
  while (budget-- > 0 && quorl_has_cargo(quorl)) {
    u64 stack = first_cargo_stack(quorl);
    if (stack == 0) return;
    // A refused drop ends the loop, since the next round would pick the same stack again. Whatever
    // is left stays in the quorl's slots.
    if (!drop_entity_stack_to_world(stack, tile)) return;
  }
}

void cancel_children(Task* task, std::string_view reason, u64 journal_quorl) {
  // The ids are copied first because each cancelled child may remove itself from task->children.
  // Walking 4, 7, 9 directly, the removal of 4 would move 7 to place 0 and the loop would go on
  // with 9.
  std::vector<u64> ids;
  ids.reserve(static_cast<size_t>(task->children.count));
  for (task_id child : task->children) ids.push_back(static_cast<u64>(child));
  for (u64 id : ids) {
    if (Task* child = get_task(id)) {
      // cascade_from_parent is true so that the child does not climb back to this task and start
      // the cancel over. Quorl 0 makes the child use its own, and the deferral leaves publishing
      // to the outer call.
      task_cancel_internal(child, reason, 0, true, journal_quorl, true);
    } else {
      log_warning(Log_Subsystem::TASKS, "task.cancel missing child id=% parent=% reason=%", id, task_id_of(*task),
                  reason);
      remove_child_id(task, id);
    }
  }
}

}  // namespace

void task_start(Task* task) {
  if (!task || task->state != TASK_STATE::ASSIGNED) return;
  task->state = TASK_STATE::RUNNING;
  u64 quorlid = quorl_of(task);
  log_info(Log_Subsystem::TASKS, "task.start id=% type=% owner=% quorl=%", task_id_of(*task), task_kind_name(task),
           task->owner_id, quorlid);
  bool ok = record_task_committed_change(task, Op::UPDATE, 0, false);
  // publish_quorl stands first in the condition so that the quorl is journalled even when the
  // task's record has failed; ok still ends false then.
  if (Quorl* quorl = get_quorl(quorlid)) ok = publish_quorl(quorl) && ok;
  quorls_assert(ok, "task start publication failed task=% quorl=%", task_id_of(*task), quorlid);
}

void task_cancel(Task* task, std::string_view reason, u64 quorlid) {
  task_cancel_internal(task, reason, quorlid, false, 0, false);
}

void task_cancel_internal(Task* task, std::string_view reason, u64 quorlid, bool cascade_from_parent,
                          u64 journal_quorl_hint, bool defer_quorl_seek) {
  if (!task) return;
  // quorlid is the quorl to free, journal_quorl the one the records are made for, and they can
  // differ. If a root without a quorl is cancelled through a child worked by quorl 12, the hint
  // makes journal_quorl 12 while quorlid stays 0, so the root's own step frees nobody.
  if (quorlid == 0) quorlid = quorl_of(task);
  u64 journal_quorl = quorlid ? quorlid : journal_quorl_hint;
  if (journal_quorl == 0) journal_quorl = task_tree_assigned_quorl(task);

  u64 parent_id = static_cast<u64>(task->parent_id);
  if (!cascade_from_parent && parent_id != 0) {
    if (Task* parent = get_task(parent_id)) {
      log_warning(Log_Subsystem::TASKS, "task.cancel dependency id=% parent=% reason=%", task_id_of(*task), parent_id,
                  reason);
      // The parent's cancel comes back down to this task through cancel_children, so nothing more
      // may be done here. Quorl 0 lets the parent use its own, with this task's quorl going along
      // as the hint. A parent that can no longer be found does not stop the cancel: this task is
      // then treated as the root.
      task_cancel_internal(parent, reason, 0, false, journal_quorl, false);
      return;
    }
  }

  // Children go while this task is still intact, so they can find it and take themselves off its
  // list.
  cancel_children(task, reason, journal_quorl);
  // A failed behaviour is the cancel that repeats (a task that cannot succeed, made again);
  // every other reason is a single event worth its warning.
  const bool warn = reason != TASK_CANCEL_REASON_BEHAVIOUR_FAILED ||
                    count_task_failure(task_failure_counters.cancelled_after_failure);
  log_message(warn ? Log_Flags::WARNING : Log_Flags::VERBOSE_ONLY, Log_Subsystem::TASKS,
              "task.cancel id=% type=% owner=% reason=%", task_id_of(*task), task_kind_name(task), task->owner_id,
              reason);
  task_cancel_payload(task);
  task_return_craft_order(task);
  task_unlink_from_parent(task, journal_quorl);
  task->state = TASK_STATE::CANCELLED;
  task->executor_unit_id = simulation_unit_id{0};
  task->executor_unit_epoch = 0;
  // Nothing is published here because the outermost call journals the quorl at the end, after the
  // task's DESTROY record.
  task_clear_quorl_assignment(task, quorlid, false);
  bool recorded = record_task_committed_change(task, Op::DESTROY, journal_quorl, false);
  quorls_assert(recorded, "task cancellation publication failed task=%", task_id_of(*task));
  if (defer_quorl_seek || journal_quorl == 0) return;
  if (Quorl* quorl = get_quorl(journal_quorl)) {
    bool published = publish_quorl(quorl);
    quorls_assert(published, "task cancellation quorl publication failed task=% quorl=%", task_id_of(*task),
                  journal_quorl);
  }
}

void task_unlink_from_parent(Task* task, u64 journal_quorl_hint) {
  if (!task || static_cast<u64>(task->parent_id) == 0) return;
  u64 parent_id = static_cast<u64>(task->parent_id);
  // The link up is cut on any thread, even where the parent's list stays as it is. That list can
  // therefore name a task that has since gone, which is why cancel_children copes with ids it
  // cannot find.
  task->parent_id = task_id{0};
  // Another unit's worker may be reading the parent; its list is the main thread's to change.
  if (simulation_unit_worker) return;
  Task* parent = get_task(parent_id);
  // A parent that did not list the task is unchanged, so there is nothing to journal.
  if (!parent || !remove_child_id(parent, task_id_of(*task))) return;
  u64 hint = quorl_of(task) ? quorl_of(task) : journal_quorl_hint;
  bool recorded = record_task_committed_change(parent, Op::UPDATE, hint, false);
  quorls_assert(recorded, "task parent unlink publication failed parent=% child=%", parent_id, task_id_of(*task));
}

void task_clear_quorl_assignment(Task* task, u64 quorlid, bool publish_change) {
  // The fallback works only while the task still names its quorl. Callers that zero
  // assigned_quorl_id first, as the requeues do, must pass the id themselves.
  if (quorlid == 0 && task) quorlid = quorl_of(task);
  if (quorlid == 0) return;
  Quorl* quorl = get_quorl(quorlid);
  if (!quorl) return;
  drop_cargo(quorl);
  quorl->assigned = false;
  quorl->taskid = task_id{0};
  quorl->state = QUORL_STATE::IDLE;
  release_quorl_behaviour_and_path(quorl);
  // With publish_change false the quorl is changed but not journalled, and the caller has to see
  // to that, as task_cancel_internal does in its last step.
  if (!publish_change) return;
  bool published = publish_quorl(quorl);
  quorls_assert(published, "task quorl-clear publication failed task=% quorl=%", task ? task_id_of(*task) : 0,
                quorlid);
}

u64 task_tree_assigned_quorl(const Task* task) {
  // Null gives 0, so the recursion below simply passes over child ids whose task is gone.
  if (!task) return 0;
  if (quorl_of(task) != 0) return quorl_of(task);
  for (task_id child : task->children) {
    if (u64 found = task_tree_assigned_quorl(get_task(static_cast<u64>(child)))) return found;
  }
  return 0;
}

void task_checkpoint_completed_block(Task* task) {
  Block* block = nullptr;
  u64 block_id_value = 0;
  if (auto* build = task_as<BuildTask>(task)) {
    block_id_value = static_cast<u64>(build->blockid);
    block = get_block_from_chunk_raw(task->location, block_id_value);
  } else if (auto* sow = task_as<SowTask>(task)) {
    block_id_value = static_cast<u64>(sow->wheatid);
    Wheat* wheat = get_wheat_from_chunk_raw(task->location, block_id_value);
    block = wheat ? &wheat->block : nullptr;
  } else {
    // Other kinds have no block to save and leave without a log line.
    return;
  }
  if (!block || has_flag(block->state, BLOCK_STATE::DESTROYED)) {
    log_warning(Log_Subsystem::TASKS, "task.block_checkpoint missing block task=% block=% location=%",
                task_id_of(*task), block_id_value, task->location);
    // A missing block is only logged; task_complete goes on and completes the task all the same.
    return;
  }
  record_block_committed_change(block, Op::UPDATE);
}

bool task_can_pause_for_schedule_transition(Task* task) {
  // Null counts as pausable here, but task_pause_for_schedule_transition tests for null itself and
  // returns false.
  if (!task) return true;
  if (task_is<TradeRunTask>(task)) return false;
  if (auto* craft = task_as<CraftTask>(task)) {
    Workshop* workshop = get_workshop_from_chunk_raw(task->location, static_cast<u64>(craft->workshopid));
    // Only a standing workshop in the CRAFTING state holds the quorl. A craft whose workshop is
    // gone, destroyed or not yet crafting can be put back.
    if (workshop && !has_flag(workshop->block.state, BLOCK_STATE::DESTROYED) &&
        workshop->workshopstate == WORKSHOP_STATE::CRAFTING) {
      return false;
    }
    return true;
  }
  if (task_is<ExchangeDepositTask>(task) || task_is<ExchangeWithdrawTask>(task)) return false;
  if (auto* haul = task_as<StockpileHaulTask>(task)) {
    // Goods in the quorl's hands are on their way as much as in HAULING: the haul could not
    // be taken up again from its source.
    return haul->haul_state != HAUL_STATE::HAULING && !held_by_entity(static_cast<u64>(haul->itemid));
  }
  // These two hauls are judged by haul_state alone; whether their goods are already in hand is
  // asked only of stockpile hauls.
  if (auto* site = task_as<BuildsiteHaulTask>(task)) return site->haul_state != HAUL_STATE::HAULING;
  if (auto* craft_haul = task_as<CraftHaulTask>(task)) return craft_haul->haul_state != HAUL_STATE::HAULING;
  return true;
}

bool task_return_to_queue(Task* task, u64 quorlid) {
  if (!task) return false;
  // What is released depends on the kind: a stockpile haul with its goods not in hand gives up
  // only its tool claim, an exchange withdrawal nothing, and everything else its whole payload,
  // including a stockpile haul whose goods are carried.
  auto* haul = task_as<StockpileHaulTask>(task);
  if (haul && !held_by_entity(static_cast<u64>(haul->itemid))) {
    // Its goods were fixed when the haul was made, and assignment never chooses others: it
    // keeps them, still reserved for it, so that it can be claimed again at their source.
    task_release_tool_claim(task);
    haul->haul_state = HAUL_STATE::START;
  } else if (!task_is<ExchangeWithdrawTask>(task)) {
    // A queued withdrawal is still pending: its reservation stays until it runs or is cancelled.
    task_cancel_payload(task);
  }
  task->walk_failed = false;
  task->state = TASK_STATE::QUEUED;
  task->assigned_quorl_id = entity_id{0};
  // No wait is set, because the task did not fail: unlike after task_requeue_for_retry, any
  // earlier delay in this field is wiped.
  task->next_assignment_attempt_time = 0;
  task->executor_unit_id = simulation_unit_id{0};
  task->executor_unit_epoch = 0;
  // The quorl itself is not touched. The task no longer names it, so the caller must still hold
  // its id to free it.
  return record_task_committed_change(task, Op::UPDATE, quorlid, false);
}

bool task_pause_for_schedule_transition(Task* task, u64 quorlid) {
  if (!task || !task_can_pause_for_schedule_transition(task)) return false;
  release_quorl_behaviour_and_path(get_quorl(quorlid));
  bool recorded = task_return_to_queue(task, quorlid);
  quorls_assert(recorded, "schedule transition task pause publication failed task=% quorl=%", task_id_of(*task),
                quorlid);
  // quorlid must be the real id: the task was cleared just above, so 0 would find no quorl and
  // leave the old one assigned.
  task_clear_quorl_assignment(task, quorlid, true);
  return true;
}

bool task_remove_from_storage(Task* task) {
  if (!task || !task_manager.tasks) return false;
  // The id is read before the removal, because the task may be the very record that is taken out.
  // Pointers to that record must not be used afterwards.
  u64 id = task_id_of(*task);
  // The storage frees only the slot; the children list is the task's own.
  if (Task* stored = find_task_in_storage(*task_manager.tasks, id)) array_free(stored->children);
  return remove_task_from_storage(*task_manager.tasks, id);
}

bool task_is_personal_activity(const Task* task) { return task_is<EatTask>(task) || task_is<SleepTask>(task); }
