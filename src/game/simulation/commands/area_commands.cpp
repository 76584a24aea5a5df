// SOW_WHEAT_AREA, REAP_WHEAT_AREA and GATHER_BERRY_AREA: one queued root task per qualifying
// tile of a rectangle that lies inside the command's unit. Main thread only.
#include <algorithm>

#include "game/block/block_footprint.h"
#include "game/block/block_getters.h"
#include "game/block/block_release.h"
#include "game/world/chunk.h"
#include "game/domain/players.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/commands/command_checks.h"
#include "game/simulation/world/resource_blocks.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/tasks/task_creation.h"
#include "game/simulation/commands/world_commands.h"

namespace {

using E = AuthoritativeCommandError;

// Both corners are inclusive: the walk loops run with `<=`, so a rectangle of one tile has min
// equal to max. Code that reads an Area relies on min being no greater than max on each axis,
// which ordered_area provides.
struct Area {
  vec2l min{};
  vec2l max{};
};

// The two corners of a command may come in any order, so each axis is sorted on its own: start
// (10, 3) and end (4, 8) give min (4, 3) and max (10, 8). Unsorted corners would make the loops
// over the area run zero times.
Area ordered_area(vec2l start, vec2l end) {
  return {{std::min(start.x, end.x), std::min(start.y, end.y)}, {std::max(start.x, end.x), std::max(start.y, end.y)}};
}

// The walk's running state: tasks made, the first block that received one, a maker that failed.
struct Area_Walk {
  s64 tasks = 0;
  u64 first_block_id = 0;
  // Read only when the whole walk made no task; it then picks the command's own creation error
  // instead of NO_VALID_TARGETS.
  bool maker_failed = false;
  AuthoritativeCommandError abort = E::NONE;  // ROLLBACK_FAILED or CHUNK_NOT_READY mid-walk
  // Block id 0 stands for "none yet", so the first counted block is kept and later calls only
  // raise the count. Both values end up in the success answer.
  void count(u64 block_id) {
    tasks++;
    if (first_block_id == 0) first_block_id = block_id;
  }
};

enum class Tile_Rule_Kind { SOW, REAP, GATHER };

// The unit test: the whole rectangle lies in the command's unit, as it was when the command
// was routed. Since a unit is a square of chunks, both corner chunks inside means all inside.
bool area_in_target_unit(const AuthenticatedGameCommand& command, const Area& area, SimulationUnit** out) {
  SimulationUnit* unit = get_simulation_unit(command.target_unit_id);
  // The unit must still carry the epoch and topology revision stamped on the command. A change of
  // either since routing refuses the area before a tile is touched.
  if (!unit || !simulation_unit_runs(*unit) || unit->authority_epoch != command.authority_epoch ||
      command.topology_revision != simulation_topology_revision) {
    return false;
  }
  *out = unit;
  // The shift by 5 turns a tile into its chunk of 32 by 32 tiles and rounds down for negatives
  // too: tile 31 is in chunk 0, tile 32 in chunk 1, tile -1 in chunk -1.
  return simulation_unit_contains_chunk(unit, {area.min.x >> 5, area.min.y >> 5}) &&
         simulation_unit_contains_chunk(unit, {area.max.x >> 5, area.max.y >> 5});
}

// Besides the shared chunk test this compares the chunk's unit with the command's unit by pointer,
// so a chunk that runs under another unit also answers CHUNK_NOT_READY.
AuthoritativeCommandError area_chunk_error(vec2l tile, const SimulationUnit* unit) {
  Command_Chunk chunk = command_chunk(tile);
  if (chunk.error != E::NONE) return chunk.error;
  if (chunk.chunk->unit != unit) return E::CHUNK_NOT_READY;
  return E::NONE;
}

// The wheat is planted before its task because the task needs the planted block's id. When no task
// comes of it, the wheat is taken out again, so a tile ends with both or with neither unless that
// removal fails.
void sow_tile(Area_Walk& walk, const Player* player, u64 actor_id, Chunk* chunk, vec2l tile) {
  if (!can_place_block_at(chunk, tile)) return;
  BlockSpawnResult planted = spawn_wheat(actor_id, tile);
  // A refused spawn is skipped like an unsuitable tile and does not set maker_failed, so an area
  // made up of such tiles answers NO_VALID_TARGETS.
  if (!planted.ok) return;
  Wheat* wheat = get_wheat_from_chunk(tile, planted.id);
  SowTask* task = wheat ? create_authoritative_sow_task(player, tile, planted.id) : nullptr;
  if (!task) {
    if (wheat) walk.maker_failed = true;
    // If the planted wheat cannot be removed, the world holds a block without its task; the abort
    // code makes execute_area stop at this tile.
    if (!remove_wheat_from_world(tile, planted.id)) walk.abort = E::ROLLBACK_FAILED;
    return;
  }
  // Both records wait until the task exists, so the removal path above has nothing recorded here
  // to take back. The block is recorded before the task that names it.
  record_block_committed_change(&wheat->block, CommittedWorldOperation::CREATE);
  record_task_tree_committed_change(task_id_of(task->task), CommittedWorldOperation::CREATE, 1);
  walk.count(planted.id);
}

// Nothing is placed in the world here, so a failed task needs no undo and the walk simply goes on
// to the next tile.
void reap_tile(Area_Walk& walk, const Player* player, vec2l tile) {
  Wheat* wheat = get_wheat_from_pos(tile);
  if (!wheat || has_flag(wheat->block.state, BLOCK_STATE::DESTROYED) || has_flag(wheat->block.state, BLOCK_STATE::BUILDING) ||
      wheat->wheatstate != WHEAT_STATE::GROWN) {
    return;
  }
  // One active reap task per wheat: when two commands overlap, the second skips the tiles the
  // first already covers, and if no other tile qualifies it answers NO_VALID_TARGETS.
  if (find_active_reap_task_for_wheat(wheat->block.id)) return;
  ReapTask* task = create_authoritative_reap_task(player, wheat);
  if (!task) {
    walk.maker_failed = true;
    return;
  }
  record_task_tree_committed_change(task_id_of(task->task), CommittedWorldOperation::CREATE, 1);
  walk.count(wheat->block.id);
}

void gather_tile(Area_Walk& walk, const Player* player, vec2l tile) {
  Bush* bush = get_bush_from_pos(tile);
  if (!bush || bush->bushstate != BUSH_STATE::GROWN) return;
  // The same duplicate guard as for wheat, keyed by the bush's block id, so repeating a command
  // adds no second task to a bush.
  if (find_active_gather_task_for_bush(bush->block.id)) return;
  GatherTask* task = create_authoritative_gather_task(player, bush);
  if (!task) {
    walk.maker_failed = true;
    return;
  }
  record_task_tree_committed_change(task_id_of(task->task), CommittedWorldOperation::CREATE, 1);
  walk.count(bush->block.id);
}

// The three area commands share this path: actor, unit and chunks are checked first, then the rule
// runs once per tile, row by row. creation_error is reported only if a maker failed and no tile
// got a task.
AuthoritativeCommandResult execute_area(const AuthenticatedGameCommand& command, vec2l start, vec2l end,
                                        Tile_Rule_Kind rule, AuthoritativeCommandError creation_error) {
  Command_Actor actor = command_actor(command);
  if (actor.error != E::NONE) return authoritative_command_failure(command, actor.error);
  Area area = ordered_area(start, end);
  SimulationUnit* unit = nullptr;
  if (!area_in_target_unit(command, area, &unit)) return authoritative_command_failure(command, E::INVALID_AREA);

  // Each chunk the rectangle touches is tested before the first tile changes, so a chunk that is
  // not loaded refuses the command with nothing planted. Tiles x 30 to 65, for example, touch
  // chunks 0, 1 and 2.
  for (s64 cy = area.min.y >> 5; cy <= (area.max.y >> 5); cy++) {
    for (s64 cx = area.min.x >> 5; cx <= (area.max.x >> 5); cx++) {
      // The chunk's first tile stands for the whole chunk. It may lie outside the rectangle, which
      // does no harm because only its chunk is looked up.
      AuthoritativeCommandError error = area_chunk_error({cx * 32, cy * 32}, unit);
      if (error != E::NONE) return authoritative_command_failure(command, error);
    }
  }

  Area_Walk walk;
  for (s64 y = area.min.y; y <= area.max.y; y++) {
    for (s64 x = area.min.x; x <= area.max.x; x++) {
      vec2l tile{x, y};
      if (area_chunk_error(tile, unit) != E::NONE) return authoritative_command_failure(command, E::CHUNK_NOT_READY);
      switch (rule) {
        case Tile_Rule_Kind::SOW: sow_tile(walk, actor.player, command.actor_id, get_chunk(world_tile{tile}), tile); break;
        case Tile_Rule_Kind::REAP: reap_tile(walk, actor.player, tile); break;
        case Tile_Rule_Kind::GATHER: gather_tile(walk, actor.player, tile); break;
      }
      if (walk.abort != E::NONE) return authoritative_command_failure(command, walk.abort);
    }
  }
  // One task is enough for success: if 3 of 10 tiles qualify, the answer carries a count of 3 and
  // the skipped tiles are not reported.
  if (walk.tasks == 0) {
    return authoritative_command_failure(command, walk.maker_failed ? creation_error : E::NO_VALID_TARGETS);
  }
  return authoritative_command_success(command, walk.first_block_id, walk.tasks);
}

}  // namespace

// Scans the stored reap tasks from the start, once for each grown wheat of a walk. Finished or
// cancelled tasks do not count, only those task_is_active accepts, and the result points into the
// task storage.
ReapTask* find_active_reap_task_for_wheat(u64 wheat_id) {
  if (wheat_id == 0 || !task_manager.tasks) return nullptr;
  for (ReapTask& task : task_manager.tasks->_reaptask) {
    if (static_cast<u64>(task.wheatid) == wheat_id && task_is_active(&task.task)) return &task;
  }
  return nullptr;
}

AuthoritativeCommandResult execute_authoritative_sow_wheat_area(const AuthenticatedGameCommand& command) {
  const SowWheatAreaCommand& area = command.command.sow_wheat_area;
  return execute_area(command, area.start, area.end, Tile_Rule_Kind::SOW, E::SOW_TASK_CREATION_FAILED);
}

AuthoritativeCommandResult execute_authoritative_reap_wheat_area(const AuthenticatedGameCommand& command) {
  const ReapWheatAreaCommand& area = command.command.reap_wheat_area;
  return execute_area(command, area.start, area.end, Tile_Rule_Kind::REAP, E::REAP_TASK_CREATION_FAILED);
}

AuthoritativeCommandResult execute_authoritative_gather_berry_area(const AuthenticatedGameCommand& command) {
  const GatherBerryAreaCommand& area = command.command.gather_berry_area;
  return execute_area(command, area.start, area.end, Tile_Rule_Kind::GATHER, E::GATHER_TASK_CREATION_FAILED);
}
