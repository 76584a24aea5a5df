// The cloud noise volume and its cache file (see cloud_noise.h).
#include "presentation/world_view/cloud_noise.h"

#include <algorithm>
#include <cmath>
#include <string>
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

// The floor is taken in double precision of the float value, as the world noise does.
inline s32 floor_cell(f32 v) { return static_cast<s32>(std::floor(static_cast<f64>(v))); }

inline f32 fade(f32 t) { return t * t * t * (t * (t * 6.0f - 15.0f) + 10.0f); }
inline f32 lerp(f32 t, f32 a, f32 b) { return a + t * (b - a); }

inline f32 grad(u32 g, f32 x, f32 y, f32 z) {
  f32 a = g < 8 ? x : y;
  f32 b = g < 4 ? y : (g == 12 || g == 14) ? x : z;
  return ((g & 1) ? -a : a) + ((g & 2) ? -b : b);
}

// The lattice corner's gradient index, from the wrapped corner.
inline u32 gradient_of_cell(s32 x, s32 y, s32 z, s32 period) {
  return cloud_hash(wrap(x, period), wrap(y, period), wrap(z, period)) & 15u;
}

// Where in its cell (0 .. 1 per axis) the cell's feature point sits, from the wrapped cell.
inline vec3 feature_offset_of_cell(s32 x, s32 y, s32 z, s32 period) {
  const u32 hx = static_cast<u32>(wrap(x, period)) * HASH_X;
  const u32 hy = static_cast<u32>(wrap(y, period)) * HASH_Y;
  const u32 hz = static_cast<u32>(wrap(z, period)) * HASH_Z;
  return {unit_from_bits(mix(hx ^ hy ^ hz)),
          unit_from_bits(mix((hx + 0x7917e8afu) ^ (hy + 0x5979bc51u) ^ (hz + 0x0c87156bu))),
          unit_from_bits(mix((hx + 0x493bb795u) ^ (hy + 0x7a845f5du) ^ (hz - 0x45da4dabu)))};
}

// The cell of s and the position inside it. The fraction of a float is exact, and every term
// below works from it and the wrapped cell alone: s and s + period give the very same bits, so
// the volume's seam does not show even in the last bit.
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

// gradient(x, y, z) gives a corner's gradient index; the public function hashes it, the volume
// looks it up in a table of the same values.
template <typename Gradient>
inline f32 perlin_kernel(vec3 p, s32 period, const Gradient& gradient) {
  const Cell_Position c = cell_position(p, period);
  f32 corner[2][2][2];
  for (s32 cz = 0; cz < 2; ++cz) {
    for (s32 cy = 0; cy < 2; ++cy) {
      for (s32 cx = 0; cx < 2; ++cx) {
        corner[cz][cy][cx] = grad(gradient(c.x + cx, c.y + cy, c.z + cz), c.fx - static_cast<f32>(cx),
                                  c.fy - static_cast<f32>(cy), c.fz - static_cast<f32>(cz));
      }
    }
  }
  const f32 wx = fade(c.fx), wy = fade(c.fy), wz = fade(c.fz);
  f32 y0 = lerp(wy, lerp(wx, corner[0][0][0], corner[0][0][1]), lerp(wx, corner[0][1][0], corner[0][1][1]));
  f32 y1 = lerp(wy, lerp(wx, corner[1][0][0], corner[1][0][1]), lerp(wx, corner[1][1][0], corner[1][1][1]));
  return lerp(wz, y0, y1);
}

// offset(x, y, z) gives a cell's feature offset; hashed or looked up as above.
template <typename Offset>
inline f32 worley_kernel(vec3 p, s32 period, const Offset& offset) {
  const Cell_Position c = cell_position(p, period);
  f32 d2 = 4.0f;
  for (s32 dz = -1; dz <= 1; ++dz) {
    for (s32 dy = -1; dy <= 1; ++dy) {
      for (s32 dx = -1; dx <= 1; ++dx) {
        const vec3 o = offset(c.x + dx, c.y + dy, c.z + dz);
        // The feature point less s, taken relative to s's own cell.
        const f32 ex = static_cast<f32>(dx) + o.x - c.fx;
        const f32 ey = static_cast<f32>(dy) + o.y - c.fy;
        const f32 ez = static_cast<f32>(dz) + o.z - c.fz;
        d2 = std::min(d2, ex * ex + ey * ey + ez * ez);
      }
    }
  }
  const f32 distance = static_cast<f32>(std::sqrt(static_cast<f64>(d2)));
  return 1.0f - std::min(distance * 0.75f, 1.0f);
}

// The volume's periods, with every wrapped cell's hashed values worked out once (the same values
// the public functions hash per call), so a voxel costs lookups instead of 86 hashes.
template <s32 PERIOD>
struct Perlin_Table {
  u8 gradient[PERIOD * PERIOD * PERIOD];
  Perlin_Table() {
    for (s32 z = 0; z < PERIOD; ++z)
      for (s32 y = 0; y < PERIOD; ++y)
        for (s32 x = 0; x < PERIOD; ++x) gradient[(z * PERIOD + y) * PERIOD + x] = static_cast<u8>(gradient_of_cell(x, y, z, PERIOD));
  }
  u32 operator()(s32 x, s32 y, s32 z) const {
    return gradient[(wrap(z, PERIOD) * PERIOD + wrap(y, PERIOD)) * PERIOD + wrap(x, PERIOD)];
  }
};
template <s32 PERIOD>
struct Worley_Table {
  vec3 offset[PERIOD * PERIOD * PERIOD];
  Worley_Table() {
    for (s32 z = 0; z < PERIOD; ++z)
      for (s32 y = 0; y < PERIOD; ++y)
        for (s32 x = 0; x < PERIOD; ++x) offset[(z * PERIOD + y) * PERIOD + x] = feature_offset_of_cell(x, y, z, PERIOD);
  }
  vec3 operator()(s32 x, s32 y, s32 z) const {
    return offset[(wrap(z, PERIOD) * PERIOD + wrap(y, PERIOD)) * PERIOD + wrap(x, PERIOD)];
  }
};
struct Volume_Tables {
  Worley_Table<4> worley4;
  Worley_Table<8> worley8;
  Perlin_Table<4> perlin4;
  Perlin_Table<8> perlin8;
  Perlin_Table<16> perlin16;
  Perlin_Table<32> perlin32;
};
// Built on first use; a function-local static, so workers racing to it wait for one build.
const Volume_Tables& volume_tables() {
  static const Volume_Tables tables;
  return tables;
}

// cloud_noise_sample over the tables: the same operations on the same values, hence the same bits.
f32 volume_sample(const Volume_Tables& t, vec3 p) {
  auto u = [](f32 n) { return n * 0.5f + 0.5f; };
  const f32 fbm = (0.5f * u(perlin_kernel(p, 4, t.perlin4)) + 0.25f * u(perlin_kernel(p, 8, t.perlin8)) +
                   0.125f * u(perlin_kernel(p, 16, t.perlin16)) + 0.0625f * u(perlin_kernel(p, 32, t.perlin32))) /
                  0.9375f;
  f32 v = 0.72f * worley_kernel(p, 4, t.worley4) + 0.18f * worley_kernel(p, 8, t.worley8) + 0.10f * fbm;
  v = std::clamp(v, 0.0f, 1.0f);
  return v * v * (3.0f - 2.0f * v);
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
  return perlin_kernel(p, period, [period](s32 x, s32 y, s32 z) { return gradient_of_cell(x, y, z, period); });
}

f32 cloud_worley(vec3 p, s32 period) {
  using namespace cloud_noise_detail;
  return worley_kernel(p, period, [period](s32 x, s32 y, s32 z) { return feature_offset_of_cell(x, y, z, period); });
}

f32 cloud_perlin_fbm(vec3 p) {
  auto u = [](f32 n) { return n * 0.5f + 0.5f; };
  return (0.5f * u(cloud_perlin(p, 4)) + 0.25f * u(cloud_perlin(p, 8)) + 0.125f * u(cloud_perlin(p, 16)) +
          0.0625f * u(cloud_perlin(p, 32))) /
         0.9375f;
}

f32 cloud_noise_sample(vec3 p) {
  f32 v = 0.72f * cloud_worley(p, 4) + 0.18f * cloud_worley(p, 8) + 0.10f * cloud_perlin_fbm(p);
  v = std::clamp(v, 0.0f, 1.0f);
  return v * v * (3.0f - 2.0f * v);
}

void generate_cloud_noise_slices(u8* voxels, s32 z_begin, s32 z_end) {
  constexpr f32 inverse_size = 1.0f / static_cast<f32>(CLOUD_NOISE_SIZE);
  const cloud_noise_detail::Volume_Tables& tables = cloud_noise_detail::volume_tables();
  for (s32 z = z_begin; z < z_end; ++z) {
    for (s32 y = 0; y < CLOUD_NOISE_SIZE; ++y) {
      u8* row = voxels + (s64(z) * CLOUD_NOISE_SIZE + y) * CLOUD_NOISE_SIZE;
      for (s32 x = 0; x < CLOUD_NOISE_SIZE; ++x) {
        vec3 p = {static_cast<f32>(x) * inverse_size, static_cast<f32>(y) * inverse_size,
                  static_cast<f32>(z) * inverse_size};
        row[x] = static_cast<u8>(static_cast<s32>(cloud_noise_detail::volume_sample(tables, p) * 255.0f + 0.5f));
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
  // Beside the old file and renamed over it: a run stopped mid-write never leaves a cut cache.
  if (write_entire_file_replacing(path, bytes)) return Cloud_Noise_Source::GENERATED_AND_SAVED;
  log_warning(Log_Subsystem::CONTENT, "Could not write the cloud noise cache '%'; the next start generates it again.",
              CLOUD_NOISE_CACHE_FILE);
  return Cloud_Noise_Source::GENERATED_NOT_SAVED;
}

const u8* cloud_noise_volume() { return cloud_noise_voxels; }
