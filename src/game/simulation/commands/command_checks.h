#pragma once
// Checks shared by the world-command executors: the actor and its player, and the chunk test
// of a target tile. Main thread only.
#include "engine/math.h"
#include "generated/records.h"

struct Chunk;

struct Command_Actor {
  Player* player = nullptr;
  AuthoritativeCommandError error = AuthoritativeCommandError::NONE;
};
// INVALID_ACTOR for actor 0, MISSING_PLAYER without a player record.
Command_Actor command_actor(const AuthenticatedGameCommand& command);

struct Command_Chunk {
  Chunk* chunk = nullptr;
  AuthoritativeCommandError error = AuthoritativeCommandError::NONE;
};
// The chunk of the tile (tile >> 5): MISSING_CHUNK when not loaded; CHUNK_NOT_READY when not
// READY or its unit is missing, not authoritative or not ready.
Command_Chunk command_chunk(vec2l tile);
