// The frame's terrain over the command list: one chunk command per presented chunk with the
// terrain's sort key, the chunk's key and LOD for the encoder's quad lookup and the eased fade;
// nothing for chunks that are not ready, faded out, outside the view or beyond the LOD table.
#include "presentation/world_view/terrain_render.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "engine/renderer/frame/render_commands.h"
#include "engine/renderer/texture/asset_fallback.h"
#include "engine/renderer/texture/texture_manager.h"
#include "presentation/world_view/camera.h"
#include "presentation/world_view/chunk_render_data.h"
#include "presentation/world_view/terrain_cells.h"
#include "support/assert_capture.h"
#include "support/log_capture.h"
#include "targets/shared/graphical_foundation/client_shell.h"

namespace terrain_render_testing {

using Key = std::pair<s64, s64>;

class Terrain_Render : public ::testing::Test {
 protected:
  void SetUp() override {
    asset_fallback_reset();
    init_texture_manager();
    init_tilemap();
    reset_chunk_render_cache();
    saved_canvas_ = client_viewport.canvas;
    // 800 × 600 world pixels round (0, 0): tiles -13..12 by -10..9, chunks -1..0 both ways.
    client_viewport.canvas = {800, 600};
    camera = Camera{};
    frame_clock.simulated = 0;
    begin_frame();
  }
  void TearDown() override {
    begin_frame();
    client_viewport.canvas = saved_canvas_;
    camera = Camera{};
    reset_tilemap_chunk_storage();
    reset_chunk_render_cache();
    deinit_texture_manager();
    asset_fallback_reset();
  }

  // A READY chunk with READY render data at this fade (never faded yet, so the frame's fade
  // step leaves it as it is).
  static ChunkRenderData* presented(Key k, f32 alpha = 1.0f) {
    Chunk* chunk = init_chunk(make_chunk_key(k.first, k.second));
    chunk->generation_state = ChunkGenerationState::READY;
    ChunkRenderData* data = init_chunk_render_data(chunk->key);
    data->generation_state = ChunkRenderGenerationState::READY;
    data->visual_alpha = alpha;
    data->quads_serial = 7;
    return data;
  }

  static std::vector<const RenderCommand*> chunk_commands() {
    std::vector<const RenderCommand*> found;
    for (const RenderCommand& command : render_commands) {
      if (command.kind == u8(RenderCommandKind::Chunk)) found.push_back(&command);
    }
    return found;
  }
  static std::set<Key> drawn_keys() {
    std::set<Key> keys;
    for (const RenderCommand* c : chunk_commands()) keys.insert({s64(c->chunk.quads_arg0), s64(c->chunk.quads_arg1)});
    return keys;
  }

  Captured_Log log_{NORMAL, false};
  vec2 saved_canvas_{};
};

TEST_F(Terrain_Render, EachPresentedChunkInViewGetsOneCommandUnderEverythingElse) {
  for (Key k : {Key{-1, -1}, Key{0, -1}, Key{-1, 0}, Key{0, 0}}) presented(k);
  presented({1, 0});  // loaded, outside the view
  get_chunk(make_chunk_key(-1, 0))->generation_state = ChunkGenerationState::TILES_READY;
  get_chunk_render_data(make_chunk_key(0, -1))->visual_alpha = 0;  // its fade has just started

  render_tilemap(3);
  EXPECT_EQ(drawn_keys(), (std::set<Key>{{-1, -1}, {0, 0}})) << "a tile of -1 lies in chunk -1";
  for (const RenderCommand* c : chunk_commands()) {
    EXPECT_EQ(c->order, (RenderOrder{0, 0}));
    EXPECT_EQ(c->chunk.quads.count, 0) << "no quads of its own: the encoder asks the render data";
    EXPECT_EQ(c->chunk.quads_callback, resolve_chunk_quads_for_render_callback);
    EXPECT_EQ(c->chunk.quads_arg2, 3);
    EXPECT_EQ(c->chunk.sheet_id.text, TERRAIN_SHEET);
    EXPECT_EQ(c->chunk.space, COMMAND_SPACE_WORLD);
    EXPECT_EQ(c->chunk.alpha, 1.0f);
  }
}

TEST_F(Terrain_Render, EveryLodQueuesTheSameCommands) {
  for (Key k : {Key{-1, -1}, Key{0, -1}, Key{-1, 0}, Key{0, 0}}) presented(k);
  std::vector<size_t> counts;
  for (s64 lod = 0; lod < 6; lod++) {
    begin_frame();
    render_tilemap(lod);
    counts.push_back(chunk_commands().size());
    for (const RenderCommand* c : chunk_commands()) EXPECT_EQ(c->chunk.quads_arg2, lod);
  }
  EXPECT_EQ(counts, std::vector<size_t>(6, 4));
}

TEST_F(Terrain_Render, TheChunkDrawsAtItsEasedFade) {
  struct Case {
    f32 visual_alpha;
    bool drawn;
    f32 alpha;
  };
  const Case cases[] = {{0.0f, false, 0}, {-0.3f, false, 0}, {0.1f, true, 0.00856f},
                        {0.5f, true, 0.5f}, {1.0f, true, 1.0f}, {1.7f, true, 1.0f}};
  ChunkRenderData* data = presented({4, 4});
  for (const Case& c : cases) {
    begin_frame();
    data->visual_alpha = c.visual_alpha;
    render_terrain_chunk(make_chunk_key(4, 4), 0, texture_sheet_id{TERRAIN_SHEET}, COMMAND_SPACE_WORLD, {0, 0});
    ASSERT_EQ(chunk_commands().size(), c.drawn ? 1u : 0u) << c.visual_alpha;
    if (c.drawn) {
      EXPECT_NEAR(chunk_commands()[0]->chunk.alpha, c.alpha, 0.00001f) << c.visual_alpha;
    }
    EXPECT_EQ(chunk_presentation_alpha(make_chunk_key(4, 4)), c.drawn ? chunk_commands()[0]->chunk.alpha : 0.0f);
  }
  EXPECT_EQ(chunk_presentation_alpha(make_chunk_key(9, 9)), 0.0f) << "no render data";

  // A chunk or render data that is not READY draws nothing, whatever its fade.
  data->visual_alpha = 1;
  data->generation_state = ChunkRenderGenerationState::GENERATING;
  begin_frame();
  render_terrain_chunk(make_chunk_key(4, 4), 0, texture_sheet_id{TERRAIN_SHEET}, COMMAND_SPACE_WORLD, {0, 0});
  EXPECT_TRUE(chunk_commands().empty());
}

TEST_F(Terrain_Render, ALodBeyondTheTableIsReportedAndDrawsNothing) {
  presented({0, 0});
  Assert_Capture asserts;
  render_tilemap(6);
  ASSERT_EQ(asserts.all().size(), 1u);
  EXPECT_NE(asserts.all()[0].find("Invalid terrain LOD."), std::string::npos);
  EXPECT_TRUE(render_commands.empty());
}

// The frame keeps the chunks round the camera: those of the render rectangle are created, and a
// chunk far outside it is evicted once the records pass the limit.
TEST_F(Terrain_Render, TheFramePreparesTheRenderRectangle) {
  camera.zoom = 0.2f;
  render_tilemap(0);
  const Chunk_Rect render = bounding_box_to_render();
  ASSERT_GT((render.max.x - render.min.x + 1) * (render.max.y - render.min.y + 1), 4);
  for (s64 y = render.min.y; y <= render.max.y; y++) {
    for (s64 x = render.min.x; x <= render.max.x; x++) {
      EXPECT_NE(get_chunk(make_chunk_key(x, y)), nullptr) << x << ", " << y;
      EXPECT_NE(get_chunk_render_data(make_chunk_key(x, y)), nullptr) << x << ", " << y;
    }
  }
  EXPECT_TRUE(chunk_commands().empty()) << "nothing is READY yet";
}

}  // namespace terrain_render_testing
