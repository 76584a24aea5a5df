// Checks shared by the world-command executors. Main thread only.
#include "game/simulation/commands/command_checks.h"

#include "game/world/chunk.h"
#include "game/domain/players.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/world/simulation_units.h"

// Actor 0 is refused before the player lookup, which keeps a command without an actor apart from
// one whose player has no record.
Command_Actor command_actor(const AuthenticatedGameCommand& command) {
  if (command.actor_id == 0) return {nullptr, AuthoritativeCommandError::INVALID_ACTOR};
  Player* player = get_player(command.actor_id);
  if (!player) return {nullptr, AuthoritativeCommandError::MISSING_PLAYER};
  return {player, AuthoritativeCommandError::NONE};
}

// With CHUNK_NOT_READY the chunk pointer is still filled in, so callers must test `error` and not
// the pointer.
Command_Chunk command_chunk(vec2l tile) {
  Chunk* chunk = get_chunk(make_chunk_key(tile.x >> 5, tile.y >> 5));
  if (!chunk) return {nullptr, AuthoritativeCommandError::MISSING_CHUNK};
  // The null test of the unit has to stay before simulation_unit_runs, which takes the unit by
  // reference.
  if (!chunk_is_ready(chunk) || !chunk->unit || !simulation_unit_runs(*chunk->unit)) {
    return {chunk, AuthoritativeCommandError::CHUNK_NOT_READY};
  }
  return {chunk, AuthoritativeCommandError::NONE};
}
