#pragma once
// 8-connected components of a chunk's walkable tiles, their labels along the four edges, and
// the cache entry built from a summary. Stateless: safe from any thread.
#include <string_view>

#include "game/world/coordinates.h"

constexpr s64 NAVIGATION_OWNER_ID_BYTES = 64;
constexpr s64 NAVIGATION_EDGE_POSITIVE_X = 0;  // column x = 31, position y
constexpr s64 NAVIGATION_EDGE_NEGATIVE_X = 1;  // column x = 0, position y
constexpr s64 NAVIGATION_EDGE_POSITIVE_Y = 2;  // row y = 31, position x
constexpr s64 NAVIGATION_EDGE_NEGATIVE_Y = 3;  // row y = 0, position x
constexpr s64 NAVIGATION_EDGE_COUNT = 4;

struct ChunkNavigationCacheEntry {
  ChunkNavigationSummary summary;
  u16 boundary_components[NAVIGATION_EDGE_COUNT][CHUNK_SIDE_TILES];  // 0: tile not walkable
  u64 unit_id;
  u64 authority_epoch;
  u8 owner_node_id_count;
  u8 owner_node_id[NAVIGATION_OWNER_ID_BYTES];
  bool available;  // the owning unit was ready
  // derive_navigation_components of `summary`, made with the entry and replaced with it, so a
  // route search reads a chunk's components instead of labelling the chunk again.
  u16 component_labels[CHUNK_TILE_COUNT];
};

std::string_view navigation_owner_id(const ChunkNavigationCacheEntry& entry);

// Labels 1.. in row-major order of each component's first tile, 0 for blocked tiles; returns
// the number of components. A diagonal step joins tiles whatever their orthogonal neighbours.
u16 derive_navigation_components(const ChunkNavigationSummary& summary, u16 labels[CHUNK_TILE_COUNT]);

// An owner id over 64 bytes leaves the owner empty and the entry unavailable.
ChunkNavigationCacheEntry chunk_navigation_cache_entry(const ChunkNavigationSummary& summary, u64 unit_id,
                                                       u64 authority_epoch, std::string_view owner_node_id,
                                                       bool available);

// The tile's component, or with allow_blocked_origin on a blocked tile the distinct components
// of its neighbours in first-seen order (at most 8). Returns the count written.
s64 navigation_endpoint_components(const ChunkNavigationSummary& summary, local_tile local, bool allow_blocked_origin,
                                   u16 components[8]);
// The same answer from the labels the entry already holds.
s64 navigation_endpoint_components(const ChunkNavigationCacheEntry& entry, local_tile local, bool allow_blocked_origin,
                                   u16 components[8]);
