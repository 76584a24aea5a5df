#pragma once
// Conversions between world positions (pixels), world tiles, chunk keys and chunk-local tiles at
// every level of detail, plus the spatial hashes. Pure functions: safe from any thread.
//
// Chunk keys use floor semantics on both axes, so tiles -1..-32 lie in chunk -1 and negative
// tiles map to local tiles counted from the chunk's minimum corner.
#include "engine/base.h"
#include "engine/math.h"
#include "generated/records.h"

constexpr s64 LOD_COUNT = 6;
constexpr s64 CHUNK_SIDE_TILES = 32;  // level-0 tiles per chunk side
constexpr s64 CHUNK_TILE_COUNT = CHUNK_SIDE_TILES * CHUNK_SIDE_TILES;
constexpr s64 CHUNK_IN_PIXELS = 1024;
constexpr s64 LOD_TILES_PER_CHUNK[LOD_COUNT] = {32, 16, 8, 4, 2, 1};
constexpr s64 LOD_TILE_PIXELS[LOD_COUNT] = {32, 64, 128, 256, 512, 1024};

// The world seed; generation and generated ids derive from it.
constexpr u64 seed = 1337;

constexpr world_tile make_world_tile(s64 x, s64 y) { return world_tile{{x, y}}; }
constexpr chunk_key make_chunk_key(s64 x, s64 y) { return chunk_key{{x, y}}; }
constexpr local_tile make_local_tile(s64 x, s64 y) { return local_tile{{x, y}}; }

// Wrapping two's-complement arithmetic on keys and tiles, so no overflow is undefined.
constexpr s64 wrapping_add(s64 a, s64 b) { return s64(u64(a) + u64(b)); }
constexpr s64 wrapping_sub(s64 a, s64 b) { return s64(u64(a) - u64(b)); }
constexpr s64 wrapping_mul(s64 a, s64 b) { return s64(u64(a) * u64(b)); }
constexpr world_tile operator+(world_tile a, world_tile b) { return make_world_tile(wrapping_add(a.x, b.x), wrapping_add(a.y, b.y)); }
constexpr world_tile operator-(world_tile a, world_tile b) { return make_world_tile(wrapping_sub(a.x, b.x), wrapping_sub(a.y, b.y)); }
constexpr world_tile operator*(world_tile a, s64 s) { return make_world_tile(wrapping_mul(a.x, s), wrapping_mul(a.y, s)); }
constexpr chunk_key operator+(chunk_key a, chunk_key b) { return make_chunk_key(wrapping_add(a.x, b.x), wrapping_add(a.y, b.y)); }
constexpr chunk_key operator-(chunk_key a, chunk_key b) { return make_chunk_key(wrapping_sub(a.x, b.x), wrapping_sub(a.y, b.y)); }
constexpr chunk_key operator*(chunk_key a, s64 s) { return make_chunk_key(wrapping_mul(a.x, s), wrapping_mul(a.y, s)); }

constexpr bool chunk_key_equal(chunk_key a, chunk_key b) { return a.x == b.x && a.y == b.y; }
constexpr bool world_tile_equal(world_tile a, world_tile b) { return a.x == b.x && a.y == b.y; }

// floor(a / n) for n > 0; for a negative a it is (a + 1) / n - 1 with truncating division.
constexpr s64 floor_div(s64 a, s64 n) { return a >= 0 ? a / n : (a + 1) / n - 1; }

// The chunk holding a tile at a level: floor(tile / tiles per side) on each axis.
constexpr chunk_key tile_to_chunk(vec2l tile, s64 lod) {
  s64 n = LOD_TILES_PER_CHUNK[lod];
  return make_chunk_key(floor_div(tile.x, n), floor_div(tile.y, n));
}

// The chunk of a level-0 tile: an arithmetic shift, the common fast path.
constexpr chunk_key world_tile_chunk(world_tile tile) { return make_chunk_key(tile.x >> 5, tile.y >> 5); }

// The level-0 tile under a position, floored in double precision after a float32 division.
world_tile world_to_tile(vec2 position, s64 lod);
chunk_key world_to_chunk(vec2 position);

// The non-negative remainder of the tile within its chunk at the level.
local_tile world_tile_to_chunk_tile(world_tile tile, s64 lod);
world_tile chunk_tile_to_world_tile(chunk_key key, local_tile local, s64 lod);

struct Chunk_Extent {
  world_tile min;
  world_tile max;
};
// The level-0 tiles a chunk covers: key * 32 to key * 32 + 31 per axis.
constexpr Chunk_Extent chunk_extent(chunk_key key) {
  world_tile min = make_world_tile(wrapping_mul(key.x, 32), wrapping_mul(key.y, 32));
  return {min, make_world_tile(min.x | 31, min.y | 31)};
}

// World positions in pixels (y grows downward).
vec2 tile_to_world(world_tile tile, s64 lod);              // the tile's minimum corner
vec2 tile_middle_to_world(world_tile tile, s64 lod);       // the tile's middle
vec2 tile_to_world_bottom_middle(world_tile tile, s64 lod);  // the middle of its bottom edge
vec2 chunk_to_world(chunk_key key);                        // the chunk's minimum corner
vec2 chunk_tile_to_world_space(chunk_key key, local_tile local, s64 lod);

// Index of a level-0 local tile in a chunk's per-tile tables.
constexpr s64 local_tile_index(local_tile local) { return local.y * CHUNK_SIDE_TILES + local.x; }

// FNV-1a 64 over x then y (little-endian s64), folded to 32 bits.
u32 hash_chunk_key(chunk_key key);
u32 hash_world_tile(world_tile tile);
u32 hash_local_tile(vec2l tile);

// Euclidean distance between tiles, the sum of squares formed in float32.
f32 distance(world_tile a, world_tile b);

void format_arg(std::string& out, const vec2l& v);
void format_arg(std::string& out, const vec2& v);
