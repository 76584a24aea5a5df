// Component labelling and cache entries. Stateless.
#include "game/navigation/navigation_components.h"

#include <cstring>

#include "game/navigation/navigation_mask.h"

namespace {

bool mask_bit(const ChunkNavigationSummary& summary, s64 i) { return navigation_mask_bit(summary.walkability_mask, i); }

bool local_in_chunk(local_tile local) {
  return local.x >= 0 && local.y >= 0 && local.x < CHUNK_SIDE_TILES && local.y < CHUNK_SIDE_TILES;
}

// Expects a tile inside the chunk, which both public overloads check first, as the label is read
// without a bounds test.
s64 endpoint_components_from_labels(const u16* labels, local_tile local, bool allow_blocked_origin, u16 components[8]) {
  u16 own = labels[local_tile_index(local)];
  if (own) {
    components[0] = own;
    return 1;
  }
  if (!allow_blocked_origin) return 0;
  s64 count = 0;
  for (s64 d = 0; d < 8; d++) {
    // Neighbours are taken by label alone, without the corner rule of navigation_step_allowed, so
    // a diagonal neighbour counts even between two blocked straight ones.
    s64 nx = local.x + NAVIGATION_STEP_DX[d], ny = local.y + NAVIGATION_STEP_DY[d];
    // Tiles of adjoining chunks are not considered: from (31, 4) the three steps to x = 32 are
    // skipped.
    if (nx < 0 || ny < 0 || nx > 31 || ny > 31) continue;
    u16 label = labels[ny * 32 + nx];
    if (!label) continue;
    bool seen = false;
    // Neighbours labelled 2, 1, 2 give components 2, 1 and a count of 2.
    for (s64 k = 0; k < count; k++) seen |= components[k] == label;
    if (!seen) components[count++] = label;
  }
  return count;
}

}  // namespace

// The view borrows the entry's own bytes and takes its length from the count, so it must not
// outlive the entry or be read as a terminated string.
std::string_view navigation_owner_id(const ChunkNavigationCacheEntry& entry) {
  return {reinterpret_cast<const char*>(entry.owner_node_id), entry.owner_node_id_count};
}

// Scans the tiles in index order and flood-fills from each walkable one that has no label yet,
// using an explicit stack instead of recursion.
u16 derive_navigation_components(const ChunkNavigationSummary& summary, u16 labels[CHUNK_TILE_COUNT]) {
  std::memset(labels, 0, sizeof(u16) * CHUNK_TILE_COUNT);
  u16 stack[CHUNK_TILE_COUNT];  // each tile is pushed at most once, when it gets its label
  u16 next_label = 0;
  for (s64 i = 0; i < CHUNK_TILE_COUNT; i++) {
    if (labels[i] || !mask_bit(summary, i)) continue;
    next_label++;
    labels[i] = next_label;
    s64 top = 0;
    stack[top++] = u16(i);
    while (top > 0) {
      s64 at = stack[--top];
      // Undoes index = y * 32 + x: index 70 gives x = 6 and y = 2.
      s64 x = at & 31, y = at >> 5;
      for (s64 d = 0; d < 8; d++) {
        // Two tiles that touch only at a corner, with both straight neighbours blocked, are not
        // joined by this step; they share a label only if another path connects them.
        if (!navigation_step_allowed(summary.walkability_mask, x, y, NAVIGATION_STEP_DX[d], NAVIGATION_STEP_DY[d])) continue;
        s64 n = (y + NAVIGATION_STEP_DY[d]) * 32 + x + NAVIGATION_STEP_DX[d];
        if (labels[n]) continue;
        labels[n] = next_label;
        stack[top++] = u16(n);
      }
    }
  }
  // Labels are given out without gaps, so the last one is also the count, and a fully blocked
  // chunk returns 0.
  return next_label;
}

ChunkNavigationCacheEntry chunk_navigation_cache_entry(const ChunkNavigationSummary& summary, u64 unit_id,
                                                       u64 authority_epoch, std::string_view owner_node_id,
                                                       bool available) {
  ChunkNavigationCacheEntry entry{};
  entry.summary = summary;
  entry.unit_id = unit_id;
  entry.authority_epoch = authority_epoch;
  // An id of exactly the limit still fits. For a longer one the count and available keep their
  // zeroed values, while the labels and edges below are filled in all the same.
  if (s64(owner_node_id.size()) <= NAVIGATION_OWNER_ID_BYTES) {
    entry.owner_node_id_count = u8(owner_node_id.size());
    if (!owner_node_id.empty()) std::memcpy(entry.owner_node_id, owner_node_id.data(), owner_node_id.size());
    entry.available = available;
  }
  const u16* labels = entry.component_labels;
  derive_navigation_components(summary, entry.component_labels);
  // Must follow the labelling, as it copies finished labels. For i = 3 the positive x edge reads
  // index 127 and the positive y edge index 995. A corner tile appears on two edges with the same
  // label.
  for (s64 i = 0; i < CHUNK_SIDE_TILES; i++) {
    entry.boundary_components[NAVIGATION_EDGE_POSITIVE_X][i] = labels[i * 32 + 31];
    entry.boundary_components[NAVIGATION_EDGE_NEGATIVE_X][i] = labels[i * 32 + 0];
    entry.boundary_components[NAVIGATION_EDGE_POSITIVE_Y][i] = labels[31 * 32 + i];
    entry.boundary_components[NAVIGATION_EDGE_NEGATIVE_Y][i] = labels[0 * 32 + i];
  }
  return entry;
}

// Labels the whole chunk on every call, so the overload taking an entry is the cheaper one where
// an entry is at hand. A tile outside the chunk gives 0 and leaves `components` unwritten.
s64 navigation_endpoint_components(const ChunkNavigationSummary& summary, local_tile local, bool allow_blocked_origin,
                                   u16 components[8]) {
  if (!local_in_chunk(local)) return 0;
  u16 labels[CHUNK_TILE_COUNT];
  derive_navigation_components(summary, labels);
  return endpoint_components_from_labels(labels, local, allow_blocked_origin, components);
}

s64 navigation_endpoint_components(const ChunkNavigationCacheEntry& entry, local_tile local, bool allow_blocked_origin,
                                   u16 components[8]) {
  if (!local_in_chunk(local)) return 0;
  return endpoint_components_from_labels(entry.component_labels, local, allow_blocked_origin, components);
}
