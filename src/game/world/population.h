#pragma once
// Natural contents of a freshly generated chunk: trees, iron ore, bushes, cows and pigs. Runs
// on the chunk-generation worker of the chunk; writes only that chunk and the job's entity
// storage, and reads the noise tables and the default objects of the placed kinds.
#include "game/world/chunk.h"

struct EntityStorage;

// Chance thresholds (a chance must exceed them); the chance is k / 2^24, so these are compared
// as the float32 values they are.
constexpr f32 TREE_CHANCE_THRESHOLD = 0.9f;
constexpr f32 IRON_ORE_CHANCE_THRESHOLD = 0.9f;
constexpr f32 BUSH_CHANCE_THRESHOLD = 0.999f;
constexpr f32 COW_CHANCE_THRESHOLD = 0.999f;
constexpr f32 PIG_CHANCE_THRESHOLD = 0.9995f;

enum World_Tile_Chance_Salt : u64 {
  SALT_TREE = 1,
  SALT_BUSH = 2,
  SALT_COW = 3,
  SALT_PIG = 4,
  SALT_IRON_ORE = 5,
};

// Visits the GRASS tiles row by row; a null chunk does nothing.
void populate_authoritative_generated_chunk(Chunk* chunk, EntityStorage* entities);
// The server's generation port: asserts the job carries an entity storage, then populates.
void install_authoritative_terrain_generation_port();
