// The item-render diagnostics: silent below VERY_VERBOSE and outside every 60th frame of the world
// pass; the pool's storage lines with each stack's owner and slot; the occluder search over the
// render box (depth, footprint, sprite rectangle, destroyed blocks, chunks outside the box).
#include "presentation/diagnostics/item_diagnostics.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/renderer/frame/render_commands.h"
#include "engine/renderer/sprite/sprite.h"
#include "engine/renderer/texture/asset_fallback.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "game/block/block_storage.h"
#include "game/item/item_pool.h"
#include "game/object/default_objects.h"
#include "game/world/chunk.h"
#include "presentation/game_frame/game_frame.h"
#include "presentation/world_view/camera.h"
#include "presentation/world_view/chunk_render_data.h"
#include "presentation/world_view/world_view_installation.h"
#include "support/log_capture.h"
#include "targets/client/replication/client_world.h"
#include "targets/client/replication/replicated_items.h"
#include "targets/client/replication/replicated_stores.h"
#include "targets/client/replication/replication.h"
#include "targets/shared/graphical_foundation/client_hooks.h"
#include "targets/shared/graphical_foundation/client_shell.h"

namespace item_diagnostics_testing {

class Item_Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    capture(NORMAL);  // the set-up's and tear-down's own lines stay out of the test's output
    asset_fallback_reset();
    init_texture_manager();
    reset_cdo_registries_for_testing();
    installation_.install();
    install_game_frame();
    install_client_replication();
    register_block_cdos();
    register_item_cdos();
    init_tilemap();
    saved_canvas_ = client_viewport.canvas;
    saved_frame_number_ = frame_number;
    // 800 x 600 world pixels round (0, 0): chunks -1..0 both ways are drawn.
    client_viewport.canvas = {800, 600};
    camera = Camera{};
    begin_frame();
  }
  void TearDown() override {
    begin_frame();
    sprite_opacity_multiplier = 1.0f;
    reset_tilemap_chunk_storage();
    reset_client_world_stores();
    reset_chunk_render_cache();
    reset_cdo_registries_for_testing();
    deinit_texture_sheets();
    deinit_texture_manager();
    asset_fallback_reset();
    client_viewport.canvas = saved_canvas_;
    frame_number = saved_frame_number_;
    camera = Camera{};
  }

  // A READY chunk with READY render data, so the world pass draws what lies in it.
  static Chunk* presented(s64 x, s64 y) {
    Chunk* chunk = init_chunk(make_chunk_key(x, y));
    chunk->generation_state = ChunkGenerationState::READY;
    ChunkRenderData* data = init_chunk_render_data(chunk->key);
    data->generation_state = ChunkRenderGenerationState::READY;
    data->visual_alpha = 1.0f;
    return chunk;
  }

  static void add_stack(u64 id, s64 count, vec2l tile) {
    ItemStack stack;
    stack.id = id;
    stack.item_type = &type_info_Log;
    stack.count = count;
    ItemSlot slot;
    slot.owner = {OWNER_KIND::SIMULATION_UNIT, 0};
    slot.pos = world_tile{tile};
    slot.state = ITEM_SLOT_STATE::OCCUPIED;
    ASSERT_TRUE(materialize_item(stack, slot)) << id;
  }

  // A block whose sheet does not exist: it is tested with the anchor (0.5, 1.0).
  template <typename Kind>
  static void add_block(Chunk* chunk, u64 id, vec2l pos, vec2l footprint, vec2 size,
                        BLOCK_STATE state = BLOCK_STATE::NONE) {
    Kind block{};
    block.block.id = id;
    block.block.pos = pos;
    block.block.footprint = footprint;
    block.block.state = state;
    block.block.sprite.size = size;
    block.block.sprite.texture_sheet = string_view_of("no_such_sheet");
    block.block.sprite.texture_cell = string_view_of("no_such_cell");
    ASSERT_TRUE(block_storage_add(chunk->blocks, block));
  }

  static std::vector<std::string> containing(const Captured_Log& log, std::string_view needle) {
    std::vector<std::string> found;
    for (const std::string& text : log.texts()) {
      if (text.find(needle) != std::string::npos) found.push_back(text);
    }
    return found;
  }

  // The log from here on at this level (one capture at a time: the previous one ends).
  Captured_Log& capture(Project_Log_Level level) {
    log_.reset();
    log_.emplace(level, false);
    return *log_;
  }

  std::optional<Captured_Log> log_;
  World_View_Installation installation_;
  vec2 saved_canvas_{};
  u64 saved_frame_number_ = 0;
};

TEST_F(Item_Diagnostics, TheWorldPassWritesTheLinesOnlyAtVeryVerboseInEverySixtiethFrame) {
  Chunk* chunk = presented(0, 0);
  add_block<Wall>(chunk, 7, {5, 5}, {1, 1}, {32, 64});
  add_stack(101, 3, {5, 4});  // one row above the wall
  ASSERT_NE(client_hooks.game_render, nullptr);

  struct Case {
    Project_Log_Level level;
    u64 frame;
    bool written;
  };
  for (const Case& c : {Case{VERBOSE, 120, false}, Case{VERY_VERBOSE, 61, false}, Case{VERY_VERBOSE, 120, true}}) {
    SCOPED_TRACE(testing::Message() << "level " << int(c.level) << " frame " << c.frame);
    Captured_Log& log = capture(c.level);
    frame_number = c.frame;
    begin_frame();
    client_hooks.game_render();
    const std::vector<std::string> storage = containing(log, "[ItemRenderStorage]");
    const std::vector<std::string> stacks = containing(log, "[ItemRender] ");
    if (!c.written) {
      EXPECT_TRUE(storage.empty());
      EXPECT_TRUE(stacks.empty());
      continue;
    }
    ASSERT_EQ(storage.size(), 2u);
    EXPECT_NE(storage[0].find("[Items] [ItemRenderStorage] pool=0 stacks=1 placements=1 ground_slots=1"),
              std::string::npos)
        << storage[0];
    ASSERT_EQ(stacks.size(), 1u);
    EXPECT_NE(stacks[0].find("[ItemRender] stack=101 type=Log count=3 state=NONE slot_state=OCCUPIED "
                             "owner={SIMULATION_UNIT, 0} tile={5, 4} world={176, 144} depth=144 "),
              std::string::npos)
        << stacks[0];
    // The pass picks the wall's cell by its neighbours; the sheet is the one it was given.
    EXPECT_NE(stacks[0].find(" occluders=1 first={id=7 type=Wall pos={5, 5} depth=176 sprite='no_such_sheet'/'"),
              std::string::npos)
        << stacks[0];
  }
}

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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_block_storage(chunk->blocks);
    reset_client_world_stores();
    add_block<Wall>(chunk, 7, c.pos, c.footprint, c.size, c.state);
    const u64 id = next_id++;
    add_stack(id, 1, c.item_tile);
    Captured_Log& log = capture(VERY_VERBOSE);
    log_item_render_diagnostics(get_item(id), {0, 0, 0, 0});
    const std::vector<std::string> lines = containing(log, "[ItemRender] ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(tprint(" occluders=% first={id=%", c.occluders, c.occluders ? 7 : 0)), std::string::npos)
        << lines[0];
  }
}

TEST_F(Item_Diagnostics, TheFirstOccluderIsTheFirstInSearchOrderAndChunksOutsideTheBoxAreSkipped) {
  Chunk* inside = presented(0, 0);
  Chunk* outside = presented(1, 0);
  // Search order is row by row, then kind by kind: the bed comes before the wall.
  add_block<Wall>(inside, 7, {5, 5}, {1, 1}, {32, 64});
  add_block<Bed>(inside, 8, {5, 5}, {1, 1}, {32, 64});
  add_block<Wall>(outside, 9, {37, 5}, {1, 1}, {2048, 64});  // would cover the item
  add_stack(101, 1, {5, 4});
  Captured_Log& log = capture(VERY_VERBOSE);
  log_item_render_diagnostics(get_item(101), {-1, -1, 0, 0});
  const std::vector<std::string> lines = containing(log, "[ItemRender] ");
  ASSERT_EQ(lines.size(), 1u);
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
  EXPECT_NE(lines[0].find(" occluders=0 first={id=0 type=Empty pos={0, 0} depth=0 sprite=''/''}"),
            std::string::npos)
      << lines[0];
}

TEST_F(Item_Diagnostics, ANullStackOrOneWithoutATileIsAWarning) {
  Captured_Log& log = capture(VERY_VERBOSE);
  log_item_render_diagnostics(nullptr, {0, 0, 0, 0});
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
  array_add(other.stacks, client_item_pool.stacks[0]);
  ItemStack stray;
  stray.id = 777;
  stray.item_type = &type_info_Log;
  stray.count = 1;
  array_add(other.stacks, stray);
  {
    Captured_Log& log = capture(VERY_VERBOSE);
    log_item_pool_render_storage_diagnostics(&other, 42, nullptr);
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
    Captured_Log& log = capture(VERBOSE);
    log_item_render_storage_diagnostics();
    log_item_render_diagnostics(get_item(101), {0, 0, 0, 0});
    log_item_render_diagnostics(nullptr, {0, 0, 0, 0});
    EXPECT_EQ(log.count_containing("[ItemRender"), 0u);
  }
  array_free(other.stacks);
}

}  // namespace item_diagnostics_testing
