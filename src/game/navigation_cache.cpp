// The chunk navigation cache. Frame thread writes; unit workers read during their tick.
#include "game/navigation_cache.h"

#include <limits>

#include "game/navigation_mask.h"
#include "game/navigation_ports.h"
#include "game/world_ports.h"

Hash_Table<chunk_key, ChunkNavigationCacheEntry, Chunk_Key_Hash, Chunk_Key_Equal> chunk_navigation_cache;

namespace {

constexpr u64 LARGEST_REVISION = std::numeric_limits<u64>::max();

// An entry belongs to one combination of unit, authority epoch and owning node. A difference in
// any of the three makes it another owner's entry.
bool same_owner(const ChunkNavigationCacheEntry& entry, u64 unit_id, u64 epoch, std::string_view owner) {
  return entry.unit_id == unit_id && entry.authority_epoch == epoch && navigation_owner_id(entry) == owner;
}

// Entries stored here name this node as owner, so this is for chunks whose unit is authoritative
// here. Summaries from other owners go through apply_chunk_navigation_summary with their own owner
// id.
void store_entry(chunk_key key, const ChunkNavigationSummary& summary, const Navigation_Unit_Facts& unit, bool ready) {
  chunk_navigation_cache.set(key, chunk_navigation_cache_entry(summary, unit.id, unit.authority_epoch,
                                                               this_navigation_node_id(), ready));
}

}  // namespace

bool apply_chunk_navigation_summary(chunk_key key, u64 unit_id, u64 authority_epoch,
                                    const ChunkNavigationSummary& summary, std::string_view owner_node_id,
                                    bool available) {
  // Zero is not a valid id, epoch or revision, so such a summary is refused before it can create
  // an entry.
  if (unit_id == 0 || authority_epoch == 0 || summary.revision == 0) return false;
  if (s64(owner_node_id.size()) > NAVIGATION_OWNER_ID_BYTES) return false;
  if (const ChunkNavigationCacheEntry* existing = chunk_navigation_cache.find(key)) {
    // A summary never replaces an entry held under another unit, epoch or node, however high its
    // revision is.
    if (!same_owner(*existing, unit_id, authority_epoch, owner_node_id)) return false;
    bool advances = existing->summary.revision < summary.revision;
    // From the same owner, only a higher revision is taken: over revision 7, 8 and 12 pass while 7
    // and 3 are refused, even if availability differs. The exception is 1 following the largest
    // revision, which is how refresh_chunk_navigation_summary restarts the count.
    bool wrapped = existing->summary.revision == LARGEST_REVISION && summary.revision == 1;
    if (!advances && !wrapped) return false;
  }
  chunk_navigation_cache.set(key, chunk_navigation_cache_entry(summary, unit_id, authority_epoch, owner_node_id, available));
  return true;
}

Navigation_Refresh_Result refresh_chunk_navigation_summary(const Chunk* chunk) {
  Navigation_Refresh_Result result;
  if (!chunk || chunk->generation_state != ChunkGenerationState::READY) return result;
  Navigation_Unit_Facts unit = navigation_unit_facts(chunk->unit);
  if (!unit.authoritative) return result;
  // Authority is enough to store the summary; readiness only sets whether the entry is available.
  // Readers that rely on the cached entry ignore it while it is unavailable.
  bool ready = unit_is_authoritative_and_ready(chunk->unit);

  const ChunkNavigationCacheEntry* cached = chunk_navigation_cache.find(chunk->key);
  bool same_unit = cached && cached->unit_id == unit.id;
  // Numbering starts again at 1 for a chunk without an entry or for a new epoch of the same unit.
  // A chunk that moved to a different unit carries its revision on from the cached one.
  bool restart = !cached || (same_unit && cached->authority_epoch != unit.authority_epoch);
  Navigation_Summary_Result built = chunk_navigation_summary_from_chunk(chunk, restart ? 1 : cached->summary.revision);
  if (!built.ok) return result;
  ChunkNavigationSummary summary = built.summary;

  if (restart) {
    store_entry(chunk->key, summary, unit, ready);
    return {summary, true, true};
  }
  ChunkNavigationCacheEntry existing = *cached;  // the store below may move the table's slots
  if (navigation_masks_equal(summary, existing.summary)) {
    // With the same mask, unit and availability nothing is stored, and the first flag tells the
    // caller so. If only the unit or availability differs, the entry is stored again under its old
    // revision, because the revision counts mask changes.
    if (same_unit && ready == existing.available) return {existing.summary, false, true};
    store_entry(chunk->key, existing.summary, unit, ready);
    return {existing.summary, true, true};
  }
  // The mask changed. The largest revision cannot advance; restarting at 1 (which receivers of
  // this owner accept over the largest revision) keeps the chunk from staying dirty forever.
  summary.revision = existing.summary.revision == LARGEST_REVISION ? 1 : existing.summary.revision + 1;
  store_entry(chunk->key, summary, unit, ready);
  return {summary, true, true};
}

// With the table empty, the next refresh of each chunk finds no entry and starts again at revision
// 1.
void reset_chunk_navigation_summaries() { chunk_navigation_cache.clear(); }

const Chunk* get_generated_chunk_for_pathfinding(chunk_key key) {
  const Chunk* chunk = get_chunk(key);
  return chunk_is_ready(chunk) ? chunk : nullptr;
}

// Reads the live tiles, so it is false for a chunk that is not ready on this node even when a
// summary of it is cached. navigation_tile_is_walkable accepts such summaries.
bool is_traversable_generated_tile(world_tile tile) {
  const Chunk* chunk = get_generated_chunk_for_pathfinding(world_tile_chunk(tile));
  return chunk && is_traversable(chunk, world_tile_to_chunk_tile(tile, 0));
}

Navigation_Entry_Lookup get_chunk_navigation_cache_entry(chunk_key key) {
  const Chunk* chunk = get_generated_chunk_for_pathfinding(key);
  const SimulationUnit* ticking = current_thread_simulation_unit();
  const ChunkNavigationCacheEntry* cached = chunk_navigation_cache.find(key);
  // Live tiles are read only outside a unit's tick or by the unit that owns the chunk. A worker
  // ticking another unit falls through to the cached entry, even though the chunk is present here.
  if (chunk && (!ticking || ticking == chunk->unit)) {
    Navigation_Unit_Facts unit = navigation_unit_facts(chunk->unit);
    bool cached_current = cached && cached->unit_id == unit.id && cached->authority_epoch == unit.authority_epoch;
    if (cached_current && !chunk->navigation_dirty) return {*cached, true};
    Navigation_Summary_Result built = chunk_navigation_summary_from_chunk(chunk, cached_current ? cached->summary.revision : 1);
    if (!built.ok) return {};
    // A dirty chunk may still have the same mask, for instance when an edit left walkability as it
    // was. The cached entry is then still right and keeps its revision.
    if (cached_current && navigation_masks_equal(built.summary, cached->summary)) return {*cached, true};
    // Computed, not stored: publishing is the refresh pass's job.
    return {chunk_navigation_cache_entry(built.summary, unit.id, unit.authority_epoch, this_navigation_node_id(), true), true};
  }
  // From here only the cache can answer. The entry must be marked available, and the lookup
  // succeeds only while its owner node is alive; otherwise the entry comes back with a false flag,
  // so callers must test ok before using it.
  if (!cached || !cached->available) return {};
  return {*cached, navigation_owner_is_alive(navigation_owner_id(*cached))};
}

bool navigation_tile_is_walkable(world_tile tile) {
  Navigation_Entry_Lookup lookup = get_chunk_navigation_cache_entry(world_tile_chunk(tile));
  return lookup.ok && navigation_mask_contains(lookup.entry.summary, world_tile_to_chunk_tile(tile, 0));
}
