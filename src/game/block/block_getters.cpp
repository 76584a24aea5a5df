// Typed block getters: one template per form, instantiated under each kind's name. Read-only.
#include "game/block/block_getters.h"

#include "game/block/block_world.h"

namespace {

// Turns an id or a tile into a pointer of the wanted kind, or null as soon as a step finds
// nothing. The raw lookups first find the chunk or the covering block, then confirm the kind; the
// macro below exposes each one twice, once as it is and once passed through live, which drops
// destroyed blocks.
template <typename Kind>
Kind* live(Kind* record) {
  return record && !has_flag(record->block.state, BLOCK_STATE::DESTROYED) ? record : nullptr;
}

template <typename Kind>
Kind* from_chunk_raw(vec2l pos, u64 id) {
  Chunk* chunk = get_chunk(make_world_tile(pos.x, pos.y));
  // The id is searched in the whole chunk, so the block found need not cover pos.
  return chunk ? find_block_in_storage_by_id_typed<Kind>(chunk->blocks, id) : nullptr;
}

template <typename Kind>
Kind* from_pos_raw(vec2l pos) {
  static_assert(offsetof(Kind, block) == 0, "every kind embeds its Block first");
  Block* block = get_block_from_pos_raw(pos);
  // The descriptor is compared before the cast, because the tile may be covered by a block of
  // another kind.
  return block && block->block_type == type_of<Kind>() ? reinterpret_cast<Kind*>(block) : nullptr;
}

template <typename Kind>
Kind* globally_raw(u64 id) {
  // An id without an index entry gives null, even if a chunk stores such a block.
  const chunk_key* key = tilemap.block_to_chunk.find(id);
  Chunk* chunk = key ? get_chunk(*key) : nullptr;
  return chunk ? find_block_in_storage_by_id_typed<Kind>(chunk->blocks, id) : nullptr;
}

}  // namespace

#define QUORLS_DEFINE_BLOCK_GETTERS(Kind, name)                                                               \
  Kind* get_##name##_from_chunk_raw(vec2l pos, u64 id) { return from_chunk_raw<Kind>(pos, id); }             \
  Kind* get_##name##_from_chunk(vec2l pos, u64 id) { return live(from_chunk_raw<Kind>(pos, id)); }           \
  Kind* get_##name##_from_pos_raw(vec2l pos) { return from_pos_raw<Kind>(pos); }                             \
  Kind* get_##name##_from_pos(vec2l pos) { return live(from_pos_raw<Kind>(pos)); }                           \
  Kind* get_##name##_globally_raw(u64 id) { return globally_raw<Kind>(id); }                                 \
  Kind* get_##name##_globally(u64 id) { return live(globally_raw<Kind>(id)); }
QUORLS_KINDS_BLOCK(QUORLS_DEFINE_BLOCK_GETTERS)
#undef QUORLS_DEFINE_BLOCK_GETTERS
