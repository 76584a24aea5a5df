// Repair of build-task trees when a chunk's blocks come back from the store (see
// construction_tasks.h). Main thread only, during chunk hydration.
#include "engine/assert.h"
#include "engine/log/log.h"
#include "engine/memory.h"
#include "game/world/chunk.h"
#include "game/domain/players.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/tasks/construction_tasks.h"
#include "game/simulation/tasks/task_completion.h"
#include "game/simulation/tasks/task_lifecycle.h"
#include "game/simulation/tasks/task_repository.h"

namespace {

using Op = CommittedWorldOperation;

// Brings the task tree of a block under construction back in line with the block's own state. Each
// live block of a chunk is either finished, when nothing is left to deliver or build, or given a
// build task, with a haul while materials are missing and without one once they are there.
// Existing tasks are searched for and reused before new ones are made, so a tree that is already
// right is left alone. Changes made here to blocks and task trees are journalled, and a failed
// record trips an assert.
const char* block_kind_name(const Block* block) {
  return block->block_type && block->block_type->name ? block->block_type->name : "";
}

bool same_tile(world_tile a, world_tile b) { return a.x == b.x && a.y == b.y; }

// Block id and tile alone are not enough: the owner must match too, so that a task of another
// player is not adopted. Inactive tasks do not count, which lets a new one be made beside them.
bool build_task_belongs_to_block(const BuildTask& build, const Block* block) {
  return task_is_active(&build.task) && static_cast<u64>(build.task.owner_id) == block->owner_id &&
         static_cast<u64>(build.blockid) == block->id && same_tile(build.task.location, world_tile{block->pos});
}

// Accepts null so that the result of a child lookup can be passed straight in. The parent is not
// compared here.
bool haul_matches_build(const BuildsiteHaulTask* haul, const BuildTask* build) {
  return haul && task_is_active(&haul->task) && haul->blockid == build->blockid &&
         same_tile(haul->task.location, build->task.location);
}

// Looks only at the haul's parent_id, so it is also true for a haul the parent lists properly.
// Callers must check the children list themselves.
bool is_orphan_of(const BuildsiteHaulTask& haul, const BuildTask* build) {
  return haul_matches_build(&haul, build) && haul.task.parent_id == build->task.id;
}

}  // namespace

BuildTask* find_active_build_task_for_block(TaskManager* manager, const Block* block) {
  if (!manager || !manager->tasks || !block) return nullptr;
  BuildTask* first = nullptr;
  for (BuildTask& build : manager->tasks->_buildtask) {
    if (!build_task_belongs_to_block(build, block)) continue;
    // The scan goes on after the first match only to log duplicates; none of them is changed.
    if (!first) {
      first = &build;
      continue;
    }
    log_warning(Log_Subsystem::TASKS,
                "task.repair_build duplicate active BuildTask block=% first=% duplicate=% owner=% location=%",
                block->id, task_id_of(first->task), task_id_of(build.task), block->owner_id, block->pos);
  }
  return first;
}

BuildsiteHaulTask* find_or_relink_active_buildsite_haul_task(TaskManager* manager, BuildTask* build) {
  if (!manager || !manager->tasks || !build) return nullptr;
  const u64 parent = task_id_of(build->task);
  BuildsiteHaulTask* kept = nullptr;
  for (task_id child_id : build->task.children) {
    auto* haul = task_as<BuildsiteHaulTask>(get_task(static_cast<u64>(child_id)));
    if (!haul_matches_build(haul, build)) continue;
    if (!kept) {
      kept = haul;
      continue;
    }
    log_warning(Log_Subsystem::TASKS,
                "task.repair_build duplicate active child BuildsiteHaulTask block=% parent=% first=% duplicate=%",
                build->blockid, parent, task_id_of(kept->task), task_id_of(haul->task));
  }
  // A listed child wins, and orphans are then neither searched for nor linked.
  if (kept) return kept;

  for (BuildsiteHaulTask& haul : manager->tasks->_buildsitehaultask) {
    if (!is_orphan_of(haul, build)) continue;
    const u64 child = task_id_of(haul.task);
    // Guards against listing the same id twice, since is_orphan_of does not look at the list.
    if (task_child_list_contains(&build->task, child)) return &haul;
    {
      Push_Allocator heap(heap_allocator());  // children live as long as the task
      array_add(build->task.children, haul.task.id);
    }
    // The build task is journalled and not the haul, because only its children list changed; the
    // haul already names its parent.
    bool recorded = record_task_committed_change(&build->task, Op::UPDATE, 0, false);
    quorls_assert(recorded, "task repair parent relink publication failed parent=% child=%", parent, child);
    log_warning(Log_Subsystem::TASKS, "task.repair_build relinked orphan BuildsiteHaulTask child=% parent=% block=%",
                child, parent, build->blockid);
    // Stops at the first orphan, since one live haul is enough for the build task.
    return &haul;
  }
  return nullptr;
}

s64 cancel_redundant_buildsite_haul_tasks(TaskManager* manager, BuildTask* build) {
  if (!manager || !manager->tasks || !build) return 0;
  const u64 parent = task_id_of(build->task);
  Push_Allocator temporary(temporary_allocator());
  // Ids are gathered first and cancelled afterwards, because cancelling may change the children
  // list and the task storage that these loops walk.
  Array<u64> redundant{};
  for (task_id child_id : build->task.children) {
    if (haul_matches_build(task_as<BuildsiteHaulTask>(get_task(static_cast<u64>(child_id))), build)) {
      array_add(redundant, static_cast<u64>(child_id));
    }
  }
  for (BuildsiteHaulTask& haul : manager->tasks->_buildsitehaultask) {
    // Listed children were already gathered above; leaving them out here keeps an id from being
    // collected twice.
    if (is_orphan_of(haul, build) && !task_child_list_contains(&build->task, task_id_of(haul.task))) {
      array_add(redundant, task_id_of(haul.task));
    }
  }
  s64 cancelled = 0;
  for (u64 id : redundant) {
    Task* haul = get_task(id);
    // Cancelling an earlier entry may have removed this task, so each id is looked up afresh and a
    // missing one is not counted.
    if (!haul) continue;
    log_warning(Log_Subsystem::TASKS, "task.repair_build cancelling redundant BuildsiteHaulTask child=% parent=% block=%",
                id, parent, build->blockid);
    task_cancel_internal(haul, "build materials already delivered", 0, true, 0, false);
    cancelled++;
  }
  return cancelled;
}

namespace {

// A BUILDING block with nothing left to deliver or build: it is simply finished.
void finish_stale_construction(Block* block) {
  block->build_progress = 1.0f;
  // Clears the BUILDING bit and keeps the other state flags. Without the bit, a later repair of
  // this block returns at its first check.
  block->state = static_cast<BLOCK_STATE>(static_cast<u8>(block->state) & ~static_cast<u8>(BLOCK_STATE::BUILDING));
  bool recorded = record_block_committed_change(block, Op::UPDATE);
  quorls_assert(recorded, "task repair block completion publication failed block=%", block->id);
  log_info(Log_Subsystem::TASKS, "task.repair_build completed stale BUILDING block=% type=% owner=% location=%",
           block->id, block_kind_name(block), block->owner_id, block->pos);
}

// Materials are missing: the build task needs a live haul. True when one had to be made.
bool ensure_haul(BuildTask* build, const Block* block) {
  // A relinked orphan counts as found: relinking has already journalled the build task, so the
  // caller has nothing more to publish for it.
  if (find_or_relink_active_buildsite_haul_task(&task_manager, build)) return false;
  BuildsiteHaulTask* haul = add_buildsite_haul_task(&task_manager, build);
  if (!haul) {
    log_warning(Log_Subsystem::TASKS,
                "task.repair_build failed to create BuildsiteHaulTask parent=% block=% owner=% location=%",
                task_id_of(build->task), block->id, block->owner_id, block->pos);
    // False means that no haul was added, just as when one was found; the difference shows only in
    // the log.
    return false;
  }
  log_info(Log_Subsystem::TASKS, "task.repair_build created BuildsiteHaulTask id=% parent=% block=% owner=% location=%",
           task_id_of(haul->task), task_id_of(build->task), block->id, block->owner_id, block->pos);
  return true;
}

}  // namespace

bool repair_build_task_for_block(Block* block) {
  if (!block || block->owner_id == 0 || !has_flag(block->state, BLOCK_STATE::BUILDING)) return false;
  // Owners must be loaded before their chunks are repaired, or their blocks are skipped here.
  if (!get_player(block->owner_id)) {
    log_warning(Log_Subsystem::TASKS, "task.repair_build missing owner block=% owner=% location=%", block->id,
                block->owner_id, block->pos);
    return false;
  }
  const bool needs = build_block_needs_materials(block);
  // Both conditions must hold to finish the block. At progress 1.0 with materials still missing it
  // keeps its tasks; at 0.4 with all materials there it keeps the build task and loses its hauls.
  // The negated comparison also treats NaN as complete.
  if (!needs && !(block->build_progress < 1.0f)) {
    finish_stale_construction(block);
    return true;
  }

  bool created = false;
  BuildTask* build = find_active_build_task_for_block(&task_manager, block);
  if (!build) {
    // Passing needs makes the haul together with the build task.
    build = add_build_task(&task_manager, world_tile{block->pos}, block->id, block->owner_id, needs);
    if (!build) {
      log_warning(Log_Subsystem::TASKS, "task.repair_build failed to create BuildTask block=% owner=% location=%",
                  block->id, block->owner_id, block->pos);
      return false;
    }
    created = true;
    log_info(Log_Subsystem::TASKS,
             "task.repair_build created BuildTask id=% block=% owner=% location=% needs_materials=%",
             task_id_of(build->task), block->id, block->owner_id, block->pos, needs);
  }

  // A new build task alone is reason to publish. For a block at 0.4 with materials missing and no
  // tasks, the call above makes root and haul, ensure_haul finds that haul and returns false, and
  // this flag still leads to the record below.
  bool repaired = created;
  if (needs) {
    // A build task made just now normally brought its haul along, which is then found here.
    if (ensure_haul(build, block)) repaired = true;
  } else if (cancel_redundant_buildsite_haul_tasks(&task_manager, build) > 0) {
    repaired = true;
  }
  // No task was added or cancelled, so no tree record is written.
  if (!repaired) return false;

  const u64 root = task_id_of(build->task);
  // Published once from the root, after the haul work, so that build task and hauls go out
  // together. CREATE is also used when the build task existed before and only its hauls changed.
  bool recorded = record_task_tree_committed_change(root, Op::CREATE, 1);
  quorls_assert(recorded, "task repair publication failed root=% block=%", root, block->id);
  return true;
}

s64 repair_build_tasks_for_chunk(Chunk* chunk) {
  if (!chunk) return 0;
  s64 repaired = 0;
  // Generic because each kind has its own record type; all of them hold the common part in their
  // block member.
  auto visit = [&](auto& storage) {
    for (auto& record : storage) {
      Block* block = &record.block;
      if (has_flag(block->state, BLOCK_STATE::DESTROYED)) continue;
      if (repair_build_task_for_block(block)) repaired++;
    }
  };
  // The storage's own order, which is not the kind enumeration's.
  BlockStorage& blocks = chunk->blocks;
  // A kind that is not listed here is never visited, so a new block kind needs its own line.
  visit(blocks._bed);
  visit(blocks._bush);
  visit(blocks._door);
  visit(blocks._exchange);
  visit(blocks._flag);
  visit(blocks._ironore);
  visit(blocks._tree);
  visit(blocks._wall);
  visit(blocks._wheat);
  visit(blocks._workshop);
  if (repaired > 0) log_info(Log_Subsystem::TASKS, "task.repair_build chunk=% repaired=%", chunk->key, repaired);
  return repaired;
}
