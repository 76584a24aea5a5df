#pragma once
// Terrain: the kind of every tile as a pure function of its world coordinates, for one tile or
// a whole chunk. Safe from any thread; generate_chunk writes only the job's own chunk (and,
// through the population port, that chunk's blocks and the job's entity storage).
#include "engine/ports/port_tables.h"
#include "game/world/chunk.h"
#include "game/world/coordinates.h"

struct EntityStorage;

// The central mountain: a Gaussian bump that keeps the land around the origin dry.
constexpr f32 CENTRAL_MOUNTAIN_SIGMA = 512.0f / 3.0f;
constexpr f32 CENTRAL_MOUNTAIN_HEIGHT = 0.75f;
constexpr f32 CENTRAL_MOUNTAIN_DIVISOR = 58254.22265625f;  // 2 sigma^2 in float32

// One queued generation job; the chunk-generation pipeline creates and owns it.
struct generate_chunk_work {
  Chunk* chunk = nullptr;
  chunk_key key{};
  u64 serial = 0;                          // the chunk's generation_serial when the job was made
  EntityStorage* entities_to_copy = nullptr;  // receives the creatures population makes
};

f32 central_mountain_bump(world_tile tile);
TILE_TYPE terrain_type_from_noise(world_tile tile, f32 noise_value);
TILE_TYPE procedural_terrain_type(world_tile tile);

// What each program adds to generation. Installed at start-up on the main thread, before any
// generation worker runs; unset entries do nothing (the client's generated chunks hold tiles).
struct Terrain_Generation_Port {
  void (*check_input)(const generate_chunk_work& work) = nullptr;
  void (*populate)(Chunk* chunk, EntityStorage* entities) = nullptr;
};
QUORLS_PORT_SLOTS(Terrain_Generation_Port, check_input, populate);
// The client's generated chunks hold tiles alone.
QUORLS_PORT_SERVER_ONLY(Terrain_Generation_Port, check_input, populate);
Terrain_Generation_Port& terrain_generation_port();

// Fills the job's chunk's 1024 tiles, then runs the population port. Null chunk: nothing.
// Leaves the chunk's generation state, serial and revision to the pipeline.
void generate_chunk(generate_chunk_work* work);
