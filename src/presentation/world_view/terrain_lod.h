#pragma once
// The terrain's levels of detail: six LODs, each a grid of LOD tiles per chunk, every LOD tile a
// square block of level-0 tiles whose kind is the dominant kind of the block. The tables and the
// conversions between world LOD tiles, chunks and chunk-local LOD tiles, the tile-kind summaries
// and the chunk rectangle of a world rectangle.
// Pure functions over their arguments (the chunk or record passed in): safe from any thread.
// Every check is an assertion; after a reported failure the functions return a harmless value.
#include <array>
#include <string_view>

#include "engine/base.h"
#include "engine/math.h"
#include "engine/renderer/vertices.h"
#include "game/world/chunk.h"
#include "presentation/world_view/camera.h"
#include "targets/shared/graphical_foundation/chunk_jobs.h"

// The two tables every other figure derives from: LOD tiles per chunk side and the side of an LOD
// tile in world pixels.
constexpr s64 TERRAIN_LOD_COUNT = 6;
constexpr s64 TERRAIN_LOD_TILE_COUNT[TERRAIN_LOD_COUNT] = {32, 16, 8, 4, 2, 1};
constexpr s64 TERRAIN_LOD_TILE_WORLD_SIZE[TERRAIN_LOD_COUNT] = {32, 64, 128, 256, 512, 1024};
constexpr s64 TERRAIN_KIND_COUNT = 3;  // NONE, WATER, GRASS

// Level-0 tiles per LOD tile side (1, 2, 4 ... 32).
s64 lod_scale(s64 lod);
s64 lod_tile_count(s64 lod);
f32 lod_tile_world_size(s64 lod);

// The quads of one LOD of a record: `count` quads of six vertices, row-major by local LOD tile.
struct Terrain_Quad_View {
  vertex_p2_size2_rot1_st2 (*quads)[6] = nullptr;
  s64 count = 0;
};
Terrain_Quad_View quads_lod(ChunkRenderData* data, s64 lod);

// Level-0 chunk-local tiles, inclusive on both ends.
struct Lod_Source_Rect {
  s64 x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
Lod_Source_Rect lod_tile_to_source_rect(vec2l local, s64 lod);

struct Lod_Tile_Location {
  chunk_key key{};
  vec2l local{};
};
// The chunk holding a world LOD tile (floor division) and the tile's place in it.
Lod_Tile_Location world_lod_tile_to_local(vec2l world, s64 lod);

// Tile kinds.
std::string_view terrain_type_token(TILE_TYPE kind);  // "none", "water", "grass"
s64 terrain_lod_priority(TILE_TYPE kind);             // WATER 2 > GRASS 1 > NONE 0
// The kind with the largest count; equal counts go to the higher priority; all zero: NONE.
TILE_TYPE dominant_terrain_type(const u16 (&counts)[TERRAIN_KIND_COUNT]);
// The dominant kind of the level-0 tiles (1024, y * 32 + x) under a local LOD tile.
TILE_TYPE summarize_terrain_region_from_base(const TILE_TYPE* tiles, vec2l local, s64 lod);
TILE_TYPE summarize_terrain_region(const Chunk* chunk, vec2l local, s64 lod);
TILE_TYPE summarize_render_terrain_region(const ChunkRenderData* data, vec2l local, s64 lod);

// The four logical tiles round a visual cell's corner: top-left, top-right, bottom-left,
// bottom-right. Their combination index is TL * 27 + TR * 9 + BL * 3 + BR (0..80).
using Terrain_Corners = std::array<TILE_TYPE, 4>;
constexpr s64 TERRAIN_COMBINATION_COUNT = 81;
constexpr s64 terrain_combination_index(const Terrain_Corners& corners) {
  return s64(corners[0]) * 27 + s64(corners[1]) * 9 + s64(corners[2]) * 3 + s64(corners[3]);
}

// Sampling inside a build: a world LOD tile clamped into the record's chunk, summarised from the
// record's copy of the tiles, so cells on the chunk's top and left edges take the chunk's own
// edge tiles in place of their neighbours'.
TILE_TYPE generation_lod_tile_type(const ChunkRenderData* data, vec2l world, s64 lod);
Terrain_Corners terrain_corners_for_generation(const ChunkRenderData* data, vec2l corner, s64 lod);

// The chunks overlapping a world-pixel rectangle, widened by one chunk on every side (the
// camera's chunk rectangle, both corners inclusive).
Chunk_Rect world_rect_chunk_bounds(vec2 min, vec2 max);
