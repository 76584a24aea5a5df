// Spawning blocks from requests: the error table and the ids it takes.
#include "game/simulation/world/block_spawn.h"

#include "game/block/block_footprint.h"
#include "game/block/block_world.h"
#include "game/world/world_ports.h"
#include "game/simulation/simulation_fixture.h"

namespace block_spawn_test {

namespace {

Bed bed_default;      // two tiles wide
Wheat wheat_default;
Workshop workshop_default;

// Wall and Flag have no default here and get null. A Wall still spawns in the tests below, so a
// missing default alone is no reason for refusal.
const Block* test_block_cdo(const Type_Info* kind) {
  if (kind == &type_info_Bed) return &bed_default.block;
  if (kind == &type_info_Wheat) return &wheat_default.block;
  if (kind == &type_info_Workshop) return &workshop_default.block;
  return nullptr;
}

// Only chunks (0, 0) and (-1, -1) are loaded. Tiles outside them serve as the missing chunk case,
// so loading more chunks can change what the error table sees.
class Block_Spawn_Test : public Simulation_Test {
 protected:
  void SetUp() override {
    Simulation_Test::SetUp();
    bed_default = Bed{};
    // The two-tile width is what makes beds at local column 31 fail in both tests that try it.
    bed_default.block.footprint = {2, 1};
    wheat_default = Wheat{};
    workshop_default = Workshop{};
    workshop_default.type = WORKSHOP_TYPE::BAKERY;
    world_ports().block_cdo = test_block_cdo;
    init_chunk(make_chunk_key(0, 0));
    init_chunk(make_chunk_key(-1, -1));
  }
  void TearDown() override {
    world_ports().block_cdo = nullptr;
    Simulation_Test::TearDown();
  }
  // Draws a real id from the allocator, so looking at the counter also moves it on by one.
  u64 next_id() { return allocate_persistent_id(game_simulation.runtime.persistent_id_allocator); }
};

TEST_F(Block_Spawn_Test, ErrorTableTakesNoIdOnRefusal) {
  BlockSpawnResult stored = spawn_block_in_world<Wheat>(7, {3, 3});
  ASSERT_TRUE(stored.ok);
  struct Row {
    const char* name;
    // A plain function pointer, so the lambdas cannot capture; the stored block's id reaches them
    // as the argument.
    BlockSpawnResult (*spawn)(u64 stored_id);
    BlockSpawnError error;
  };
  // The two rows that reuse the stored id show the order of the checks: on its own tile the
  // occupied position is reported, and only on a free tile does the insert fail. Tile x = 500
  // falls in chunk 15, which is not loaded. A bed at column 31 would also need column 32, which
  // belongs to the next chunk.
  const Row rows[] = {
      {"bed spec to the wheat spawn",
       [](u64) { return spawn_block_in_world_from_spec<Wheat>(make_block_spawn_spec<Bed>(0, {5, 5}, 0)); },
       BlockSpawnError::INVALID_BLOCK_TYPE},
      {"chunk not loaded", [](u64) { return spawn_block_in_world<Wall>(0, {500, 5}); }, BlockSpawnError::MISSING_CHUNK},
      {"occupied tile", [](u64) { return spawn_block_in_world<Flag>(0, {3, 3}); }, BlockSpawnError::POSITION_OCCUPIED},
      {"id of a block stored elsewhere, free tile",
       [](u64 id) { return spawn_block_in_world_from_spec<Wall>(make_block_spawn_spec<Wall>(0, {9, 9}, id)); },
       BlockSpawnError::STORAGE_INSERT_FAILED},
      {"id of a block stored elsewhere, its own tile",
       [](u64 id) { return spawn_block_in_world_from_spec<Wall>(make_block_spawn_spec<Wall>(0, {3, 3}, id)); },
       BlockSpawnError::POSITION_OCCUPIED},
      {"all-ones id",
       [](u64) { return spawn_block_in_world_from_spec<Wall>(make_block_spawn_spec<Wall>(0, {9, 9}, ~0ull)); },
       BlockSpawnError::STORAGE_INSERT_FAILED},
      {"two-wide footprint from local column 31", [](u64) { return spawn_block_in_world<Bed>(0, {31, 4}); },
       BlockSpawnError::POSITION_OCCUPIED},
  };
  u64 before = next_id();
  for (const Row& row : rows) {
    BlockSpawnResult result = row.spawn(stored.id);
    EXPECT_FALSE(result.ok) << row.name;
    EXPECT_EQ(result.error, row.error) << row.name;
    EXPECT_EQ(result.id, 0u) << row.name;
    EXPECT_EQ(result.pos, (vec2l{0, 0})) << row.name;
  }
  // The first draw gave before, so the next must be before + 1; an id taken by any refusal in
  // between would widen the gap.
  EXPECT_EQ(next_id(), before + 1) << "no refusal drew an id";
  Block* kept = get_block_raw(stored.id);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->pos, (vec2l{3, 3})) << "the stored block is untouched";
  // Covers the failed inserts as well: a refused block must not stay behind in the chunk's list.
  EXPECT_EQ(get_chunk(make_chunk_key(0, 0))->blocks.count, 1);
}

// Tile -1 must round down to chunk -1, local column 31; division that truncates towards zero would
// place it in chunk 0. The wheat fits there because it needs one tile, while the bed does not.
TEST_F(Block_Spawn_Test, SuccessCarriesIdAndPosAndNegativeTilesUseNegativeChunks) {
  BlockSpawnResult bed = spawn_block_in_world<Bed>(3, {-1, -1});
  EXPECT_FALSE(bed.ok) << "a two-wide bed at local 31 of chunk -1 leaves the chunk";
  BlockSpawnResult wheat = spawn_block_in_world<Wheat>(3, {-1, -1});
  ASSERT_TRUE(wheat.ok);
  EXPECT_EQ(wheat.pos, (vec2l{-1, -1}));
  ASSERT_NE(tilemap.block_to_chunk.find(wheat.id), nullptr);
  EXPECT_EQ(*tilemap.block_to_chunk.find(wheat.id), make_chunk_key(-1, -1));
  // An id given in the spec is kept as it is and not replaced by one from the allocator.
  BlockSpawnResult given = spawn_block_in_world_from_spec<Wall>(make_block_spawn_spec<Wall>(3, {6, 6}, 123456));
  ASSERT_TRUE(given.ok);
  EXPECT_EQ(given.id, 123456u);
}

TEST_F(Block_Spawn_Test, WorkshopTypeSetsItsLogs) {
  struct Row {
    WORKSHOP_TYPE type;
    s32 logs;
  };
  // The last type is no named value: it must be stored unchanged and get 16 logs, the same as
  // WOODWORK. The default block is a BAKERY, so a spawn that ignored the requested type would fail
  // on the other rows.
  const Row rows[] = {{WORKSHOP_TYPE::MILL, 12}, {WORKSHOP_TYPE::BAKERY, 20}, {WORKSHOP_TYPE::WOODWORK, 16}, {WORKSHOP_TYPE(77), 16}};
  s64 x = 0;
  for (const Row& row : rows) {
    BlockSpawnResult result = spawn_workshop(2, {x, 10}, row.type);
    // Earlier workshops stay in the world, so each row moves on two tiles: x = 0, 2, 4, 6.
    x += 2;
    ASSERT_TRUE(result.ok);
    Workshop* workshop = reinterpret_cast<Workshop*>(get_block_raw(result.id));
    EXPECT_EQ(workshop->type, row.type);
    EXPECT_EQ(workshop->block.needed_materials[0].amount, row.logs);
    EXPECT_TRUE(has_flag(workshop->block.state, BLOCK_STATE::BUILDING));
  }
}

}  // namespace

}  // namespace block_spawn_test
