// The lighting inputs on stand-in targets, read from the frame's command list: daylight from the
// render phase, the falloff texture's pixels and its failed upload, emitters round quorls,
// trees and coarse tree cells as occluders with the per-frame limit and batching by texture, the
// stage inspector and the tuning page's text.
#include "presentation/world_view/lighting_inputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/graphics/encode/immediate.h"
#include "engine/renderer/gpu_text/gpu_text.h"
#include "engine/metrics.h"
#include "engine/renderer/radiance/radiance_fixture.h"
#include "engine/renderer/texture/asset_fallback.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "engine/strings.h"
#include "game/domain/world_clock.h"
#include "game/world/world_ports.h"
#include "imgui_internal.h"
#include "presentation/world_view/camera.h"
#include "presentation/world_view/chunk_render_data.h"
#include "presentation/world_view/day_night.h"
#include "presentation/world_view/world_view_installation.h"
#include "support/game_root_fixture.h"
#include "support/headless_imgui.h"
#include "support/log_capture.h"
#include "targets/client/calls/call_results.h"
#include "targets/client/client_time.h"
#include "targets/client/replication/client_world.h"
#include "targets/shared/graphical_foundation/client_hooks.h"
#include "targets/shared/graphical_foundation/client_shell.h"

namespace lighting_inputs_testing {

constexpr std::string_view UPLOAD_ERROR =
    "Radiance cascades: emitter falloff texture failed to upload; lamps will not emit.";

class Lighting_Inputs_Test : public radiance_testing::Radiance_State {
 protected:
  void SetUp() override {
    Radiance_State::SetUp();
    saved_canvas_ = client_viewport.canvas;
    saved_camera_ = camera;
    asset_fallback_reset();
    init_texture_manager();
    installation_.install();
    init_tilemap();
    install_complete_targets();
    rc_light_texture = Texture{};
    rc_light_texture_failures = 0;
    rc_light_texture.uploaded = true;  // stands in for a made texture; nothing encodes it here
    rc_inspector = Rc_Inspector{};
    tilemap.resolved_terrain_lod = 0;
    register_sheet("trees", "tree_texture", {{"oak", {0, 0}, {0.5f, 1}}, {"pine", {0.5f, 0}, {1, 1}}});
    register_sheet("more_trees", "other_texture", {{"birch", {0, 0}, {1, 1}}});
    look_at({0, 0}, 1);
  }
  void TearDown() override {
    reset_tilemap_chunk_storage();
    reset_client_world_stores();
    deinit_texture_sheets();
    deinit_texture_manager();
    asset_fallback_reset();
    rc_light_texture = Texture{};
    rc_light_texture_failures = 0;
    rc_inspector = Rc_Inspector{};
    client_viewport.canvas = saved_canvas_;
    camera = saved_camera_;
    Radiance_State::TearDown();
  }

  struct Cell {
    const char* name;
    vec2 st0, st1;
  };
  // A sheet over an uploaded texture (a stand-in: nothing encodes it); every cell anchored at
  // its bottom middle.
  void register_sheet(const char* name, const char* texture_name, std::vector<Cell> cells) {
    Texture texture;
    texture.name = texture_name;
    texture.path = texture_name;
    texture.width = 64;
    texture.height = 64;
    texture.channels = 4;
    texture.uploaded = true;
    register_texture(texture);
    std::vector<TextureCell> records;
    for (const Cell& c : cells) {
      TextureCell cell;
      cell.name = string_view_of(c.name);
      cell.st0 = c.st0;
      cell.st1 = c.st1;
      cell.anchor = {0.5f, 1.0f};
      records.push_back(cell);
    }
    TextureSheet sheet;
    sheet.name = string_view_of(name);
    sheet.texture = string_view_of(texture_name);
    sheet.cells = array_view(records.data(), s64(records.size()));
    register_texture_sheet(sheet);
  }

  // The camera and the renderer's frame state on one view of 1920 × 1080.
  static void look_at(vec2 position, f32 zoom) {
    client_viewport.canvas = {1920, 1080};
    camera.pos = {position.x, position.y, 0};
    camera.zoom = zoom;
    set_view(1920, 1080, zoom, {position.x, position.y, 0});
  }

  // A READY chunk with READY render data, fully faded in.
  static Chunk* presented_chunk(s64 x, s64 y) {
    Chunk* chunk = init_chunk(make_chunk_key(x, y));
    chunk->generation_state = ChunkGenerationState::READY;
    ChunkRenderData* data = init_chunk_render_data(chunk->key);
    data->generation_state = ChunkRenderGenerationState::READY;
    data->visual_alpha = 1;
    return chunk;
  }

  static void add_tree(Chunk* chunk, vec2l tile, const char* sheet = "trees", const char* cell = "oak",
                       BLOCK_STATE state = BLOCK_STATE::NONE) {
    Tree tree;
    tree.block.pos = tile;
    tree.block.state = state;
    tree.block.sprite.size = {64, 96};
    tree.block.sprite.texture_sheet = string_view_of(sheet);
    tree.block.sprite.texture_cell = string_view_of(cell);
    block_storage_add(chunk->blocks, tree);
  }

  static void add_quorl(u64 id, vec2 p, ENTITY_STATE state = ENTITY_STATE::NONE) {
    Quorl quorl;
    quorl.entity.id = entity_id{id};
    quorl.entity.p = {{p.x, p.y}};
    quorl.entity.lifecycle_state = state;
    entity_storage_add(client_entity_storage, quorl);
  }

  // The immediate batches drawn into the field (not its clear).
  static std::vector<const RenderCommand*> field_batches() {
    std::vector<const RenderCommand*> out;
    for (const RenderCommand& c : render_commands) {
      if (c.kind == u8(RenderCommandKind::Immediate) && c.order == RC_FIELD_ORDER) out.push_back(&c);
    }
    return out;
  }

  // The quads of a batch as (top-left, size), from its six vertices each.
  struct Quad {
    vec2 position, size;
  };
  static std::vector<Quad> quads_of(const RenderCommand& c) {
    std::vector<Quad> out;
    for (s64 q = 0; q < c.immediate.count / 6; q++) {
      f32 x0 = 1e30f, y0 = 1e30f, x1 = -1e30f, y1 = -1e30f;
      for (s64 v = 0; v < 6; v++) {
        const MainVertex& vertex = immediate_vertices[size_t(c.immediate.first + q * 6 + v)];
        x0 = std::min(x0, vertex.position.x);
        y0 = std::min(y0, vertex.position.y);
        x1 = std::max(x1, vertex.position.x);
        y1 = std::max(y1, vertex.position.y);
      }
      out.push_back({{x0, y0}, {x1 - x0, y1 - y0}});
    }
    return out;
  }

  // Every field batch draws into level 0 over the whole scene, in the widened projection.
  void expect_field_batch(const RenderCommand& c, const Texture* texture, vec4 colour, const std::string& what) {
    EXPECT_EQ(c.target, rc_targets.fields[0]) << what;
    EXPECT_EQ(c.keep, 1) << what;
    EXPECT_EQ(c.order, RC_FIELD_ORDER) << what;
    EXPECT_FLOAT_EQ(c.view_scale, 1.35f) << what;
    EXPECT_EQ(c.immediate.space, COMMAND_SPACE_WORLD) << what;
    EXPECT_EQ(c.immediate.texture, texture) << what;
    ASSERT_GT(c.immediate.count, 0) << what;
    const vec4 first = immediate_vertices[size_t(c.immediate.first)].colour;
    EXPECT_EQ(first.x, colour.x) << what;
    EXPECT_EQ(first.w, colour.w) << what;
  }

  static const Texture* texture_named(const char* name) { return get(texture_id{name}); }

  Captured_Log log_{VERBOSE};

 private:
  World_View_Installation installation_;
  vec2 saved_canvas_;
  Camera saved_camera_;
};

// --- Daylight ------------------------------------------------------------------------------------

// The pass applies daylight before anything else, so the sky follows the clock even while the
// cascades cannot run (and then nothing else happens: no command, every counter 0).
TEST_F(Lighting_Inputs_Test, TheSkyAndEmitterGainFollowTheRenderPhase) {
  const struct {
    f64 seconds;
    vec3 sky;
    f32 gain;
  } rows[] = {{12 * 3600, {1, 1, 1}, 0.1f},
              {0, {0.07f, 0.09f, 0.17f}, 1.0f},
              {6 * 3600, {0.52f, 0.45f, 0.42f}, 0.6f},
              {19 * 3600, {0.5f, 0.34f, 0.28f}, 0.75f},
              {21 * 3600, {0.11f, 0.13f, 0.23f}, 1.0f}};
  rc_settings.enabled = false;
  const ClientWorldClock saved_clock = client_world_clock;
  const f64 saved_time = client_time;
  client_time = 100;
  for (const auto& row : rows) {
    rc_counters.emitters = 7;
    // The server's clock on day 3, standing still; the phase stored as the shell stores it.
    client_world_clock_apply_snapshot(client_world_clock, 2 * WORLD_SECONDS_PER_DAY + row.seconds, 0, client_time);
    render_frame_state.day_phase = world_clock_render_phase();
    render_radiance_cascade_inputs();
    EXPECT_NEAR(rc_settings.sky.x, row.sky.x, 1e-5) << row.seconds;
    EXPECT_NEAR(rc_settings.sky.y, row.sky.y, 1e-5) << row.seconds;
    EXPECT_NEAR(rc_settings.sky.z, row.sky.z, 1e-5) << row.seconds;
    EXPECT_NEAR(rc_settings.emitter_gain, row.gain, 1e-5) << row.seconds;
    EXPECT_EQ(rc_counters.emitters, 0u);
  }
  EXPECT_TRUE(render_commands.empty());
  client_world_clock = saved_clock;
  client_time = saved_time;

  // Between keyframes: halfway from 19:00 to 21:00 the smoothstep weight is 0.5.
  render_frame_state.day_phase = world_clock_phase(20 * 3600);
  rc_apply_daylight();
  EXPECT_NEAR(rc_settings.emitter_gain, 0.875f, 1e-4);
  EXPECT_NEAR(rc_settings.sky.x, 0.305f, 1e-4);

  // Not following: the last values stay as the editable starting point.
  rc_settings.follow_world_clock = false;
  render_frame_state.day_phase = world_clock_phase(12 * 3600);
  rc_apply_daylight();
  EXPECT_NEAR(rc_settings.emitter_gain, 0.875f, 1e-4);
  EXPECT_NEAR(rc_settings.sky.x, 0.305f, 1e-4);
}

// --- Falloff texture -----------------------------------------------------------------------------

TEST_F(Lighting_Inputs_Test, TheFalloffIsBrightestAtTheFourCentrePixelsAndZeroFromTheRimOut) {
  std::vector<u8> pixels(size_t(RC_LIGHT_TEXTURE_BYTES), 7);
  rc_light_falloff_pixels(pixels.data());
  auto alpha = [&](s32 row, s32 column) { return pixels[size_t((row * 256 + column) * 4 + 3)]; };
  for (s32 row : {127, 128}) {
    for (s32 column : {127, 128}) EXPECT_EQ(alpha(row, column), 252) << row << "," << column;
  }
  EXPECT_EQ(alpha(0, 0), 0);
  // (1 − 64.50194 / 128)² × 255 = 62.75, rounded.
  EXPECT_EQ(alpha(192, 128), 63);
  u8 highest = 0;
  for (s32 row = 0; row < 256; row++) {
    for (s32 column = 0; column < 256; column++) {
      const u8* p = &pixels[size_t((row * 256 + column) * 4)];
      ASSERT_EQ(p[0], 255);
      ASSERT_EQ(p[1], 255);
      ASSERT_EQ(p[2], 255);
      highest = std::max(highest, p[3]);
      if (std::hypot(column + 0.5 - 128, row + 0.5 - 128) >= 128) {
        ASSERT_EQ(p[3], 0) << row << "," << column;
      }
    }
  }
  EXPECT_EQ(highest, 252);
}

// Without a device every frame's upload fails: each frame tries again, the error is written for
// the first three failures and then at powers of two, no light is drawn and occluders still are.
TEST_F(Lighting_Inputs_Test, AFailedUploadIsRetriedEachFrameAndLoggedByTheRepeatedFailureRule) {
  rc_light_texture = Texture{};
  Chunk* chunk = presented_chunk(0, 0);
  add_tree(chunk, {3, 4});
  add_quorl(1, {100, 100});
  log_.clear();
  for (s32 frame = 1; frame <= 9; frame++) {
    begin_frame();
    render_radiance_cascade_inputs();
    EXPECT_FALSE(rc_light_texture.uploaded);
    EXPECT_EQ(rc_counters.emitters, 0u);
    EXPECT_EQ(rc_counters.occluders, 1u);
    ASSERT_EQ(field_batches().size(), 1u);
    EXPECT_EQ(field_batches()[0]->immediate.texture, texture_named("tree_texture"));
  }
  EXPECT_EQ(log_.count_containing(UPLOAD_ERROR), 5u);  // failures 1, 2, 3, 4 and 8
  EXPECT_EQ(log_.count_containing("texture upload before device init (256x256)"), 9u);
}

// --- Emitters ------------------------------------------------------------------------------------

TEST_F(Lighting_Inputs_Test, TheEmitterRadiusIsFourteenOverZoomAndAtLeastTwenty) {
  const struct {
    f32 zoom, radius;
  } rows[] = {{0.5f, 28}, {0.25f, 56}, {0.7f, 20}, {1, 20}, {2, 20}, {0, 20}, {-1, 20}};
  for (const auto& row : rows) EXPECT_FLOAT_EQ(rc_emitter_radius(row.zoom), row.radius) << row.zoom;
}

// At zoom 1 the field reaches 729 px above and below the camera while the visible chunks reach
// 1024: a quorl in a visible chunk can lie outside the field.
TEST_F(Lighting_Inputs_Test, EveryLiveQuorlInAPresentedChunkAndNearTheFieldEmits) {
  presented_chunk(0, 0);
  presented_chunk(-1, 0);
  init_chunk(make_chunk_key(-1, -1));  // stored but never built: not presented
  add_quorl(1, {100, 200});
  add_quorl(2, {-300, 50}, ENTITY_STATE::FROZEN);
  add_quorl(3, {120, 220}, ENTITY_STATE::DESTROYED);
  add_quorl(4, {500, 729 + 15});  // outside the field by less than the radius
  add_quorl(5, {500, 729 + 25});  // by more
  add_quorl(6, {-100, -100});     // in the chunk that is not presented
  render_radiance_cascade_inputs();

  EXPECT_EQ(rc_counters.emitters, 3u);
  EXPECT_EQ(rc_counters.occluders, 0u);
  EXPECT_EQ(rc_counters.draws, 0u);
  const RenderCommand& clear = render_commands.front();
  EXPECT_EQ(clear.target, rc_targets.fields[0]);
  EXPECT_EQ(clear.order, (RenderOrder{0, -1000000}));
  EXPECT_EQ(clear.kind, u8(RenderCommandKind::Immediate));
  EXPECT_EQ(immediate_vertices[size_t(clear.immediate.first)].colour.w, 0.0f);
  const std::vector<const RenderCommand*> batches = field_batches();
  ASSERT_EQ(batches.size(), 1u);
  expect_field_batch(*batches[0], &rc_light_texture, RC_EMITTER_COLOUR, "emitters");
  const std::vector<Quad> quads = quads_of(*batches[0]);
  ASSERT_EQ(quads.size(), 3u);
  const vec2 expected[] = {{80, 180}, {-320, 30}, {480, 724}};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_FLOAT_EQ(quads[i].position.x, expected[i].x) << i;
    EXPECT_FLOAT_EQ(quads[i].position.y, expected[i].y) << i;
    EXPECT_FLOAT_EQ(quads[i].size.x, 40) << i;
  }
  const MainVertex& first = immediate_vertices[size_t(batches[0]->immediate.first)];
  EXPECT_FLOAT_EQ(first.colour.y, 0.82f);
  EXPECT_FLOAT_EQ(first.colour.z, 0.55f);
  EXPECT_FLOAT_EQ(render_target_state.view_scale, 1.0f) << "the view scale is put back";

  // Zoomed out to 0.5 a light is 56 px across.
  begin_frame();
  look_at({0, 0}, 0.5f);
  render_radiance_cascade_inputs();
  ASSERT_EQ(field_batches().size(), 1u);
  const std::vector<Quad> wide = quads_of(*field_batches()[0]);
  ASSERT_FALSE(wide.empty());
  EXPECT_FLOAT_EQ(wide[0].position.x, 100 - 28);
  EXPECT_FLOAT_EQ(wide[0].size.x, 56);
}

// --- Occluders -----------------------------------------------------------------------------------

// A tree's quad stands on its tile's centre by the cell's anchor; destroyed trees send nothing,
// trees in visible chunks beyond the field are culled, and both ids repeating keep one batch.
TEST_F(Lighting_Inputs_Test, TreesOccludeFromTheirTileCentreByTheCellAnchor) {
  Chunk* chunk = presented_chunk(0, 0);
  add_tree(chunk, {3, 4});
  add_tree(chunk, {5, 4}, "trees", "oak", BLOCK_STATE::DESTROYED);
  add_tree(chunk, {6, 5}, "trees", "pine", BLOCK_STATE::BUILDING);
  add_tree(chunk, {7, 30});  // bottom 976, top 880: wholly below the field's 729
  add_tree(chunk, {8, 26});  // bottom 848, top 752: likewise
  add_tree(chunk, {9, 25});  // top 720: still reaches in
  render_radiance_cascade_inputs();

  EXPECT_EQ(rc_counters.occluders, 3u);
  EXPECT_EQ(rc_counters.culled, 2u);
  EXPECT_EQ(rc_counters.dropped, 0u);
  EXPECT_EQ(rc_counters.draws, 1u) << "oak and pine share the sheet's texture";
  const std::vector<const RenderCommand*> batches = field_batches();
  ASSERT_EQ(batches.size(), 1u);
  expect_field_batch(*batches[0], texture_named("tree_texture"), RC_OCCLUDER_COLOUR, "trees");
  const std::vector<Quad> quads = quads_of(*batches[0]);
  ASSERT_EQ(quads.size(), 3u);
  EXPECT_FLOAT_EQ(quads[0].position.x, 3 * 32 + 16 - 32);
  EXPECT_FLOAT_EQ(quads[0].position.y, 4 * 32 + 16 - 96);
  EXPECT_FLOAT_EQ(quads[0].size.x, 64);
  EXPECT_FLOAT_EQ(quads[0].size.y, 96);
  EXPECT_FLOAT_EQ(quads[2].position.y, 25 * 32 + 16 - 96);
  // The pine's texture coordinates are its own cell's.
  const MainVertex* pine = &immediate_vertices[size_t(batches[0]->immediate.first + 6)];
  f32 lowest_s = 1;
  for (s32 v = 0; v < 6; v++) lowest_s = std::min(lowest_s, pine[v].uv.x);
  EXPECT_FLOAT_EQ(lowest_s, 0.5f);
}

TEST_F(Lighting_Inputs_Test, AChangeOfSheetTextureOpensANewBatch) {
  Chunk* chunk = presented_chunk(0, 0);
  const char* sheets[] = {"trees", "more_trees", "more_trees", "trees", "trees", "more_trees"};
  const char* cells[] = {"oak", "birch", "birch", "pine", "oak", "birch"};
  for (s64 i = 0; i < 6; i++) add_tree(chunk, {i, 2}, sheets[i], cells[i]);
  add_tree(chunk, {9, 2}, "no_such_sheet", "oak");  // falls back to a texture never uploaded
  render_radiance_cascade_inputs();

  EXPECT_EQ(rc_counters.occluders, 6u);
  EXPECT_EQ(rc_counters.draws, 4u);
  const std::vector<const RenderCommand*> batches = field_batches();
  ASSERT_EQ(batches.size(), 4u);
  const char* textures[] = {"tree_texture", "other_texture", "tree_texture", "other_texture"};
  const s64 quads[] = {1, 2, 2, 1};
  for (size_t b = 0; b < 4; b++) {
    expect_field_batch(*batches[b], texture_named(textures[b]), RC_OCCLUDER_COLOUR, textures[b]);
    EXPECT_EQ(batches[b]->immediate.count, quads[b] * 6) << b;
  }
}

// 20 chunks of 1,000 trees, every one inside the field of a view at zoom 0.25.
TEST_F(Lighting_Inputs_Test, PastTheLimitOccludersAreDroppedAndCounted) {
  look_at({2560, 1536}, 0.25f);
  for (s64 cy = 0; cy < 4; cy++) {
    for (s64 cx = 0; cx < 5; cx++) {
      Chunk* chunk = presented_chunk(cx, cy);
      for (s64 t = 0; t < 1000; t++) add_tree(chunk, {cx * 32 + t % 32, cy * 32 + t / 32});
    }
  }
  render_radiance_cascade_inputs();

  EXPECT_EQ(rc_counters.occluders, 16384u);
  EXPECT_EQ(rc_counters.dropped, 20000u - 16384u);
  EXPECT_EQ(rc_counters.culled, 0u);
  EXPECT_EQ(rc_counters.draws, 1u);
  const std::vector<const RenderCommand*> batches = field_batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0]->immediate.count, 16384 * 6);
  EXPECT_EQ(s64(immediate_vertices.size()), 16384 * 6 + 6) << "the limit's quads and the clear's";
}

// At the coarse levels a chunk sends one quad per cell holding a live tree, sized to the cell
// and drawn with the chunk's first tree's sprite. Chunk (−1, −1) checks the local tiles of
// negative world tiles.
TEST_F(Lighting_Inputs_Test, AtCoarseLevelsEachTreeCellSendsOneQuad) {
  look_at({0, 0}, 0.5f);
  const struct {
    s32 lod;
    std::vector<vec2l> local;
    std::vector<vec2> expected;  // quad top-left corners
    f32 side;
  } rows[] = {
      {2, {{0, 0}, {3, 3}}, {{-1024, -1088}}, 128},
      {2, {{0, 0}, {3, 3}, {4, 0}}, {{-1024, -1088}, {-896, -1088}}, 128},
      {2, {{31, 31}, {29, 30}}, {{-128, -192}}, 128},
      {3, {{0, 0}, {8, 9}, {31, 0}}, {{-1024, -1152}, {-256, -1152}, {-768, -896}}, 256},
      {5, {{0, 0}, {20, 17}}, {{-1024, -1536}}, 1024},
  };
  for (const auto& row : rows) {
    reset_tilemap_chunk_storage();
    begin_frame();
    tilemap.resolved_terrain_lod = row.lod;
    Chunk* chunk = presented_chunk(-1, -1);
    add_tree(chunk, {-32 + 5, -32 + 5}, "trees", "oak", BLOCK_STATE::DESTROYED);
    for (vec2l local : row.local) add_tree(chunk, {-32 + local.x, -32 + local.y}, "trees", "pine");
    render_radiance_cascade_inputs();

    const std::string what = "LOD " + std::to_string(row.lod) + " trees " + std::to_string(row.local.size());
    EXPECT_EQ(rc_counters.culled, 0u) << what;
    ASSERT_EQ(rc_counters.occluders, row.expected.size()) << what;
    const std::vector<const RenderCommand*> batches = field_batches();
    ASSERT_EQ(batches.size(), 1u) << what;
    const std::vector<Quad> quads = quads_of(*batches[0]);
    ASSERT_EQ(quads.size(), row.expected.size()) << what;
    for (size_t i = 0; i < quads.size(); i++) {
      EXPECT_FLOAT_EQ(quads[i].position.x, row.expected[i].x) << what << " quad " << i;
      EXPECT_FLOAT_EQ(quads[i].position.y, row.expected[i].y) << what << " quad " << i;
      EXPECT_FLOAT_EQ(quads[i].size.x, row.side) << what;
      EXPECT_FLOAT_EQ(quads[i].size.y, row.side) << what;
    }
    // Every cell draws the first live tree's cell.
    EXPECT_GE(immediate_vertices[size_t(batches[0]->immediate.first)].uv.x, 0.5f) << what;
  }
}

// Each step is a timed block of the procedure, labelled with its name.
TEST_F(Lighting_Inputs_Test, EveryStepIsTimedUnderTheProcedure) {
  metric_registry_clear_for_testing();
  Chunk* chunk = presented_chunk(0, 0);
  add_tree(chunk, {3, 4});
  add_quorl(1, {100, 100});
  render_radiance_cascade_inputs();
  tilemap.resolved_terrain_lod = 2;
  render_radiance_cascade_inputs();
  std::vector<std::string> labels;
  for (const Metric_Sample& row : metric_registry_rows()) labels.emplace_back(row.label);
  for (const char* step : {"rc_clear_field", "rc_ensure_light_texture", "rc_emitters", "rc_emitter_flush",
                           "rc_occluders", "rc_occluder_chunk_lookup", "rc_occluder_trees", "rc_occluder_impostor_bin",
                           "rc_occluder_impostor_emit", "rc_occluder_flush"}) {
    const std::string suffix = std::string(":") + step;
    const bool found = std::any_of(labels.begin(), labels.end(), [&](const std::string& label) {
      return label.find(":render_radiance_cascade_inputs:") != std::string::npos && label.size() > suffix.size() &&
             label.compare(label.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
    EXPECT_TRUE(found) << step;
  }
  metric_registry_clear_for_testing();
}

// --- Inspector -----------------------------------------------------------------------------------

TEST_F(Lighting_Inputs_Test, TheInspectorBlitsTheStageStripAndTheChosenTarget) {
  const ManagedRenderTargets saved = managed_render_targets;
  managed_render_targets = ManagedRenderTargets{};
  managed_render_targets.entries[0].target = radiance_testing::complete_target(640, 320);
  managed_render_targets.entries[0].name_copy = "probe";
  managed_render_targets.entries[0].desc.name = managed_render_targets.entries[0].name_copy;
  managed_render_targets.count = 1;

  render_radiance_cascade_inspector();
  EXPECT_TRUE(render_commands.empty()) << "both off";

  rc_inspector.show_stage_strip = true;
  rc_inspector.target_index = 0;
  {
    // The labels queue only with GPU text up: its font alone, so they are measured for real.
    Temporary_Game_Root root;
    const std::filesystem::path font = root.path(std::string(GPU_TEXT_FONT_PATH));
    std::filesystem::create_directories(font.parent_path());
    std::filesystem::create_symlink("/usr/share/fonts/truetype/vollkorn/Vollkorn-Regular.ttf", font);
    ASSERT_TRUE(dx_gpu_text_open_font());
    gpu_text.ready = true;
    render_frame_state.display_scale = 1.5f;  // 12 px whatever the scales
    render_radiance_cascade_inspector();
    gpu_text.ready = false;
    dx_gpu_text_close_font();
  }
  std::vector<const RenderCommand*> blits, labels;
  for (const RenderCommand& c : render_commands) {
    if (c.kind == u8(RenderCommandKind::RenderTargetQuad)) blits.push_back(&c);
    if (c.kind == u8(RenderCommandKind::GpuText)) labels.push_back(&c);
  }
  ASSERT_EQ(blits.size(), 5u);
  ASSERT_EQ(labels.size(), 5u);
  const char* texts[] = {"1 scene (albedo)", "2 field[0] rgb=light a=opacity", "3 field[3] (downsampled)",
                         "4 cascade[0] merged", "probe"};
  for (size_t i = 0; i < 5; i++) {
    const GpuText_Payload& t = labels[i]->gpu_text;
    const RenderTargetQuad_Payload& q = blits[i]->render_target_quad;
    EXPECT_EQ(t.text, texts[i]);
    EXPECT_NEAR(t.pixel_size, 12, 1e-4) << i;
    EXPECT_FLOAT_EQ(t.position.x, q.position.x) << i;
    // The line's top 2 px under the picture: its baseline lies one ascent lower.
    const f32 top = q.position.y + q.size.y + 2;
    EXPECT_GT(t.position.y, top + 6) << i;
    EXPECT_LT(t.position.y, top + 12) << i;
    EXPECT_EQ(t.colour.x, 1.0f) << i;
    EXPECT_EQ(t.space, COMMAND_SPACE_SCREEN) << i;
  }
  const RenderTarget* sources[] = {rc_targets.scene, rc_targets.fields[0], rc_targets.fields[3],
                                   rc_targets.cascades[0], &managed_render_targets.entries[0].target};
  const vec2 positions[] = {{16, 16}, {16, 177.2f}, {16, 338.4f}, {16, 499.6f}, {1920 - 260 - 16, 16}};
  for (size_t i = 0; i < 5; i++) {
    const RenderTargetQuad_Payload& q = blits[i]->render_target_quad;
    EXPECT_EQ(q.source, sources[i]) << i;
    EXPECT_FLOAT_EQ(q.position.x, positions[i].x) << i;
    EXPECT_FLOAT_EQ(q.position.y, positions[i].y) << i;
    EXPECT_FLOAT_EQ(q.size.x, 260) << i;
    EXPECT_FLOAT_EQ(q.size.y, 260.0f * f32(sources[i]->height) / f32(sources[i]->width)) << i;
    EXPECT_EQ(q.space, COMMAND_SPACE_SCREEN) << i;
    EXPECT_EQ(q.pipeline_selector, 0) << i;
    EXPECT_EQ(q.colour.x, 1.0f) << i;
    EXPECT_EQ(blits[i]->order, RC_INSPECTOR_ORDER) << i;
  }

  // The strip needs the cascades; the chosen target only itself, and an index past the list
  // or a target that is not valid shows nothing.
  begin_frame();
  rc_settings.enabled = false;
  render_radiance_cascade_inspector();
  ASSERT_EQ(render_commands.size(), 1u);
  EXPECT_EQ(render_commands[0].render_target_quad.source, &managed_render_targets.entries[0].target);
  begin_frame();
  rc_inspector.target_index = 1;
  render_radiance_cascade_inspector();
  managed_render_targets.entries[0].target.resource = nullptr;
  rc_inspector.target_index = 0;
  render_radiance_cascade_inspector();
  EXPECT_TRUE(render_commands.empty());
  managed_render_targets = saved;
}

// --- Tuning page ---------------------------------------------------------------------------------

class Lighting_Panel_Test : public Lighting_Inputs_Test {
 protected:
  void SetUp() override {
    Lighting_Inputs_Test::SetUp();
    context_ = create_headless_imgui_context(ImVec2(1600, 900));
  }
  void TearDown() override {
    ImGui::DestroyContext(context_);
    Lighting_Inputs_Test::TearDown();
  }
  std::string panel_text() {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1500, 880));
    ImGui::Begin("Tuning");
    ImGui::LogToBuffer();
    debug_radiance_cascade_panel();
    std::string text = GImGui->LogBuffer.c_str();
    ImGui::LogFinish();
    ImGui::End();
    ImGui::EndFrame();
    return text;
  }
  ImGuiContext* context_ = nullptr;
};

TEST_F(Lighting_Panel_Test, ShowsTheCountsTheClockCurvesAndTheCascadeLayout) {
  Chunk* chunk = presented_chunk(0, 0);
  add_tree(chunk, {3, 4});
  add_tree(chunk, {7, 30});
  add_quorl(1, {100, 100});
  render_frame_state.day_phase = world_clock_phase(12 * 3600);
  render_radiance_cascade_inputs();
  std::string text = panel_text();
  for (const char* line :
       {"running", "last frame: emitters=1 occluders=1/16384 (culled 1, dropped 0, 1 draws) downsamples=0 cascades=0 "
                   "resolves=0",
        "Log full state to console", "Show stage strip (scene / emission / occlusion / cascade)",
        "Cascades (lower = cheaper)", "Follow world clock", "12:00 (phase 0.5)", "sky 1 1 1   emitter gain 0.1",
        "Curves: RC_SKY_KEYS / RC_EMITTER_GAIN_KEYS. Scrub the hour under Day/Night.",
        "count 6, probe spacing 4 px, field 1/4 resolution, 32 steps/ray",
        "  c0: [0, 4) px, 4 dirs, pyramid level 0", "  c2: [20, 84) px, 64 dirs, pyramid level 0",
        "  c3: [84, 340) px, 256 dirs, pyramid level 2", "  c5: [1364, 5460) px, 4096 dirs, pyramid level 5"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
  EXPECT_EQ(text.find("Emitter gain"), std::string::npos) << "the manual controls only while not following";

  // 07:00's phase as an f32 stands for 06:59:59.999: still 07:00 on the page.
  render_frame_state.day_phase = world_clock_phase(7 * 3600);
  text = panel_text();
  EXPECT_NE(text.find("07:00 (phase "), std::string::npos) << text;

  rc_settings.follow_world_clock = false;
  text = panel_text();
  EXPECT_NE(text.find("Emitter gain"), std::string::npos) << text;
  EXPECT_EQ(text.find("Curves:"), std::string::npos) << text;

  // Switched off: the reason, the two lines instead of the sliders, and counters that stay 0.
  rc_settings.enabled = false;
  render_radiance_cascade_inputs();
  text = panel_text();
  for (const char* line : {"not running: disabled (rc_settings.enabled = false)",
                           "last frame: emitters=0 occluders=0/16384 (culled 0, dropped 0, 0 draws)",
                           "Off: the world renders straight to the swapchain and the day cycle is",
                           "world_clock_tint's flat multiply again -- no lamps, no shadows."}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
  EXPECT_EQ(text.find("Cascades (lower"), std::string::npos) << text;
}

}  // namespace lighting_inputs_testing
