// The chunk navigation cache. Frame thread writes; unit workers read during their tick.
#include "game/navigation/navigation_cache.h"

#include <limits>

#include "game/navigation/navigation_mask.h"
#include "game/navigation/navigation_ports.h"
#include "game/world/world_ports.h"

// Keeps one walkability summary per chunk and answers navigation reads from it. Entries come in
// two ways: refresh_chunk_navigation_summary rebuilds a local chunk's summary, and
// apply_chunk_navigation_summary takes a finished one and checks its owner and revision against
// the entry already held. Reads go through find_entry_source, which chooses between the cached
// entry and a summary rebuilt on the spot, and leaves the table unwritten. A refresh raises the
// revision only when the mask changes, so receivers can order summaries by it.
Hash_Table<chunk_key, ChunkNavigationCacheEntry, Chunk_Key_Hash, Chunk_Key_Equal> chunk_navigation_cache;

namespace {

constexpr u64 LARGEST_REVISION = std::numeric_limits<u64>::max();

// The epoch is part of the identity: the same unit on the same node under a new epoch does not
// match.
bool same_owner(const ChunkNavigationCacheEntry& entry, u64 unit_id, u64 epoch, std::string_view owner) {
  return entry.unit_id == unit_id && entry.authority_epoch == epoch && navigation_owner_id(entry) == owner;
}

// Names this node as the owner, so it fits only chunks whose unit is authoritative here. The entry
// is built anew, labels included, and replaces the old one whole.
void store_entry(chunk_key key, const ChunkNavigationSummary& summary, const Navigation_Unit_Facts& unit, bool ready) {
  chunk_navigation_cache.set(key, chunk_navigation_cache_entry(summary, unit.id, unit.authority_epoch,
                                                               this_navigation_node_id(), ready));
}

}  // namespace

bool apply_chunk_navigation_summary(chunk_key key, u64 unit_id, u64 authority_epoch,
                                    const ChunkNavigationSummary& summary, std::string_view owner_node_id,
                                    bool available) {
  if (unit_id == 0 || authority_epoch == 0 || summary.revision == 0) return false;
  if (s64(owner_node_id.size()) > NAVIGATION_OWNER_ID_BYTES) return false;
  if (const ChunkNavigationCacheEntry* existing = chunk_navigation_cache.find(key)) {
    if (!same_owner(*existing, unit_id, authority_epoch, owner_node_id)) return false;
    // Over a cached revision 7, revisions 8 and 12 are accepted while 7 and 6 are refused, so a
    // repeated or late summary changes nothing.
    bool advances = existing->summary.revision < summary.revision;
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
  bool ready = unit_is_authoritative_and_ready(chunk->unit);

  const ChunkNavigationCacheEntry* cached = chunk_navigation_cache.find(chunk->key);
  bool same_unit = cached && cached->unit_id == unit.id;
  // Numbering starts again only without an entry or when the same unit has a new epoch. An entry
  // left by another unit does not restart it: the revision carries on from that entry.
  bool restart = !cached || (same_unit && cached->authority_epoch != unit.authority_epoch);
  // Without a restart the cached revision is only provisional; it is replaced below once the masks
  // are known to differ.
  Navigation_Summary_Result built = chunk_navigation_summary_from_chunk(chunk, restart ? 1 : cached->summary.revision);
  if (!built.ok) return result;
  ChunkNavigationSummary summary = built.summary;

  if (restart) {
    store_entry(chunk->key, summary, unit, ready);
    return {summary, true, true};
  }
  ChunkNavigationCacheEntry existing = *cached;  // the store below may move the table's slots
  if (navigation_masks_equal(summary, existing.summary)) {
    // Here same_unit implies the same epoch too, since a differing epoch took the restart branch.
    // If only the unit or its readiness changed, the entry is stored again under its old revision:
    // a unit turning ready at revision 5 keeps 5 but gets available set.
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

void reset_chunk_navigation_summaries() { chunk_navigation_cache.clear(); }

const Chunk* get_generated_chunk_for_pathfinding(chunk_key key) {
  const Chunk* chunk = get_chunk(key);
  return chunk_is_ready(chunk) ? chunk : nullptr;
}

// Reads the chunk's own tiles and occupants, not the cache, so a stale or absent summary has no
// effect on the answer.
bool is_traversable_generated_tile(world_tile tile) {
  const Chunk* chunk = get_generated_chunk_for_pathfinding(world_tile_chunk(tile));
  return chunk && is_traversable(chunk, world_tile_to_chunk_tile(tile, 0));
}

namespace {

// Where a read's answer comes from: the cached entry, or a summary rebuilt from a local chunk
// whose cached entry is missing, of another owner, or possibly stale.
struct Entry_Source {
  // Points into the table, so it lasts only until the next write. It can be set while ok is false,
  // when the owner is not alive.
  const ChunkNavigationCacheEntry* cached = nullptr;
  ChunkNavigationSummary rebuilt{};
  // Filled in only when a local chunk was read; entry_for_rebuilt takes the unit id and epoch from
  // it.
  Navigation_Unit_Facts unit;
  bool use_rebuilt = false;
  bool ok = false;
};

Entry_Source find_entry_source(chunk_key key) {
  Entry_Source source;
  const Chunk* chunk = get_generated_chunk_for_pathfinding(key);
  const SimulationUnit* ticking = current_thread_simulation_unit();
  const ChunkNavigationCacheEntry* cached = chunk_navigation_cache.find(key);
  // A worker ticking a unit reads only that unit's chunks directly; for others it falls through to
  // the cached entry. With no unit ticking, any ready chunk is read directly.
  if (chunk && (!ticking || ticking == chunk->unit)) {
    Navigation_Unit_Facts unit = navigation_unit_facts(chunk->unit);
    bool cached_current = cached && cached->unit_id == unit.id && cached->authority_epoch == unit.authority_epoch;
    // The entry's available flag is not consulted, because the chunk lookup above already required
    // a ready unit.
    if (cached_current && !chunk->navigation_dirty) return {cached, {}, unit, false, true};
    Navigation_Summary_Result built = chunk_navigation_summary_from_chunk(chunk, cached_current ? cached->summary.revision : 1);
    if (!built.ok) return source;
    // A dirty chunk may still have the same mask. Using the cached entry then avoids labelling the
    // components again.
    if (cached_current && navigation_masks_equal(built.summary, cached->summary)) return {cached, {}, unit, false, true};
    // Computed, not stored: publishing is the refresh pass's job.
    return {nullptr, built.summary, unit, true, true};
  }
  // A missing or unavailable entry yields no entry at all, whereas one whose owner is not alive is
  // still returned, with ok false.
  if (!cached || !cached->available) return source;
  return {cached, {}, {}, false, navigation_owner_is_alive(navigation_owner_id(*cached))};
}

// Labels the whole chunk, so it is called only for readers that need a full entry. Available is
// true because only ready chunks are rebuilt.
ChunkNavigationCacheEntry entry_for_rebuilt(const Entry_Source& source) {
  return chunk_navigation_cache_entry(source.rebuilt, source.unit.id, source.unit.authority_epoch,
                                      this_navigation_node_id(), true);
}

}  // namespace

Navigation_Entry_Lookup get_chunk_navigation_cache_entry(chunk_key key) {
  Entry_Source source = find_entry_source(key);
  if (source.use_rebuilt) return {entry_for_rebuilt(source), true};
  if (!source.cached) return {};
  return {*source.cached, source.ok};
}

// `rebuilt` is written only when a summary had to be rebuilt, and the view then points at it, so
// it must be a valid entry that outlives the view.
Navigation_Entry_View view_chunk_navigation_cache_entry(chunk_key key, ChunkNavigationCacheEntry* rebuilt) {
  Entry_Source source = find_entry_source(key);
  if (source.use_rebuilt) {
    *rebuilt = entry_for_rebuilt(source);
    return {rebuilt, true};
  }
  return {source.cached, source.ok};
}

bool navigation_chunk_walkability_known(chunk_key key) { return find_entry_source(key).ok; }

bool navigation_tile_is_walkable(world_tile tile) {
  // The mask alone answers, so a rebuilt summary needs no components.
  Entry_Source source = find_entry_source(world_tile_chunk(tile));
  // This has to come before the summary is chosen, since cached may be null when ok is false.
  if (!source.ok) return false;
  const ChunkNavigationSummary& summary = source.use_rebuilt ? source.rebuilt : source.cached->summary;
  return navigation_mask_contains(summary, world_tile_to_chunk_tile(tile, 0));
}
