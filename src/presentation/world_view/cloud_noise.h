#pragma once
// The cloud noise volume the fog of war drifts over the land: 128³ one-byte densities, a blend of
// tileable Worley and Perlin noise. Made once at start-up and cached under the game data, so later
// starts only read it; it never changes afterwards.
// State: the noise functions are pure and safe from any thread. cloud_noise_voxels is written by
// generate_cloud_noise_texture on the main thread (its workers write disjoint z slices and are
// joined before it returns) and read-only afterwards.
#include <string_view>

#include "engine/base.h"
#include "engine/math.h"

constexpr s32 CLOUD_NOISE_SIZE = 128;
constexpr s64 CLOUD_NOISE_BYTES = s64(CLOUD_NOISE_SIZE) * CLOUD_NOISE_SIZE * CLOUD_NOISE_SIZE;  // 2,097,152
constexpr std::string_view CLOUD_NOISE_CACHE_FILE = "data/textures/noise/3d_cloud_noise_r8_v2.tex";

// Voxel (x, y, z) is byte z * 16384 + y * 128 + x; a byte v stands for the density v / 255.
extern u8 cloud_noise_voxels[CLOUD_NOISE_BYTES];

// The lowbias32 mixer over the three coordinates.
u32 cloud_hash(s32 x, s32 y, s32 z);
// The low 24 bits of cloud_hash as a fraction in [0, 1).
f32 cloud_hash01(s32 x, s32 y, s32 z);
// Improved Perlin noise over a lattice of `period` cells per unit that wraps with that period:
// about -1 .. 1, 0 at every lattice point.
f32 cloud_perlin(vec3 p, s32 period);
// Cellular noise over `period` cells per unit, wrapping likewise: 1 at a feature point, falling to
// 0 at 4/3 of a cell.
f32 cloud_worley(vec3 p, s32 period);
// Four Perlin octaves (periods 4 to 32) mapped to about 0 .. 1.
f32 cloud_perlin_fbm(vec3 p);
// The density at p, in 0 .. 1; tiles with period 1 in every axis.
f32 cloud_noise_sample(vec3 p);

// Fills the z slices [z_begin, z_end) of a 128³ volume at `voxels`. Each byte depends only on its
// own coordinates, so slices may be filled in any order on any thread.
void generate_cloud_noise_slices(u8* voxels, s32 z_begin, s32 z_end);
// Fills the whole volume, on `thread_count` workers (one slice a job) or, for 1 or fewer, on this
// thread; the bytes are the same either way. A group that does not start falls back to this thread.
void generate_cloud_noise_volume(u8* voxels, s32 thread_count);

enum class Cloud_Noise_Source : u8 {
  CACHE = 0,                // read from a cache file of the right length
  GENERATED_AND_SAVED = 1,  // generated and written to the cache file
  GENERATED_NOT_SAVED = 2,  // generated; the cache file could not be written (logged)
};

// Fills cloud_noise_voxels from the cache file under the game root when it is exactly
// CLOUD_NOISE_BYTES long; otherwise logs "Generating tileable 3D cloud noise '%'.", generates the
// volume on the worker threads and writes the file beside the old one, renaming it over.
Cloud_Noise_Source generate_cloud_noise_texture();
// The volume for the fog of war's noise texture.
const u8* cloud_noise_volume();
