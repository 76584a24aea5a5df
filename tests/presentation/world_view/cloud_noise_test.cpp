#include "presentation/world_view/cloud_noise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/file_io.h"
#include "engine/renderer/fog/fog_of_war.h"
#include "game/world/world_ports.h"
#include "presentation/music_player/music_player.h"
#include "presentation/world_view/world_view_installation.h"
#include "support/game_root_fixture.h"
#include "support/log_capture.h"
#include "targets/client/network/client_network.h"
#include "targets/shared/graphical_foundation/chunk_jobs.h"
#include "targets/shared/graphical_foundation/client_hooks.h"

namespace cloud_noise_test {

const std::string GENERATING_LINE = "Generating tileable 3D cloud noise 'data/textures/noise/3d_cloud_noise_r8_v2.tex'.";

// Whole volumes are 2M samples each: the reference is generated once for the test binary, on eight
// workers, and every test that needs the full bytes compares against it.
const std::vector<u8>& reference_volume() {
  static const std::vector<u8> volume = [] {
    std::vector<u8> bytes(CLOUD_NOISE_BYTES);
    generate_cloud_noise_volume(bytes.data(), 8);
    return bytes;
  }();
  return volume;
}

std::string volume_text(const std::vector<u8>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string voxels_text() { return std::string(reinterpret_cast<const char*>(cloud_noise_voxels), CLOUD_NOISE_BYTES); }

// A game root whose data folder has the noise folder (unless told otherwise).
struct Noise_Root {
  explicit Noise_Root(bool with_noise_folder = true) {
    if (with_noise_folder) std::filesystem::create_directories(root.path("data/textures/noise"));
  }
  std::string cache_path() const { return root.path(std::string(CLOUD_NOISE_CACHE_FILE)); }
  std::string read_cache() const {
    std::string text;
    EXPECT_TRUE(read_entire_file(cache_path(), &text));
    return text;
  }
  Temporary_Game_Root root;
};

// Values of the formulas worked out independently in double precision.
TEST(CloudNoise, HashMatchesTheLowbiasMixerOverTheThreeCoordinates) {
  struct Case {
    s32 x, y, z;
    u32 hash;
  };
  const Case cases[] = {
      {0, 0, 0, 0x0u},        {1, 0, 0, 0xb0eedb37u},  {0, 1, 0, 0x7acfe78eu},       {0, 0, 1, 0x6d8754e2u},
      {3, 5, 7, 0x7925edcau}, {-1, 0, 0, 0xf1295adbu}, {127, -128, 64, 0x0a8b6b21u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ", " << c.z << ")");
    EXPECT_EQ(cloud_hash(c.x, c.y, c.z), c.hash);
    EXPECT_EQ(cloud_hash01(c.x, c.y, c.z), static_cast<f32>(c.hash & 0xffffffu) / 16777216.0f);
  }
}

TEST(CloudNoise, TermsMatchTheirDefinitions) {
  struct Case {
    vec3 p;
    f32 perlin8, worley4, fbm, sample;
  };
  const Case cases[] = {
      {{0.1f, 0.2f, 0.3f}, -0.0099429f, 0.7848960f, 0.4664349f, 0.8013392f},
      {{0.53125f, 0.7f, 0.9921875f}, -0.2669749f, 0.4620155f, 0.4145166f, 0.4842250f},
      {{0.37f, 0.01f, 0.66f}, -0.1035524f, 0.5491862f, 0.4279941f, 0.5842823f},
      {{-0.2f, 1.3f, 0.45f}, -0.0157047f, 0.8645593f, 0.3910472f, 0.8383902f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "p = (" << c.p.x << ", " << c.p.y << ", " << c.p.z << ")");
    EXPECT_NEAR(cloud_perlin(c.p, 8), c.perlin8, 2e-5f);
    EXPECT_NEAR(cloud_worley(c.p, 4), c.worley4, 2e-5f);
    EXPECT_NEAR(cloud_perlin_fbm(c.p), c.fbm, 2e-5f);
    EXPECT_NEAR(cloud_noise_sample(c.p), c.sample, 2e-5f);
  }
}

TEST(CloudNoise, WorleyIsOneAtAFeaturePointAlsoAcrossTheWrap) {
  // The feature point of a cell sits at the cell plus offsets hashed from the wrapped cell; the x
  // offset is the plain cloud hash of that cell.
  auto mix = [](u32 h) {
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    return h ^ (h >> 16);
  };
  struct Case {
    s32 period, x, y, z;  // the cell, unwrapped
  };
  const Case cases[] = {{4, 1, 2, 3}, {8, 0, 0, 0}, {8, 7, 5, 6}, {4, -1, 0, 2}, {4, 4, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "period " << c.period << " cell (" << c.x << ", " << c.y << ", " << c.z << ")");
    auto wrap = [&](s32 i) { return ((i % c.period) + c.period) % c.period; };
    u32 hx = static_cast<u32>(wrap(c.x)) * 0x8da6b343u;
    u32 hy = static_cast<u32>(wrap(c.y)) * 0xd8163841u;
    u32 hz = static_cast<u32>(wrap(c.z)) * 0xcb1ab31fu;
    f32 ox = cloud_hash01(wrap(c.x), wrap(c.y), wrap(c.z));
    f32 oy =
        static_cast<f32>(mix((hx + 0x7917e8afu) ^ (hy + 0x5979bc51u) ^ (hz + 0x0c87156bu)) & 0xffffffu) / 16777216.0f;
    f32 oz =
        static_cast<f32>(mix((hx + 0x493bb795u) ^ (hy + 0x7a845f5du) ^ (hz - 0x45da4dabu)) & 0xffffffu) / 16777216.0f;
    // Periods are powers of two, so dividing by them is exact and the sample lands on the point.
    f32 period = static_cast<f32>(c.period);
    vec3 feature = {(static_cast<f32>(c.x) + ox) / period, (static_cast<f32>(c.y) + oy) / period,
                    (static_cast<f32>(c.z) + oz) / period};
    // Off the point only by the rounding of its coordinates.
    EXPECT_FLOAT_EQ(cloud_worley(feature, c.period), 1.0f);
    // Half a cell away the value has fallen below 1.
    EXPECT_LT(cloud_worley(feature + vec3{0.5f / period, 0, 0}, c.period), 1.0f);
  }
}

TEST(CloudNoise, PerlinIsZeroAtLatticePoints) {
  const s32 periods[] = {4, 8, 16, 32};
  const vec3 lattice_cells[] = {{0, 0, 0}, {1, 2, 3}, {3, 3, 3}, {-1, 5, 2}, {7, -4, 9}};
  for (s32 period : periods) {
    for (vec3 cell : lattice_cells) {
      vec3 p = cell * (1.0f / static_cast<f32>(period));
      EXPECT_EQ(cloud_perlin(p, period), 0.0f)
          << "period " << period << " cell (" << cell.x << ", " << cell.y << ", " << cell.z << ")";
    }
  }
  // The fractal maps each octave's 0 to one half.
  EXPECT_FLOAT_EQ(cloud_perlin_fbm({0.25f, 0.5f, 0.75f}), 0.5f);
  // Between the lattice points it is not flat.
  EXPECT_NE(cloud_perlin({0.1f, 0.2f, 0.3f}, 4), 0.0f);
}

TEST(CloudNoise, EveryTermWrapsWithPeriodOneOnEachAxis) {
  const f32 steps[] = {0.0f, 0.125f, 0.3f, 0.515625f, 0.77f, 0.9921875f};
  for (f32 a : steps) {
    for (f32 b : steps) {
      SCOPED_TRACE(testing::Message() << "a " << a << " b " << b);
      const vec3 at_zero[] = {{0.0f, a, b}, {a, 0.0f, b}, {a, b, 0.0f}};
      const vec3 at_one[] = {{1.0f, a, b}, {a, 1.0f, b}, {a, b, 1.0f}};
      for (s32 axis = 0; axis < 3; ++axis) {
        EXPECT_EQ(cloud_noise_sample(at_one[axis]), cloud_noise_sample(at_zero[axis])) << "axis " << axis;
        EXPECT_EQ(cloud_worley(at_one[axis], 8), cloud_worley(at_zero[axis], 8)) << "axis " << axis;
        EXPECT_EQ(cloud_perlin(at_one[axis], 16), cloud_perlin(at_zero[axis], 16)) << "axis " << axis;
      }
      // A whole period to the left as well.
      EXPECT_NEAR(cloud_noise_sample({a - 1.0f, b, 0.3f}), cloud_noise_sample({a, b, 0.3f}), 1e-5f);
    }
  }
}

TEST(CloudNoise, SamplesStayInTheUnitRange) {
  for (s32 i = 0; i < 4096; ++i) {
    vec3 p = {static_cast<f32>(i % 16) / 16.0f + 0.013f, static_cast<f32>((i / 16) % 16) / 16.0f + 0.007f,
              static_cast<f32>(i / 256) / 16.0f + 0.021f};
    f32 v = cloud_noise_sample(p);
    ASSERT_GE(v, 0.0f) << i;
    ASSERT_LE(v, 1.0f) << i;
    f32 w = cloud_worley(p, 4);
    ASSERT_GE(w, 0.0f) << i;
    ASSERT_LE(w, 1.0f) << i;
  }
}

TEST(CloudNoiseVolume, VoxelsAreXFastestThenYThenZ) {
  const std::vector<u8>& volume = reference_volume();
  ASSERT_EQ(static_cast<s64>(volume.size()), CLOUD_NOISE_BYTES);
  struct Voxel {
    s32 x, y, z;
  };
  const Voxel voxels[] = {{0, 0, 0}, {5, 17, 99}, {127, 127, 127}, {64, 3, 120}, {127, 0, 0}, {0, 127, 0}, {0, 0, 127}};
  for (const Voxel& v : voxels) {
    vec3 p = {static_cast<f32>(v.x) / 128.0f, static_cast<f32>(v.y) / 128.0f, static_cast<f32>(v.z) / 128.0f};
    u8 expected = static_cast<u8>(static_cast<s32>(cloud_noise_sample(p) * 255.0f + 0.5f));
    EXPECT_EQ(volume[static_cast<size_t>(v.z * 16384 + v.y * 128 + v.x)], expected)
        << "voxel (" << v.x << ", " << v.y << ", " << v.z << ")";
  }
  // Whole rows along each axis: the generation reuses each noise cell along a run of voxels, and
  // every voxel must still be the sample at its own point.
  auto byte_at = [](s32 x, s32 y, s32 z) {
    vec3 p = {static_cast<f32>(x) / 128.0f, static_cast<f32>(y) / 128.0f, static_cast<f32>(z) / 128.0f};
    return static_cast<u8>(static_cast<s32>(cloud_noise_sample(p) * 255.0f + 0.5f));
  };
  s32 mismatches = 0;
  for (s32 i = 0; i < CLOUD_NOISE_SIZE; ++i) {
    const Voxel along[] = {{i, 0, 0}, {i, 31, 77}, {i, 127, 127}, {5, i, 9}, {100, i, 64}, {9, 5, i}, {127, 64, i}};
    for (const Voxel& v : along) {
      if (volume[static_cast<size_t>(v.z * 16384 + v.y * 128 + v.x)] != byte_at(v.x, v.y, v.z)) ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0);
  // Not one flat value.
  s32 histogram[256] = {};
  for (u8 b : volume) ++histogram[b];
  s32 used = 0;
  for (s32 count : histogram) used += count > 0 ? 1 : 0;
  EXPECT_GT(used, 64);
}

TEST(CloudNoiseVolume, ThreadedGenerationEqualsTheSingleThreadedOrder) {
  // The reference came from eight workers, one slice a job. On this thread alone, runs of slices at
  // the start, across the middle and at the end (the whole volume is compared in the benchmark,
  // where its time is measured anyway).
  struct Run {
    s32 z_begin, z_end;
  };
  const Run runs[] = {{0, 3}, {62, 66}, {125, 128}};
  const std::vector<u8>& reference = reference_volume();
  for (const Run& run : runs) {
    SCOPED_TRACE(testing::Message() << "slices " << run.z_begin << " .. " << run.z_end);
    std::vector<u8> single(CLOUD_NOISE_BYTES, 0);
    generate_cloud_noise_slices(single.data(), run.z_begin, run.z_end);
    const size_t begin = static_cast<size_t>(run.z_begin) * 16384, end = static_cast<size_t>(run.z_end) * 16384;
    EXPECT_TRUE(std::equal(single.begin() + begin, single.begin() + end, reference.begin() + begin));
    // Nothing outside its slices is written.
    EXPECT_TRUE(std::all_of(single.begin(), single.begin() + begin, [](u8 b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(single.begin() + end, single.end(), [](u8 b) { return b == 0; }));
  }
}

TEST(CloudNoiseVolume, RunsWithoutACacheWriteIdenticalFiles) {
  Noise_Root root;
  Captured_Log log(VERBOSE);
  ASSERT_EQ(generate_cloud_noise_texture(), Cloud_Noise_Source::GENERATED_AND_SAVED);
  EXPECT_EQ(log.count_containing(GENERATING_LINE), 1u);
  std::string first = root.read_cache();
  EXPECT_EQ(static_cast<s64>(first.size()), CLOUD_NOISE_BYTES);
  EXPECT_EQ(first, voxels_text());
  EXPECT_EQ(first, volume_text(reference_volume()));
  EXPECT_FALSE(std::filesystem::exists(root.cache_path() + ".partial"));

  std::filesystem::remove(root.cache_path());
  std::fill(cloud_noise_voxels, cloud_noise_voxels + CLOUD_NOISE_BYTES, u8(0));
  ASSERT_EQ(generate_cloud_noise_texture(), Cloud_Noise_Source::GENERATED_AND_SAVED);
  EXPECT_EQ(log.count_containing(GENERATING_LINE), 2u);
  EXPECT_EQ(root.read_cache(), first);
}

TEST(CloudNoiseVolume, CacheOfAnyOtherLengthIsRegenerated) {
  const s64 lengths[] = {CLOUD_NOISE_BYTES - 1, CLOUD_NOISE_BYTES + 1};
  for (s64 length : lengths) {
    SCOPED_TRACE(testing::Message() << length << " bytes");
    Noise_Root root;
    ASSERT_TRUE(write_entire_file(root.cache_path(), std::string(static_cast<size_t>(length), '\x5a')));
    Captured_Log log(VERBOSE);
    EXPECT_EQ(generate_cloud_noise_texture(), Cloud_Noise_Source::GENERATED_AND_SAVED);
    EXPECT_EQ(log.count_containing(GENERATING_LINE), 1u);
    EXPECT_EQ(root.read_cache(), volume_text(reference_volume()));
    EXPECT_EQ(voxels_text(), volume_text(reference_volume()));
  }
}

TEST(CloudNoiseVolume, CacheOfTheRightLengthIsUsedAsItIs) {
  Noise_Root root;
  // Any bytes of the right length: the content is not checked.
  std::string cached(static_cast<size_t>(CLOUD_NOISE_BYTES), '\0');
  for (size_t i = 0; i < cached.size(); ++i) cached[i] = static_cast<char>((i * 7) & 0xff);
  ASSERT_TRUE(write_entire_file(root.cache_path(), cached));
  auto written_at = std::filesystem::last_write_time(root.cache_path());
  Captured_Log log(VERBOSE);
  EXPECT_EQ(generate_cloud_noise_texture(), Cloud_Noise_Source::CACHE);
  EXPECT_EQ(log.count_containing("Generating"), 0u);
  EXPECT_EQ(voxels_text(), cached);
  EXPECT_EQ(root.read_cache(), cached);
  EXPECT_EQ(std::filesystem::last_write_time(root.cache_path()), written_at);
}

// A fresh data folder has no noise folder yet: it is made, and nothing is reported.
TEST(CloudNoiseVolume, MissingNoiseFolderIsCreated) {
  Noise_Root root(false);
  Captured_Log log(VERBOSE);
  EXPECT_EQ(generate_cloud_noise_texture(), Cloud_Noise_Source::GENERATED_AND_SAVED);
  EXPECT_EQ(root.read_cache(), volume_text(reference_volume()));
  EXPECT_EQ(log.count_containing("[Error]"), 0u);
  EXPECT_EQ(log.count_containing("[Warning]"), 0u);
}

TEST(CloudNoiseVolume, UnwritableCacheLeavesTheGeneratedVolumeInMemory) {
  Noise_Root root(false);
  // A file where the noise folder belongs: the folder cannot be made, nor the cache written.
  std::filesystem::create_directories(root.root.path("data/textures"));
  ASSERT_TRUE(write_entire_file(root.root.path("data/textures/noise"), "not a folder"));
  std::fill(cloud_noise_voxels, cloud_noise_voxels + CLOUD_NOISE_BYTES, u8(0));
  Captured_Log log(VERBOSE);
  EXPECT_EQ(generate_cloud_noise_texture(), Cloud_Noise_Source::GENERATED_NOT_SAVED);
  EXPECT_EQ(log.count_containing("Could not open file"), 1u);
  EXPECT_EQ(log.count_containing("Could not write the cloud noise cache"), 1u);
  EXPECT_EQ(voxels_text(), volume_text(reference_volume()));
  EXPECT_EQ(cloud_noise_volume(), cloud_noise_voxels);
  EXPECT_FALSE(std::filesystem::exists(root.cache_path()));
}

TEST(CloudNoiseVolume, StartUpSlotFillsTheVolumeTheFogUploads) {
  World_View_Installation installation;
  installation.install();
  ASSERT_NE(client_hooks.generate_cloud_noise_texture, nullptr);
  ASSERT_NE(fog_of_war_ports.cloud_noise_volume, nullptr);

  Noise_Root root;
  std::string cached(static_cast<size_t>(CLOUD_NOISE_BYTES), '\0');
  for (size_t i = 0; i < cached.size(); ++i) cached[i] = static_cast<char>((i / 16384) & 0xff);  // z as the byte
  ASSERT_TRUE(write_entire_file(root.cache_path(), cached));
  client_hooks.generate_cloud_noise_texture();
  const u8* volume = fog_of_war_ports.cloud_noise_volume();
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(volume), CLOUD_NOISE_BYTES), cached);
}

}  // namespace cloud_noise_test
