// Inserting, attaching, removing and finding blocks in the world. Main thread for changes.
#include "game/block/block_world.h"

#include "engine/assert.h"
#include "game/block/block_footprint.h"
#include "game/block/block_kinds.h"

namespace {

// Keeps three records of a placed block in step: the tiles of its footprint, its slot in the
// chunk's storage and, for a block with an id, its entry in tilemap.block_to_chunk. Insertion
// reserves the footprint before it stores and indexes; removal releases the footprint first and
// goes no further if that fails. Lookups by id alone go through the index to the chunk, lookups by
// position through the occupant table. The variants without "raw" pass their answer through live,
// which hides DESTROYED blocks.
Chunk* chunk_of_tile(vec2l pos) { return get_chunk(make_world_tile(pos.x, pos.y)); }

Block* live(Block* block) { return block && !has_flag(block->state, BLOCK_STATE::DESTROYED) ? block : nullptr; }

// Carries the position through the untyped context pointer, since the matcher is a plain function
// pointer and cannot capture it.
struct Id_Less_At {
  vec2l pos;
};
bool id_less_block_covers(const Block& block, const void* context) {
  return block.id == 0 && block_contains_tile(&block, static_cast<const Id_Less_At*>(context)->pos);
}

}  // namespace

template <typename Kind>
bool insert_block_into_world_storage(Chunk* chunk, Kind block) {
  static_assert(offsetof(Kind, block) == 0, "every kind embeds its Block first");
  Block& base = block.block;
  // Lookups by position derive the chunk from the tile, so a block stored in another chunk would
  // be missed by them.
  if (!chunk || !chunk_key_equal(world_tile_chunk(make_world_tile(base.pos.x, base.pos.y)), chunk->key)) return false;
  // A block with this id would look like the marker that find_chunk_tile_occupant resolves by a
  // footprint search.
  if (base.id == BLOCK_OCCUPANCY_PENDING_ID) return false;
  if (base.id != 0 && tilemap.block_to_chunk.contains(base.id)) return false;
  // Written to the by-value parameter before the add, so the stored copy carries it and the
  // caller's record stays as it was.
  base.footprint = block_footprint_size(type_of<Kind>());
  // The last step that can refuse: the storage add always succeeds, so a reservation never has to
  // be rolled back.
  if (!reserve_block_footprint_of_size(chunk, base.pos, base.footprint, base.id)) return false;
  block_storage_add(chunk->blocks, block);
  if (base.id != 0) tilemap.block_to_chunk.set(base.id, chunk->key);
  return true;
}

template <typename Kind>
BlockSpawnResult attach_block_to_world(Chunk* chunk, const Kind& block) {
  if (!chunk) return block_spawn_error(BlockSpawnError::MISSING_CHUNK);
  if (block.block.id == 0) return block_spawn_error(BlockSpawnError::INVALID_ID);
  if (!can_place_block(chunk, &block.block)) return block_spawn_error(BlockSpawnError::POSITION_OCCUPIED);
  // The insert answers only true or false, so a wrong chunk or an id already indexed is reported
  // under this one error.
  if (!insert_block_into_world_storage(chunk, block)) return block_spawn_error(BlockSpawnError::STORAGE_INSERT_FAILED);
  return block_spawn_ok(block.block.id, block.block.pos);
}

#define QUORLS_INSTANTIATE_WORLD_INSERT(Kind, name)                   \
  template bool insert_block_into_world_storage<Kind>(Chunk*, Kind); \
  template BlockSpawnResult attach_block_to_world<Kind>(Chunk*, const Kind&);
QUORLS_KINDS_BLOCK(QUORLS_INSTANTIATE_WORLD_INSERT)
#undef QUORLS_INSTANTIATE_WORLD_INSERT

bool remove_block_from_world(vec2l pos, u64 id) {
  Chunk* chunk = chunk_of_tile(pos);
  if (!chunk) return false;
  Id_Less_At at{pos};
  // Id 0 alone would match the first id-less block anywhere in the chunk, so that search also asks
  // for the tile.
  Block_Slot slot = id != 0 ? find_block_slot_by_id(chunk->blocks, id)
                            : find_block_slot_in_storage(chunk->blocks, id_less_block_covers, &at);
  if (!slot.block) return false;
  // Needs the stored block for its footprint, so it has to run before the slot is freed.
  if (!release_block_footprint(chunk, slot.block)) {
    quorls_assert(false, "missing footprint occupancy while removing block");
    return false;
  }
  block_storage_remove(chunk->blocks, slot);
  if (id != 0) tilemap.block_to_chunk.remove(id);
  return true;
}

void destroy_block_from_chunk(vec2l pos, u64 id) { remove_block_from_world(pos, id); }

Block* find_chunk_tile_occupant(Chunk* chunk, vec2l pos) {
  u64 occupant = get_block_occupant_id(chunk, pos);
  if (occupant == 0) return nullptr;
  if (occupant == BLOCK_OCCUPANCY_PENDING_ID) return find_block_in_storage_by_pos(chunk->blocks, pos);
  return find_block_in_storage(chunk->blocks, occupant);
}

Block* get_block_raw(u64 id) {
  const chunk_key* key = tilemap.block_to_chunk.find(id);
  Chunk* chunk = key ? get_chunk(*key) : nullptr;
  return chunk ? find_block_in_storage(chunk->blocks, id) : nullptr;
}

Block* get_block_from_chunk_raw(vec2l pos, u64 id) {
  Chunk* chunk = chunk_of_tile(pos);
  return chunk ? find_block_in_storage(chunk->blocks, id) : nullptr;
}

Block* get_block_from_pos_raw(vec2l pos) {
  Chunk* chunk = chunk_of_tile(pos);
  return chunk ? find_chunk_tile_occupant(chunk, pos) : nullptr;
}

Block* get_block(u64 id) { return live(get_block_raw(id)); }
Block* get_block_from_chunk(vec2l pos, u64 id) { return live(get_block_from_chunk_raw(pos, id)); }
Block* get_block_from_pos(vec2l pos) { return live(get_block_from_pos_raw(pos)); }
