// CUT_TREE_TARGET, MINE_ORE_TARGET and HUNT_TARGET: one queued root task for a real, live
// target that is not already someone's work. Nothing is created before the task itself, so a
// rejection leaves the world and the task storage as they were. Main thread only.
#include <cmath>

#include "game/block/block_getters.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/commands/command_checks.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/tasks/task_creation.h"
#include "game/simulation/commands/world_commands.h"

namespace {

using E = AuthoritativeCommandError;

// Missing (the getter hides destroyed blocks), destroyed, at another anchor or without health.
bool resource_block_acceptable(const Block* block, vec2l pos) {
  return block && !has_flag(block->state, BLOCK_STATE::DESTROYED) && block->pos == pos && block->health >= 1;
}

// The shared ending of the three target executors. A null task becomes the creation error named by
// the caller; otherwise the task tree is recorded as created. The result carries the id of the
// target, not of the task.
AuthoritativeCommandResult task_made(const AuthenticatedGameCommand& command, const Task* task, u64 target_id,
                                     AuthoritativeCommandError creation_error) {
  if (!task) return authoritative_command_failure(command, creation_error);
  record_task_tree_committed_change(task_id_of(*task), CommittedWorldOperation::CREATE, 1);
  return authoritative_command_success(command, target_id, 1);
}

bool mine_ore_task_active_for(u64 owner_id, u64 ore_id) {
  // Without task storage there can be no active task, so the ore counts as free.
  if (!task_manager.tasks) return false;
  for (MineOreTask& task : task_manager.tasks->_mineoretask) {
    // Owner, ore and activity must all match. An inactive task that is still in storage does not
    // keep the player from ordering the same ore again.
    if (static_cast<u64>(task.task.owner_id) == owner_id && static_cast<u64>(task.oreid) == ore_id &&
        task_is_active(&task.task)) {
      return true;
    }
  }
  return false;
}

// Takes the lookup result as it comes, so null is an ordinary refusal and the caller needs no
// check of its own. Destroyed and frozen animals are refused even when they have health left.
bool huntable(const Entity* entity) {
  if (!entity || static_cast<u64>(entity->owner_id) != 0) return false;  // wild animals only
  if (has_flag(entity->lifecycle_state, ENTITY_STATE::DESTROYED) || has_flag(entity->lifecycle_state, ENTITY_STATE::FROZEN)) {
    return false;
  }
  // The kind is compared by the address of its type info, so a new huntable animal has to be added
  // here by name.
  return entity->health >= 1 && (entity->entity_type == &type_info_Pig || entity->entity_type == &type_info_Cow);
}

}  // namespace

WoodCutTask* find_active_woodcut_task_for_tree(u64 tree_id) {
  // Id 0 is turned away before the scan, so a task whose treeid is 0 can never match.
  if (tree_id == 0 || !task_manager.tasks) return nullptr;
  for (WoodCutTask& task : task_manager.tasks->_woodcuttask) {
    // The pointer leads to the task in storage itself, not to a copy.
    if (static_cast<u64>(task.treeid) == tree_id && task_is_active(&task.task)) return &task;
  }
  return nullptr;
}

// Checks go from the actor to the chunk, the tree and the existing work, and the task is created
// last. Each step needs the one before: the tree is looked up only in an accepted chunk, and its
// block is read only once the tree is known to exist.
AuthoritativeCommandResult execute_authoritative_cut_tree_target(const AuthenticatedGameCommand& command) {
  Command_Actor actor = command_actor(command);
  if (actor.error != E::NONE) return authoritative_command_failure(command, actor.error);
  const CutTreeTargetCommand& target = command.command.cut_tree_target;
  Command_Chunk chunk = command_chunk(target.pos);
  if (chunk.error != E::NONE) return authoritative_command_failure(command, chunk.error);
  Tree* tree = get_tree_from_chunk(target.pos, target.id);
  if (!tree || !resource_block_acceptable(&tree->block, target.pos)) {
    return authoritative_command_failure(command, E::INVALID_RESOURCE_TARGET);
  }
  // No owner is passed, so one active task holds the tree for all players, unlike ore, where each
  // player is checked separately.
  if (find_active_woodcut_task_for_tree(tree->block.id)) return authoritative_command_failure(command, E::TARGET_ALREADY_ASSIGNED);
  WoodCutTask* task = create_authoritative_woodcut_task(actor.player, tree);
  // The address of the inner task is taken only from a real task, so a failed creation reaches
  // task_made as null.
  return task_made(command, task ? &task->task : nullptr, tree->block.id, E::WOODCUT_TASK_CREATION_FAILED);
}

// Follows the same steps as cutting a tree; the difference lies in the check for existing work,
// which also takes the actor's id.
AuthoritativeCommandResult execute_authoritative_mine_ore_target(const AuthenticatedGameCommand& command) {
  Command_Actor actor = command_actor(command);
  if (actor.error != E::NONE) return authoritative_command_failure(command, actor.error);
  const MineOreTargetCommand& target = command.command.mine_ore_target;
  Command_Chunk chunk = command_chunk(target.pos);
  if (chunk.error != E::NONE) return authoritative_command_failure(command, chunk.error);
  IronOre* ore = get_ironore_from_chunk(target.pos, target.id);
  if (!ore || !resource_block_acceptable(&ore->block, target.pos)) {
    return authoritative_command_failure(command, E::INVALID_RESOURCE_TARGET);
  }
  // Another player's mining of the same ore does not block this one.
  if (mine_ore_task_active_for(command.actor_id, ore->block.id)) {
    return authoritative_command_failure(command, E::TARGET_ALREADY_ASSIGNED);
  }
  MineOreTask* task = create_authoritative_mine_ore_task(actor.player, ore);
  return task_made(command, task ? &task->task : nullptr, ore->block.id, E::MINE_TASK_CREATION_FAILED);
}

// The command names the animal by id alone, so the order differs from the tree and ore executors:
// the animal is found and judged first, and the chunk is then checked at the place where it stands
// now.
AuthoritativeCommandResult execute_authoritative_hunt_target(const AuthenticatedGameCommand& command) {
  Command_Actor actor = command_actor(command);
  if (actor.error != E::NONE) return authoritative_command_failure(command, actor.error);
  Entity* animal = get_entity(command.command.hunt_target.id);
  if (!huntable(animal)) return authoritative_command_failure(command, E::INVALID_RESOURCE_TARGET);
  // Multiplying by 0.03125 divides by the 32 units of a tile. The floor matters left of and above
  // zero: x = -10 gives -0.3125 and so tile -1, while a bare cast would cut it to 0 and name the
  // wrong tile.
  vec2l tile{static_cast<s64>(std::floor(animal->p.x * 0.03125f)), static_cast<s64>(std::floor(animal->p.y * 0.03125f))};
  Command_Chunk chunk = command_chunk(tile);
  if (chunk.error != E::NONE) return authoritative_command_failure(command, chunk.error);
  u64 animal_id = static_cast<u64>(animal->id);
  if (find_active_hunt_task_for_target(animal_id)) return authoritative_command_failure(command, E::TARGET_ALREADY_ASSIGNED);
  HuntTask* task = create_authoritative_hunt_task(actor.player, animal);
  return task_made(command, task ? &task->task : nullptr, animal_id, E::HUNT_TASK_CREATION_FAILED);
}
