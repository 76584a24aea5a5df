// The client's chunk lifecycle with the shell's real job groups and a fake clock (the tests set
// the client's running time and the presentation clock): subscription only in the game, the
// login's resubscription, the fade, the suspension of a chunk's objects and the eviction of
// distant chunks with the unsubscription sent for each.
#include "presentation/world_view/chunk_lifecycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/renderer/frame/render_commands.h"
#include "engine/renderer/texture/asset_fallback.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "game/block/block_world.h"
#include "game/entity/entity_storage.h"
#include "game/item/item_pool.h"
#include "game/object/default_objects.h"
#include "game/world/world_ports.h"
#include "presentation/world_view/chunk_render_data.h"
#include "presentation/world_view/world_view_installation.h"
#include "support/log_capture.h"
#include "targets/client/client_time.h"
#include "targets/client/network/client_network.h"
#include "targets/client/replication/client_world.h"
#include "targets/client/replication/replicated_items.h"
#include "targets/client/replication/replicated_stores.h"
#include "targets/client/replication/replication.h"
#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/frame_timing.h"

namespace chunk_lifecycle_testing {

using Key = std::pair<s64, s64>;
Key at(chunk_key key) { return {key.x, key.y}; }
chunk_key key_of(Key k) { return make_chunk_key(k.first, k.second); }

// What the client sent the server, in order.
std::vector<Key> subscribed;
std::vector<Key> unsubscribed;

class Chunk_Lifecycle_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    asset_fallback_reset();
    init_texture_manager();
    reset_cdo_registries_for_testing();
    // As the client starts: the world view first, then the replication stores and their ports.
    installation_.install();
    install_client_replication();
    register_block_cdos();
    register_item_cdos();
    register_entity_cdos();
    client_chunk_render_port.subscribe_chunk = [](chunk_key key) { subscribed.push_back(at(key)); };
    client_chunk_render_port.unsubscribe_chunk = [](chunk_key key) { unsubscribed.push_back(at(key)); };
    subscribed.clear();
    unsubscribed.clear();
    client_time = 0;
    frame_clock.simulated = 0;
    game_state = GAME_STATE::MAINMENU;
    init_tilemap();
  }
  void TearDown() override {
    stop_chunk_generation();
    EXPECT_EQ(pending_chunk_tile_work.count, 0);
    EXPECT_EQ(pending_chunk_render_work.count, 0);
    reset_tilemap_chunk_storage();
    reset_client_world_stores();
    reset_client_stockpiles();
    EXPECT_EQ(chunk_render_cache.render_data.count(), 0) << "the render data go with the chunks";
    reset_cdo_registries_for_testing();
    deinit_texture_sheets();
    deinit_texture_manager();
    asset_fallback_reset();
    client_time = 0;
    frame_clock.simulated = 0;
    game_state = GAME_STATE::LOADING;
  }

  // Every line, the verbose timeline lines included; default objects without data files and
  // pictures without a device report themselves here rather than on the terminal.
  World_View_Installation installation_;
  Captured_Log log_{VERBOSE};

  // Collects finished work as the frame loop does until `done` holds.
  static void collect_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      complete_chunk_jobs();
      if (done()) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the chunk jobs never finished";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  static bool ready(chunk_key key) {
    const Chunk* chunk = get_chunk(key);
    return chunk && chunk->generation_state == ChunkGenerationState::READY;
  }

  // A chunk and render data as the pipeline leaves them, without running it.
  static ChunkRenderData* stored_chunk(Key k, ChunkGenerationState chunk_state = ChunkGenerationState::READY,
                                       ChunkRenderGenerationState data_state = ChunkRenderGenerationState::READY,
                                       f32 alpha = 0) {
    Chunk* chunk = init_chunk(key_of(k));
    chunk->generation_state = chunk_state;
    ChunkRenderData* data = init_chunk_render_data(chunk->key);
    data->generation_state = data_state;
    data->visual_alpha = alpha;
    return data;
  }
};

// --- Tilemap -------------------------------------------------------------------------------------

// 32 × zoom pixels per LOD-0 tile: LOD 0 from 24 px, then 1, 2, 3, 4 from 12, 6, 3, 1.5.
TEST_F(Chunk_Lifecycle_Test, TheAutoTerrainLodFollowsTheTileSizeOnScreen) {
  const struct {
    f32 zoom;
    s32 lod;
  } rows[] = {{10, 0}, {1, 0}, {0.75f, 0}, {0.74f, 1}, {0.5f, 1}, {0.375f, 1}, {0.37f, 2}, {0.1875f, 2},
              {0.18f, 3}, {0.09375f, 3}, {0.09f, 4}, {0.046875f, 4}, {0.04f, 5}, {0.001f, 5}};
  for (const auto& row : rows) EXPECT_EQ(auto_terrain_lod_for_zoom(row.zoom), row.lod) << row.zoom;

  // The tilemap's initialisation takes the camera's zoom and starts in automatic mode.
  camera.zoom = 0.5f;
  tilemap.resolved_terrain_lod = tilemap.manual_terrain_lod = 4;
  tilemap.terrain_lod_auto = false;
  init_tilemap();
  camera = Camera{};
  EXPECT_EQ(tilemap.auto_terrain_lod, 1);
  EXPECT_EQ(tilemap.resolved_terrain_lod, 0);
  EXPECT_EQ(tilemap.manual_terrain_lod, 0);
  EXPECT_TRUE(tilemap.terrain_lod_auto);
}

// --- Subscription -------------------------------------------------------------------------------

// Built in the main menu, a chunk is generated and rendered but subscribed only when the login
// resubscribes the READY chunks; one still generating is not counted and subscribes when done.
TEST_F(Chunk_Lifecycle_Test, AChunkPreparedInTheMainMenuSubscribesOnlyAtLogin) {
  start_chunk_generation();
  const chunk_key first = make_chunk_key(2, -3), second = make_chunk_key(-7, 4);
  client_time = 5;
  prepare_chunk(first, true);
  EXPECT_EQ(get_chunk(first)->generation_queued_at, 5.0);
  EXPECT_EQ(log_.count_containing("chunk.timeline client_generation_queued key="), 1u);
  collect_until([&] { return ready(first); });
  ASSERT_NE(get_chunk_render_data(first), nullptr);
  EXPECT_EQ(get_chunk_render_data(first)->generation_state, ChunkRenderGenerationState::READY);
  EXPECT_TRUE(subscribed.empty());
  EXPECT_EQ(get_chunk(first)->subscription_sent_at, 0.0);

  prepare_chunk(second, true);  // not collected: it stays GENERATING_TILES through the login
  ASSERT_EQ(get_chunk(second)->generation_state, ChunkGenerationState::GENERATING_TILES);
  game_state = GAME_STATE::PLAYING;
  client_time = 9;
  log_.clear();
  client_resubscribe_loaded_chunks();
  EXPECT_EQ(log_.count_containing("client.login resubscribed_chunks=1."), 1u);
  EXPECT_EQ(subscribed, std::vector<Key>{at(first)});
  EXPECT_EQ(get_chunk(first)->subscription_sent_at, 9.0);

  client_time = 11;
  collect_until([&] { return ready(second); });
  EXPECT_EQ(subscribed, (std::vector<Key>{at(first), at(second)}));
  EXPECT_EQ(get_chunk(second)->subscription_sent_at, 11.0);
}

// A dropped render build leaves the chunk with EMPTY render data: the next preparation queues it
// again, whether the chunk is READY or still TILES_READY (which nothing else would ever rebuild).
TEST_F(Chunk_Lifecycle_Test, PreparationRequeuesADroppedRenderBuild) {
  start_chunk_generation();
  for (ChunkGenerationState state : {ChunkGenerationState::READY, ChunkGenerationState::TILES_READY}) {
    SCOPED_TRACE(static_cast<int>(state));
    ChunkRenderData* data = stored_chunk({static_cast<s64>(state), 1}, state, ChunkRenderGenerationState::EMPTY);
    prepare_chunk(data->key, true);
    EXPECT_EQ(data->generation_state, ChunkRenderGenerationState::GENERATING);
    EXPECT_EQ(pending_chunk_render_work.count, 1);
    collect_until([&] { return data->generation_state == ChunkRenderGenerationState::READY; });
    EXPECT_TRUE(ready(data->key));
    EXPECT_EQ(pending_chunk_render_work.count, 0);
  }
}

// --- Debug overlay -------------------------------------------------------------------------------

// A READY chunk's outline takes its owning unit's colour, or magenta while its snapshot is
// missing; nothing is drawn with the switch off or while the topology view shows the units.
TEST_F(Chunk_Lifecycle_Test, TheDebugOverlayOutlinesAChunkInItsUnitsColour) {
  start_chunk_generation();
  ChunkRenderData* data = stored_chunk({3, -2});
  Chunk* chunk = get_chunk(data->key);
  const struct {
    const char* name;
    bool overlay, topology, snapshot;
    u64 unit;
    vec4 colour;
    s64 lines;
  } rows[] = {
      {"snapshot missing", true, false, false, 0, {1, 0, 1, 1}, 4},
      {"no owning unit", true, false, true, 0, {0.5f, 0.5f, 0.5f, 1}, 4},
      {"unit 1: entry 0", true, false, true, 1, {0.9f, 0.3f, 0.3f, 1}, 4},
      {"unit 3: entry 2", true, false, true, 3, {0.4f, 0.85f, 0.4f, 1}, 4},
      {"unit 8: entry 7", true, false, true, 8, {0.9f, 0.55f, 0.7f, 1}, 4},
      {"switch off", false, false, true, 1, {}, 0},
      {"topology view shown", true, true, true, 1, {}, 0},
  };
  const bool saved_switch = coordinate_overlay_enabled;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    coordinate_overlay_enabled = row.overlay;
    client_session.topology_debug_units.clear();
    if (row.topology) client_session.topology_debug_units.push_back(TopologyDebugUnit{});
    chunk->authoritative_snapshot_ready = row.snapshot;
    chunk->debug_unit_id = row.unit;
    begin_frame();
    prepare_chunk(chunk->key, true);
    s64 lines = 0;
    for (const RenderCommand& command : render_commands) {
      if (command.kind != static_cast<u8>(RenderCommandKind::Line)) continue;
      lines++;
      EXPECT_EQ(command.line.space, COMMAND_SPACE_WORLD);
      EXPECT_NEAR(command.line.colour.x, row.colour.x, 1e-6);
      EXPECT_NEAR(command.line.colour.y, row.colour.y, 1e-6);
      EXPECT_NEAR(command.line.colour.z, row.colour.z, 1e-6);
    }
    EXPECT_EQ(lines, row.lines);
  }
  coordinate_overlay_enabled = saved_switch;
  client_session.topology_debug_units.clear();
  begin_frame();
}

// --- Snapshot and fade --------------------------------------------------------------------------

TEST_F(Chunk_Lifecycle_Test, TheSnapshotStartsTheFadeOnceAndLeavingTheBoundsFadesOut) {
  const Chunk_Rect bounds{{0, 0}, {3, 3}}, elsewhere{{10, 10}, {12, 12}};
  ChunkRenderData* data = stored_chunk({1, 1});
  ChunkRenderData* never = stored_chunk({2, 1});
  Chunk* chunk = get_chunk(data->key);
  const f32 t = 100;
  frame_clock.simulated = t;
  log_.clear();
  mark_chunk_initialized(chunk);
  EXPECT_EQ(log_.count_containing("client_ready_received key=(1, 1)"), 1u);
  EXPECT_EQ(log_.count_containing("subscribe_to_ready_ms=-1"), 1u) << "never subscribed";
  EXPECT_EQ(chunk->fog_reveal_start, t);
  EXPECT_TRUE(chunk->authoritative_snapshot_ready);

  const struct {
    f32 now;
    Chunk_Rect bounds;
    f32 alpha;
    bool presented;
  } steps[] = {
      {t, bounds, 0, false},  // the first update only stamps the time
      {t + 0.3f, bounds, 0.5f, true},
      {t + 0.6f, bounds, 1, true},
      {t + 0.9f, elsewhere, 0.5f, false},  // out of the bounds it is not presented at all
      {t + 1.2f, elsewhere, 0, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.now - t);
    if (step.now == t + 0.6f) {
      // A second snapshot end keeps the fade where it started.
      frame_clock.simulated = t + 0.6;
      mark_chunk_initialized(chunk);
      EXPECT_EQ(chunk->fog_reveal_start, t);
    }
    update_chunk_visibility(step.bounds, step.now);
    EXPECT_NEAR(data->visual_alpha, step.alpha, 1e-3);
    EXPECT_EQ(chunk_is_visually_presented(data->key, step.bounds), step.presented);
    // Without its snapshot a chunk stays faded out, even inside the bounds.
    EXPECT_EQ(never->visual_alpha, 0);
    EXPECT_FALSE(chunk_is_visually_presented(never->key, bounds));
  }
}

// --- Suspension ---------------------------------------------------------------------------------

namespace {

template <typename Kind>
void add_creature(u64 id, vec2 p, ENTITY_STATE state) {
  Kind creature{};
  creature.entity.id = entity_id{id};
  creature.entity.p = world_pos{p};
  creature.entity.lifecycle_state = state;
  ASSERT_TRUE(entity_storage_add(client_entity_storage, creature));
}

void add_stack(u64 id, ItemOwner owner, vec2l tile) {
  ItemStack stack;
  stack.id = id;
  stack.item_type = &type_info_Log;
  stack.count = 1;
  ItemSlot slot;
  slot.owner = owner;
  slot.pos = world_tile{tile};
  slot.state = ITEM_SLOT_STATE::OCCUPIED;
  ASSERT_TRUE(materialize_item(stack, slot)) << id;
}

}  // namespace

TEST_F(Chunk_Lifecycle_Test, SuspendingAChunkDropsItsObjectsAndKeepsDestroyedOrFrozenCreatures) {
  const chunk_key key = make_chunk_key(2, -1);
  const vec2l first_tile{64, -32};  // the chunk's first tile
  const vec2 on_first_tile{64 * 32 + 16, -32 * 32 + 16};
  stored_chunk(at(key));
  stored_chunk({3, -1});
  Chunk* chunk = get_chunk(key);
  chunk->authoritative_snapshot_ready = true;
  chunk->fog_reveal_start = 4;
  chunk->debug_unit_id = 9;
  chunk->debug_node_id_count = 3;
  chunk->tiles[0] = TILE_TYPE::WATER;

  add_creature<Quorl>(5, on_first_tile, ENTITY_STATE::NONE);
  add_stack(101, {OWNER_KIND::ENTITY, 5}, first_tile);
  add_stack(102, {OWNER_KIND::ENTITY, 5}, first_tile);
  add_creature<Cow>(6, on_first_tile, ENTITY_STATE::DESTROYED);
  add_creature<Pig>(7, on_first_tile, ENTITY_STATE::FROZEN);
  add_creature<Quorl>(8, {96 * 32 + 16, -32 * 32 + 16}, ENTITY_STATE::NONE);  // next chunk east
  add_stack(103, {OWNER_KIND::ENTITY, 8}, {96, -32});
  add_stack(104, {OWNER_KIND::SIMULATION_UNIT, 0}, {70, -10});  // loose, in the chunk
  add_stack(105, {OWNER_KIND::SIMULATION_UNIT, 0}, {96, -10});  // loose, next chunk
  Workshop workshop{};
  workshop.block.id = 300;
  workshop.block.pos = vec2l{80, -20};
  ASSERT_TRUE(insert_block_into_world_storage(chunk, workshop));
  add_stack(106, {OWNER_KIND::WORKSHOP, 300}, {80, -20});
  Stockpile inside{}, outside{};
  inside.id = 1;
  inside.start = world_tile{{65, -31}};
  outside.id = 2;
  outside.start = world_tile{{96, -31}};
  client_stockpiles.set(1, inside);
  client_stockpiles.set(2, outside);

  chunk_suspended(key);

  EXPECT_EQ(get_entity_raw(5), nullptr);
  for (u64 stack : {101, 102, 104, 106}) EXPECT_EQ(get_item_raw(stack), nullptr) << stack;
  for (u64 kept : {6, 7, 8}) EXPECT_NE(get_entity_raw(kept), nullptr) << kept;
  for (u64 stack : {103, 105}) EXPECT_NE(get_item_raw(stack), nullptr) << stack;
  EXPECT_EQ(client_world_item_slots.slots.count, 1);
  EXPECT_EQ(chunk->blocks.count, 0);
  EXPECT_EQ(client_stockpiles.find(1), nullptr);
  EXPECT_NE(client_stockpiles.find(2), nullptr);
  // The snapshot state goes; tiles, state and render data stay for the next snapshot.
  EXPECT_FALSE(chunk->authoritative_snapshot_ready);
  EXPECT_EQ(chunk->fog_reveal_start, -1);
  EXPECT_EQ(chunk->debug_unit_id, 0u);
  EXPECT_EQ(chunk->debug_node_id_count, 0);
  EXPECT_EQ(chunk->tiles[0], TILE_TYPE::WATER);
  EXPECT_EQ(chunk->generation_state, ChunkGenerationState::READY);
  EXPECT_NE(get_chunk_render_data(key), nullptr);
}

// --- Eviction -----------------------------------------------------------------------------------

// The render rectangle holds its 64 records throughout; the camera sees one ring more and sits at
// its centre, so (-4, 4) and (11, 4) lie equally far from it. Each case adds its records beyond
// the rectangle and removes what is left of them afterwards (a record costs 225 KB to make).
TEST_F(Chunk_Lifecycle_Test, EvictionDropsOnlyRecordsBeyondSixtyFourFarthestFirst) {
  const Chunk_Rect render{{0, 0}, {7, 7}}, view{{-1, -1}, {8, 8}};
  const vec2 camera_at{4 * 1024, 4 * 1024};
  enum Kind { READY_FADED, READY_VISIBLE, DROPPED_BUILD, BUILDING };
  struct Extra {
    Key key;
    Kind kind;
  };
  const struct {
    const char* name;
    std::vector<Extra> extras;
    std::vector<Key> evicted;  // in order; empty with `tie`
    bool tie = false;          // both extras go, the one stored first first
  } cases[] = {
      {"64 records: nothing goes", {}, {}},
      {"one more, faded out outside the rectangle: it goes", {{{20, 20}, READY_FADED}}, {{20, 20}}},
      {"in view and still visible: stays", {{{8, 4}, READY_VISIBLE}}, {}},
      {"in view and faded out: goes", {{{8, 4}, READY_FADED}}, {{8, 4}}},
      {"out of view and visible: goes at once", {{{9, 4}, READY_VISIBLE}}, {{9, 4}}},
      {"equal distances: the first stored goes first", {{{-4, 4}, READY_FADED}, {{11, 4}, READY_FADED}}, {}, true},
      {"farthest first, down to 64", {{{10, 10}, READY_FADED}, {{20, 20}, READY_FADED}}, {{20, 20}, {10, 10}}},
      {"a refused chunk ends the pass", {{{20, 20}, DROPPED_BUILD}}, {}},
      {"a refused chunk is skipped for the next", {{{20, 20}, DROPPED_BUILD}, {{10, 10}, READY_FADED}}, {{10, 10}}},
      {"render data being built is no candidate", {{{20, 20}, BUILDING}}, {}},
  };
  for (s64 i = 0; i < 64; i++) stored_chunk({i % 8, i / 8});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unsubscribed.clear();
    for (const Extra& extra : c.extras) {
      switch (extra.kind) {
        case READY_FADED: stored_chunk(extra.key); break;
        case READY_VISIBLE:
          stored_chunk(extra.key, ChunkGenerationState::READY, ChunkRenderGenerationState::READY, 0.5f);
          break;
        case DROPPED_BUILD:
          stored_chunk(extra.key, ChunkGenerationState::TILES_READY, ChunkRenderGenerationState::EMPTY);
          break;
        case BUILDING:
          stored_chunk(extra.key, ChunkGenerationState::TILES_READY, ChunkRenderGenerationState::GENERATING);
          break;
      }
    }
    std::vector<Key> expected = c.evicted;
    if (c.tie) {
      for (const ChunkRenderData& data : chunk_render_cache.render_data_storage) {
        if (data.key.x > render.max.x || data.key.x < render.min.x) expected.push_back(at(data.key));
      }
    }

    EXPECT_EQ(evict_distant_chunks_from(render, view, camera_at), static_cast<s64>(expected.size()));

    EXPECT_EQ(unsubscribed, expected);
    EXPECT_EQ(chunk_render_cache.render_data.count(), 64 + static_cast<s64>(c.extras.size() - expected.size()));
    for (const Key& gone : expected) {
      EXPECT_EQ(get_chunk(key_of(gone)), nullptr);
      EXPECT_EQ(get_chunk_render_data(key_of(gone)), nullptr);
    }
    for (const Extra& extra : c.extras) {
      Chunk* chunk = get_chunk(key_of(extra.key));
      if (!chunk) continue;
      EXPECT_EQ(std::count(expected.begin(), expected.end(), extra.key), 0);
      // Clear the way for the next case.
      chunk->generation_state = ChunkGenerationState::READY;
      get_chunk_render_data(chunk->key)->generation_state = ChunkRenderGenerationState::READY;
      ASSERT_TRUE(remove_chunk(chunk->key));
    }
  }
}

// The pass itself reads the camera: with the camera at the origin on a 1920 x 1080 view the
// render rectangle is chunks -1..0, and of 65 records the farthest outside goes.
TEST_F(Chunk_Lifecycle_Test, EvictionReadsTheCamera) {
  const vec2 saved_canvas = client_viewport.canvas;
  client_viewport.canvas = {1920, 1080};
  init_camera();
  for (s64 i = 0; i < 65; i++) stored_chunk({i % 13 - 6, i / 13 - 2});  // -6..6 by -2..2
  evict_distant_chunks();
  client_viewport.canvas = saved_canvas;
  ASSERT_EQ(unsubscribed.size(), 1u);
  // Distances run to the chunks' centres: (6, 2) is the farthest corner from (0, 0).
  EXPECT_EQ(unsubscribed[0], (Key{6, 2}));
}

}  // namespace chunk_lifecycle_testing
