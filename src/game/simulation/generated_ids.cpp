// Generated and persistent ids for generated chunks' objects (see generated_ids.h).
#include "game/simulation/generated_ids.h"

#include <chrono>
#include <cmath>
#include <source_location>

#include "engine/metrics.h"
#include "game/block/block_storage.h"
#include "game/world/chunk.h"
#include "game/entity/entity_storage.h"
#include "game/simulation/world/simulation_unit_lookup.h"

// Gives blocks and entities their ids by one of two routes, chosen by ownership. Owned objects go
// through the allocator with their current id; ownerless ones get an id computed from kind and
// tile alone, so their type and position must be set beforehand. The two bulk functions walk a
// storage, skip dead objects, overwrite ids in place and reindex once the walk is over.
void assign_generated_block_id(Persistent_Id_Allocator& allocator, Block& block) {
  if (block.owner_id != 0) {
    block.id = keep_or_allocate_persistent_id(allocator, block.id);
    return;
  }
  // A block without a type counts as kind NONE, so its id then varies with the tile only.
  const auto kind = block.block_type ? static_cast<BLOCK_TYPE>(block.block_type->kind_number) : BLOCK_TYPE::NONE;
  block.id = make_generated_block_id(kind, block.pos);
}

void assign_generated_entity_id(Persistent_Id_Allocator& allocator, Entity& entity) {
  if (static_cast<u64>(entity.owner_id) != 0) {
    entity.id = entity_id{keep_or_allocate_persistent_id(allocator, static_cast<u64>(entity.id))};
    return;
  }
  const auto kind = entity.entity_type ? static_cast<ENTITY_TYPE>(entity.entity_type->kind_number) : ENTITY_TYPE::NONE;
  // Positions are in pixels, 32 to a tile. The floor must come before the cast: x = -10 gives tile
  // -1, while a bare cast would truncate to 0 and share that tile's ids.
  const vec2l spawn_tile{static_cast<s64>(std::floor(entity.p.x / 32.0f)), static_cast<s64>(std::floor(entity.p.y / 32.0f))};
  entity.id = entity_id{make_generated_entity_id(kind, spawn_tile)};
}

void assign_generated_entity_ids(Persistent_Id_Allocator& allocator, EntityStorage* storage) {
  if (!storage) return;
  for_each_entity_in_storage(*storage, [&](Entity& entity) {
    if (has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED) || has_flag(entity.lifecycle_state, ENTITY_STATE::FROZEN)) {
      return;
    }
    assign_generated_entity_id(allocator, entity);
  });
  reindex_entity_storage(*storage);  // the ids were written in place
}

f64 assign_generated_chunk_block_ids(Persistent_Id_Allocator& allocator, Chunk* chunk) {
  const auto started = std::chrono::steady_clock::now();
  if (chunk) {
    for_each_stored_block(chunk->blocks, [&](Block& block) {
      if (has_flag(block.state, BLOCK_STATE::DESTROYED)) return;
      assign_generated_block_id(allocator, block);
      // Must follow the assignment above, as it registers the new id. The shift by 5 groups 32
      // tiles per chunk side and rounds down: tile 40 falls in chunk 1, tile -1 in chunk -1.
      register_block_in_chunk(block.id, make_chunk_key(block.pos.x >> 5, block.pos.y >> 5));
    });
    reindex_block_storage(chunk->blocks);  // the ids were written in place
  }
  const f64 elapsed_ms = std::chrono::duration<f64, std::milli>(std::chrono::steady_clock::now() - started).count();
  metric_accumulate(std::source_location::current(), "assign_generated_chunk_block_ids", elapsed_ms);
  return elapsed_ms;
}
