// The world render pass of one client frame beside a floor loop, in the same run.
//
// World: the 10 x 10 chunk window round the camera, every chunk READY and faded in, every tile
// holding a block (102,400 trees and bushes), and 1,000 or 10,000 creatures (half quorls, a
// quarter cows, a quarter pigs) spread over the window, every sprite on an uploaded stand-in
// texture so each queues its command; in the on-screen case the creatures are spread over the LOD-0
// view instead, every one of them on screen. Frame: game_render then render_radiance_cascade_inputs on
// stand-in cascade targets (command building only; nothing is encoded or waited for), at LOD 0
// (zoom 0.75, the widest LOD-0 view: 8 chunks, 8,192 blocks drawn one by one) and at LOD 2
// (zoom 0.1875: every chunk in view, its blocks as impostors).
// Floor: one loop reading each creature's position and each block's id once.
// Counters: frame_ms, floor_ms, x_floor (frame over floor) and frame_pct (of the 16.6 ms frame).
// Target: 10,000 creatures at LOD 0, also all of them on screen, within 25 % of the frame and
// within 10x the floor.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <string_view>

#include "engine/animation/animation.h"
#include "engine/log/log.h"
#include "engine/quiet_log.h"
#include "engine/memory.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/renderer/radiance/radiance_cascades.h"
#include "engine/renderer/render_target_stand_in.h"
#include "engine/renderer/sprite/sprite.h"
#include "engine/renderer/texture/asset_fallback.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "game/block/block_world.h"
#include "game/entity/entity_storage.h"
#include "game/object/default_objects.h"
#include "presentation/game_frame/game_frame.h"
#include "presentation/world_view/camera.h"
#include "presentation/world_view/chunk_render_data.h"
#include "presentation/world_view/lighting_inputs.h"
#include "presentation/world_view/world_view.h"
#include "targets/client/replication/client_world.h"
#include "targets/client/replication/replicated_stores.h"
#include "targets/client/replication/replication.h"
#include "targets/shared/graphical_foundation/client_shell.h"

namespace {

using Clock = std::chrono::steady_clock;
f64 seconds_since(Clock::time_point start) { return std::chrono::duration<f64>(Clock::now() - start).count(); }

constexpr f64 FRAME_MS = 1000.0 / 60.0;
constexpr s64 WINDOW_MIN = -5, WINDOW_MAX = 4;  // the 10 x 10 chunk window round (0, 0)

// A 64 x 64 texture marked uploaded (its GPU side is never touched: nothing is encoded) under a
// sheet of one cell, and a one-frame animation over it for the quorls.
void register_stand_in_pictures() {
  Texture texture;
  texture.name = "bench_texture";
  texture.path = "bench_texture";
  texture.width = texture.height = 64;
  texture.channels = 4;
  texture.uploaded = true;
  register_texture(texture);
  TextureCell cell;
  cell.name = string_view_of("mark");
  cell.st1 = {1, 1};
  cell.anchor = {0.5f, 1.0f};
  TextureSheet sheet;
  sheet.name = string_view_of("bench_sheet");
  sheet.texture = string_view_of("bench_texture");
  sheet.cells = array_view(&cell, 1);
  register_texture_sheet(sheet);
  String frame = string_view_of("mark");
  Animation walk;
  walk.name = string_view_of("bench_walk");
  walk.texture_sheet = string_view_of("bench_sheet");
  walk.sprites = array_view(&frame, 1);
  walk.frames_per_second = 10;
  walk.anchor = {0.5f, 1.0f};
  set({"bench_walk"}, walk);
}
void mark(Sprite* sprite, vec2 size) { init_sprite(sprite, {"bench_sheet"}, {"mark"}, size, false); }

struct World {
  RenderTarget scene, fields[RC_FIELD_LEVELS], cascades[RC_CASCADE_TARGETS];

  // `view`: the creatures' scatter, the whole window or the view (width × height world pixels
  // round the camera).
  World(s64 creatures, vec2 view) {
    asset_fallback_reset();
    init_texture_manager();
    reset_cdo_registries_for_testing();
    install_world_view();
    install_game_frame();
    install_client_replication();
    install_animation_asset_ports();
    register_block_cdos();
    register_item_cdos();
    register_entity_cdos();
    init_tilemap();
    register_stand_in_pictures();
    client_viewport.canvas = {1920, 1080};
    camera = Camera{};
    place_camera({0, 0});

    u64 next_id = 1;
    for (s64 cy = WINDOW_MIN; cy <= WINDOW_MAX; cy++) {
      for (s64 cx = WINDOW_MIN; cx <= WINDOW_MAX; cx++) {
        Chunk* chunk = init_chunk(make_chunk_key(cx, cy));
        for (TILE_TYPE& tile : chunk->tiles) tile = TILE_TYPE::GRASS;
        chunk->generation_state = ChunkGenerationState::READY;
        ChunkRenderData* data = init_chunk_render_data(chunk->key);
        data->generation_state = ChunkRenderGenerationState::READY;
        data->visual_alpha = 1;
        for (s64 i = 0; i < CHUNK_TILE_COUNT; i++) {
          const vec2l pos{cx * 32 + i % 32, cy * 32 + i / 32};
          if (i % 2 == 0) {
            Tree tree{};
            tree.block.id = next_id++;
            tree.block.pos = pos;
            mark(&tree.block.sprite, {32, 64});
            insert_block_into_world_storage(chunk, tree);
          } else {
            Bush bush{};
            bush.block.id = next_id++;
            bush.block.pos = pos;
            mark(&bush.block.sprite, {32, 32});
            insert_block_into_world_storage(chunk, bush);
          }
        }
      }
    }
    // Creatures on a fixed scatter over the window.
    u64 state = 0x9E3779B97F4A7C15ull;
    auto next = [&state] {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      return f32((state >> 33) % 10240) / 10240.0f;
    };
    const bool in_view = view.x > 0;
    for (s64 i = 0; i < creatures; i++) {
      const vec2 p = in_view ? vec2{(next() - 0.5f) * view.x, (next() - 0.5f) * view.y}
                             : vec2{next() * 10240 + f32(WINDOW_MIN * 1024), next() * 10240 + f32(WINDOW_MIN * 1024)};
      const u64 id = next_id++;
      if (i % 4 < 2) {
        Quorl quorl{};
        quorl.entity.id = entity_id{id};
        quorl.entity.p = world_pos{p};
        quorl.entity.v = {3, -3};
        mark(&quorl.shadow, {24, 8});
        init_animated_sprite(&quorl.animation, animation_id{"bench_walk"}, {32, 32}, false);
        entity_storage_add(client_entity_storage, quorl);
      } else if (i % 4 == 2) {
        Cow cow{};
        cow.entity.id = entity_id{id};
        cow.entity.p = world_pos{p};
        mark(&cow.shadow, {32, 8});
        mark(&cow.sprite, {48, 32});
        entity_storage_add(client_entity_storage, cow);
      } else {
        Pig pig{};
        pig.entity.id = entity_id{id};
        pig.entity.p = world_pos{p};
        mark(&pig.shadow, {24, 8});
        mark(&pig.sprite, {32, 24});
        entity_storage_add(client_entity_storage, pig);
      }
    }

    // Cascade targets that pass the validity test; the falloff texture counts as made.
    scene = stand_in_render_target(1920, 1080);
    rc_targets.scene = &scene;
    for (s32 i = 0; i < RC_FIELD_LEVELS; i++) {
      fields[i] = stand_in_render_target(1296 >> i, 729 >> i);
      rc_targets.fields[i] = &fields[i];
    }
    for (s32 j = 0; j < RC_CASCADE_TARGETS; j++) {
      cascades[j] = stand_in_render_target(960, 540);
      rc_targets.cascades[j] = &cascades[j];
    }
    rc_light_texture = Texture{};
    rc_light_texture.uploaded = true;
  }
  ~World() {
    begin_frame();
    rc_targets = Rc_Targets{};
    rc_light_texture = Texture{};
    reset_tilemap_chunk_storage();
    reset_client_world_stores();
    reset_client_stockpiles();
    reset_chunk_render_cache();
    deinit_animations();
    reset_cdo_registries_for_testing();
    deinit_texture_sheets();
    deinit_texture_manager();
    asset_fallback_reset();
  }
};

// Each creature's position and each block's id read once.
f64 floor_loop() {
  f64 sum = 0;
#define QUORLS_TOUCH_ENTITY(Kind, name) \
  for (const Kind& record : client_entity_storage._##name) sum += record.entity.p.x + record.entity.p.y;
  QUORLS_KINDS_ENTITY(QUORLS_TOUCH_ENTITY)
#undef QUORLS_TOUCH_ENTITY
  for (Chunk& chunk : tilemap.chunk_storage) {
#define QUORLS_TOUCH_KIND(Kind, name) \
  for (const Kind& record : chunk.blocks._##name) sum += f64(record.block.id);
    QUORLS_KINDS_BLOCK(QUORLS_TOUCH_KIND)
#undef QUORLS_TOUCH_KIND
  }
  return sum;
}

void BM_ClientWorldFrame(benchmark::State& state) {
  Quiet_Log quiet;
  const s64 creatures = state.range(0);
  const s64 lod = state.range(1);
  const bool on_screen = state.range(2) != 0;
  const f32 zoom = lod == 0 ? 0.75f : 0.1875f;
  World world(creatures, on_screen ? vec2{1920 / zoom, 1080 / zoom} : vec2{0, 0});
  camera.zoom = zoom;
  renderer_set_frame_state(nullptr, 1920, 1080, 1, 1, {0, 0}, camera.pos, camera.zoom, 0, 0.5f, 0);

  f64 frame_seconds = 0, floor_seconds = 0;
  u64 commands = 0;
  for (auto _ : state) {
    begin_frame();
    reset_temporary_storage();
    Clock::time_point start = Clock::now();
    game_render();
    render_radiance_cascade_inputs();
    frame_seconds += seconds_since(start);
    commands = render_commands.size();
    start = Clock::now();
    benchmark::DoNotOptimize(floor_loop());
    floor_seconds += seconds_since(start);
  }
  const f64 n = f64(state.iterations());
  const f64 frame_ms = frame_seconds / n * 1000.0;
  const f64 floor_ms = floor_seconds / n * 1000.0;
  state.counters["frame_ms"] = frame_ms;
  state.counters["floor_ms"] = floor_ms;
  state.counters["x_floor"] = frame_ms / floor_ms;
  state.counters["frame_pct"] = frame_ms / FRAME_MS * 100.0;
  state.counters["commands"] = f64(commands);
  state.counters["lod"] = f64(tilemap.resolved_terrain_lod);
}
BENCHMARK(BM_ClientWorldFrame)
    ->ArgNames({"creatures", "lod", "on_screen"})
    ->Args({1000, 0, 0})
    ->Args({10000, 0, 0})
    ->Args({10000, 0, 1})
    ->Args({1000, 2, 0})
    ->Args({10000, 2, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace
