// The game frame over the command list and the client stores, with a fake client clock: the
// terrain LOD rule, the camera-save throttle (and its reset by a position from the server), the
// fixed step's quorl animation, and the world pass's culling of creatures and stacks by their
// chunk with each drawn at its chunk's fade.
#include "presentation/game_frame/game_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "engine/animation/animation.h"
#include "engine/metrics.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/renderer/sprite/sprite.h"
#include "engine/renderer/texture/asset_fallback.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "game/block/block_world.h"
#include "game/entity/entity_storage.h"
#include "game/item/item_pool.h"
#include "game/object/default_objects.h"
#include "game/world/world_ports.h"
#include "engine/ui/ui_node.h"
#include "presentation/interaction/selection.h"
#include "presentation/world_view/camera.h"
#include "presentation/world_view/chunk_lifecycle.h"
#include "presentation/world_view/chunk_render_data.h"
#include "presentation/world_view/object_render.h"
#include "presentation/world_view/world_view_installation.h"
#include "support/log_capture.h"
#include "targets/client/client_time.h"
#include "targets/client/network/client_network.h"
#include "targets/client/replication/client_world.h"
#include "targets/client/replication/replicated_items.h"
#include "targets/client/replication/replicated_stores.h"
#include "targets/client/replication/replication.h"
#include "targets/shared/graphical_foundation/client_hooks.h"
#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/frame_loop.h"

namespace game_frame_testing {

class Game_Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    asset_fallback_reset();
    init_texture_manager();
    reset_cdo_registries_for_testing();
    installation_.install();
    install_game_frame();
    install_client_replication();
    register_block_cdos();
    register_item_cdos();
    register_entity_cdos();
    init_tilemap();
    saved_canvas_ = client_viewport.canvas;
    // 800 × 600 world pixels round (0, 0): chunks -1..0 both ways are in view.
    client_viewport.canvas = {800, 600};
    camera = Camera{};
    client_time = 0;
    frame_clock.simulated = 0;
    last_saved_camera_pos = {0, 0};
    last_camera_save_time = -1000.0;
    tilemap.terrain_lod_auto = true;
    tilemap.manual_terrain_lod = 0;
    begin_frame();
  }
  void TearDown() override {
    begin_frame();
    sprite_opacity_multiplier = 1.0f;
    reset_tilemap_chunk_storage();
    reset_client_world_stores();
    reset_client_stockpiles();
    reset_chunk_render_cache();
    reset_cdo_registries_for_testing();
    deinit_animations();  // the fallback animations the quorls' steps made
    deinit_texture_sheets();
    deinit_texture_manager();
    asset_fallback_reset();
    client_viewport.canvas = saved_canvas_;
    camera = Camera{};
    client_time = 0;
    tilemap.terrain_lod_auto = true;
    tilemap.manual_terrain_lod = 0;
  }

  // A READY chunk with READY render data at this fade.
  static void presented(s64 x, s64 y, f32 alpha) {
    Chunk* chunk = init_chunk(make_chunk_key(x, y));
    chunk->generation_state = ChunkGenerationState::READY;
    ChunkRenderData* data = init_chunk_render_data(chunk->key);
    data->generation_state = ChunkRenderGenerationState::READY;
    data->visual_alpha = alpha;
  }

  // A texture the sprites may draw (no GPU: the commands carry its address only) and its sheet.
  void register_mark_sheet() {
    Texture texture;
    texture.name = "mark_texture";
    texture.path = "mark_texture";
    texture.width = texture.height = 4;
    texture.channels = 4;
    texture.uploaded = true;
    ASSERT_NE(register_texture(texture), nullptr);
    TextureCell cell;
    cell.name = string_view_of("mark");
    cell.st1 = {1, 1};
    TextureSheet sheet;
    sheet.name = string_view_of("marks");
    sheet.texture = string_view_of("mark_texture");
    sheet.cells = array_view(&cell, 1);
    ASSERT_NE(register_texture_sheet(sheet), nullptr);
  }
  static void mark(Sprite* sprite) { init_sprite(sprite, {"marks"}, {"mark"}, {8, 8}, false); }

  // The world sprites queued: {depth, alpha} of every textured quad in layer 1.
  static std::vector<std::pair<s32, f32>> world_sprites() {
    std::vector<std::pair<s32, f32>> found;
    for (const RenderCommand& c : render_commands) {
      if (c.kind != u8(RenderCommandKind::TexturedQuad)) continue;
      EXPECT_EQ(c.order.layer, 1u);
      found.push_back({c.order.depth, c.textured_quad.colour.w});
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  Captured_Log log_{NORMAL, false};
  World_View_Installation installation_;
  vec2 saved_canvas_{};
};

template <typename Kind>
Kind* add_creature(u64 id, vec2 p, ENTITY_STATE state) {
  Kind creature{};
  creature.entity.id = entity_id{id};
  creature.entity.p = world_pos{p};
  creature.entity.lifecycle_state = state;
  EXPECT_TRUE(entity_storage_add(client_entity_storage, creature));
  return find_client_entity_of_kind<Kind>(id);
}

void add_stack(u64 id, s64 count, ItemOwner owner, vec2l tile) {
  ItemStack stack;
  stack.id = id;
  stack.item_type = &type_info_Log;
  stack.count = count;
  ItemSlot slot;
  slot.owner = owner;
  slot.pos = world_tile{tile};
  slot.state = ITEM_SLOT_STATE::OCCUPIED;
  ASSERT_TRUE(materialize_item(stack, slot)) << id;
}

// --- Terrain LOD ---------------------------------------------------------------------------------

TEST_F(Game_Frame, TheTerrainLodFollowsTheZoomOrTheClampedManualChoice) {
  struct Case {
    f32 zoom;
    bool automatic;
    s32 manual;
    u64 lod;
    s32 manual_after;
  };
  const Case cases[] = {
      {0.75f, true, 0, 0, 0},    // 24 px per tile
      {0.7499f, true, 0, 1, 0},  // just under 24 px
      {0.04f, true, 0, 5, 0},    // 1.28 px
      {1.0f, false, 9, 5, 5},    // the manual value is brought into range and stored back
      {1.0f, false, -3, 0, 0},
      {0.04f, false, 2, 2, 2},  // the manual choice wins over the zoom
  };
  for (const Case& c : cases) {
    camera.zoom = c.zoom;
    tilemap.terrain_lod_auto = c.automatic;
    tilemap.manual_terrain_lod = c.manual;
    EXPECT_EQ(resolve_terrain_lod(), c.lod) << c.zoom << " " << c.manual;
    EXPECT_EQ(tilemap.resolved_terrain_lod, s32(c.lod));
    EXPECT_EQ(tilemap.manual_terrain_lod, c.manual_after);
    EXPECT_EQ(tilemap.auto_terrain_lod, auto_terrain_lod_for_zoom(c.zoom)) << "kept for the debug panel";
  }
}

// --- Camera save ---------------------------------------------------------------------------------

TEST_F(Game_Frame, TheCameraIsSavedAfterTwoSecondsAndOneTileOfMovement) {
  // The first save goes as soon as the camera is a tile from the origin.
  place_camera({40, 0});
  client_maybe_save_camera_position();
  EXPECT_EQ(last_camera_save_time, 0.0);
  EXPECT_EQ(last_saved_camera_pos, (vec2{40, 0}));

  // 31.9 px away: never, however long it waits.
  place_camera({40, 31.9f});
  for (f64 t : {1.0, 2.0, 50.0, 5000.0}) {
    client_time = t;
    EXPECT_FALSE(client_camera_position_needs_save()) << t;
    client_maybe_save_camera_position();
  }
  EXPECT_EQ(last_camera_save_time, 0.0);

  // 40 px away: only once 2.0 s of client time have passed since the save.
  client_time = 7000.0;
  place_camera({40, 40});
  client_maybe_save_camera_position();
  EXPECT_EQ(last_camera_save_time, 7000.0);
  place_camera({40, 80});
  client_time = 7001.99;
  client_maybe_save_camera_position();
  EXPECT_EQ(last_camera_save_time, 7000.0);
  client_time = 7002.0;
  client_maybe_save_camera_position();
  EXPECT_EQ(last_camera_save_time, 7002.0);
  EXPECT_EQ(last_saved_camera_pos, (vec2{40, 80}));
}

// A position from the server (the login reply, a camera snapshot) restarts the throttle there.
TEST_F(Game_Frame, AfterALoginTheFirstSaveWaitsTwoSecondsAndATileFromTheReceivedPoint) {
  ASSERT_NE(client_session_port.reset_camera_save_baseline, nullptr);
  client_time = 100.0;
  client_session_port.place_camera({5000, 5000});
  client_session_port.reset_camera_save_baseline({5000, 5000}, client_time);
  EXPECT_FALSE(client_camera_position_needs_save()) << "far from the origin, but the server gave this point";
  place_camera({5040, 5000});
  client_time = 101.9;
  EXPECT_FALSE(client_camera_position_needs_save());
  client_time = 102.0;
  EXPECT_TRUE(client_camera_position_needs_save());
  place_camera({5020, 5000});
  EXPECT_FALSE(client_camera_position_needs_save());
}

// --- Fixed step and world pass ------------------------------------------------------------------

TEST_F(Game_Frame, FrozenQuorlsAreAnimatedAndDrawnDestroyedOnesNeither) {
  register_mark_sheet();
  presented(0, 0, 1.0f);
  presented(-1, 0, 0.5f);
  Chunk* unready = init_chunk(make_chunk_key(0, -1));
  unready->generation_state = ChunkGenerationState::GENERATING_TILES;

  Quorl* live = add_creature<Quorl>(1, {-100, 150}, ENTITY_STATE::NONE);  // chunk (-1, 0), half faded
  Quorl* frozen = add_creature<Quorl>(2, {100, 100}, ENTITY_STATE::FROZEN);
  Quorl* destroyed = add_creature<Quorl>(3, {200, 200}, ENTITY_STATE::DESTROYED);
  Quorl* hidden = add_creature<Quorl>(4, {100, -100}, ENTITY_STATE::NONE);  // chunk not READY
  Cow* cow = add_creature<Cow>(5, {300, 300}, ENTITY_STATE::NONE);
  Pig* pig = add_creature<Pig>(6, {300, 400}, ENTITY_STATE::NONE);
  for (Quorl* q : {live, frozen, destroyed, hidden}) {
    ASSERT_NE(q, nullptr);
    q->entity.v = {3, -3};
    mark(&q->shadow);
  }
  mark(&cow->shadow);
  mark(&cow->sprite);
  mark(&pig->shadow);

  ASSERT_NE(client_hooks.game_update, nullptr);
  client_hooks.game_update(1.0f / 60);
  EXPECT_EQ(live->direction, QUORL_DIRECTION::NORTH);
  EXPECT_EQ(frozen->direction, QUORL_DIRECTION::NORTH);
  EXPECT_EQ(hidden->direction, QUORL_DIRECTION::NORTH) << "animation does not depend on being seen";
  EXPECT_EQ(destroyed->direction, QUORL_DIRECTION::NONE);

  ASSERT_NE(client_hooks.game_render, nullptr);
  client_hooks.game_render();
  // Shadows 4 px above a quorl or cow, 8 px below a pig; the body sprites at the position.
  const std::vector<std::pair<s32, f32>> expected{{96, 1.0f}, {146, 0.5f}, {296, 1.0f}, {300, 1.0f}, {408, 1.0f}};
  EXPECT_EQ(world_sprites(), expected);
  EXPECT_EQ(sprite_opacity_multiplier, 1.0f) << "put back after the passes";
}

TEST_F(Game_Frame, OnlyStacksLyingInTheWorldAreDrawnAtTheirChunksFade) {
  register_mark_sheet();
  // The published default object keeps its own picture's names: put back at the end, they stay
  // referenced for the leak check.
  Sprite* log_sprite = const_cast<Sprite*>(&item_cdo(&type_info_Log)->sprite);
  struct Put_Back {
    Sprite* sprite;
    Sprite kept;
    ~Put_Back() { *sprite = kept; }
  } put_back{log_sprite, *log_sprite};
  mark(log_sprite);
  presented(0, 0, 0.5f);
  Cow* holder = add_creature<Cow>(9, {48, 48}, ENTITY_STATE::NONE);
  ASSERT_NE(holder, nullptr);
  const ItemOwner world{OWNER_KIND::SIMULATION_UNIT, 0};
  add_stack(101, 11, world, {1, 1});
  add_stack(102, 12, {OWNER_KIND::ENTITY, 9}, {2, 2});
  add_stack(103, 13, world, {3, 3});   // handed to a workshop below
  add_stack(104, 14, world, {4, 4});   // handed to an exchange below
  add_stack(105, 15, world, {5, 5});   // destroyed below
  add_stack(106, 16, world, {-3, 6});  // chunk (-1, 0): not loaded
  ASSERT_EQ(client_item_pool.stacks.count, 6);
  // A workshop's or exchange's stack keeps a world tile; only its owner tells it apart.
  client_item_pool.placements[2].owner.kind = OWNER_KIND::WORKSHOP;
  client_item_pool.placements[3].owner.kind = OWNER_KIND::EXCHANGE;
  client_item_pool.stacks[4].state = ITEM_STATE::DESTROYED;

  game_render();
  // The kind's sprite at the tile centre, at the chunk's fade; the cow itself has no picture.
  EXPECT_EQ(world_sprites(), (std::vector<std::pair<s32, f32>>{{48, 0.5f}}));
}

TEST_F(Game_Frame, LodZeroAndLodFiveQueueTheSameTerrainCommands) {
  for (s64 y : {-1, 0}) {
    for (s64 x : {-1, 0}) presented(x, y, 1.0f);
  }
  for (f32 zoom : {1.0f, 0.04f}) {
    begin_frame();
    camera.zoom = zoom;
    game_render();
    s64 terrain = 0;
    for (const RenderCommand& c : render_commands) {
      if (c.kind != u8(RenderCommandKind::Chunk)) continue;
      terrain++;
      EXPECT_EQ(c.order, (RenderOrder{0, 0}));
      EXPECT_EQ(c.chunk.quads_arg2, tilemap.resolved_terrain_lod);
    }
    EXPECT_EQ(terrain, 4) << zoom;
  }
  EXPECT_EQ(tilemap.resolved_terrain_lod, 5);
}

// Every 60th frame at the very verbose level the pass reports the blocks it walked; each section
// is timed under the pass's name.
TEST_F(Game_Frame, ThePassCountsItsBlocksAndTimesItsSections) {
  presented(0, 0, 1.0f);
  Chunk* chunk = get_chunk(make_chunk_key(0, 0));
  for (s64 i = 0; i < 3; i++) {
    Tree tree{};
    tree.block.id = u64(500 + i);
    tree.block.pos = {2 * i, 3};
    if (i == 0) tree.block.state = BLOCK_STATE::BUILDING;
    ASSERT_TRUE(insert_block_into_world_storage(chunk, tree));
  }
  metric_registry_clear_for_testing();
  apply_project_log_level_to_context(VERY_VERBOSE);
  const u64 saved_frame = frame_number;
  for (u64 frame : {59u, 60u}) {
    frame_number = frame;
    begin_frame();
    game_render();
  }
  frame_number = saved_frame;
  apply_project_log_level_to_context(NORMAL);
  EXPECT_EQ(log_.count_containing("[Render] lod="), 1u);
  EXPECT_EQ(log_.count_containing("[Render] lod=0 blocks_seen=3 (1 under construction)"), 1u);

  std::vector<std::string> labels;
  for (const Metric_Sample& row : metric_registry_rows()) {
    if (row.label.find(":game_render:") == std::string_view::npos) continue;
    labels.push_back(std::string(row.label.substr(row.label.rfind(':') + 1)));
    EXPECT_EQ(row.count, 2) << row.label;
  }
  std::sort(labels.begin(), labels.end());
  // The unlabelled one is the block count, whose rows end in the line number.
  ASSERT_EQ(labels.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(labels.begin() + 1, labels.end()),
            (std::vector<std::string>{"Submit Blocks", "Submit Coordinate Diagnostics", "Submit Entities", "Submit Fog",
                                      "Submit Items", "Submit Terrain"}));
  for (const Metric_Sample& row : metric_registry_rows()) {
    if (row.label.find(":game_render:") != std::string_view::npos && row.label.find("Submit") == std::string_view::npos) {
      EXPECT_EQ(row.avg, 3.0) << "blocks, not milliseconds";
    }
  }
  metric_registry_clear_for_testing();
}

// In the game menu the shell drains the steps without the game's update; back in play the next
// frame takes only its own steps.
TEST_F(Game_Frame, TheGameMenuRunsNoStepsAndLeavesNoneToCatchUp) {
  Quorl* quorl = add_creature<Quorl>(1, {100, 100}, ENTITY_STATE::NONE);
  ASSERT_NE(quorl, nullptr);
  quorl->entity.v = {3, -3};
  place_camera({0, 0});
  game_state = GAME_STATE::GAMEMENU;
  frame_clock.accumulator = 0.205;  // twelve steps and a bit
  update_presentation();
  EXPECT_EQ(quorl->direction, QUORL_DIRECTION::NONE);
  EXPECT_EQ(last_camera_save_time, -1000.0);
  EXPECT_LT(frame_clock.accumulator, 1.0 / 60) << "drained";

  game_state = GAME_STATE::PLAYING;
  quorl->entity.v = {3, 3};
  frame_clock.accumulator += 1.0 / 60;
  const f64 before = frame_clock.simulated;
  update_presentation();
  EXPECT_EQ(quorl->direction, QUORL_DIRECTION::SOUTH);
  EXPECT_NEAR(frame_clock.simulated - before, 1.0 / 60, 1e-6) << "one step, no catch-up";
  game_state = GAME_STATE::LOADING;
}

// The tile marker: the drag's box even over the HUD, else the hover square the pre-update placed
// under the cursor, and nothing over the UI without a drag.
TEST_F(Game_Frame, TheTileMarkerIsTheDragBoxOrTheHoverSquareOutsideTheUi) {
  ASSERT_NE(client_hooks.game_pre_update, nullptr);
  frame_input.mouse_in_world = {-10, 40};
  client_hooks.game_pre_update();
  selection_box_min = {64, 64};
  selection_box_max = {160, 96};
  struct Case {
    bool dragging, over_ui;
    std::vector<vec2> corners;  // where the four lines start
  };
  const Case cases[] = {
      {true, false, {{64, 64}, {160, 64}, {160, 96}, {64, 96}}},
      {true, true, {{64, 64}, {160, 64}, {160, 96}, {64, 96}}},
      {false, false, {{-32, 32}, {0, 32}, {0, 64}, {-32, 64}}},
      {false, true, {}},
  };
  for (const Case& c : cases) {
    selecting = c.dragging;
    ui_mouse_over_ui = c.over_ui;
    begin_frame();
    draw_tile_marker();
    std::vector<vec2> starts;
    for (const RenderCommand& command : render_commands) {
      if (command.kind == u8(RenderCommandKind::Line)) starts.push_back(command.line.from);
    }
    EXPECT_EQ(starts, c.corners) << c.dragging << " " << c.over_ui;
  }
  selecting = false;
  ui_mouse_over_ui = false;
  frame_input = VirtualInput{};
  selection_box_min = selection_box_max = hover_square_min = hover_square_max = {};
}

}  // namespace game_frame_testing
