// The terrain's levels of detail and tile-kind summaries (see terrain_lod.h).
#include "presentation/world_view/terrain_lod.h"

#include <algorithm>
#include <cmath>

#include "engine/assert.h"

namespace terrain_lod {

// The world's chunk conversions use the same grid.
constexpr bool tables_match_world() {
  // Compares both tables entry by entry at compile time. Were they to drift apart, chunk lookups
  // and terrain quads would disagree on where a tile lies.
  for (s64 lod = 0; lod < TERRAIN_LOD_COUNT; lod++) {
    if (TERRAIN_LOD_TILE_COUNT[lod] != LOD_TILES_PER_CHUNK[lod]) return false;
    if (TERRAIN_LOD_TILE_WORLD_SIZE[lod] != LOD_TILE_PIXELS[lod]) return false;
  }
  return true;
}
static_assert(tables_match_world());

constexpr s64 BASE_TILE_SIZE = 32;

// Negative LODs fail too.
bool lod_valid(s64 lod) {
  if (u64(lod) < u64(TERRAIN_LOD_COUNT)) return true;
  // The false result still matters where the assertion does not stop the program: callers then
  // return 0 or an empty view instead of indexing the tables.
  quorls_assert(false, "Invalid terrain LOD.");
  return false;
}

// Needs n of at least 1, since std::clamp is undefined when the upper bound is below the lower;
// the caller returns early for n == 0.
s64 clamp_local(s64 value, s64 n) { return std::clamp<s64>(value, 0, n - 1); }

}  // namespace terrain_lod

// Base tiles along one side of an LOD tile. At LOD 1 that is 64 / 32 = 2, and 2 * 16 tiles make up
// the chunk's 32.
s64 lod_scale(s64 lod) {
  if (!terrain_lod::lod_valid(lod)) return 0;
  const s64 world = TERRAIN_LOD_TILE_WORLD_SIZE[lod];
  const s64 scale = world / terrain_lod::BASE_TILE_SIZE;
  quorls_assert(world >= terrain_lod::BASE_TILE_SIZE, "Terrain LOD scale must be positive.");
  quorls_assert(world == scale * terrain_lod::BASE_TILE_SIZE,
                "Terrain LOD tile size must be an integer multiple of LOD 0.");
  quorls_assert(scale * TERRAIN_LOD_TILE_COUNT[lod] == CHUNK_SIDE_TILES,
                "Terrain LOD chunk length must match canonical chunk size.");
  return scale;
}

// 0 marks an invalid LOD, and callers test for it before dividing by the count.
s64 lod_tile_count(s64 lod) { return terrain_lod::lod_valid(lod) ? TERRAIN_LOD_TILE_COUNT[lod] : 0; }

f32 lod_tile_world_size(s64 lod) {
  return terrain_lod::lod_valid(lod) ? static_cast<f32>(TERRAIN_LOD_TILE_WORLD_SIZE[lod]) : 0.0f;
}

// The counts are the square of lod_tile_count, from 32 * 32 = 1024 down to 1, and have to match
// the record's arrays. The default case can only be LOD 5, because invalid LODs have already
// returned.
Terrain_Quad_View quads_lod(ChunkRenderData* data, s64 lod) {
  if (!terrain_lod::lod_valid(lod) || !data) return {};
  switch (lod) {
    case 0:
      return {data->quads0, 1024};
    case 1:
      return {data->quads1, 256};
    case 2:
      return {data->quads2, 64};
    case 3:
      return {data->quads3, 16};
    case 4:
      return {data->quads4, 4};
    default:
      return {data->quads5, 1};
  }
}

// Both ends are inclusive. At LOD 2 the scale is 4, so local (3, 0) covers x 12..15 and y 0..3.
Lod_Source_Rect lod_tile_to_source_rect(vec2l local, s64 lod) {
  const s64 s = lod_scale(lod);
  Lod_Source_Rect r;
  r.x0 = s * local.x;
  r.y0 = s * local.y;
  r.x1 = r.x0 + s - 1;
  r.y1 = r.y0 + s - 1;
  // Unsigned: a negative coordinate fails as well.
  const u64 side = u64(CHUNK_SIDE_TILES);
  quorls_assert(u64(r.x0) < side, "LOD source rect top-left X outside canonical chunk.");
  quorls_assert(u64(r.y0) < side, "LOD source rect top-left Y outside canonical chunk.");
  quorls_assert(u64(r.x1) < side, "LOD source rect bottom-right X outside canonical chunk.");
  quorls_assert(u64(r.y1) < side, "LOD source rect bottom-right Y outside canonical chunk.");
  return r;
}

Lod_Tile_Location world_lod_tile_to_local(vec2l world, s64 lod) {
  const s64 n = lod_tile_count(lod);
  if (n == 0) return {};
  Lod_Tile_Location out;
  // Rounds towards negative infinity: with n = 32, world -1 is chunk -1, local 31. Truncating
  // division would give chunk 0 and local -1.
  out.key = make_chunk_key(floor_div(world.x, n), floor_div(world.y, n));
  out.local = vec2l{world.x - out.key.x * n, world.y - out.key.y * n};
  quorls_assert(out.local.x >= 0 && out.local.x < n, "LOD tile X outside owning chunk.");
  quorls_assert(out.local.y >= 0 && out.local.y < n, "LOD tile Y outside owning chunk.");
  return out;
}

// These tokens become part of the sheet's cell names, so changing one makes its lookups miss until
// the sheet is renamed as well.
std::string_view terrain_type_token(TILE_TYPE kind) {
  switch (kind) {
    case TILE_TYPE::NONE:
      return "none";
    case TILE_TYPE::WATER:
      return "water";
    case TILE_TYPE::GRASS:
      return "grass";
  }
  quorls_assert(false, "TILE_TYPE needs a stable terrain texture token.");
  return "unknown";
}

// Only breaks ties between equal counts: water beats grass and grass beats none, so a thin stretch
// of water is less easily lost at coarse LODs.
s64 terrain_lod_priority(TILE_TYPE kind) {
  switch (kind) {
    case TILE_TYPE::NONE:
      return 0;
    case TILE_TYPE::WATER:
      return 2;
    case TILE_TYPE::GRASS:
      return 1;
  }
  quorls_assert(false, "TILE_TYPE needs an explicit terrain LOD tie priority.");
  return -1;
}

// The largest count wins, then the priority: two water and two grass tiles give WATER, one water
// and three grass give GRASS.
TILE_TYPE dominant_terrain_type(const u16 (&counts)[TERRAIN_KIND_COUNT]) {
  TILE_TYPE best = TILE_TYPE::NONE;
  u16 best_count = counts[0];
  s64 best_priority = terrain_lod_priority(best);
  for (TILE_TYPE kind : {TILE_TYPE::WATER, TILE_TYPE::GRASS}) {
    const u16 count = counts[u8(kind)];
    // Without this skip, counts that are all zero would tie and WATER would win by priority; as it
    // is, the result is NONE.
    if (count == 0) continue;
    const s64 priority = terrain_lod_priority(kind);
    if (count > best_count || (count == best_count && priority > best_priority)) {
      best = kind;
      best_count = count;
      best_priority = priority;
    }
  }
  return best;
}

// Counts the kinds of the base tiles under one LOD tile. The largest region is the whole chunk,
// 1024 tiles, which fits the u16 counters.
TILE_TYPE summarize_terrain_region_from_base(const TILE_TYPE* tiles, vec2l local, s64 lod) {
  const Lod_Source_Rect r = lod_tile_to_source_rect(local, lod);
  u16 counts[TERRAIN_KIND_COUNT] = {0, 0, 0};
  // Clamped, so a reported bad rectangle still reads inside the chunk.
  const s64 last = CHUNK_SIDE_TILES - 1;
  const s64 x0 = std::clamp<s64>(r.x0, 0, last), x1 = std::clamp<s64>(r.x1, 0, last);
  const s64 y0 = std::clamp<s64>(r.y0, 0, last), y1 = std::clamp<s64>(r.y1, 0, last);
  for (s64 y = y0; y <= y1; y++) {
    for (s64 x = x0; x <= x1; x++) {
      const u8 kind = u8(tiles[y * CHUNK_SIDE_TILES + x]);
      // A value outside the known kinds is left out of the vote, since counting it would write
      // past the array.
      if (kind < TERRAIN_KIND_COUNT) counts[kind]++;
    }
  }
  return dominant_terrain_type(counts);
}

// Reads the live tiles, for border runs on the main thread; the next function reads the record's
// copy, for workers. Both share one summary, so equal tiles give equal cells.
TILE_TYPE summarize_terrain_region(const Chunk* chunk, vec2l local, s64 lod) {
  return summarize_terrain_region_from_base(chunk->tiles, local, lod);
}

TILE_TYPE summarize_render_terrain_region(const ChunkRenderData* data, vec2l local, s64 lod) {
  return summarize_terrain_region_from_base(data->lod0, local, lod);
}

TILE_TYPE generation_lod_tile_type(const ChunkRenderData* data, vec2l world, s64 lod) {
  const s64 n = lod_tile_count(lod);
  if (n == 0) return TILE_TYPE::NONE;
  // A tile outside the chunk is replaced by the nearest edge tile: in chunk 0, world x -1 reads
  // local 0. The build thus never needs a neighbour, at the price of border cells that may not
  // match it yet.
  const vec2l local{terrain_lod::clamp_local(world.x - n * data->key.x, n),
                    terrain_lod::clamp_local(world.y - n * data->key.y, n)};
  return summarize_render_terrain_region(data, local, lod);
}

// The tile at `corner` is the bottom-right one of the four. For a chunk's first cell all four
// clamp to local (0, 0), so it is drawn as a uniform cell.
Terrain_Corners terrain_corners_for_generation(const ChunkRenderData* data, vec2l corner, s64 lod) {
  return {generation_lod_tile_type(data, vec2l{corner.x - 1, corner.y - 1}, lod),
          generation_lod_tile_type(data, vec2l{corner.x, corner.y - 1}, lod),
          generation_lod_tile_type(data, vec2l{corner.x - 1, corner.y}, lod),
          generation_lod_tile_type(data, corner, lod)};
}

// Adds one chunk on each side. Quads start half an LOD tile left of and above their chunk, half a
// chunk at LOD 5, so the chunk past the max edge can still reach into view.
Chunk_Rect world_rect_chunk_bounds(vec2 min, vec2 max) {
  const f32 chunk = static_cast<f32>(CHUNK_IN_PIXELS);
  Chunk_Rect r;
  // Floored before the cast, which would otherwise round towards zero: with 1024-pixel chunks,
  // min.x = -100 lies in chunk -1 and gives -2 with the margin.
  r.min = vec2l{s64(std::floor(min.x / chunk)) - 1, s64(std::floor(min.y / chunk)) - 1};
  r.max = vec2l{s64(std::floor(max.x / chunk)) + 1, s64(std::floor(max.y / chunk)) + 1};
  return r;
}
