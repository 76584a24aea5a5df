// Chunk population; see population.h.
#include "game/world/population.h"

#include "engine/assert.h"
#include "game/block/block_footprint.h"
#include "game/block/block_spawning.h"
#include "game/entity/entity_spawning.h"
#include "game/world/noise.h"
#include "game/world/terrain.h"

namespace {

// The eight neighbours by the terrain function, row by row, stopping at the first WATER: tiles
// of chunks that do not exist yet count too, so trees never stand beside water at a border.
bool neighbours_all_grass(world_tile w) {
  for (s64 dy = -1; dy <= 1; ++dy) {
    for (s64 dx = -1; dx <= 1; ++dx) {
      if (dx == 0 && dy == 0) continue;
      world_tile neighbour = make_world_tile(wrapping_add(w.x, dx), wrapping_add(w.y, dy));
      if (procedural_terrain_type(neighbour) != TILE_TYPE::GRASS) return false;
    }
  }
  return true;
}

vec2 tile_centre_pixels(world_tile w) {
  return v2(static_cast<f32>(w.x) * 32.0f + 16.0f, static_cast<f32>(w.y) * 32.0f + 16.0f);
}

void populate_tile(Chunk* chunk, EntityStorage* entities, world_tile w) {
  // The neighbour test is pure, so it is only paid for where a tree could stand.
  if (world_tile_chance(w, SALT_TREE) > TREE_CHANCE_THRESHOLD && neighbours_all_grass(w)) {
    add_generated_block_to_chunk<Tree>(chunk, w);
  }
  if (world_tile_chance(w, SALT_IRON_ORE) > IRON_ORE_CHANCE_THRESHOLD) add_generated_block_to_chunk<IronOre>(chunk, w);
  if (world_tile_chance(w, SALT_BUSH) > BUSH_CHANCE_THRESHOLD) add_generated_block_to_chunk<Bush>(chunk, w);
  if (block_tile_is_occupied(chunk, w)) return;
  if (world_tile_chance(w, SALT_COW) > COW_CHANCE_THRESHOLD) {
    add_generated_entity_to_storage<Cow>(entities, tile_centre_pixels(w));
  }
  if (world_tile_chance(w, SALT_PIG) > PIG_CHANCE_THRESHOLD) {
    add_generated_entity_to_storage<Pig>(entities, tile_centre_pixels(w));
  }
}

}  // namespace

void populate_authoritative_generated_chunk(Chunk* chunk, EntityStorage* entities) {
  if (!chunk) return;
  for (s64 y = 0; y < CHUNK_SIDE_TILES; ++y) {
    for (s64 x = 0; x < CHUNK_SIDE_TILES; ++x) {
      local_tile local = make_local_tile(x, y);
      if (chunk->tiles[local_tile_index(local)] != TILE_TYPE::GRASS) continue;
      populate_tile(chunk, entities, chunk_tile_to_world_tile(chunk->key, local, 0));
    }
  }
}

void install_authoritative_terrain_generation_port() {
  Terrain_Generation_Port& port = terrain_generation_port();
  port.check_input = [](const generate_chunk_work& work) {
    quorls_assert(work.entities_to_copy != nullptr, "chunk generation job for chunk % has no entity storage",
                  static_cast<vec2l>(work.key));
  };
  port.populate = populate_authoritative_generated_chunk;
}
