// Beds and the start of sleep (see quorl_sleep.h).
#include "game/simulation/creatures/quorl_sleep.h"

#include <cmath>

#include "engine/memory.h"
#include "game/block/block_getters.h"
#include "game/world/chunk.h"
#include "game/world/coordinates.h"
#include "game/navigation/path_search.h"
#include "game/domain/players.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/tasks/task_assignment.h"
#include "game/simulation/tasks/task_creation.h"
#include "game/simulation/tasks/task_lifecycle.h"
#include "game/simulation/tasks/task_persistence.h"
#include "game/world/world_tiles.h"

namespace {

bool bed_unusable(const Bed* bed) {
  return has_flag(bed->block.state, BLOCK_STATE::DESTROYED) || has_flag(bed->block.state, BLOCK_STATE::BUILDING);
}

// A path from the tile under the quorl to the bed that stays inside the bed's own unit.
bool bed_reachable(const Quorl* quorl, const Bed* bed, const SimulationUnit* unit) {
  Push_Allocator temporary(temporary_allocator());
  Path_Result path = find_interaction_path(world_to_tile(quorl->entity.p, 0), world_tile{bed->block.pos}, unit->id, true);
  array_free(path.path);
  return path.found;
}

bool bed_is_candidate(Bed* bed, const Quorl* quorl) {
  if (bed->block.owner_id != static_cast<u64>(quorl->entity.owner_id) || bed_unusable(bed)) return false;
  // Not a pure test: the claim check clears a stale claim on the bed, so a search for a bed also
  // tidies the beds it examines.
  if (sleep_bed_claim_is_live(bed) || !sleep_bed_has_access_tile(bed)) return false;
  SimulationUnit* unit = find_simulation_unit_containing(world_tile_chunk(world_tile{bed->block.pos}), true);
  return unit && bed_reachable(quorl, bed, unit);  // the path search last: it is the dearest test
}

f32 distance_to_bed(const Quorl* quorl, const Bed* bed) {
  // Block positions are in tiles and entity positions in units of 32 to a tile. For a bed at tile
  // (3, 2), corner (96, 64), and a quorl at (66, 24), the differences are 30 and 40 and the
  // distance 50.
  f32 dx = static_cast<f32>(bed->block.pos.x * 32) - quorl->entity.p.x;
  f32 dy = static_cast<f32>(bed->block.pos.y * 32) - quorl->entity.p.y;
  return std::sqrt(dx * dx + dy * dy);
}

// Gives the bed back unless another quorl has taken it over meanwhile.
void release_bed_claim(u64 bed_id, u64 quorl_id) {
  Bed* bed = get_bed_globally_raw(bed_id);
  if (bed && bed->sleeping_quorl_id == quorl_id) bed->sleeping_quorl_id = 0;
}

}  // namespace

// Both sides must agree: the bed names a quorl, and that quorl's current task is a SleepTask
// naming this bed and this quorl. If any link is broken the field is set to 0, so after a false
// result a non-null bed is free to claim.
bool sleep_bed_claim_is_live(Bed* bed) {
  if (!bed || bed->sleeping_quorl_id == 0) return false;
  const Quorl* quorl = get_quorl(bed->sleeping_quorl_id);
  const auto* task = quorl && quorl->taskid != task_id{0} ? task_as<SleepTask>(get_task(static_cast<u64>(quorl->taskid)))
                                                          : nullptr;
  if (task && static_cast<u64>(task->bedid) == bed->block.id &&
      static_cast<u64>(task->target_quorl_id) == bed->sleeping_quorl_id) {
    return true;
  }
  bed->sleeping_quorl_id = 0;
  return false;
}

bool sleep_bed_has_access_tile(const Bed* bed) {
  if (!bed) return false;
  const vec2l p = bed->block.pos;
  const vec2l sides[4] = {{p.x + 1, p.y}, {p.x - 1, p.y}, {p.x, p.y + 1}, {p.x, p.y - 1}};
  for (vec2l side : sides) {
    if (is_traversable(world_tile{side})) return true;
  }
  return false;
}

Bed* find_available_sleep_bed(Quorl* quorl) {
  if (!quorl) return nullptr;
  Bed* best = nullptr;
  f32 best_distance = 0;
  for (Chunk& chunk : tilemap.chunk_storage) {
    // Beds in chunks that are not ready, or whose unit does not run, are passed over before any
    // bed test.
    if (chunk.generation_state != ChunkGenerationState::READY || !chunk.unit || !simulation_unit_runs(*chunk.unit)) {
      continue;
    }
    for (Bed& bed : chunk.blocks._bed) {
      if (!bed_is_candidate(&bed, quorl)) continue;
      f32 d = distance_to_bed(quorl, &bed);
      // The tie on the smaller id makes the choice independent of the order in which chunks and
      // beds are stored.
      if (!best || d < best_distance || (d == best_distance && bed.block.id < best->block.id)) {
        best = &bed;
        best_distance = d;
      }
    }
  }
  return best;
}

// Works in a fixed order: claim the bed, create the task, record it, assign it. A failure after
// the claim undoes the steps already taken, apart from the record. Requiring taskid 0 at the start
// keeps sleep from replacing a task the quorl already has.
bool quorl_start_sleep(Quorl* quorl) {
  if (!quorl || quorl->entity.owner_id == player_id{0} || quorl->taskid != task_id{0}) return false;
  Player* player = get_player(static_cast<u64>(quorl->entity.owner_id));
  if (!player) return false;
  Bed* bed = find_available_sleep_bed(quorl);
  if (!bed) return false;
  const u64 quorl_id = static_cast<u64>(quorl->entity.id);
  const u64 bed_id = bed->block.id;
  // While the quorl's taskid is still 0 this claim counts as stale, so a call to
  // sleep_bed_claim_is_live for this bed before the assignment would clear it.
  bed->sleeping_quorl_id = quorl_id;

  SleepTask* task = create_authoritative_sleep_task(player, quorl, bed);
  if (!task) {
    release_bed_claim(bed_id, quorl_id);
    return false;
  }
  // The id is copied now because the cleanup below still needs it after the task has left storage.
  const u64 task_id = task_id_of(task->task);
  // The order of the two calls matters: a task whose creation could not be recorded is never
  // assigned.
  if (record_task_tree_committed_change(task_id, CommittedWorldOperation::CREATE, 1) &&
      task_assign(&task->task, quorl)) {
    return true;
  }
  // Nothing may stay behind for a sleep that never started; the recorded CREATE is not withdrawn.
  release_bed_claim(bed_id, quorl_id);
  task_remove_from_storage(&task->task);
  remove_task_persistence_state(task_id);
  return false;
}

// Since the claim is not stored, a SleepTask may find its bed without one, for instance after a
// load; this call takes it again. It also fails when the bed has gone, is being built or
// destroyed, or has another owner than the quorl.
bool sleep_task_ensure_bed_claim(SleepTask* task, Quorl* quorl) {
  if (!task || !quorl || task->target_quorl_id != quorl->entity.id) return false;
  Bed* bed = get_bed_globally_raw(static_cast<u64>(task->bedid));
  if (!bed || bed_unusable(bed) || bed->block.owner_id != static_cast<u64>(quorl->entity.owner_id)) return false;
  const u64 quorl_id = static_cast<u64>(quorl->entity.id);
  if (bed->sleeping_quorl_id == quorl_id) return true;
  // A live claim of another quorl wins. Past this line the field is 0, so the write below takes
  // the bed from nobody.
  if (sleep_bed_claim_is_live(bed)) return false;
  bed->sleeping_quorl_id = quorl_id;
  return true;
}
