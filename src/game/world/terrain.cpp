// Terrain from noise; see terrain.h. The port is written at start-up only.
#include "game/world/terrain.h"

#include <cmath>

#include "engine/assert.h"
#include "game/world/noise.h"

namespace {
Terrain_Generation_Port installed_port;

constexpr f32 SAMPLE_SCALE = 1.0f / 4096.0f;  // four chunks of pixels per noise unit

// The tile's pixel origin plus half a pixel, in noise units. The integer is formed exactly
// before the one conversion to float32, so a chunk's batch and a single tile agree.
inline f32 sample_coordinate(s64 pixel) { return (static_cast<f32>(pixel) + 0.5f) * SAMPLE_SCALE; }
}  // namespace

f32 central_mountain_bump(world_tile tile) {
  f32 x = static_cast<f32>(tile.x);
  f32 y = static_cast<f32>(tile.y);
  f32 quotient = (x * x + y * y) / CENTRAL_MOUNTAIN_DIVISOR;
  f32 falloff = static_cast<f32>(std::exp(-static_cast<f64>(quotient)));
  return CENTRAL_MOUNTAIN_HEIGHT * falloff;
}

TILE_TYPE terrain_type_from_noise(world_tile tile, f32 noise_value) {
  f32 height = central_mountain_bump(tile) + noise_value;
  return height >= 0.0f ? TILE_TYPE::GRASS : TILE_TYPE::WATER;  // NaN compares false: WATER
}

TILE_TYPE procedural_terrain_type(world_tile tile) {
  f32 sx = sample_coordinate(wrapping_mul(tile.x, 32));
  f32 sy = sample_coordinate(wrapping_mul(tile.y, 32));
  f32 n = noise2(sx, sy);
  n += 0.5f * noise2(2.0f * sx, 2.0f * sy);
  n += 0.25f * noise2(4.0f * sx, 4.0f * sy);
  n += 0.125f * noise2(8.0f * sx, 8.0f * sy);
  n += 0.0625f * noise2(16.0f * sx, 16.0f * sy);
  return terrain_type_from_noise(tile, n);
}

Terrain_Generation_Port& terrain_generation_port() { return installed_port; }
QUORLS_REGISTER_PORT(Terrain_Generation_Port, terrain_generation_port());

void generate_chunk(generate_chunk_work* work) {
  if (!work || !work->chunk) return;
  if (installed_port.check_input) installed_port.check_input(*work);
  Chunk* chunk = work->chunk;
  chunk_key key = work->key;
  s64 origin_x = wrapping_mul(key.x, CHUNK_IN_PIXELS);
  s64 origin_y = wrapping_mul(key.y, CHUNK_IN_PIXELS);
  for (s64 y = 0; y < CHUNK_SIDE_TILES; ++y) {
    f32 sy = sample_coordinate(wrapping_add(y * 32, origin_y));
    for (s64 x = 0; x < CHUNK_SIDE_TILES; x += 4) {
      f32 xs[4];
      for (s64 i = 0; i < 4; ++i) xs[i] = sample_coordinate(wrapping_add(x * 32 + i * 32, origin_x));
      f32 values[4];
      noise2x4(xs, sy, values);
      // Division by the power of two is exact, so this matches the single-tile octave sum.
      for (f32 f = 2.0f; f <= 16.0f; f *= 2.0f) {
        f32 scaled[4] = {xs[0] * f, xs[1] * f, xs[2] * f, xs[3] * f};
        f32 octave[4];
        noise2x4(scaled, sy * f, octave);
        for (int i = 0; i < 4; ++i) values[i] += octave[i] / f;
      }
      for (s64 i = 0; i < 4; ++i) {
        local_tile local = make_local_tile(x + i, y);
        world_tile tile = chunk_tile_to_world_tile(key, local, 0);
        chunk->tiles[local_tile_index(local)] = terrain_type_from_noise(tile, values[i]);
      }
    }
  }
  if (installed_port.populate) installed_port.populate(chunk, work->entities_to_copy);
}
