#pragma once
// Gradient noise and the seeded per-tile chance that terrain and population are built from.
// Pure functions of constant tables: safe from any thread. world_tile_chance_h is written only
// by init_world_tile_chance on the main thread before generation starts (it is also constant-
// initialised to the same values, so a missed call cannot change the terrain).
//
// Every result must be bit-identical on server and client: single precision throughout, no
// contraction (the build forbids it), floors taken in double precision of the float value.
#include "engine/base.h"
#include "game/world/coordinates.h"
#include "generated/records.h"

// Perlin's reference permutation of 0..255, stored twice so indexes up to 511 need no wrap.
extern const u8 p[512];

// Improved gradient noise in three dimensions. The server does not call it; it defines what
// noise2 must equal at z = 0.
f32 noise(f32 x, f32 y, f32 z);
// noise(x, y, 0), computed directly in two dimensions.
f32 noise2(f32 x, f32 y);
// noise2(xs[i], y) for the four xs sharing one y.
void noise2x4(const f32 xs[4], f32 y, f32 out[4]);

// Start states of the per-tile chance, by salt: 1 trees, 2 bushes, 3 cows, 4 pigs, 5 iron ore.
constexpr u64 WORLD_TILE_CHANCE_SALT_COUNT = 6;
extern u64 world_tile_chance_h[WORLD_TILE_CHANCE_SALT_COUNT];

constexpr u64 FNV1A64_OFFSET_BASIS = 0xcbf29ce484222325ull;
constexpr u64 FNV1A64_PRIME = 0x100000001b3ull;
// Continues an FNV-1a 64 hash over the eight little-endian bytes of value.
constexpr u64 fnv1a64_u64(u64 h, u64 value) {
  for (int i = 0; i < 8; ++i) {
    h ^= (value >> (8 * i)) & 0xff;
    h *= FNV1A64_PRIME;
  }
  return h;
}

void init_world_tile_chance();
// A reproducible value in [0, 1): k / 2^24 for the low 24 bits of the hash of (salt, tile).
f32 world_tile_chance(world_tile tile, u64 salt);
