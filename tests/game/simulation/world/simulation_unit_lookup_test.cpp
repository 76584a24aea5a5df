// Legal unit squares, the lookups from positions, tiles, chunk keys and ids, and residency.
#include <gtest/gtest.h>

#include "game/block/block_footprint.h"
#include "game/simulation/simulation_fixture.h"

namespace {

// Checks how world coordinates resolve to simulation units. One table covers the squares a unit
// may occupy; the lookup tests build overlapping, unready or non-authoritative units and ask which
// one answers for a pixel, tile, chunk key, id or exact square. Readiness, size and then storage
// order decide the position lookups, and the sole-owner test is held against that same rule. The
// last tests cover the records tying chunks, blocks and entities to a unit, which must agree with
// the storages they index.
class Simulation_Unit_Lookup_Test : public Simulation_Test {};

TEST(SimulationUnitBounds, LegalSquares) {
  struct Row {
    const char* name;
    vec2l min;
    s64 size;
    bool legal;
  };
  // Places squares at the end of the s64 range: corner max - 1 with side 2 would need a far edge
  // of max + 1, while side 1 ends exactly at max.
  const s64 max = std::numeric_limits<s64>::max();
  // A corner is legal when both axes lie a multiple of the side away from the same origin, -1 for
  // the initial grid or -32 for the legacy one. For side 64, (0,0) is 1 and 32 away and fits
  // neither, but side 32 accepts it. The area must fit too: 2^31 squared is 2^62, while 2^32
  // squared is 2^64, too large for an s64.
  const Row rows[] = {
      {"initial world square", {-1, -1}, 2, true},
      {"side 1 anywhere", {12345, -999}, 1, true},
      {"side 4 at (-1,-1) on the initial grid", {-1, -1}, 4, true},
      {"side 4 at (3,3) on the initial grid", {3, 3}, 4, true},
      {"side 4 at (-32,-32) on the legacy grid", {-32, -32}, 4, true},
      {"side 32 at (0,0) on the legacy grid", {0, 0}, 32, true},
      {"side 16 at (0,0) on the legacy grid", {0, 0}, 16, true},
      {"side 16 at (15,15) on the initial grid", {15, 15}, 16, true},
      {"side 64 at (-1,-1) on the initial grid", {-1, -1}, 64, true},
      {"side 64 at (-32,-32) on the legacy grid", {-32, -32}, 64, true},
      {"side 64 at (0,0) on neither grid", {0, 0}, 64, false},
      {"side 4 at (1,1) on neither grid", {1, 1}, 4, false},
      {"side 4 at (-1,-32): axes on different grids", {-1, -32}, 4, false},
      {"side 3 is not a power of two", {-1, -1}, 3, false},
      {"side 0", {0, 0}, 0, false},
      {"negative side", {0, 0}, -2, false},
      {"side 2^31 fits", {-1, -1}, s64(1) << 31, true},
      {"side 2^32 squared overflows", {-1, -1}, s64(1) << 32, false},
      {"far edge overflows", {max - 1, 0}, 2, false},
      {"largest corner for side 1", {max - 1, max - 1}, 1, true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(simulation_unit_bounds_valid(row.min, row.size), row.legal) << row.name;
  }
}

// The parent covers chunks -1..2 on both axes, the child 1..2, and the unready unit (-3..-2,
// -1..0). A chunk is 32 tiles or 1024 pixels wide, and negative positions round down, so pixel
// -0.5 is in chunk -1.
TEST_F(Simulation_Unit_Lookup_Test, LookupsFromPositionTileChunkAndId) {
  SimulationUnit* parent = make_unit_with_chunks({-1, -1}, 4);
  SimulationUnit* child = create_simulation_unit(0, 1, {1, 1}, 2, true);  // inside the parent
  SimulationUnit* unready = create_simulation_unit(0, 1, {-3, -1}, 2, false);
  struct Row {
    const char* name;
    SimulationUnit* found;
    SimulationUnit* expected;
  };
  // The lookups run while this array is filled, before the larger unit below exists. Key (2,2)
  // tells the overloads apart: shifted like a tile it would become (0,0) and find the parent.
  const Row rows[] = {
      {"pixel (-0.5,10) lies in chunk (-1,0) of the parent", get_simulation_unit(vec2{-0.5f, 10.0f}), parent},
      {"pixel (2048,2048) lies in chunk (2,2): the child beats its parent", get_simulation_unit(vec2{2048, 2048}), child},
      {"tile (64,64) is chunk (2,2)", get_simulation_unit(make_world_tile(64, 64)), child},
      {"tile (-1,0) is chunk (-1,0)", get_simulation_unit(make_world_tile(-1, 0)), parent},
      {"chunk key (2,2) is not shifted", get_simulation_unit(make_chunk_key(2, 2)), child},
      {"chunk key (0,0)", get_simulation_unit(make_chunk_key(0, 0)), parent},
      {"chunk (-1,2) is the parent's north-west corner", get_simulation_unit(make_chunk_key(-1, 2)), parent},
      {"chunk (3,3) is outside every unit", get_simulation_unit(make_chunk_key(3, 3)), nullptr},
      {"an unready unit is invisible to position lookups", get_simulation_unit(make_chunk_key(-3, 0)), nullptr},
      {"but found by id", get_simulation_unit(unready->id), unready},
      {"unready units count when not asking for ready ones",
       find_simulation_unit_containing(make_chunk_key(-3, 0), false), unready},
      {"exact square", find_simulation_unit({1, 1}, 2), child},
      {"exact square of an unready unit", find_simulation_unit({-3, -1}, 2), nullptr},
      {"unknown id", get_simulation_unit(u64(77)), nullptr},
  };
  for (const Row& row : rows) EXPECT_EQ(row.found, row.expected) << row.name;

  // The child wins whichever comes first in storage order.
  SimulationUnit* late_parent_area = create_simulation_unit(0, 1, {-1, -1}, 8, true);
  // Squares of side 4, 2 and 8 now hold this chunk, created in that order, so the winner is
  // neither the first nor the last.
  EXPECT_EQ(get_simulation_unit(make_chunk_key(2, 2)), child);
  EXPECT_EQ(get_simulation_unit(make_chunk_key(5, 5)), late_parent_area);
  EXPECT_EQ(simulation_unit_chunk_capacity(parent), 16u);
  EXPECT_EQ(simulation_unit_loaded_chunk_count(parent), 16u);
  // The child's four chunks are loaded but still assigned to the parent, so the count follows
  // ownership and not the area covered.
  EXPECT_EQ(simulation_unit_loaded_chunk_count(child), 0u);
  EXPECT_EQ(simulation_unit_chunk_capacity(nullptr), 0u);
}

TEST_F(Simulation_Unit_Lookup_Test, EqualSizesTieToStorageOrder) {
  SimulationUnit* first = create_simulation_unit(0, 1, {-1, -1}, 2, true);
  create_simulation_unit(0, 1, {-32, -32}, 64, true);
  SimulationUnit* same_square = create_simulation_unit(0, 1, {-1, -1}, 2, true);
  ASSERT_NE(same_square, nullptr);
  // All three units hold this chunk. The side 64 one loses on size, and an equal side does not
  // displace the unit stored earlier.
  EXPECT_EQ(get_simulation_unit(make_chunk_key(0, 0)), first);
}

// A sole owner is ready, authoritative and has no ready rival of its own size or smaller on its
// square. Larger units are allowed because they lose the lookup anyway. The far edge is exclusive:
// chunks -1..2 do not meet a neighbour that starts at 3.
TEST_F(Simulation_Unit_Lookup_Test, SoleOwnerOfSquareAgreesWithTheLookupOnEveryChunk) {
  // The unit under test is the 4 x 4 square at (-1,-1); each row adds one other unit (or none).
  struct Row {
    const char* name;
    bool tested_ready;
    bool tested_authoritative;
    vec2l other_min;
    s64 other_size;  // 0: no other unit
    bool other_ready;
    bool sole;
  };
  const Row rows[] = {
      {"alone", true, true, {0, 0}, 0, false, true},
      {"a smaller ready unit inside", true, true, {1, 1}, 2, true, false},
      {"a smaller unit inside that is not ready", true, true, {1, 1}, 2, false, true},
      {"a ready unit of the same square, later in storage", true, true, {-1, -1}, 4, true, false},
      {"a larger ready unit around it", true, true, {-1, -1}, 8, true, true},
      {"a ready neighbour of the same size", true, true, {3, -1}, 4, true, true},
      {"a smaller ready unit touching the east edge from outside", true, true, {3, 1}, 2, true, true},
      {"the unit itself not ready", false, true, {0, 0}, 0, false, false},
      {"the unit itself not authoritative", true, false, {0, 0}, 0, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimulationUnit* tested = create_simulation_unit(0, 1, {-1, -1}, 4, row.tested_ready);
    ASSERT_NE(tested, nullptr);
    tested->authoritative = row.tested_authoritative;
    if (row.other_size > 0) {
      ASSERT_NE(create_simulation_unit(0, 1, row.other_min, row.other_size, row.other_ready), nullptr);
    }
    const bool sole = simulation_unit_sole_owner_of_square(tested);
    EXPECT_EQ(sole, row.sole);
    // The implication goes one way. With a same-square unit later in storage the lookup would
    // still find the tested unit, yet the answer is false, so only a true answer is checked chunk
    // by chunk.
    if (sole) {
      for (s64 y = -1; y < 3; y++) {
        for (s64 x = -1; x < 3; x++) EXPECT_EQ(get_simulation_unit(make_chunk_key(x, y)), tested) << x << "," << y;
      }
    }
    // Units left over from this row would rival the next row's unit on the same square. SetUp must
    // follow because the framework runs its own TearDown after the test body.
    TearDown();
    SetUp();
  }
  EXPECT_FALSE(simulation_unit_sole_owner_of_square(nullptr));
}

TEST_F(Simulation_Unit_Lookup_Test, AssigningChunks) {
  SimulationUnit* a = create_simulation_unit(0, 7, {-1, -1}, 2, true);
  SimulationUnit* b = create_simulation_unit(0, 9, {1, -1}, 2, false);
  Chunk* chunk = init_chunk(make_chunk_key(0, 0));
  Chunk* outside = init_chunk(make_chunk_key(5, 5));
  EXPECT_FALSE(assign_chunk_to_simulation_unit(outside, a)) << "the unit does not cover it";
  EXPECT_FALSE(assign_chunk_to_simulation_unit(nullptr, a));
  ASSERT_TRUE(assign_chunk_to_simulation_unit(chunk, a));
  EXPECT_EQ(chunk->unit, a);
  EXPECT_EQ(chunk->authority_epoch, 7u);

  b->min = {-1, -1};  // now b covers the chunk too; it still belongs to a
  EXPECT_FALSE(assign_chunk_to_simulation_unit(chunk, b));
  EXPECT_EQ(chunk->unit, a);
  EXPECT_EQ(chunk->authority_epoch, 7u);

  // The chunk holds a copy of the epoch taken at assignment, so a change on the unit needs another
  // assignment to reach it.
  a->authority_epoch = 8;
  EXPECT_TRUE(assign_chunk_to_simulation_unit(chunk, a)) << "again to its own unit refreshes the epoch";
  EXPECT_EQ(chunk->authority_epoch, 8u);
  a->authoritative = false;
  // With the owner cleared the chunk is free again, so the refusal rests on the unit's authority
  // and not on an existing owner.
  chunk->unit = nullptr;
  EXPECT_FALSE(assign_chunk_to_simulation_unit(chunk, a)) << "a unit that is not authoritative";
}

TEST_F(Simulation_Unit_Lookup_Test, RegisteringBlocksAndEntities) {
  SimulationUnit* unit = create_simulation_unit(0, 1, {-1, -1}, 2, true);
  Chunk* chunk = init_chunk(make_chunk_key(0, 0));
  register_block_in_chunk(0, chunk);
  EXPECT_TRUE(tilemap.block_to_chunk.empty()) << "block id 0 is never indexed";
  register_block_in_chunk(44, make_chunk_key(9, 9));
  ASSERT_NE(tilemap.block_to_chunk.find(44), nullptr) << "a chunk that is not loaded is still recorded";

  Cow cow;
  cow.entity.id = entity_id{5};
  entity_storage_add(unit->entities, cow);
  register_entity_in_simulation_unit(5, nullptr);
  EXPECT_TRUE(tilemap.entity_to_simulation_unit.empty());
  // Registration writes two places that must agree: the index from entity id to unit id, and
  // unit_id in the stored record. That is why the cow is put in the storage first.
  register_entity_in_simulation_unit(5, unit);
  EXPECT_EQ(*tilemap.entity_to_simulation_unit.find(5), unit->id);
  EXPECT_EQ(u64(find_entity_in_storage(unit->entities, 5)->unit_id), unit->id);
}

TEST_F(Simulation_Unit_Lookup_Test, BlockWhoseFootprintDisagreesIsNotRecorded) {
  Chunk* chunk = init_chunk(make_chunk_key(0, 0));
  Wall wall;
  wall.block.id = 9;
  wall.block.pos = {3, 4};
  block_storage_add(chunk->blocks, wall);
  // Block 9's own position claims tile (3,4) while the occupancy grid names block 8. Registration
  // compares the two and reports the conflict instead of indexing the block.
  chunk->block_occupants[block_occupancy_index({3, 4})] = 8;  // another block holds its tile
  register_block_in_chunk(9, chunk);
  EXPECT_EQ(tilemap.block_to_chunk.find(9), nullptr);
  std::vector<std::string> asserts = Collected_Asserts::take();
  ASSERT_EQ(asserts.size(), 1u);
  EXPECT_EQ(asserts[0], "block footprint occupancy disagrees while registering id=9 pos=(3, 4) chunk=(0, 0)");
}

}  // namespace
