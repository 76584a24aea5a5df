/*
 * Tests the chain from the noise functions through the per-tile chance to terrain types and whole
 * generated chunks. Fast forms are held to simple ones: two-dimensional noise against
 * three-dimensional, four columns against single calls, and chunk generation against tile-by-tile
 * queries. Fixed values pin results that must stay the same between builds, and seeded inputs make
 * a failure repeatable. The last tests cover the population hook, which is shared global state and
 * is put back afterwards, and generation on several threads.
 */
#include "game/world/terrain.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "game/world/noise.h"

namespace {

// Compares floats by representation, because == treats -0 and +0 as equal and NaN as unequal to
// itself.
u32 bits(f32 v) {
  u32 b;
  std::memcpy(&b, &v, 4);
  return b;
}

// A small deterministic generator for test inputs (not the game's).
struct Test_Random {
  // The state advances with unsigned arithmetic, which wraps by definition, so a seed gives the
  // same sequence on each platform.
  u64 state;
  u64 next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 11;
  }
  f32 in(f32 lo, f32 hi) { return lo + (hi - lo) * static_cast<f32>(next() % 1000003) / 1000003.0f; }
  // Both ends are included: between(-40, 40) picks from 81 values. The caller must keep lo at or
  // below hi.
  s64 between(s64 lo, s64 hi) { return lo + s64(next() % u64(hi - lo + 1)); }
};

TEST(Noise, PermutationIsDoubledPermutationOf256) {
  bool seen[256] = {};
  for (int i = 0; i < 256; ++i) {
    // With 256 entries below 256 and no repeat, each value occurs exactly once.
    EXPECT_FALSE(seen[p[i]]) << "value " << int(p[i]) << " repeats";
    seen[p[i]] = true;
    // The second copy lets a sum of two values up to 255, at most 510, index the table without
    // wrapping.
    EXPECT_EQ(p[i], p[i + 256]) << "index " << i;
  }
  EXPECT_EQ(p[0], 151);
  EXPECT_EQ(p[255], 180);
}

// Gradient noise vanishes at lattice points, where the offset to the corner is zero. The range
// passes 256 on both sides, so table wrap-around is covered too.
TEST(Noise, ZeroAtEveryIntegerPoint) {
  for (int x = -300; x <= 300; x += 7) {
    for (int y = -300; y <= 300; y += 11) {
      EXPECT_EQ(noise2(f32(x), f32(y)), 0.0f) << x << "," << y;
      EXPECT_EQ(noise(f32(x), f32(y), 0.0f), 0.0f) << x << "," << y;
    }
  }
}

TEST(Noise, TwoDimensionsBitEqualThreeAtZeroDepth) {
  Test_Random random{42};
  for (int i = 0; i < 200000; ++i) {
    f32 x = random.in(-600.0f, 600.0f);
    f32 y = random.in(-600.0f, 600.0f);
    f32 n2 = noise2(x, y);
    f32 n3 = noise(x, y, 0.0f);
    // The 3-D form adds a zero-weighted depth term, which can only turn -0 into +0.
    if (n2 == 0.0f) {
      // Float equality accepts -0 against +0, which a bit comparison would reject.
      ASSERT_EQ(n3, 0.0f) << x << "," << y;
    } else {
      ASSERT_EQ(bits(n2), bits(n3)) << x << "," << y;
    }
    ASSERT_GE(n2, -1.0f);
    ASSERT_LE(n2, 1.0f);
  }
}

TEST(Noise, FourColumnsBitEqualSingleCalls) {
  Test_Random random{7};
  for (int i = 0; i < 20000; ++i) {
    f32 xs[4] = {random.in(-90, 90), random.in(-90, 90), random.in(-90, 90), random.in(-90, 90)};
    f32 y = random.in(-90, 90);
    f32 out[4];
    noise2x4(xs, y, out);
    // The match must be exact to the bit, because a rounding difference could move a tile across a
    // terrain limit depending on which form computed it.
    for (int k = 0; k < 4; ++k) ASSERT_EQ(bits(out[k]), bits(noise2(xs[k], y)));
  }
}

// Under the sanitizer build an out-of-range float-to-int conversion would abort here.
TEST(Noise, NonFiniteInputsDoNotCrash) {
  f32 inf = std::numeric_limits<f32>::infinity();
  f32 nan = std::numeric_limits<f32>::quiet_NaN();
  (void)noise2(inf, 0.5f);
  (void)noise2(nan, nan);
  // Floats this large have no fractional part, so they count as lattice points and must give 0.
  EXPECT_EQ(noise2(3.0e38f, -3.0e38f), 0.0f) << "huge values are integers";
}

TEST(WorldTileChance, GoldenValuesForSeed1337) {
  init_world_tile_chance();
  struct Row {
    s64 x, y;
    u64 salt;
    u32 k;  // the chance is k / 2^24
  };
  // Eight tiles with five salts each, including negative tiles, chunk edges and far coordinates.
  // For tile (0, 0) and salt 1 the chance is 167370 / 16777216, about 0.00998.
  const Row rows[] = {
      {0, 0, 1, 167370},
      {0, 0, 2, 10003305},
      {0, 0, 3, 3062024},
      {0, 0, 4, 1319343},
      {0, 0, 5, 11155278},
      {1, 0, 1, 1549835},
      {1, 0, 2, 8620840},
      {1, 0, 3, 4444489},
      {1, 0, 4, 16714094},
      {1, 0, 5, 12537743},
      {0, 1, 1, 15849451},
      {0, 1, 2, 11098440},
      {0, 1, 3, 1966889},
      {0, 1, 4, 2414478},
      {0, 1, 5, 10060143},
      {-1, -1, 1, 10501562},
      {-1, -1, 2, 10254681},
      {-1, -1, 3, 3048184},
      {-1, -1, 4, 437151},
      {-1, -1, 5, 3039038},
      {31, 31, 1, 10643754},
      {31, 31, 2, 8657673},
      {31, 31, 3, 6671592},
      {31, 31, 4, 3796943},
      {31, 31, 5, 1810862},
      {-32, 5, 1, 13275496},
      {-32, 5, 2, 7519691},
      {-32, 5, 3, 9208746},
      {-32, 5, 4, 834573},
      {-32, 5, 5, 11870188},
      {1000, -1000, 1, 5720957},
      {1000, -1000, 2, 5365886},
      {1000, -1000, 3, 16416863},
      {1000, -1000, 4, 2063896},
      {1000, -1000, 5, 11139337},
      {123456789, -987654321, 1, 6602766},
      {123456789, -987654321, 2, 11841981},
      {123456789, -987654321, 3, 5941644},
      {123456789, -987654321, 4, 15612947},
      {123456789, -987654321, 5, 16549154},
  };
  for (const Row& row : rows) {
    // Exact equality is right here: k is below 2^24 and the divisor is a power of two, so f32
    // holds the quotient without rounding.
    EXPECT_EQ(world_tile_chance(world_tile{{row.x, row.y}}, row.salt), static_cast<f32>(row.k) / 16777216.0f)
        << "tile " << row.x << "," << row.y << " salt " << row.salt;
  }
}

TEST(WorldTileChance, RangeAndSaltIndependence) {
  s64 same = 0, total = 0;
  for (s64 x = -50; x < 50; ++x) {
    for (s64 y = -50; y < 50; ++y) {
      world_tile tile{{x, y}};
      for (u64 salt = 1; salt <= 5; ++salt) {
        f32 c = world_tile_chance(tile, salt);
        ASSERT_GE(c, 0.0f);
        ASSERT_LT(c, 1.0f);
      }
      same += world_tile_chance(tile, 1) == world_tile_chance(tile, 2);
      ++total;
    }
  }
  // Of 10000 tiles, fewer than 10 may get the same chance from salts 1 and 2. A salt that was
  // ignored would make all of them equal.
  EXPECT_LT(same, total / 1000);
}

TEST(Terrain, OriginIsGrassAndTheMountainFades) {
  EXPECT_EQ(procedural_terrain_type(world_tile{{0, 0}}), TILE_TYPE::GRASS);
  EXPECT_EQ(central_mountain_bump(world_tile{{0, 0}}), 0.75f);
  f32 far = central_mountain_bump(world_tile{{1000, 0}});
  EXPECT_GT(far, 2.0e-8f);
  EXPECT_LT(far, 3.0e-8f);
  // Far enough out the bump must be exactly 0, and coordinates of 2^40 must not upset the
  // calculation.
  EXPECT_EQ(central_mountain_bump(world_tile{{1LL << 40, 1LL << 40}}), 0.0f);
  // NaN compares false with everything, so this fixes which terrain comes out when no comparison
  // holds.
  EXPECT_EQ(terrain_type_from_noise(world_tile{{5000, 5000}}, std::numeric_limits<f32>::quiet_NaN()), TILE_TYPE::WATER);
  EXPECT_EQ(terrain_type_from_noise(world_tile{{5000, 5000}}, 0.0f), TILE_TYPE::GRASS);
}

TEST(Terrain, FarFromTheOriginAboutHalfIsGrass) {
  s64 grass = 0, total = 0;
  for (s64 cx = 100; cx < 140; cx += 3) {
    for (s64 cy = -140; cy < -100; cy += 3) {
      for (s64 i = 0; i < 1024; i += 13) {
        grass += procedural_terrain_type(world_tile{{cx * 32 + i % 32, cy * 32 + i / 32}}) == TILE_TYPE::GRASS;
        ++total;
      }
    }
  }
  // The loops visit 14 * 14 chunks with 79 tiles each, 15484 in all, so between 4646 and 10837 of
  // them must be grass.
  EXPECT_GT(grass, total * 3 / 10);
  EXPECT_LT(grass, total * 7 / 10);
}

void expect_chunk_matches_single_tiles(chunk_key key) {
  Chunk chunk;
  generate_chunk_work work;
  work.chunk = &chunk;
  work.key = key;
  generate_chunk(&work);
  for (s64 y = 0; y < 32; ++y) {
    for (s64 x = 0; x < 32; ++x) {
      world_tile tile = chunk_tile_to_world_tile(key, make_local_tile(x, y), 0);
      // A failed ASSERT leaves only this helper, so the caller still goes on to its next chunk.
      ASSERT_EQ(chunk.tiles[y * 32 + x], procedural_terrain_type(tile))
          << "chunk " << key.x << "," << key.y << " local " << x << "," << y;
    }
  }
}

TEST(Terrain, ChunkBatchEqualsSingleTilesOn200RandomChunks) {
  Test_Random random{1337};
  for (int i = 0; i < 200; ++i) {
    // The first 100 chunks stay within 40 of the origin, where the central mountain matters, and
    // the rest go out to 100000.
    s64 range = i < 100 ? 40 : 100000;
    expect_chunk_matches_single_tiles(make_chunk_key(random.between(-range, range), random.between(-range, range)));
  }
  expect_chunk_matches_single_tiles(make_chunk_key(-1, -1));
  expect_chunk_matches_single_tiles(make_chunk_key(0, 0));
}

// Kept at namespace scope so that the hook, a lambda without captures, can count its calls.
int populate_calls = 0;

TEST(Terrain, NullChunkSkipsPopulationAndTilesAreFilledBeforeIt) {
  Terrain_Generation_Port saved = terrain_generation_port();
  terrain_generation_port().populate = [](Chunk* chunk, EntityStorage*) {
    ++populate_calls;
    // Runs inside the hook, so it proves that the tiles were written before population began.
    EXPECT_EQ(chunk->tiles[0], procedural_terrain_type(world_tile{{0, 0}}));
  };
  generate_chunk_work work;
  // The work has no chunk yet, and the next call has no work at all. Both must return without
  // reaching the hook.
  generate_chunk(&work);
  generate_chunk(nullptr);
  EXPECT_EQ(populate_calls, 0);
  Chunk chunk;
  work.chunk = &chunk;
  generate_chunk(&work);
  EXPECT_EQ(populate_calls, 1);
  terrain_generation_port() = saved;
}

// Each worker generates its own chunks with no shared mutable state; run under a thread
// sanitizer build this is the race check for the generation workers.
TEST(Terrain, EightThreadsGenerateTheSameTiles) {
  constexpr int THREADS = 8, PER_THREAD = 6;
  std::vector<Chunk> expected(THREADS * PER_THREAD), generated(THREADS * PER_THREAD);
  // Maps 0 to 47 onto distinct keys, with x from -6 to 5 and y from -2 to 1: index 47 gives (5,
  // 1).
  auto key_of = [](int i) { return make_chunk_key(i % 12 - 6, i / 12 - 2); };
  for (int i = 0; i < THREADS * PER_THREAD; ++i) {
    generate_chunk_work work{&expected[i], key_of(i), 0, nullptr};
    generate_chunk(&work);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < PER_THREAD; ++k) {
        // Worker t owns a run of six slots, so worker 2 fills 12 to 17 and no two threads write to
        // the same chunk.
        int i = t * PER_THREAD + k;
        generate_chunk_work work{&generated[i], key_of(i), 0, nullptr};
        generate_chunk(&work);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < THREADS * PER_THREAD; ++i) {
    EXPECT_EQ(std::memcmp(expected[i].tiles, generated[i].tiles, sizeof(expected[i].tiles)), 0) << "chunk " << i;
  }
}

}  // namespace
