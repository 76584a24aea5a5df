#pragma once
// Which tiles creatures may walk on, and a chunk's walkability condensed into a summary.
// State: none; reads a chunk that the calling thread may read (its own unit's, or the frame
// thread's).
#include "game/world/chunk.h"

constexpr s64 NAVIGATION_MASK_BYTES = 128;

// GRASS only.
bool is_traversable(TILE_TYPE type);
// False unless the chunk is READY with an authoritative, ready unit; then the walkability rule:
// GRASS, and no occupant or a stored occupant whose kind allows movement (wheat).
// The world-tile form lives in world_tiles.h.
bool is_traversable(const Chunk* chunk, local_tile local);

struct Navigation_Summary_Result {
  ChunkNavigationSummary summary;
  bool ok = false;
};
// The walkability of a READY chunk whose unit is authoritative (ready or not), stamped with
// `revision`; otherwise an all-zero summary and ok false.
Navigation_Summary_Result chunk_navigation_summary_from_chunk(const Chunk* chunk, u64 revision);

void navigation_mask_set(ChunkNavigationSummary& summary, local_tile local);
// False outside 0..31 on either axis, without reading the mask.
bool navigation_mask_contains(const ChunkNavigationSummary& summary, local_tile local);
// The 128 mask bytes alone; revisions are not compared.
bool navigation_masks_equal(const ChunkNavigationSummary& a, const ChunkNavigationSummary& b);
bool local_tile_equal(local_tile a, local_tile b);

// The eight steps in the order every search visits them: straight ones, then the diagonals.
constexpr s64 NAVIGATION_STEP_DX[8] = {-1, 0, 1, 0, 1, 1, -1, -1};
constexpr s64 NAVIGATION_STEP_DY[8] = {0, -1, 0, 1, 1, -1, 1, -1};

inline bool navigation_mask_bit(const u8* mask, s64 index) { return (mask[index >> 3] >> (index & 7)) & 1; }

// A step from local (x, y) by (dx, dy) that stays in the chunk and lands on a walkable tile. A
// diagonal step between two blocked straight neighbours would pass through a wall corner, so it
// is refused; one free straight neighbour is enough.
inline bool navigation_step_allowed(const u8* mask, s64 x, s64 y, s64 dx, s64 dy) {
  s64 nx = x + dx, ny = y + dy;
  if (nx < 0 || ny < 0 || nx >= CHUNK_SIDE_TILES || ny >= CHUNK_SIDE_TILES) return false;
  if (!navigation_mask_bit(mask, ny * CHUNK_SIDE_TILES + nx)) return false;
  if (dx == 0 || dy == 0) return true;
  return navigation_mask_bit(mask, y * CHUNK_SIDE_TILES + nx) || navigation_mask_bit(mask, ny * CHUNK_SIDE_TILES + x);
}
