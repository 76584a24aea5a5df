// Coordinate conversions and spatial hashes. Pure functions: safe from any thread.
#include "game/world/coordinates.h"

#include <cmath>
#include <cstring>

#include "engine/assert.h"
#include "engine/hash_table.h"

namespace {

// A bare cast would truncate toward zero and put -0.5 in tile 0, so the floor comes first and
// gives -1. The quotient must be finite and fit in s64.
s64 floor_to_s64(f32 quotient) { return static_cast<s64>(std::floor(static_cast<f64>(quotient))); }

// Subtracting the floored chunk start keeps the result in 0..n-1 for negative tiles too: tile -1
// with n = 32 has floor_div -1, so -1 + 32 = 31.
s64 local_axis(s64 tile, s64 n) {
  s64 local = tile - floor_div(tile, n) * n;
  quorls_assert(local >= 0 && local < n, "local tile axis % outside 0..% (tile %)", local, n - 1, tile);
  return local;
}

u32 hash_vec2l(vec2l v) {
  unsigned char bytes[16];
  std::memcpy(bytes, &v.x, 8);  // x86-64 and the other targets are little-endian
  std::memcpy(bytes + 8, &v.y, 8);
  u64 h = hash_fnv1a_64(bytes, sizeof bytes);
  // Folding lets the high half of the 64-bit hash affect the 32-bit result.
  return static_cast<u32>(h ^ (h >> 32));
}

}  // namespace

world_tile world_to_tile(vec2 position, s64 lod) {
  // The level indexes the table directly, so it must be 0..5.
  f32 size = static_cast<f32>(LOD_TILE_PIXELS[lod]);
  return make_world_tile(floor_to_s64(position.x / size), floor_to_s64(position.y / size));
}

chunk_key world_to_chunk(vec2 position) {
  // 0.03125 is exactly 1/32, so this matches the level-0 division; the arithmetic shift then
  // floors again by 32. Pixel -1 gives tile -1 and chunk -1.
  return make_chunk_key(floor_to_s64(position.x * 0.03125f) >> 5, floor_to_s64(position.y * 0.03125f) >> 5);
}

local_tile world_tile_to_chunk_tile(world_tile tile, s64 lod) {
  s64 n = LOD_TILES_PER_CHUNK[lod];
  return make_local_tile(local_axis(tile.x, n), local_axis(tile.y, n));
}

world_tile chunk_tile_to_world_tile(chunk_key key, local_tile local, s64 lod) {
  quorls_assert(local.x >= 0 && local.x < 32 && local.y >= 0 && local.y < 32, "local tile % outside the chunk",
                static_cast<vec2l>(local));
  s64 n = LOD_TILES_PER_CHUNK[lod];
  // Undoes the split into chunk and local tile: key -1 with local 31 at level 0 gives -32 + 31 =
  // -1.
  return make_world_tile(wrapping_add(wrapping_mul(key.x, n), local.x), wrapping_add(wrapping_mul(key.y, n), local.y));
}

vec2 tile_to_world(world_tile tile, s64 lod) {
  f32 size = static_cast<f32>(LOD_TILE_PIXELS[lod]);
  return {static_cast<f32>(tile.x) * size, static_cast<f32>(tile.y) * size};
}

vec2 tile_middle_to_world(world_tile tile, s64 lod) {
  f32 size = static_cast<f32>(LOD_TILE_PIXELS[lod]);
  return {static_cast<f32>(tile.x) * size + 0.5f * size, static_cast<f32>(tile.y) * size + 0.5f * size};
}

vec2 tile_to_world_bottom_middle(world_tile tile, s64 lod) {
  f32 size = static_cast<f32>(LOD_TILE_PIXELS[lod]);
  f32 half = size / 2;
  // The second half on y reaches the bottom edge, as y grows downward: tile (0, 0) at level 0
  // gives (16, 32). That y is already the top edge of the tile below.
  return {static_cast<f32>(tile.x) * size + half, static_cast<f32>(tile.y) * size + half + half};
}

vec2 chunk_to_world(chunk_key key) {
  return {static_cast<f32>(wrapping_mul(key.x, CHUNK_IN_PIXELS)), static_cast<f32>(wrapping_mul(key.y, CHUNK_IN_PIXELS))};
}

vec2 chunk_tile_to_world_space(chunk_key key, local_tile local, s64 lod) {
  f32 n = static_cast<f32>(LOD_TILES_PER_CHUNK[lod]);
  f32 size = static_cast<f32>(LOD_TILE_PIXELS[lod]);
  // Key and local tile are combined as floats, so large keys round here instead of wrapping: key
  // 1, local 2 at level 1 gives (2 + 16) * 64 = 1152.
  return {(static_cast<f32>(local.x) + static_cast<f32>(key.x) * n) * size,
          (static_cast<f32>(local.y) + static_cast<f32>(key.y) * n) * size};
}

u32 hash_chunk_key(chunk_key key) { return hash_vec2l(key); }
u32 hash_world_tile(world_tile tile) { return hash_vec2l(tile); }
u32 hash_local_tile(vec2l tile) { return hash_vec2l(tile); }

f32 distance(world_tile a, world_tile b) {
  // Subtracting as integers before converting keeps the offset between close tiles exact even far
  // from the origin.
  f32 dy = static_cast<f32>(b.y - a.y);
  f32 dx = static_cast<f32>(b.x - a.x);
  f32 squares = dy * dy + dx * dx;
  return static_cast<f32>(std::sqrt(static_cast<f64>(squares)));
}

void format_arg(std::string& out, const vec2l& v) {
  out += tprint("(%, %)", v.x, v.y);
}

void format_arg(std::string& out, const vec2& v) {
  out += tprint("(%, %)", v.x, v.y);
}
