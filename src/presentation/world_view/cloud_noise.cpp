// The cloud noise volume and its cache file (see cloud_noise.h).
#include "presentation/world_view/cloud_noise.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "engine/file_io.h"
#include "engine/log/log.h"
#include "engine/paths.h"
#include "engine/thread_group.h"

u8 cloud_noise_voxels[CLOUD_NOISE_BYTES];

namespace cloud_noise_detail {

constexpr u32 HASH_X = 0x8da6b343u;
constexpr u32 HASH_Y = 0xd8163841u;
constexpr u32 HASH_Z = 0xcb1ab31fu;

// lowbias32: the avalanche step every cloud hash ends with.
inline u32 mix(u32 h) {
  h ^= h >> 16;
  h *= 0x7feb352du;
  h ^= h >> 15;
  h *= 0x846ca68bu;
  h ^= h >> 16;
  return h;
}

inline f32 unit_from_bits(u32 h) { return static_cast<f32>(h & 0xffffffu) / 16777216.0f; }

// i mod period in 0 .. period - 1, also for negative i.
inline s32 wrap(s32 i, s32 period) {
  s32 r = i % period;
  return r < 0 ? r + period : r;
}

// Floor without a library call (the volume takes 18 a voxel); exact for |v| < 2^31.
inline s32 floor_cell(f32 v) {
  const s32 truncated = static_cast<s32>(v);
  return static_cast<f32>(truncated) > v ? truncated - 1 : truncated;
}

inline f32 fade(f32 t) { return t * t * t * (t * (t * 6.0f - 15.0f) + 10.0f); }
inline f32 lerp(f32 t, f32 a, f32 b) { return a + t * (b - a); }

inline f32 grad(u32 g, f32 x, f32 y, f32 z) {
  f32 a = g < 8 ? x : y;
  f32 b = g < 4 ? y : (g == 12 || g == 14) ? x : z;
  return ((g & 1) ? -a : a) + ((g & 2) ? -b : b);
}

// The cell of s = p * period and the position inside it. The fraction of a float is exact, and
// every term below works from it and the wrapped cell alone: s and s + period give the very same
// bits, so the volume's seam does not show even in the last bit.
struct Cell_Position {
  s32 x, y, z;
  f32 fx, fy, fz;
};
inline Cell_Position cell_position(vec3 p, s32 period) {
  const vec3 s = p * static_cast<f32>(period);
  Cell_Position c;
  c.x = floor_cell(s.x);
  c.y = floor_cell(s.y);
  c.z = floor_cell(s.z);
  c.fx = s.x - static_cast<f32>(c.x);
  c.fy = s.y - static_cast<f32>(c.y);
  c.fz = s.z - static_cast<f32>(c.z);
  return c;
}

// What a Perlin cell needs of the lattice: the gradient index of each corner, [cz][cy][cx].
struct Perlin_Cell {
  u8 gradient[2][2][2];
};
void gather_perlin_cell(Perlin_Cell* cell, s32 x, s32 y, s32 z, s32 period) {
  for (s32 cz = 0; cz < 2; ++cz)
    for (s32 cy = 0; cy < 2; ++cy)
      for (s32 cx = 0; cx < 2; ++cx)
        cell->gradient[cz][cy][cx] =
            static_cast<u8>(cloud_hash(wrap(x + cx, period), wrap(y + cy, period), wrap(z + cz, period)) & 15u);
}
f32 perlin_in_cell(const Perlin_Cell& cell, f32 fx, f32 fy, f32 fz) {
  f32 corner[2][2][2];
  for (s32 cz = 0; cz < 2; ++cz)
    for (s32 cy = 0; cy < 2; ++cy)
      for (s32 cx = 0; cx < 2; ++cx)
        corner[cz][cy][cx] = grad(cell.gradient[cz][cy][cx], fx - static_cast<f32>(cx), fy - static_cast<f32>(cy),
                                  fz - static_cast<f32>(cz));
  const f32 wx = fade(fx), wy = fade(fy), wz = fade(fz);
  f32 y0 = lerp(wy, lerp(wx, corner[0][0][0], corner[0][0][1]), lerp(wx, corner[0][1][0], corner[0][1][1]));
  f32 y1 = lerp(wy, lerp(wx, corner[1][0][0], corner[1][0][1]), lerp(wx, corner[1][1][0], corner[1][1][1]));
  return lerp(wz, y0, y1);
}

// What a Worley cell needs: the feature points of its 27 neighbours (dz, then dy, then dx over
// -1 .. 1), relative to the cell's own corner. Each offset comes from the wrapped neighbour.
struct Worley_Cell {
  vec3 feature[27];
};
void gather_worley_cell(Worley_Cell* cell, s32 x, s32 y, s32 z, s32 period) {
  s32 k = 0;
  for (s32 dz = -1; dz <= 1; ++dz) {
    const u32 hz = static_cast<u32>(wrap(z + dz, period)) * HASH_Z;
    for (s32 dy = -1; dy <= 1; ++dy) {
      const u32 hy = static_cast<u32>(wrap(y + dy, period)) * HASH_Y;
      for (s32 dx = -1; dx <= 1; ++dx) {
        const u32 hx = static_cast<u32>(wrap(x + dx, period)) * HASH_X;
        const f32 ox = unit_from_bits(mix(hx ^ hy ^ hz));
        const f32 oy = unit_from_bits(mix((hx + 0x7917e8afu) ^ (hy + 0x5979bc51u) ^ (hz + 0x0c87156bu)));
        const f32 oz = unit_from_bits(mix((hx + 0x493bb795u) ^ (hy + 0x7a845f5du) ^ (hz - 0x45da4dabu)));
        cell->feature[k++] = {static_cast<f32>(dx) + ox, static_cast<f32>(dy) + oy, static_cast<f32>(dz) + oz};
      }
    }
  }
}
f32 worley_in_cell(const Worley_Cell& cell, f32 fx, f32 fy, f32 fz) {
  f32 d2 = 4.0f;
  for (const vec3& f : cell.feature) {
    const f32 ex = f.x - fx, ey = f.y - fy, ez = f.z - fz;
    const f32 e2 = ex * ex + ey * ey + ez * ez;
    if (e2 < d2) d2 = e2;
  }
  const f32 distance = static_cast<f32>(std::sqrt(static_cast<f64>(d2)));
  return 1.0f - std::min(distance * 0.75f, 1.0f);
}

inline f32 perlin_fbm_of(f32 p4, f32 p8, f32 p16, f32 p32) {
  auto u = [](f32 n) { return n * 0.5f + 0.5f; };
  return (0.5f * u(p4) + 0.25f * u(p8) + 0.125f * u(p16) + 0.0625f * u(p32)) / 0.9375f;
}

inline f32 sample_of(f32 worley4, f32 worley8, f32 fbm) {
  f32 v = 0.72f * worley4 + 0.18f * worley8 + 0.10f * fbm;
  v = std::clamp(v, 0.0f, 1.0f);
  return v * v * (3.0f - 2.0f * v);
}

// A run of voxels crosses a noise cell only every 128 / period voxels: each term keeps the cell it
// last gathered and gathers again only when p leaves it. The values are the ones the public
// functions compute per call, so the bytes are the same.
template <typename Cell>
struct Cached_Cell {
  bool valid = false;
  s32 x = 0, y = 0, z = 0;
  Cell cell;
};
template <typename Cell>
const Cell& cell_at(Cached_Cell<Cell>* cached, const Cell_Position& c, s32 period,
                    void (*gather)(Cell*, s32, s32, s32, s32)) {
  if (!cached->valid || cached->x != c.x || cached->y != c.y || cached->z != c.z) {
    gather(&cached->cell, c.x, c.y, c.z, period);
    cached->valid = true;
    cached->x = c.x;
    cached->y = c.y;
    cached->z = c.z;
  }
  return cached->cell;
}
struct Volume_Cursor {
  Cached_Cell<Worley_Cell> worley[2];  // periods 4, 8
  Cached_Cell<Perlin_Cell> perlin[4];  // periods 4, 8, 16, 32
};
f32 volume_sample(Volume_Cursor* cursor, vec3 p) {
  f32 worley[2];
  for (s32 i = 0; i < 2; ++i) {
    const s32 period = 4 << i;
    const Cell_Position c = cell_position(p, period);
    worley[i] = worley_in_cell(cell_at(&cursor->worley[i], c, period, gather_worley_cell), c.fx, c.fy, c.fz);
  }
  f32 perlin[4];
  for (s32 i = 0; i < 4; ++i) {
    const s32 period = 4 << i;
    const Cell_Position c = cell_position(p, period);
    perlin[i] = perlin_in_cell(cell_at(&cursor->perlin[i], c, period, gather_perlin_cell), c.fx, c.fy, c.fz);
  }
  return sample_of(worley[0], worley[1], perlin_fbm_of(perlin[0], perlin[1], perlin[2], perlin[3]));
}

struct Slices_Job {
  u8* voxels = nullptr;
  s32 z_begin = 0;
  s32 z_end = 0;
};

Thread_Continue_Status slices_job(Thread_Group*, Thread_Group_Worker*, void* work) {
  auto* job = static_cast<Slices_Job*>(work);
  generate_cloud_noise_slices(job->voxels, job->z_begin, job->z_end);
  return Thread_Continue_Status::CONTINUE;
}

// The start-up's worker count: the processors, at most as many as the chunk groups have.
s32 generation_thread_count() { return std::clamp(processor_count(), 1, 8); }

}  // namespace cloud_noise_detail

u32 cloud_hash(s32 x, s32 y, s32 z) {
  using namespace cloud_noise_detail;
  return mix((static_cast<u32>(x) * HASH_X) ^ (static_cast<u32>(y) * HASH_Y) ^ (static_cast<u32>(z) * HASH_Z));
}

f32 cloud_hash01(s32 x, s32 y, s32 z) { return cloud_noise_detail::unit_from_bits(cloud_hash(x, y, z)); }

f32 cloud_perlin(vec3 p, s32 period) {
  using namespace cloud_noise_detail;
  const Cell_Position c = cell_position(p, period);
  Perlin_Cell cell;
  gather_perlin_cell(&cell, c.x, c.y, c.z, period);
  return perlin_in_cell(cell, c.fx, c.fy, c.fz);
}

f32 cloud_worley(vec3 p, s32 period) {
  using namespace cloud_noise_detail;
  const Cell_Position c = cell_position(p, period);
  Worley_Cell cell;
  gather_worley_cell(&cell, c.x, c.y, c.z, period);
  return worley_in_cell(cell, c.fx, c.fy, c.fz);
}

f32 cloud_perlin_fbm(vec3 p) {
  return cloud_noise_detail::perlin_fbm_of(cloud_perlin(p, 4), cloud_perlin(p, 8), cloud_perlin(p, 16),
                                           cloud_perlin(p, 32));
}

f32 cloud_noise_sample(vec3 p) {
  return cloud_noise_detail::sample_of(cloud_worley(p, 4), cloud_worley(p, 8), cloud_perlin_fbm(p));
}

void generate_cloud_noise_slices(u8* voxels, s32 z_begin, s32 z_end) {
  constexpr f32 inverse_size = 1.0f / static_cast<f32>(CLOUD_NOISE_SIZE);
  cloud_noise_detail::Volume_Cursor cursor;
  for (s32 z = z_begin; z < z_end; ++z) {
    for (s32 y = 0; y < CLOUD_NOISE_SIZE; ++y) {
      u8* row = voxels + (s64(z) * CLOUD_NOISE_SIZE + y) * CLOUD_NOISE_SIZE;
      for (s32 x = 0; x < CLOUD_NOISE_SIZE; ++x) {
        vec3 p = {static_cast<f32>(x) * inverse_size, static_cast<f32>(y) * inverse_size,
                  static_cast<f32>(z) * inverse_size};
        row[x] = static_cast<u8>(static_cast<s32>(cloud_noise_detail::volume_sample(&cursor, p) * 255.0f + 0.5f));
      }
    }
  }
}

void generate_cloud_noise_volume(u8* voxels, s32 thread_count) {
  using namespace cloud_noise_detail;
  if (thread_count <= 1) {
    generate_cloud_noise_slices(voxels, 0, CLOUD_NOISE_SIZE);
    return;
  }
  Thread_Group group;
  Thread_Group_Config config;
  config.thread_count = thread_count;
  config.proc = slices_job;
  config.name = "cloud noise";
  if (!group.start(config)) {
    generate_cloud_noise_slices(voxels, 0, CLOUD_NOISE_SIZE);
    return;
  }
  std::vector<Slices_Job> jobs(CLOUD_NOISE_SIZE);
  std::vector<void*> items(CLOUD_NOISE_SIZE);
  for (s32 z = 0; z < CLOUD_NOISE_SIZE; ++z) {
    jobs[z] = {voxels, z, z + 1};
    items[z] = &jobs[z];
  }
  group.add_work_in_order(items.data(), CLOUD_NOISE_SIZE);
  std::vector<void*> finished;
  while (static_cast<s32>(finished.size()) < CLOUD_NOISE_SIZE) {
    s64 left = CLOUD_NOISE_SIZE - static_cast<s64>(finished.size());
    if (group.wait_for_completed_work(finished, left, left) == 0) break;
  }
  group.shutdown();  // finishes whatever a stopped wait left queued
}

Cloud_Noise_Source generate_cloud_noise_texture() {
  const std::string path = game_path(CLOUD_NOISE_CACHE_FILE);
  {
    std::string cached;
    if (read_entire_file_quietly(path, &cached) && static_cast<s64>(cached.size()) == CLOUD_NOISE_BYTES) {
      std::copy(cached.begin(), cached.end(), cloud_noise_voxels);
      return Cloud_Noise_Source::CACHE;
    }
  }
  log_info(Log_Subsystem::CONTENT, "Generating tileable 3D cloud noise '%'.", CLOUD_NOISE_CACHE_FILE);
  generate_cloud_noise_volume(cloud_noise_voxels, cloud_noise_detail::generation_thread_count());
  std::string_view bytes(reinterpret_cast<const char*>(cloud_noise_voxels), CLOUD_NOISE_BYTES);
  // A data folder without the noise folder is normal (a fresh checkout): made here, not reported.
  // A folder that cannot be made shows as the write's own failure below.
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  // Beside the old file and renamed over it: a run stopped mid-write never leaves a cut cache.
  if (write_entire_file_replacing(path, bytes)) return Cloud_Noise_Source::GENERATED_AND_SAVED;
  log_warning(Log_Subsystem::CONTENT, "Could not write the cloud noise cache '%'; the next start generates it again.",
              CLOUD_NOISE_CACHE_FILE);
  return Cloud_Noise_Source::GENERATED_NOT_SAVED;
}

const u8* cloud_noise_volume() { return cloud_noise_voxels; }
