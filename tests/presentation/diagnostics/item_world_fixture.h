#pragma once
// The client's stores for the item diagnostics' tests: the world view installed, the block and
// item default objects, the tilemap, an 800 x 600 view round (0, 0) (chunks -1..0 both ways
// drawn), and the log captured at a level of the test's choosing. Everything is put back after.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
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

namespace item_world_fixture {

class Item_World_Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    capture(NORMAL);  // the set-up's and tear-down's own lines stay out of the test's output
    asset_fallback_reset();
    init_texture_manager();
    reset_cdo_registries_for_testing();
    installation_.install();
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

}  // namespace item_world_fixture
