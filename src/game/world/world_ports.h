#pragma once
// Seams to the subsystems built on top of the world model: the simulation's units, the target's
// chunk hooks and the per-kind default objects. Each program installs its implementations at
// start-up (main thread only); unset entries fall back to the behaviour noted beside them.
#include "engine/base.h"

struct Block;
struct Chunk;
struct SimulationUnit;
struct Type_Info;

// The registered default object of a block kind (game/default_objects.h).
const Block* block_cdo(const Type_Info* type);

struct World_Ports {
  // The unit holds authority and has finished loading. Unset: no unit is ever ready.
  bool (*unit_is_authoritative_and_ready)(const SimulationUnit* unit) = nullptr;
  // The target allows dropping the chunk now (the client refuses while render data is pending).
  // Unset: allowed.
  bool (*chunk_removal_allowed)(Chunk* chunk) = nullptr;
  // Releases what the target keeps for a chunk, before its blocks are released. Unset: nothing.
  void (*deinit_chunk_target_contents)(Chunk* chunk) = nullptr;
  // Runs at the end of init_tilemap (server: task manager and simulation units). Unset: nothing.
  void (*init_tilemap_target)() = nullptr;
  // Runs when reset_tilemap_chunk_storage has freed every chunk (client: its render data go
  // too). Unset: nothing.
  void (*reset_chunk_storage_target)() = nullptr;
  // The default object of a block kind, or null when the kind has none. Starts as the
  // registered default objects; tests may swap in their own.
  const Block* (*block_cdo)(const Type_Info* kind) = &::block_cdo;
};

World_Ports& world_ports();

bool unit_is_authoritative_and_ready(const SimulationUnit* unit);
