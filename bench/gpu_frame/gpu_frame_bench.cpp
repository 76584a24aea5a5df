// Whole client frames on the GPU, each figure beside a clear-only frame drawn in the same run.
//
// The renderer comes up as the client brings it up: a 1920 × 1080 window on the display named by
// DISPLAY, the graphics context, the frame encoder and the render-target ports installed, then
// renderer_init (pipelines from the built-in shaders, GPU text on the client's font linked into a
// temporary game root, the engine's render targets and the radiance cascades' nine for a
// 1920 × 1080 game resolution), the texture manager, the sheets and the fog of war. Each frame is
// then what the client's frame loop does: the surfaces prepared, the frame state set, begin_frame,
// the commands appended by the drawing primitives, front ends and frame steps, end_frame. The
// figure is the frame's GPU time as the back end reads it from the frame's two timestamps
// (gpu_frame_ms), once the frame has finished; the CPU's encoding is not in it.
//
// Cases, in this order:
//   Scene     100 chunks of 1,024 terrain quads (the client's 10 × 10 chunk window at zoom 0.25),
//             10,000 y-sorted world sprites over four textures, 50 nine-slice panels with four
//             GPU text runs each (200 runs).
//   SceneFog  the scene with the fog of war over the world, cut open over the presented chunks.
//   SceneFogCascades
//             the world drawn into the cascades' scene target, their inputs (400 walls, 150
//             lamps), the cascades and the resolve, at 6 cascades / 32 march steps, 3 / 32 and
//             6 / 16. The other cases run the same frame steps with the cascades switched off.
// Every iteration draws a clear frame, the case's baseline (the case without what it adds) and
// the case, back to back, and each figure is the fastest frame of its kind (see Case_Samples).
// Counters: gpu_ms (the case; median_ms its median), clear_ms and x_clear = gpu_ms / clear_ms;
// SceneFog: scene_ms, fog_ms = gpu_ms − scene_ms and x_scene = fog_ms / scene_ms (target: at most
// 0.5); SceneFogCascades: fog_scene_ms and rc_ms = gpu_ms − fog_scene_ms (no target: lavapipe
// runs on the CPU). draws is the encoder's draw-group count of the case's last frame. Each case
// draws a few frames untimed first (the driver's shader variants, the glyph atlas) and then a
// fixed small number, as a CPU device is slow. Any error logged while a case runs fails it.
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "engine/bench_display.h"
#include "engine/font_game_root.h"
#include "engine/graphics/encode/encode_common.h"
#include "engine/graphics/encode/immediate.h"
#include "engine/graphics/vulkan/context.h"
#include "engine/log/log.h"
#include "engine/paths.h"
#include "engine/renderer/fog/fog_of_war.h"
#include "engine/renderer/frame/gpu_text_commands.h"
#include "engine/renderer/frame/primitives.h"
#include "engine/renderer/frame/render_target_passes.h"
#include "engine/renderer/gpu_text/gpu_text.h"
#include "engine/renderer/radiance/radiance_cascades.h"
#include "engine/renderer/render_target.h"
#include "engine/renderer/renderer.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "engine/startup.h"

namespace {

constexpr s32 WIDTH = 1920, HEIGHT = 1080;
constexpr s32 WARM_UP_FRAMES = 3;
constexpr s32 MEASURED_FRAMES = 12;

constexpr f32 ZOOM = 0.25f;
constexpr f32 TILE = 32;
constexpr s32 CHUNK_TILES = 32;  // 1,024 quads
constexpr f32 CHUNK_PIXELS = TILE * CHUNK_TILES;
constexpr s32 CHUNK_ROW = 10;  // 10 × 10 chunks
constexpr s32 SPRITES = 10000;
constexpr s32 SPRITE_TEXTURES = 4;
constexpr f32 SPRITE_SIZE = 64;
constexpr s32 PANELS = 50;
constexpr s32 RUNS_PER_PANEL = 4;  // 200 text runs
// The radiance cascades' inputs: walls of six tiles and lamps.
constexpr s32 FIELD_WALLS = 400;
constexpr s32 FIELD_LAMPS = 150;
// The camera over the middle of the chunk window.
constexpr f32 WINDOW_MIDDLE = CHUNK_PIXELS * CHUNK_ROW / 2;
constexpr vec3 CAMERA = {WINDOW_MIDDLE, WINDOW_MIDDLE, 0};
constexpr f32 VIEW_WIDTH = WIDTH / ZOOM, VIEW_HEIGHT = HEIGHT / ZOOM;  // world pixels

constexpr std::string_view TERRAIN_SHEET = "bench_terrain";
constexpr std::string_view PANEL_SHEET = "bench_panels";
constexpr std::string_view PANEL_CELL = "frame";

// --- the world view's answers to the fog ---

void camera_bounding_tiles(s64, vec2l* min_tile, vec2l* max_tile) {
  *min_tile = {s64(std::floor((CAMERA.x - VIEW_WIDTH / 2) / TILE)),
               s64(std::floor((CAMERA.y - VIEW_HEIGHT / 2) / TILE))};
  *max_tile = {s64(std::floor((CAMERA.x + VIEW_WIDTH / 2) / TILE)),
               s64(std::floor((CAMERA.y + VIEW_HEIGHT / 2) / TILE))};
}
Fog_Chunk_Window camera_chunk_window() { return {0, 0, CHUNK_ROW - 1, CHUNK_ROW - 1}; }
// The left part of the window is presented, the right part still loading: the fog is cut open
// over some of the view and covers the rest.
bool chunk_is_visually_presented(vec2l chunk, Fog_Chunk_Window) { return chunk.x < CHUNK_ROW / 2 + 1; }
// Two octaves of smooth bands through the volume.
const u8* cloud_noise_volume() {
  static const std::vector<u8> volume = [] {
    const s32 n = FOG_NOISE_SIZE;
    std::vector<u8> v(size_t(n) * n * n);
    const f64 turn = 2 * std::numbers::pi;
    for (s32 z = 0; z < n; z++) {
      for (s32 y = 0; y < n; y++) {
        for (s32 x = 0; x < n; x++) {
          const f64 low = std::sin(turn * x / 64 + 1.3 * std::sin(turn * y / 128)) * std::cos(turn * (y + z) / 64);
          const f64 high = std::sin(turn * (x + 2 * z) / 16) * std::sin(turn * y / 32);
          v[(size_t(z) * n + size_t(y)) * n + size_t(x)] = u8(std::lround((0.5 + 0.35 * low + 0.15 * high) * 255));
        }
      }
    }
    return v;
  }();
  return volume.data();
}

void discard_line(std::string_view, bool) {}
// Errors logged while a case runs fail it; the rest is dropped.
std::string first_error;
void keep_errors(std::string_view line, u32, bool to_standard_error) {
  if (to_standard_error && first_error.empty()) first_error = std::string(line);
}

// A picture of `width` × `height` RGBA texels: a soft disc (sprites) or a bordered frame (panels,
// terrain cells), tinted.
std::vector<u8> picture(s32 width, s32 height, u32 seed, bool disc) {
  std::vector<u8> texels(size_t(width) * height * 4);
  std::mt19937 random(seed);
  const u8 r = u8(random() % 200 + 40), g = u8(random() % 200 + 40), b = u8(random() % 200 + 40);
  for (s32 y = 0; y < height; y++) {
    for (s32 x = 0; x < width; x++) {
      u8* p = &texels[(size_t(y) * width + size_t(x)) * 4];
      const f32 u = (x + 0.5f) / f32(width) - 0.5f, v = (y + 0.5f) / f32(height) - 0.5f;
      const bool edge = x % 32 < 3 || y % 32 < 3;
      const f32 alpha = disc ? std::clamp((0.5f - std::sqrt(u * u + v * v)) * 12, 0.0f, 1.0f) : 1.0f;
      p[0] = edge ? r / 2 : r;
      p[1] = edge ? g / 2 : u8(g - (x * 7 + y * 3) % 40);
      p[2] = edge ? b / 2 : b;
      p[3] = u8(std::lround(alpha * 255));
    }
  }
  return texels;
}

Texture* register_picture(const std::string& name, s32 width, s32 height, u32 seed, bool disc) {
  const std::vector<u8> texels = picture(width, height, seed, disc);
  Texture texture = make_texture_from_data(texels.data(), width, height, 4, true);
  texture.name = name;
  texture.path = name;
  return register_texture(texture);
}

void register_sheet(std::string_view name, std::string_view texture, std::string_view cell_name) {
  TextureCell cell;
  cell.name = string_view_of(cell_name);
  TextureSheet sheet;
  sheet.name = string_view_of(name);
  sheet.texture = string_view_of(texture);
  sheet.cells = array_view(&cell, 1);
  register_texture_sheet(sheet);  // a deep copy
}

enum class Case_Kind { CLEAR, SCENE, FOG, CASCADES };
// A frame to draw: its kind and, for the cascades, their count and march steps.
struct Frame_Case {
  Case_Kind kind = Case_Kind::CLEAR;
  s32 cascade_count = 0, march_steps = 0;
};

// A rectangle of the radiance field in world pixels: colour the light it emits, alpha its opacity.
struct Field_Quad {
  vec2 position, size;
  vec4 colour;
};

// The renderer up for the whole run, the scene's assets and the frame's inputs; `error` says why
// there is none.
struct Gpu_Frame_Bench {
  SDL_Window* window = nullptr;
  std::string root, error;
  bool renderer_up = false, textures_up = false;
  Startup_Phase saved_phase = Startup_Phase::START;
  FogOfWar fog;
  std::vector<Texture*> sprite_textures;
  std::vector<std::vector<vertex_p2_size2_rot1_st2>> chunks;
  struct Sprite {
    vec2 position;
    const Texture* texture;
  };
  std::vector<Sprite> sprites;
  std::vector<std::string> labels;
  std::vector<Field_Quad> field;
  Rc_Settings saved_rc_settings = rc_settings;
  Log_Async_Sink saved_async_sink = log_async_sink;
  Log_Sync_Sink saved_sync_sink = log_sync_sink;
  u64 frame_number = 0;

  Gpu_Frame_Bench() {
    if (!bench_display_ready(&error)) return;
    log_async_sink = keep_errors;
    log_sync_sink = discard_line;
    if (!make_game_root()) return;
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
      error = std::string("SDL video: ") + SDL_GetError();
      return;
    }
    window = SDL_CreateWindow("quorls gpu frame bench", 0, 0, WIDTH, HEIGHT, SDL_WINDOW_VULKAN | SDL_WINDOW_SHOWN);
    if (!window) {
      error = std::string("SDL window: ") + SDL_GetError();
      return;
    }
    if (!graphics_init(window)) {
      error = "graphics_init failed: " + first_error;
      return;
    }
    // A screen smaller than the window would shrink it, and every figure with it.
    if (dx.swapchain_width != WIDTH || dx.swapchain_height != HEIGHT) {
      error = "the swap chain is " + std::to_string(dx.swapchain_width) + " x " + std::to_string(dx.swapchain_height) +
              ", not 1920 x 1080: the display's screen must hold the window";
      return;
    }
    if (dx.timestamp_frequency == 0) {
      error = "the device has no timestamps on its queue";
      return;
    }
    // The client's order: the ports and the encoder, the renderer, then the texture manager.
    saved_phase = startup_phase.load();
    startup_phase = Startup_Phase::INITIALIZING;
    renderer_ports.game_resolution = [] { return vec2{f32(WIDTH), f32(HEIGHT)}; };
    install_frame_encoder();
    install_render_target_ports();
    install_radiance_cascade_render_target_ports();
    if (!renderer_init()) {
      error = "renderer_init failed: " + first_error;
      return;
    }
    renderer_up = true;
    if (!dx_gpu_text_ready()) {
      error = "GPU text did not come up (font at " + root + "/" + std::string(GPU_TEXT_FONT_PATH) + ")";
      return;
    }
    if (!render_target_valid(fog_render_target)) {
      error = "the engine's fog target was not made";
      return;
    }
    if (!rc_targets_ready()) {
      error = "the radiance cascades are not ready: " + rc_not_ready_reason();
      return;
    }
    init_texture_manager();
    textures_up = true;
    build_assets();
    fog_of_war_ports.camera_bounding_tiles = camera_bounding_tiles;
    fog_of_war_ports.camera_chunk_window = camera_chunk_window;
    fog_of_war_ports.chunk_is_visually_presented = chunk_is_visually_presented;
    fog_of_war_ports.cloud_noise_volume = cloud_noise_volume;
    fog_of_war_init(&fog);
    if (!fog.noise.uploaded) error = "the fog's noise texture did not upload";
    if (error.empty() && !first_error.empty()) error = "set-up logged an error: " + first_error;
  }

  ~Gpu_Frame_Bench() {
    if (graphics_initialized) graphics_wait_idle();
    begin_frame();
    fog_of_war_deinit(&fog);
    fog_of_war_ports = Fog_Of_War_Ports{};
    if (textures_up) {
      deinit_texture_sheets();
      deinit_texture_manager();
    }
    if (renderer_up) renderer_deinit();
    rc_settings = saved_rc_settings;
    dx_set_frame_encoder({});
    render_target_ports = Render_Target_Ports{};
    renderer_ports = Renderer_Ports{};
    startup_phase = saved_phase;
    if (graphics_initialized) graphics_deinit();
    if (window) SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    if (!root.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(root, ignored);
    }
    log_async_sink = saved_async_sink;
    log_sync_sink = saved_sync_sink;
  }

  bool make_game_root() { return make_font_game_root("quorls-gpu-frame-", &root, &error); }

  void build_assets() {
    // The terrain sheet: a 256 × 256 atlas of 8 × 8 tiles; each quad takes one tile's corners.
    register_picture(std::string(TERRAIN_SHEET), 256, 256, 11, false);
    register_sheet(TERRAIN_SHEET, TERRAIN_SHEET, "tile");
    register_picture(std::string(PANEL_SHEET), 64, 64, 12, false);
    register_sheet(PANEL_SHEET, PANEL_SHEET, PANEL_CELL);
    for (s32 i = 0; i < SPRITE_TEXTURES; i++) {
      sprite_textures.push_back(register_picture("bench_sprite_" + std::to_string(i), 64, 64, 20 + u32(i), true));
    }

    constexpr vec2 corners[6] = {{0, 0}, {1, 1}, {0, 1}, {0, 0}, {1, 0}, {1, 1}};
    std::mt19937 random(7);
    for (s32 cy = 0; cy < CHUNK_ROW; cy++) {
      for (s32 cx = 0; cx < CHUNK_ROW; cx++) {
        std::vector<vertex_p2_size2_rot1_st2>& quads = chunks.emplace_back();
        quads.reserve(size_t(CHUNK_TILES) * CHUNK_TILES * 6);
        for (s32 ty = 0; ty < CHUNK_TILES; ty++) {
          for (s32 tx = 0; tx < CHUNK_TILES; tx++) {
            const vec2 at = {(cx * CHUNK_TILES + tx) * TILE, (cy * CHUNK_TILES + ty) * TILE};
            const u32 tile = random() % 64;
            const vec2 st0 = {f32(tile % 8) / 8, f32(tile / 8) / 8};
            for (const vec2& corner : corners) {
              quads.push_back({at, {TILE, TILE}, 0, {st0.x + corner.x / 8, st0.y + corner.y / 8}});
            }
          }
        }
      }
    }

    // Sprites over the view, each texture in bands of the world's rows, as creatures and items
    // of one kind gather: the y sort keeps neighbours of one texture together.
    std::uniform_real_distribution<f32> x(CAMERA.x - VIEW_WIDTH / 2, CAMERA.x + VIEW_WIDTH / 2 - SPRITE_SIZE);
    std::uniform_real_distribution<f32> y(CAMERA.y - VIEW_HEIGHT / 2, CAMERA.y + VIEW_HEIGHT / 2 - SPRITE_SIZE);
    for (s32 i = 0; i < SPRITES; i++) {
      const vec2 at = {x(random), y(random)};
      sprites.push_back({at, sprite_textures[size_t(s32(at.y / 96) % SPRITE_TEXTURES)]});
    }

    // The field over 1.35 times the view: walls six tiles long, across and down, and lamps.
    std::uniform_real_distribution<f32> field_x(CAMERA.x - VIEW_WIDTH * 0.675f, CAMERA.x + VIEW_WIDTH * 0.675f);
    std::uniform_real_distribution<f32> field_y(CAMERA.y - VIEW_HEIGHT * 0.675f, CAMERA.y + VIEW_HEIGHT * 0.675f);
    for (s32 i = 0; i < FIELD_WALLS; i++) {
      const vec2 at = {std::floor(field_x(random) / TILE) * TILE, std::floor(field_y(random) / TILE) * TILE};
      const bool across = i % 2 == 0;
      field.push_back({at, across ? vec2{TILE * 6, TILE} : vec2{TILE, TILE * 6}, {0, 0, 0, 1}});
    }
    for (s32 i = 0; i < FIELD_LAMPS; i++) {
      field.push_back({{field_x(random), field_y(random)}, {16, 16}, {1, 0.8f, 0.5f, 1}});
    }

    // Short labels: the frame's GPU text stream holds 8,192 vertices (1,365 glyphs), and 200 runs
    // of about six glyphs fill most of it.
    const char* const names[] = {"Mill", "Farm", "Well", "Kiln", "Dock"};
    for (s32 i = 0; i < PANELS; i++) {
      labels.push_back(std::string(names[i % 5]) + " " + std::to_string(i + 1));
      labels.push_back(std::to_string((i * 37) % 400) + "/400");
      labels.push_back("Crew " + std::to_string(i % 9 + 1));
      labels.push_back("Due " + std::to_string(i % 50 + 10) + "s");
    }
  }

  // What the client's frame appends for the case: the world between rc_begin_scene and
  // rc_end_scene (into the cascades' scene target while they run), the cascades' inputs and the
  // cascades, then the UI. The other cases run the same steps with the cascades switched off.
  void append_frame(Case_Kind kind) {
    if (kind == Case_Kind::CLEAR) return;
    rc_begin_scene();
    append_world(kind);
    rc_end_scene();
    if (kind == Case_Kind::CASCADES) append_radiance_inputs();
    render_radiance_cascades();
    append_ui();
  }

  void append_world(Case_Kind kind) {
    for (s32 i = 0; i < CHUNK_ROW * CHUNK_ROW; i++) {
      const std::vector<vertex_p2_size2_rot1_st2>& quads = chunks[size_t(i)];
      render_chunk({s64(quads.size() / 6), quads.data()}, {TERRAIN_SHEET}, COMMAND_SPACE_WORLD, {0, i});
    }
    for (const Sprite& s : sprites) {
      RenderCommand c;
      c.kind = static_cast<u8>(RenderCommandKind::TexturedQuad);
      c.order = {1, s32(s.position.y)};  // the y-sorted marker, as the sprites replace it
      c.textured_quad.position = s.position;
      c.textured_quad.size = {SPRITE_SIZE, SPRITE_SIZE};
      c.textured_quad.colour = {1, 1, 1, 1};
      c.textured_quad.texture = s.texture;
      c.textured_quad.uv1 = {1, 1};
      c.textured_quad.space = COMMAND_SPACE_WORLD;
      append_render_command(c);
    }
    if (kind != Case_Kind::SCENE) render_fog_of_war(&fog, true);
  }

  // What the world view's input pass draws: level 0 of the field cleared, then its occluders and
  // emitters over 1.35 times the view.
  void append_radiance_inputs() {
    rc_clear_target(rc_targets.fields[0], {0, 0, 0, 0});
    render_target_state.view_scale = 1.35f;
    im_begin(IMMEDIATE_TRIANGLES, nullptr, COMMAND_SPACE_WORLD, {1, 0}, rc_targets.fields[0], 1);
    for (const Field_Quad& q : field) {
      im_color(q.colour);
      im_quad(q.position, q.size, {0, 0}, {1, 1});
    }
    im_end();
    render_target_state.view_scale = 1.0f;
  }

  // The UI: each panel with its four lines.
  void append_ui() {
    for (s32 i = 0; i < PANELS; i++) {
      const vec2 at = {40 + f32(i % 10) * 186, 40 + f32(i / 10) * 206};
      render_panel(at, {150, 104}, {{PANEL_SHEET}, {PANEL_CELL}}, 8, 12, 0.95f);
      for (s32 line = 0; line < RUNS_PER_PANEL; line++) {
        const vec4 colour = line == 0 ? vec4{1, 0.9f, 0.6f, 1} : vec4{0.9f, 0.9f, 0.9f, 1};
        render_gpu_text_baseline(line == 0 ? 14 : 11, labels[size_t(i * RUNS_PER_PANEL + line)],
                                 {at.x + 12, at.y + 26 + f32(line) * 22}, colour, COMMAND_SPACE_SCREEN, false,
                                 RENDER_ORDER_Y_SORTED);
      }
    }
  }

  // One client frame of the case; its GPU milliseconds, or a negative number.
  f64 frame(Frame_Case c) {
    rc_settings.enabled = c.kind == Case_Kind::CASCADES;
    if (rc_settings.enabled) {
      rc_settings.cascade_count = c.cascade_count;
      rc_settings.march_steps = c.march_steps;
    }
    if (renderer_prepare_frame_surfaces() != Dx_Surface_Result::READY) return -1;
    frame_number++;
    dx_frame_number = frame_number;
    renderer_set_frame_state(window, WIDTH, HEIGHT, 1, 1, {CAMERA.x, CAMERA.y}, CAMERA, ZOOM, f64(frame_number) / 60,
                             0.5f, frame_number);
    renderer_set_viewport(WIDTH, HEIGHT, 1, 1);
    begin_frame();
    set_default_render_target(nullptr, 0);
    render_clip = {};
    append_frame(c.kind);
    const u8 slot = dx.frame_index;
    gpu_frame_ms = 0;
    if (end_frame() != Dx_Submit_Result::SUBMITTED) return -1;
    // The frame's slot waited for as the back end waits before reusing it, which reads the
    // slot's timestamps into gpu_frame_ms.
    if (!dx_wait_for_frame(slot) || gpu_frame_ms <= 0) return -1;
    return gpu_frame_ms;
  }
};

Gpu_Frame_Bench* gpu_frame_bench(benchmark::State& state) {
  static Gpu_Frame_Bench bench;
  if (!bench.error.empty()) {
    state.SkipWithError(bench.error.c_str());
    return nullptr;
  }
  return &bench;
}

f64 median(std::vector<f64> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}
f64 fastest(const std::vector<f64>& values) { return *std::min_element(values.begin(), values.end()); }

// One case's frames. Every iteration draws a clear frame, the case's baseline (the case without
// what it adds) and the case, back to back, so that all three see the machine's load alike. On a
// CPU device the other processes of the machine only ever add to a frame's time, and by several
// times over while they compile, so each figure is the fastest frame of its kind; the case's
// median shows the spread.
struct Case_Samples {
  std::vector<f64> clear, baseline, frame;
};

// Runs the case; false once skipped.
bool run_case(benchmark::State& state, Frame_Case kind, Frame_Case baseline, Case_Samples* samples) {
  Gpu_Frame_Bench* bench = gpu_frame_bench(state);
  if (!bench) return false;
  first_error.clear();
  const Frame_Case order[] = {{Case_Kind::CLEAR}, baseline, kind};
  for (s32 i = 0; i < WARM_UP_FRAMES; i++) {
    for (const Frame_Case& k : order) {
      if (bench->frame(k) < 0) {
        state.SkipWithError(("a warm-up frame failed: " + first_error).c_str());
        return false;
      }
    }
  }
  for (auto _ : state) {
    f64 ms[3];
    for (s32 i = 0; i < 3; i++) {
      ms[i] = bench->frame(order[i]);
      if (ms[i] < 0) {
        state.SkipWithError(("a frame failed: " + first_error).c_str());
        return false;
      }
    }
    state.SetIterationTime(ms[2] / 1e3);
    samples->clear.push_back(ms[0]);
    samples->baseline.push_back(ms[1]);
    samples->frame.push_back(ms[2]);
  }
  if (!first_error.empty()) {
    state.SkipWithError(("an error was logged: " + first_error).c_str());
    return false;
  }
  const f64 gpu_ms = fastest(samples->frame), clear_ms = fastest(samples->clear);
  state.counters["gpu_ms"] = gpu_ms;
  state.counters["median_ms"] = median(samples->frame);
  state.counters["clear_ms"] = clear_ms;
  state.counters["x_clear"] = gpu_ms / clear_ms;
  state.counters["draws"] = f64(frame_batch.groups.size());
  return true;
}

void BM_GpuFrame_Scene(benchmark::State& state) {
  Case_Samples samples;
  run_case(state, {Case_Kind::SCENE}, {Case_Kind::CLEAR}, &samples);
}

void BM_GpuFrame_SceneFog(benchmark::State& state) {
  Case_Samples samples;
  if (!run_case(state, {Case_Kind::FOG}, {Case_Kind::SCENE}, &samples)) return;
  const f64 scene_ms = fastest(samples.baseline), fog_ms = fastest(samples.frame) - scene_ms;
  state.counters["scene_ms"] = scene_ms;
  state.counters["fog_ms"] = fog_ms;
  state.counters["x_scene"] = fog_ms / scene_ms;
  state.SetLabel("target x_scene <= 0.5");
}

// Arguments: the cascade count and the march steps.
void BM_GpuFrame_SceneFogCascades(benchmark::State& state) {
  const s32 cascades = s32(state.range(0)), steps = s32(state.range(1));
  Case_Samples samples;
  if (!run_case(state, {Case_Kind::CASCADES, cascades, steps}, {Case_Kind::FOG}, &samples)) return;
  const f64 fog_scene_ms = fastest(samples.baseline);
  state.counters["fog_scene_ms"] = fog_scene_ms;
  state.counters["rc_ms"] = fastest(samples.frame) - fog_scene_ms;
  state.SetLabel(std::to_string(cascades) + " cascades, " + std::to_string(steps) +
                 " steps; no target on a CPU device");
}

BENCHMARK(BM_GpuFrame_Scene)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(MEASURED_FRAMES);
BENCHMARK(BM_GpuFrame_SceneFog)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(MEASURED_FRAMES);
BENCHMARK(BM_GpuFrame_SceneFogCascades)
    ->ArgNames({"cascades", "steps"})
    ->Args({6, 32})
    ->Args({3, 32})
    ->Args({6, 16})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(MEASURED_FRAMES);

}  // namespace
