// PLACE_BLOCK, CREATE_STOCKPILE and SPAWN_ENTITY. Main thread only.
#include <algorithm>
#include <limits>

#include "engine/assert.h"
#include "game/block/block_footprint.h"
#include "game/block/block_world.h"
#include "game/entity/quorl_names.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/world/block_spawn.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/commands/command_checks.h"
#include "game/domain/players.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/tasks/stockpiles.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/world/entity_spawn.h"
#include "game/simulation/commands/world_commands.h"
#include "game/world/world_tiles.h"

namespace {

using E = AuthoritativeCommandError;

// The block kind each placeable BLOCK_TYPE puts down; null for the rest.
const Type_Info* placeable_kind(BLOCK_TYPE type) {
  // The result is also the test for what may be placed: null makes
  // execute_authoritative_place_block refuse the command. A type added here needs a case in
  // spawn_placed_block too, because that switch picks the spawn call on its own.
  switch (type) {
    case BLOCK_TYPE::BED: return &type_info_Bed;
    case BLOCK_TYPE::EXCHANGE: return &type_info_Exchange;
    case BLOCK_TYPE::WALL: return &type_info_Wall;
    case BLOCK_TYPE::WORKSHOP: return &type_info_Workshop;
    case BLOCK_TYPE::FLAG: return &type_info_Flag;
    default: return nullptr;
  }
}

// Repeats the choice of placeable_kind as spawn calls, since the block class is a template
// argument and must be known when compiling. Only a workshop carries a second type from the
// command. The executor has already refused types without a kind, so the default is not reached
// from there.
BlockSpawnResult spawn_placed_block(const PlaceBlockCommand& place, u64 owner_id) {
  switch (place.block_type) {
    case BLOCK_TYPE::BED: return spawn_block_in_world<Bed>(owner_id, place.pos);
    case BLOCK_TYPE::WALL: return spawn_block_in_world<Wall>(owner_id, place.pos);
    case BLOCK_TYPE::FLAG: return spawn_block_in_world<Flag>(owner_id, place.pos);
    case BLOCK_TYPE::WORKSHOP: return spawn_workshop(owner_id, place.pos, place.workshop_type);
    case BLOCK_TYPE::EXCHANGE: return spawn_block_in_world<Exchange>(owner_id, place.pos);
    default: return {};
  }
}

// Removes a block this command created; the failure error, or ROLLBACK_FAILED when the block
// cannot be removed.
AuthoritativeCommandResult roll_back_block(const AuthenticatedGameCommand& command, const BlockSpawnResult& spawned,
                                           AuthoritativeCommandError error) {
  // A failed removal replaces the error passed in: that the block is still in the world matters
  // more to the caller than why the command was given up.
  if (!remove_block_from_world(spawned.pos, spawned.id)) error = E::ROLLBACK_FAILED;
  return authoritative_command_failure(command, error);
}

// Finishes a flag without any construction task: clear BUILDING, issue the bundle, then record the
// CREATE. The record comes last, so a flag rolled back because the bundle was refused has had no
// CREATE recorded here.
AuthoritativeCommandResult finish_flag(const AuthenticatedGameCommand& command, const BlockSpawnResult& spawned,
                                       Block* flag) {
  flag->state = flag->state & ~BLOCK_STATE::BUILDING;  // a flag is complete when placed
  const PlaceBlockCommand& place = command.command.place_block;
  if (!simulation_command_port.issue_starting_bundle_if_needed(command.actor_id, place.pos, true)) {
    return roll_back_block(command, spawned, E::BLOCK_SPAWN_FAILED);
  }
  // The start may have moved storage (a quorl, an item), never the chunk's blocks; look again.
  flag = get_block_from_chunk(spawned.pos, spawned.id);
  // Uses the pointer from the second lookup, because the one passed in was found before the bundle
  // was issued.
  if (flag) record_block_committed_change(flag, CommittedWorldOperation::CREATE);
  return authoritative_command_success(command, spawned.id, 1);
}

// Gives a new building its construction tasks before anything is recorded. When the tasks fail,
// the block is all that this function has to take back, and neither CREATE has been recorded.
AuthoritativeCommandResult finish_building(const AuthenticatedGameCommand& command, Player* player,
                                           const BlockSpawnResult& spawned, Block* block) {
  Construction_Tasks tasks = create_authoritative_construction_tasks(player, spawned.pos, spawned.id);
  if (tasks.error != E::NONE) return roll_back_block(command, spawned, tasks.error);
  record_block_committed_change(block, CommittedWorldOperation::CREATE);
  // Reads the root without a null check, so create_authoritative_construction_tasks has to set
  // root whenever its error is NONE. The block is recorded before the tasks that refer to it by
  // id.
  record_task_tree_committed_change(static_cast<u64>(tasks.root->task.id), CommittedWorldOperation::CREATE, 1);
  return authoritative_command_success(command, spawned.id, 1);
}

}  // namespace

// Every check runs before spawn_placed_block, so a refusal up to that point returns a plain
// failure with nothing to undo. Once the spawn has succeeded, each failure has to go through
// roll_back_block, or the block would stay behind after a failed command.
AuthoritativeCommandResult execute_authoritative_place_block(const AuthenticatedGameCommand& command) {
  Command_Actor actor = command_actor(command);
  if (actor.error != E::NONE) return authoritative_command_failure(command, actor.error);
  const PlaceBlockCommand& place = command.command.place_block;
  const Type_Info* kind = placeable_kind(place.block_type);
  // A workshop type past the last kind names no recipe and no behaviour: refuse it like NONE.
  if (kind == &type_info_Workshop &&
      (place.workshop_type == WORKSHOP_TYPE::NONE || static_cast<u8>(place.workshop_type) > LAST_WORKSHOP_TYPE)) {
    return authoritative_command_failure(command, E::INVALID_WORKSHOP_TYPE);
  }
  // A flag is refused once the player has the starting bundle, because placing a flag is one way
  // to get it. A bundle issued through issue_authoritative_player_start therefore rules out a
  // later flag as well.
  if (!kind || (kind == &type_info_Flag && actor.player->starting_bundle_issued)) {
    return authoritative_command_failure(command, E::INVALID_COMMAND);
  }
  Command_Chunk chunk = command_chunk(place.pos);
  // Must come before can_place_block_at, which is handed the chunk found here.
  if (chunk.error != E::NONE) return authoritative_command_failure(command, chunk.error);
  if (!can_place_block_at(chunk.chunk, place.pos, kind)) return authoritative_command_failure(command, E::POSITION_OCCUPIED);

  BlockSpawnResult spawned = spawn_placed_block(place, command.actor_id);
  if (!spawned.ok) return authoritative_command_failure(command, E::BLOCK_SPAWN_FAILED);
  // The spawn returns an id and a position rather than a pointer, so the block is looked up by the
  // position in the result, not by the one in the command.
  Block* block = get_block_from_chunk(spawned.pos, spawned.id);
  if (!block) return roll_back_block(command, spawned, E::BLOCK_LOOKUP_FAILED);
  // This is where the two endings part: a flag is complete at once, while a bed, wall, workshop or
  // exchange goes on to get construction tasks.
  if (kind == &type_info_Flag) return finish_flag(command, spawned, block);
  return finish_building(command, actor.player, spawned, block);
}

AuthoritativeCommandResult execute_authoritative_create_stockpile(const AuthenticatedGameCommand& command) {
  Command_Actor actor = command_actor(command);
  if (actor.error != E::NONE) return authoritative_command_failure(command, actor.error);
  const CreateStockpileCommand& area = command.command.create_stockpile;
  // Sorts the corners per axis, so the area may be given from any corner. Start (40, 10) and end
  // (35, 12) give min (35, 10) and max (40, 12).
  vec2l min{std::min(area.start.x, area.end.x), std::min(area.start.y, area.end.y)};
  vec2l max{std::max(area.start.x, area.end.x), std::max(area.start.y, area.end.y)};
  // A stockpile never crosses a chunk border, so it covers at most 32 x 32 tiles.
  if ((min.x >> 5) != (max.x >> 5) || (min.y >> 5) != (max.y >> 5)) {
    // The shift by 5 turns a tile into its chunk index, rounding down for negative tiles too.
    // Tiles 35 and 40 both give 1 and pass; 31 and 32 give 0 and 1 and are refused although they
    // are neighbours.
    return authoritative_command_failure(command, E::INVALID_AREA);
  }
  constexpr s64 S64_MAX = std::numeric_limits<s64>::max();
  // The far corner is handed on as max + 1, so a max of (40, 12) becomes (41, 13). At the largest
  // s64 that addition would overflow, which is undefined for signed numbers. Only max is
  // increased, so min needs no such check.
  if (max.x == S64_MAX || max.y == S64_MAX) return authoritative_command_failure(command, E::INVALID_AREA);
  for (vec2l corner : {min, max}) {
    Command_Chunk chunk = command_chunk(corner);
    if (chunk.error != E::NONE) return authoritative_command_failure(command, chunk.error);
  }
  // The store writes the row at once, so it may refuse the stockpile.
  const Stockpile* stockpile =
      create_stockpile_in_world(command.actor_id, world_tile{min}, world_tile{vec2l{max.x + 1, max.y + 1}});
  if (!stockpile) return authoritative_command_failure(command, E::STOCKPILE_CREATION_FAILED);
  return authoritative_command_success(command, stockpile->id, 1);
}

AuthoritativeCommandResult execute_authoritative_spawn_entity(const AuthenticatedGameCommand& command) {
  Command_Actor actor = command_actor(command);
  if (actor.error != E::NONE) return authoritative_command_failure(command, actor.error);
  const SpawnEntityCommand& spawn = command.command.spawn_entity;
  if (spawn.entity_type == ENTITY_TYPE::NONE) return authoritative_command_failure(command, E::INVALID_COMMAND);
  Command_Chunk chunk = command_chunk(spawn.pos);
  if (chunk.error != E::NONE) return authoritative_command_failure(command, chunk.error);
  if (!is_traversable(world_tile{spawn.pos})) return authoritative_command_failure(command, E::POSITION_OCCUPIED);

  // Turns the tile into the world position of its centre, at 32 units a tile: tile (3, 5) becomes
  // (112, 176).
  vec2 centre{static_cast<f32>(spawn.pos.x) * 32.0f + 16.0f, static_cast<f32>(spawn.pos.y) * 32.0f + 16.0f};
  EntitySpawnResult spawned = spawn_entity_by_type(spawn.entity_type, command.actor_id, centre);
  if (!spawned.ok) return authoritative_command_failure(command, E::ENTITY_SPAWN_FAILED);
  Entity* entity = get_entity_raw(spawned.id);
  if (!entity) return authoritative_command_failure(command, E::ROLLBACK_FAILED);
  // The name is set before the CREATE is recorded, so the record is made from a quorl that already
  // has it.
  if (spawn.entity_type == ENTITY_TYPE::QUORL) {
    if (Quorl* quorl = get_quorl(spawned.id)) quorl->name = generate_quorl_name();
  }
  bool recorded = record_entity_committed_change(entity, CommittedWorldOperation::CREATE);
  // The record is made in its own statement and only its result is asserted, so the call does not
  // depend on how the assert is built.
  quorls_assert(recorded, "entity spawn publication failed id=% type=%", spawned.id, spawn.entity_type);
  return authoritative_command_success(command, spawned.id, 1);
}
