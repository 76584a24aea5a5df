#pragma once
// Seams to the subsystems built on top of the world model: the simulation's units, the target's
// chunk hooks and the per-kind default objects. Each program installs its implementations at
// start-up (main thread only); unset entries fall back to the behaviour noted beside them.
#include "engine/base.h"
#include "engine/ports/port_tables.h"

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
QUORLS_PORT_SLOTS(World_Ports, unit_is_authoritative_and_ready, chunk_removal_allowed, deinit_chunk_target_contents,
                  init_tilemap_target, reset_chunk_storage_target, block_cdo);
// Only the client keeps render data beside its chunks; the server's chunks go whenever asked.
QUORLS_PORT_CLIENT_ONLY(World_Ports, chunk_removal_allowed, reset_chunk_storage_target);
// The client holds no simulation units.
QUORLS_PORT_SERVER_ONLY(World_Ports, unit_is_authoritative_and_ready);

World_Ports& world_ports();

bool unit_is_authoritative_and_ready(const SimulationUnit* unit);
