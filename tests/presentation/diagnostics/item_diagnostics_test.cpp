// The item-render diagnostics: silent below VERY_VERBOSE; the pool's storage lines with each
// stack's owner and slot; the occluder search over the render box (depth, footprint, sprite
// rectangle, destroyed blocks, search order, chunks outside the box).
#include "presentation/diagnostics/item_diagnostics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "presentation/diagnostics/item_world_fixture.h"

namespace item_diagnostics_testing {

using Item_Diagnostics = item_world_fixture::Item_World_Fixture;

// Each case puts one wall and one stack in the chunk and reads the count and the first id from the
// logged line. Tiles are 32 pixels, so tile (5, 4) has its centre at 5 * 32 + 16 = 176 and 4 * 32
// + 16 = 144. Depth must be strictly greater than the item's: a wall on row 4 has depth 144 too
// and does not count.
TEST_F(Item_Diagnostics, AnOccluderIsABlockDrawnInFrontWhoseSpriteCoversTheItemsPoint) {
  struct Case {
    const char* what;
    vec2l pos;
    vec2l footprint;
    vec2 size;
    BLOCK_STATE state;
    vec2l item_tile;
    s64 occluders;
  };
  // The item's point is its tile's centre; at tile (5, 4) that is (176, 144), depth 144.
  const Case cases[] = {
      {"wall one row below", {5, 5}, {1, 1}, {32, 64}, BLOCK_STATE::NONE, {5, 4}, 1},
      {"wall on the item's row", {5, 4}, {1, 1}, {32, 64}, BLOCK_STATE::NONE, {5, 4}, 0},
      {"wall one row above", {5, 3}, {1, 1}, {32, 64}, BLOCK_STATE::NONE, {5, 4}, 0},
      {"destroyed wall", {5, 5}, {1, 1}, {32, 64}, BLOCK_STATE::DESTROYED, {5, 4}, 0},
      {"wall too short to reach up", {5, 5}, {1, 1}, {32, 16}, BLOCK_STATE::NONE, {5, 4}, 0},
      {"wall one column aside", {7, 5}, {1, 1}, {32, 64}, BLOCK_STATE::NONE, {5, 4}, 0},
      // Bottom row 5 (depth 176), centred at x 160 between columns 4 and 5: spans x 128..192.
      {"2x2 counts from its bottom row", {4, 4}, {2, 2}, {64, 64}, BLOCK_STATE::NONE, {5, 4}, 1},
      {"2x2 is centred between its columns", {4, 4}, {2, 2}, {64, 64}, BLOCK_STATE::NONE, {3, 4}, 0},
  };
  Chunk* chunk = presented(0, 0);
  u64 next_id = 1000;
  // The chunk is made once and reused; its blocks and the client's stores are emptied on each
  // pass, so the count can come only from this case's wall.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_block_storage(chunk->blocks);
    reset_client_world_stores();
    add_block<Wall>(chunk, 7, c.pos, c.footprint, c.size, c.state);
    const u64 id = next_id++;
    add_stack(id, 1, c.item_tile);
    // A new capture ends the one before it, so the single line expected below belongs to this
    // case. A reference from an earlier capture must not be used after this call.
    Captured_Log& log = capture(VERY_VERBOSE);
    log_item_render_diagnostics(get_item(id), {0, 0, 0, 0});
    const std::vector<std::string> lines = containing(log, "[ItemRender] ");
    ASSERT_EQ(lines.size(), 1u);
    // A covered item gives "occluders=1 first={id=7"; an uncovered one gives "occluders=0
    // first={id=0".
    EXPECT_NE(lines[0].find(tprint(" occluders=% first={id=%", c.occluders, c.occluders ? 7 : 0)), std::string::npos)
        << lines[0];
  }
}

TEST_F(Item_Diagnostics, TheFirstOccluderIsTheFirstInSearchOrderAndChunksOutsideTheBoxAreSkipped) {
  Chunk* inside = presented(0, 0);
  // This chunk is as READY as the other, so the render box alone can leave it out: {-1, -1, 0, 0}
  // ends at chunk 0 and the wall at column 37 lies in chunk 1.
  Chunk* outside = presented(1, 0);
  // Search order is row by row, then kind by kind: the bed comes before the wall.
  add_block<Wall>(inside, 7, {5, 5}, {1, 1}, {32, 64});
  // The bed is added after the wall and has the same tile and depth, so neither insertion order
  // nor depth can explain why it is reported first.
  add_block<Bed>(inside, 8, {5, 5}, {1, 1}, {32, 64});
  add_block<Wall>(outside, 9, {37, 5}, {1, 1}, {2048, 64});  // would cover the item
  add_stack(101, 1, {5, 4});
  Captured_Log& log = capture(VERY_VERBOSE);
  log_item_render_diagnostics(get_item(101), {-1, -1, 0, 0});
  const std::vector<std::string> lines = containing(log, "[ItemRender] ");
  ASSERT_EQ(lines.size(), 1u);
  // Both blocks of the inner chunk are counted, though only the first is described; a third would
  // mean the outer wall was searched.
  EXPECT_NE(lines[0].find(" occluders=2 first={id=8 type=Bed pos={5, 5} depth=176 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" size={"), std::string::npos) << lines[0];
}

TEST_F(Item_Diagnostics, WithoutAnOccluderTheFirstIsEmpty) {
  presented(0, 0);
  add_stack(101, 1, {5, 4});
  Captured_Log& log = capture(VERY_VERBOSE);
  log_item_render_diagnostics(get_item(101), {0, 0, 0, 0});
  const std::vector<std::string> lines = containing(log, "[ItemRender] ");
  ASSERT_EQ(lines.size(), 1u);
  // The closing brace is part of the searched text, so the two empty sprite names must end the
  // first={...} group.
  EXPECT_NE(lines[0].find(" occluders=0 first={id=0 type=Empty pos={0, 0} depth=0 sprite=''/''}"),
            std::string::npos)
      << lines[0];
}

TEST_F(Item_Diagnostics, ANullStackOrOneWithoutATileIsAWarning) {
  Captured_Log& log = capture(VERY_VERBOSE);
  log_item_render_diagnostics(nullptr, {0, 0, 0, 0});
  // This stack is never materialized, so the client's stores hold no slot for its id.
  ItemStack loose;
  loose.id = 555;
  loose.item_type = &type_info_Log;
  loose.count = 4;
  log_item_render_diagnostics(&loose, {0, 0, 0, 0});
  const std::vector<std::string> lines = containing(log, "[ItemRender]");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[Items] [ItemRender] skipped=null-stack"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("[ItemRender] stack=555 type=Log count=4 has no client slot"), std::string::npos)
      << lines[1];
}

TEST_F(Item_Diagnostics, StorageLinesNameEachStacksOwnerAndSlot) {
  presented(0, 0);
  add_stack(101, 2, {5, 4});
  // A pool of its own: its second stack is unknown to the client pool and has no slot.
  ItemPool other{};
  // The stack with id 101 is known to the client. Its owner and slot are found although this pool
  // has no placements or ground slots of its own, so the lookup does not depend on the pool passed
  // in.
  array_add(other.stacks, client_item_pool.stacks[0]);
  ItemStack stray;
  stray.id = 777;
  stray.item_type = &type_info_Log;
  stray.count = 1;
  array_add(other.stacks, stray);
  {
    Captured_Log& log = capture(VERY_VERBOSE);
    log_item_pool_render_storage_diagnostics(&other, 42, nullptr);
    // A null pool adds no line: the three expected are the summary of pool 42 and one for each of
    // its two stacks.
    log_item_pool_render_storage_diagnostics(nullptr, 43, nullptr);
    const std::vector<std::string> lines = containing(log, "[ItemRenderStorage]");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("pool=42 stacks=2 placements=0 ground_slots=0"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("pool=42 index=0 stack=101 type=Log count=2 state=NONE owner_ok=true "
                            "owner={SIMULATION_UNIT, 0} slot_ok=true slot_state=OCCUPIED pos={5, 4}"),
              std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find("pool=42 index=1 stack=777 type=Log count=1 state=NONE owner_ok=false "
                            "owner={NONE, 0} slot_ok=false slot_state=NONE pos={0, 0}"),
              std::string::npos)
        << lines[2];
  }
  {
    // One level lower, even the null-stack warning stays silent. The search text has no closing
    // bracket, so it matches both the [ItemRender] and the [ItemRenderStorage] lines.
    Captured_Log& log = capture(VERBOSE);
    log_item_render_storage_diagnostics();
    log_item_render_diagnostics(get_item(101), {0, 0, 0, 0});
    log_item_render_diagnostics(nullptr, {0, 0, 0, 0});
    EXPECT_EQ(log.count_containing("[ItemRender"), 0u);
  }
  // The local pool's array was filled by hand, so the test frees it itself.
  array_free(other.stacks);
}

}  // namespace item_diagnostics_testing
