#pragma once
// The chunk navigation cache: one summary entry per chunk, from this node's own chunks and from
// the owners of others. Written on the frame thread only (refresh pass, received summaries,
// unit hydration); unit workers read it during their tick while the frame thread waits.
#include <string_view>

#include "engine/hash_table.h"
#include "game/world/chunk.h"
#include "game/navigation/navigation_components.h"

extern Hash_Table<chunk_key, ChunkNavigationCacheEntry, Chunk_Key_Hash, Chunk_Key_Equal> chunk_navigation_cache;

// Stores a summary from the store, another node or the unit hydration. Refused: a zero unit,
// epoch or revision, an owner id over 64 bytes, or an existing entry of another unit, epoch or
// owner, or with a revision not below the new one (a restart at 1 after the largest revision
// is the one exception: the owner wrapped).
bool apply_chunk_navigation_summary(chunk_key key, u64 unit_id, u64 authority_epoch,
                                    const ChunkNavigationSummary& summary, std::string_view owner_node_id,
                                    bool available);

struct Navigation_Refresh_Result {
  ChunkNavigationSummary summary;
  bool changed = false;
  bool ok = false;
};
// Recomputes a local chunk's summary and stores its entry when anything changed.
Navigation_Refresh_Result refresh_chunk_navigation_summary(const Chunk* chunk);

void reset_chunk_navigation_summaries();

struct Navigation_Entry_Lookup {
  ChunkNavigationCacheEntry entry;
  bool ok = false;
};
// The only way route searches read summaries: computed for a chunk the caller may read, cached
// (and trusted only while its owner is alive) for every other.
Navigation_Entry_Lookup get_chunk_navigation_cache_entry(chunk_key key);

// The same read without copying the entry: it points into the cache, or into `rebuilt` when a
// dirty local chunk had to be summarised again. Valid until the cache is next written (the
// frame thread writes it only while no unit worker runs).
struct Navigation_Entry_View {
  const ChunkNavigationCacheEntry* entry = nullptr;  // set whenever there is an entry, ok or not
  bool ok = false;
};
Navigation_Entry_View view_chunk_navigation_cache_entry(chunk_key key, ChunkNavigationCacheEntry* rebuilt);

bool navigation_tile_is_walkable(world_tile tile);

// Whether the chunk's walkability can be read here: false while no summary of it is known or
// its owner is not alive. A failed route search alone cannot tell such a chunk from one known
// to be out of reach.
bool navigation_chunk_walkability_known(chunk_key key);

// The chunk when it exists, is READY and its unit is authoritative and ready; otherwise null.
const Chunk* get_generated_chunk_for_pathfinding(chunk_key key);
bool is_traversable_generated_tile(world_tile tile);
