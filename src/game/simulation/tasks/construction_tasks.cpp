// The task tree of a construction site: a BuildTask root and its BuildsiteHaulTask child.
// Main thread only.
#include "game/simulation/tasks/construction_tasks.h"

#include "game/domain/players.h"
#include "game/simulation/tasks/task_repository.h"
#include "game/simulation/commands/world_commands.h"

// Makes the build task first and the haul second, because the haul needs the stored root's id as
// its parent. create_authoritative_construction_tasks treats the pair as one unit and removes the
// root again if the haul fails, while add_build_task keeps a root without a haul.
Construction_Tasks create_authoritative_construction_tasks(Player* player, vec2l anchor, u64 blockid) {
  using E = AuthoritativeCommandError;
  if (!player) return {nullptr, E::MISSING_PLAYER};
  BuildTask build{};
  init_task(&build.task, &task_manager, static_cast<u64>(player->id), 0);
  build.task.location = world_tile{anchor};
  build.blockid = block_id{blockid};
  BuildTask* root = task_add_root(&task_manager, build);
  if (!root) return {nullptr, E::BUILD_TASK_CREATION_FAILED};
  if (!add_buildsite_haul_task(&task_manager, root)) {
    if (!task_manager.tasks || !remove_task_from_storage(*task_manager.tasks, task_id_of(root->task))) {
      // The root is handed back with the error because it is still stored, and the caller has to
      // know that half a tree remains.
      return {root, E::ROLLBACK_FAILED};
    }
    return {nullptr, E::HAUL_TASK_CREATION_FAILED};
  }
  return {root, E::NONE};
}

BuildTask* add_build_task(TaskManager* manager, world_tile location, u64 blockid, u64 owner_id, bool create_haul_child) {
  BuildTask build{};
  init_task(&build.task, manager, owner_id, 0);
  build.task.location = location;
  build.blockid = block_id{blockid};
  BuildTask* stored = task_add_root(manager, build);
  if (stored && create_haul_child) add_buildsite_haul_task(manager, stored);
  return stored;
}

BuildsiteHaulTask* add_buildsite_haul_task(TaskManager* manager, BuildTask* build) {
  if (!build) return nullptr;
  BuildsiteHaulTask haul{};
  init_task(&haul.task, manager, static_cast<u64>(build->task.owner_id), task_id_of(build->task));
  // Tile and block id are copied from the build task because later searches match a haul to its
  // build task by exactly these two.
  haul.task.location = build->task.location;
  haul.haul_state = HAUL_STATE::START;
  haul.blockid = build->blockid;
  return task_add_child(manager, task_id_of(build->task), haul);
}
