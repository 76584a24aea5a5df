#pragma once
// Typed block getters, six per kind (60 in all), for game code that needs a block of a known
// kind. Read-only: main thread and unit jobs.
//
//   get_<kind>_from_chunk_raw(pos, id)  the kind's block with the id in the chunk holding pos
//   get_<kind>_from_pos_raw(pos)        the block covering pos, when it is of the kind
//   get_<kind>_globally_raw(id)         the kind's block with the id, through block_to_chunk
// and the same without `_raw`, which answer none for a DESTROYED block (BUILDING is returned).
// <kind> is bed, bush, door, exchange, tree, wall, wheat, workshop, ironore or flag; e.g.
// get_tree_globally, get_workshop_from_chunk_raw, get_wall_from_pos.
#include "game/block/block_storage.h"

#define QUORLS_DECLARE_BLOCK_GETTERS(Kind, name)       \
  Kind* get_##name##_from_chunk_raw(vec2l pos, u64 id); \
  Kind* get_##name##_from_chunk(vec2l pos, u64 id);     \
  Kind* get_##name##_from_pos_raw(vec2l pos);           \
  Kind* get_##name##_from_pos(vec2l pos);               \
  Kind* get_##name##_globally_raw(u64 id);              \
  Kind* get_##name##_globally(u64 id);
QUORLS_KINDS_BLOCK(QUORLS_DECLARE_BLOCK_GETTERS)
#undef QUORLS_DECLARE_BLOCK_GETTERS
