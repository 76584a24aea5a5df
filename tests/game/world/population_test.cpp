/*
 * Generates whole chunks and checks the blocks and creatures placed in them. Each Generated owns
 * one chunk with its entity storage, runs generation in its constructor and frees the contents in
 * its destructor, so tests can compare independent runs. The suite installs the real population
 * step through the terrain generation port, after the default objects are registered, and clears
 * the port at the end. The tests cover repeatability, the placement rules tile by tile, the exact
 * threshold case and generation on several threads.
 */
#include "game/world/population.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <tuple>
#include <vector>

#include "game/block/block_footprint.h"
#include "game/object/default_objects.h"
#include "game/entity/entity_storage.h"
#include "game/world/noise.h"
#include "game/world/terrain.h"
#include "game/world/world_ports.h"
#include "support/game_root_fixture.h"

namespace {

// A generated chunk outside the tilemap: tiles, blocks and the job's creatures.
struct Generated {
  Chunk chunk;
  EntityStorage entities;
  explicit Generated(chunk_key key) {
    chunk.key = key;
    generate_chunk_work work{&chunk, key, 1, &entities};
    generate_chunk(&work);
  }
  // The contents are released here by hand, so vectors taken from blocks() or animals() hold plain
  // copies that stay usable afterwards.
  ~Generated() {
    reset_entity_storage(entities);
    reset_block_storage(chunk.blocks);
  }
  using Item = std::tuple<const Type_Info*, s64, s64>;
  // Items come out in storage order, so comparing two lists also compares the order in which
  // blocks were stored.
  std::vector<Item> blocks() {
    std::vector<Item> out;
    for_each_stored_block(chunk.blocks, [&](Block& b) { out.push_back({b.block_type, b.pos.x, b.pos.y}); });
    return out;
  }
  std::vector<std::tuple<const Type_Info*, f32, f32>> animals() {
    std::vector<std::tuple<const Type_Info*, f32, f32>> out;
    for_each_entity_in_storage(entities, [&](Entity& e) { out.push_back({e.entity_type, e.p.x, e.p.y}); });
    return out;
  }
};

class Population_Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new Temporary_Game_Root();
    register_block_cdos();
    register_entity_cdos();
    install_authoritative_terrain_generation_port();
  }
  static void TearDownTestSuite() {
    // The port is global, so it is emptied to keep population out of suites that run later in the
    // same process.
    terrain_generation_port() = {};
    delete root_;
  }
  static inline Temporary_Game_Root* root_ = nullptr;
};

// Gives 25 chunks spread over x = 12 to 48 in steps of 9 and y = -45 to -17 in steps of 7.
std::vector<chunk_key> sample_chunks() {
  std::vector<chunk_key> keys;
  for (s64 y = -2; y <= 2; ++y) {
    for (s64 x = -2; x <= 2; ++x) keys.push_back(make_chunk_key(x * 9 + 30, y * 7 - 31));
  }
  return keys;
}

TEST_F(Population_Test, SameChunkTwiceGivesTheSameContents) {
  for (chunk_key key : {make_chunk_key(0, 0), make_chunk_key(-3, 5), make_chunk_key(41, -17)}) {
    Generated first(key), second(key);
    EXPECT_FALSE(first.blocks().empty()) << "chunk " << key.x << "," << key.y;
    EXPECT_EQ(first.blocks(), second.blocks());
    EXPECT_EQ(first.animals(), second.animals());
    EXPECT_EQ(std::memcmp(first.chunk.block_occupants, second.chunk.block_occupants, sizeof(first.chunk.block_occupants)), 0);
  }
}

TEST_F(Population_Test, RulesHoldOnEveryTileOfSampleChunks) {
  s64 trees = 0, refused_by_water = 0, refused_at_border = 0, animals = 0, animals_refused_on_blocks = 0;
  for (chunk_key key : sample_chunks()) {
    Generated g(key);
    for (s64 i = 0; i < CHUNK_TILE_COUNT; ++i) {
      local_tile local = make_local_tile(i % 32, i / 32);
      world_tile w = chunk_tile_to_world_tile(key, local, 0);
      Block* tree = find_block_in_storage_by_pos(g.chunk.blocks, w);
      // The position check counts a tree only at its own tile and not at other tiles it may cover.
      bool has_tree = tree && tree->block_type == &type_info_Tree && tree->pos == static_cast<vec2l>(w);
      bool water_near = false;
      for (s64 dy = -1; dy <= 1; ++dy) {
        for (s64 dx = -1; dx <= 1; ++dx) {
          // Asks the terrain function and not the chunk's tiles, because a neighbour of a border
          // tile lies in another chunk. The tile itself is skipped.
          if ((dx || dy) && procedural_terrain_type(make_world_tile(w.x + dx, w.y + dy)) == TILE_TYPE::WATER) water_near = true;
        }
      }
      if (has_tree) {
        ++trees;
        EXPECT_FALSE(water_near) << "tree beside water at " << w.x << "," << w.y;
        EXPECT_GT(world_tile_chance(w, SALT_TREE), TREE_CHANCE_THRESHOLD);
        EXPECT_EQ(g.chunk.tiles[i], TILE_TYPE::GRASS);
      } else if (g.chunk.tiles[i] == TILE_TYPE::GRASS && water_near && world_tile_chance(w, SALT_TREE) > 0.9f) {
        // Counts grass tiles beside water that hold no tree despite a tree roll above 0.9, as
        // evidence that the sample reaches the water rule.
        ++refused_by_water;
        if (local.x == 0 || local.x == 31 || local.y == 0 || local.y == 31) ++refused_at_border;
      }
      if (g.chunk.tiles[i] == TILE_TYPE::GRASS && block_tile_is_occupied(&g.chunk, w) &&
          (world_tile_chance(w, SALT_COW) > COW_CHANCE_THRESHOLD || world_tile_chance(w, SALT_PIG) > PIG_CHANCE_THRESHOLD)) {
        ++animals_refused_on_blocks;
      }
    }
    for_each_entity_in_storage(g.entities, [&](Entity& e) {
      ++animals;
      // Flooring recovers the tile from a pixel position: x = -80 gives floor(-2.5) = -3, and the
      // middle of tile -3 is -96 + 16 = -80.
      world_tile tile{{s64(std::floor(e.p.x / 32)), s64(std::floor(e.p.y / 32))}};
      EXPECT_EQ(e.p.x, f32(tile.x) * 32 + 16);
      EXPECT_FALSE(block_tile_is_occupied(&g.chunk, tile)) << "animal on a blocked tile";
      EXPECT_EQ(procedural_terrain_type(tile), TILE_TYPE::GRASS);
      // Generated creatures carry id 0, so no id has been given out at this stage.
      EXPECT_EQ(static_cast<u64>(e.id), 0u);
      f32 chance = world_tile_chance(tile, e.entity_type == &type_info_Cow ? SALT_COW : SALT_PIG);
      EXPECT_GT(chance, e.entity_type == &type_info_Cow ? COW_CHANCE_THRESHOLD : PIG_CHANCE_THRESHOLD);
    });
  }
  // These totals keep the checks above from passing merely because nothing was placed.
  EXPECT_GT(trees, 100);
  EXPECT_GT(refused_by_water, 0) << "the sample must exercise the water rule";
  EXPECT_GT(refused_at_border, 0) << "and across a chunk border";
  EXPECT_GT(animals + animals_refused_on_blocks, 0);
}

// A chance exactly at a threshold places nothing: the comparison is strict.
TEST_F(Population_Test, ChanceEqualToTheThresholdPlacesNoOre) {
  world_tile found{};
  bool have = false;
  // Chances are multiples of 1 / 2^24, so one exact value is expected about once in 2^24 tiles.
  // Scanning up to 2^28 tiles leaves about 16 hits before the other conditions apply.
  for (s64 x = 2000; x < 2000 + (s64(1) << 28) && !have; ++x) {
    world_tile w{{x, -7}};
    // The rare equality is tested first, so terrain is computed only for the few hits. Tiles whose
    // tree or bush roll passes are left out, since such a block would hide the ore result.
    if (world_tile_chance(w, SALT_IRON_ORE) == IRON_ORE_CHANCE_THRESHOLD && procedural_terrain_type(w) == TILE_TYPE::GRASS &&
        world_tile_chance(w, SALT_TREE) <= TREE_CHANCE_THRESHOLD && world_tile_chance(w, SALT_BUSH) <= BUSH_CHANCE_THRESHOLD) {
      found = w;
      have = true;
    }
  }
  ASSERT_TRUE(have);
  Generated g(world_tile_chunk(found));
  EXPECT_FALSE(block_tile_is_occupied(&g.chunk, found)) << "tile " << found.x << "," << found.y;
}

// Eight generation workers, each on its own chunks and storages, produce exactly what one
// thread does; under a thread sanitizer build this is the race check of generation.
TEST_F(Population_Test, EightThreadsGenerateAndPopulateLikeOne) {
  std::vector<chunk_key> keys = sample_chunks();
  std::vector<std::vector<Generated::Item>> expected;
  for (chunk_key key : keys) expected.push_back(Generated(key).blocks());
  // Sized before the threads start, so each writes its own elements and the vector never
  // reallocates under them.
  std::vector<std::vector<Generated::Item>> got(keys.size());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Worker t takes every eighth key: worker 0 gets chunks 0, 8, 16 and 24, and the others get
      // three each.
      for (size_t i = t; i < keys.size(); i += 8) got[i] = Generated(keys[i]).blocks();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "chunk " << i;
}

}  // namespace
