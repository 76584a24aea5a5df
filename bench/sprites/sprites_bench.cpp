// Sprites queued for one frame, beside a baseline in the same run.
//
// Frame10000: 10,000 animated sprites advanced by one 60 Hz frame and queued
// (update_animated_sprite, which resolves each sprite's set and key, then
// render_animated_sprite), beside render_sprite of 10,000 still sprites. Both kinds draw cells of
// the same 32 sheets of 16 cells (every texture uploaded), in world space at scattered positions
// with the y-sorted key: the still ones a random cell each, the animated ones 64 animations of 4
// frames from random starting frames, through 32 sets, a third each under "idle", "walking" and a
// key that falls back to "default". x_still is the animated frame's time over the still one's
// (target: at most 1.5). Each iteration starts from an empty command list (emptied untimed).
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "engine/animation/animated_sprite.h"
#include "engine/animation/animation.h"
#include "engine/format.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/renderer/sprite/sprite.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr s32 SPRITES = 10000;
constexpr s32 SHEETS = 32;
constexpr s32 CELLS = 16;
constexpr s32 ANIMATIONS = 64;
constexpr s32 FRAMES = 4;
constexpr f32 FRAME_SECONDS = 1.0f / 60.0f;

struct Sprite_Scene {
  std::vector<std::string> sheet_ids, cell_ids, animation_ids, set_ids;
  std::vector<Sprite> still;
  std::vector<AnimatedSprite> animated;
  std::vector<vec2> positions;

  Sprite_Scene() {
    init_texture_manager();
    install_animation_asset_ports();
    for (s32 c = 0; c < CELLS; c++) cell_ids.push_back("tree_" + std::to_string(c));
    for (s32 s = 0; s < SHEETS; s++) sheet_ids.push_back("sheet_" + std::to_string(s));
    for (s32 a = 0; a < ANIMATIONS; a++) animation_ids.push_back("animation_" + std::to_string(a));
    for (s32 s = 0; s < SHEETS; s++) set_ids.push_back("set_" + std::to_string(s));
    for (s32 s = 0; s < SHEETS; s++) register_sheet(sheet_ids[size_t(s)]);
    for (s32 a = 0; a < ANIMATIONS; a++) register_animation(a);
    for (s32 s = 0; s < SHEETS; s++) register_set(s);

    std::mt19937 random(7);
    std::uniform_real_distribution<f32> coordinate(0.0f, 4096.0f);
    const char* keys[] = {"idle", "walking", "eating"};
    for (s32 i = 0; i < SPRITES; i++) {
      positions.push_back({coordinate(random), coordinate(random)});
      Sprite sprite;
      init_sprite(&sprite, {sheet_ids[size_t(i % SHEETS)]}, {cell_ids[size_t(random() % CELLS)]}, {32, 32}, false);
      still.push_back(sprite);
      AnimatedSprite playing;
      init_animated_sprite(&playing, animation_set_id{set_ids[size_t(i % SHEETS)]}, animation_key{keys[i % 3]},
                           {32, 32}, false);
      playing.current_frame = s32(random() % FRAMES);
      animated.push_back(playing);
    }
    renderer_set_frame_state(nullptr, 1920, 1080, 1, 1, {0, 0}, {0, 0, 0}, 1, 0, 0.5f, 0);
    set_default_render_target(nullptr, 0);
    render_commands.reserve(size_t(SPRITES));
  }

  // A 64 × 64 texture cut into 16 cells of 16 × 16, marked uploaded (only its address is read).
  void register_sheet(const std::string& id) {
    Texture texture;
    texture.name = id;
    texture.path = id;
    texture.width = texture.height = 64;
    texture.uploaded = true;
    register_texture(texture);
    std::vector<TextureCell> cells(static_cast<size_t>(CELLS));
    for (s32 c = 0; c < CELLS; c++) {
      TextureCell& cell = cells[size_t(c)];
      cell.name = string_view_of(cell_ids[size_t(c)]);
      cell.st0 = {f32(c % 4) * 0.25f, f32(c / 4) * 0.25f};
      cell.st1 = {cell.st0.x + 0.25f, cell.st0.y + 0.25f};
    }
    TextureSheet sheet;
    sheet.name = string_view_of(id);
    sheet.texture = string_view_of(id);
    sheet.cells = array_view(cells.data(), CELLS);
    register_texture_sheet(sheet);  // stores a deep copy
  }

  void register_animation(s32 index) {
    std::vector<String> frames;
    for (s32 f = 0; f < FRAMES; f++) frames.push_back(string_view_of(cell_ids[size_t((index + f) % CELLS)]));
    Animation animation;
    animation.name = string_view_of(animation_ids[size_t(index)]);
    animation.texture_sheet = string_view_of(sheet_ids[size_t(index % SHEETS)]);
    animation.frames_per_second = 8 + index % 8;
    animation.sprites = array_view(frames.data(), FRAMES);
    set({animation_ids[size_t(index)]}, animation);
  }

  void register_set(s32 index) {
    const std::string& idle = animation_ids[size_t(2 * index)];
    const std::string& walking = animation_ids[size_t(2 * index + 1)];
    AnimationSetEntry entries[3];
    entries[0] = {string_view_of("idle"), string_view_of(idle)};
    entries[1] = {string_view_of("walking"), string_view_of(walking)};
    entries[2] = {string_view_of("default"), string_view_of(idle)};
    AnimationSet set;
    set.name = string_view_of(set_ids[size_t(index)]);
    set.entries = array_view(entries, 3);
    set_animation_set({set_ids[size_t(index)]}, set);
  }
};

Sprite_Scene& scene() {
  static Sprite_Scene scene;
  return scene;
}

void BM_Sprites_Frame10000(benchmark::State& state) {
  Sprite_Scene& s = scene();
  state.SetLabel("target x_still <= 1.5");
  constexpr vec4 WHITE{1, 1, 1, 1};
  f64 still_seconds = 0;
  f64 animated_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    begin_frame();
    state.ResumeTiming();
    Clock::time_point start = Clock::now();
    for (s32 i = 0; i < SPRITES; i++) {
      render_sprite(&s.still[size_t(i)], s.positions[size_t(i)], 1, RENDER_ORDER_Y_SORTED, WHITE, 0,
                    COMMAND_SPACE_WORLD);
    }
    still_seconds += std::chrono::duration<f64>(Clock::now() - start).count();
    state.PauseTiming();
    if (render_commands.size() != size_t(SPRITES)) state.SkipWithError("a still sprite was not queued");
    begin_frame();
    state.ResumeTiming();
    start = Clock::now();
    for (s32 i = 0; i < SPRITES; i++) {
      AnimatedSprite& sprite = s.animated[size_t(i)];
      update_animated_sprite(&sprite, FRAME_SECONDS);
      render_animated_sprite(&sprite, s.positions[size_t(i)], 1, RENDER_ORDER_Y_SORTED, WHITE, 0,
                             COMMAND_SPACE_WORLD);
    }
    animated_seconds += std::chrono::duration<f64>(Clock::now() - start).count();
    state.PauseTiming();
    if (render_commands.size() != size_t(SPRITES)) state.SkipWithError("an animated sprite was not queued");
    state.ResumeTiming();
  }
  const f64 n = f64(state.iterations());
  state.counters["still_ms"] = still_seconds / n * 1e3;
  state.counters["animated_ms"] = animated_seconds / n * 1e3;
  state.counters["x_still"] = animated_seconds / still_seconds;
}
BENCHMARK(BM_Sprites_Frame10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
