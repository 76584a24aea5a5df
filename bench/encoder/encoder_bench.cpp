// The frame encoder's CPU cost on the recording back end (no GPU), each figure beside a baseline
// in the same run.
//
// Frame: one frame of 50,000 y-sorted textured quads over 16 textures, 100 chunks of 1,024 terrain
// quads, 2,000 lines and 200 panels: sort, batch, limits, upload (copied into buffers standing
// for the mapped ones) and the walk of the groups up to the uniform ring's 4,096 draws. Beside
// it, memcpy of the same vertex bytes into a buffer already written once (as mapped memory is).
// x_memcpy is the encoder's time over the copy's (target: at most 4). The group count shows how
// many groups the neighbours' merging leaves and how many of them the ring lets draw.
//
// Sort: the sort alone on the same frame's commands (keys built, sorted, commands permuted),
// beside an LSD radix sort of the same keys with their indices. x_radix is the sort's time over
// the radix sort's (target: at most 2).
//
// The frame's step_*_ms counters are the encoder's own timed steps (sort, batch build, upload,
// walk of the groups), averaged over the run.
//
// Each iteration starts from the frame's commands in their append order (restored untimed).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/quiet_log.h"
#include "engine/graphics/encode/encode_common.h"
#include "engine/graphics/encode/recording_backend.h"
#include "engine/graphics/vulkan/pipelines.h"
#include "engine/log/log.h"
#include "engine/metrics.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr s32 QUADS = 50000;
constexpr s32 TEXTURES = 16;
constexpr s32 CHUNKS = 100;
constexpr s32 CHUNK_QUADS = 1024;
constexpr s32 LINES = 2000;
constexpr s32 PANELS = 200;

// Stands in for every GPU resource: only its address is looked at.
Dx_Resource stand_in_resource;

struct Bench_Frame {
  std::vector<Texture> textures;
  std::vector<std::vector<vertex_p2_size2_rot1_st2>> chunks;
  std::vector<RenderCommand> commands;  // in append order
  u64 vertex_bytes = 0;                 // what the encoder uploads

  Bench_Frame() {
    // No GPU: the pipelines, the white texture and every texture carry stand-in handles.
    for (u32 i = 0; i < DX_PIPELINE_COUNT; i++) {
      dx_pipelines.*dx_pipeline_rows()[i].slot = reinterpret_cast<VkPipeline>(u64{0x1000} + i);
    }
    dx_renderer.white_texture._.resource = &stand_in_resource;
    dx_renderer.white_texture._.gpu_handle.ptr = 0x77;
    init_texture_manager();
    register_sheet("panels", "panel_texture", 0x500);
    register_sheet("terrain", "terrain_texture", 0x600);
    textures.resize(TEXTURES);
    for (s32 i = 0; i < TEXTURES; i++) {
      textures[size_t(i)].uploaded = true;
      textures[size_t(i)]._.gpu_handle.ptr = 0x100 + u64(i);
    }
    renderer_set_frame_state(nullptr, 1920, 1080, 1, 1, {0, 0}, {0, 0, 0}, 1, 0, 0.5f, 0);
    set_default_render_target(nullptr, 0);
    build_commands();
  }

  static void register_sheet(std::string_view name, std::string_view texture_name, u64 handle) {
    Texture texture;
    texture.name = std::string(texture_name);
    texture.path = texture.name;
    texture.width = texture.height = 256;
    Texture* entry = register_texture(texture);
    entry->uploaded = true;
    entry->_.gpu_handle.ptr = handle;
    TextureCell cell;
    cell.name = string_view_of("cell");
    TextureSheet sheet;
    sheet.name = string_view_of(name);
    sheet.texture = string_view_of(texture_name);
    sheet.cells.data = &cell;
    sheet.cells.count = 1;
    register_texture_sheet(sheet);  // stores a deep copy
  }

  void build_commands() {
    std::mt19937 random(7);
    std::uniform_real_distribution<f32> x(0, 4000), y(0, 4000);
    std::uniform_int_distribution<s32> which(0, TEXTURES - 1);
    begin_frame();
    for (s32 i = 0; i < QUADS; i++) {
      RenderCommand c;
      c.kind = static_cast<u8>(RenderCommandKind::TexturedQuad);
      const f32 at_y = y(random);
      c.order = {1, static_cast<s32>(at_y)};  // the y-sorted marker, as the sprites replace it
      c.textured_quad.position = {x(random), at_y};
      c.textured_quad.size = {32, 32};
      c.textured_quad.colour = {1, 1, 1, 1};
      c.textured_quad.texture = &textures[size_t(which(random))];
      c.textured_quad.uv1 = {1, 1};
      c.textured_quad.space = COMMAND_SPACE_WORLD;
      append_render_command(c);
    }
    chunks.resize(CHUNKS);
    for (s32 i = 0; i < CHUNKS; i++) {
      std::vector<vertex_p2_size2_rot1_st2>& entries = chunks[size_t(i)];
      entries.resize(size_t(CHUNK_QUADS) * 6);
      for (size_t e = 0; e < entries.size(); e++)
        entries[e] = {{f32(e / 6 % 32) * 16, f32(e / 192) * 16}, {16, 16}, 0, {0, 0}};
      RenderCommand c;
      c.kind = static_cast<u8>(RenderCommandKind::Chunk);
      c.order = {0, i};
      c.chunk.quads = {CHUNK_QUADS, entries.data()};
      c.chunk.alpha = 1;
      c.chunk.sheet_id = {"terrain"};
      c.chunk.space = COMMAND_SPACE_WORLD;
      append_render_command(c);
    }
    for (s32 i = 0; i < LINES; i++) {
      RenderCommand c;
      c.kind = static_cast<u8>(RenderCommandKind::Line);
      c.order = {3, 0};
      c.line = {{x(random), y(random)}, {x(random), y(random)}, {1, 1, 0, 1}, COMMAND_SPACE_WORLD};
      append_render_command(c);
    }
    for (s32 i = 0; i < PANELS; i++) {
      RenderCommand c;
      c.kind = static_cast<u8>(RenderCommandKind::Panel);
      c.order = {5, 0};
      c.panel.position = {f32(i % 20) * 90, f32(i / 20) * 100};
      c.panel.size = {80, 90};
      c.panel.tint = {1, 1, 1, 1};
      c.panel.sheet_id = {"panels"};
      c.panel.cell_id = {"cell"};
      c.panel.ninepatchtextureinset = 4;
      c.panel.ninepatchedgesize = 8;
      append_render_command(c);
    }
    commands = render_commands;
    vertex_bytes = (u64(QUADS) * 6 + u64(LINES) * 2 + u64(PANELS) * 6) * sizeof(MainVertex) +
                   u64(CHUNKS) * CHUNK_QUADS * 6 * sizeof(vertex_p2_size2_rot1_st2);
  }

  // The frame as its producers left it.
  void restore() {
    render_commands = commands;
    frame_draw_stats = {};
  }
};

Bench_Frame& bench_frame() {
  static Bench_Frame frame;
  return frame;
}

// The average of the encoder's timed step of this label since the registry was cleared.
f64 step_ms(std::string_view label) {
  for (const Metric_Sample& row : metric_registry_rows()) {
    if (row.label.ends_with(label) && row.label.find(":dx_encode_frame_commands:") != std::string_view::npos) {
      return row.avg;
    }
  }
  return 0;
}

f64 seconds_since(Clock::time_point start) { return std::chrono::duration<f64>(Clock::now() - start).count(); }

void BM_Encoder_Frame(benchmark::State& state) {
  Quiet_Log quiet;
  Bench_Frame& frame = bench_frame();
  reset_encoder_recording();
  encoder_recording.keep_calls = false;
  set_encoder_backend(&recording_encoder_backend());
  // The baseline's destination, written once beforehand as the mapped buffers are.
  std::vector<u8> source(frame.vertex_bytes, 1), destination(frame.vertex_bytes, 0);
  f64 encode_seconds = 0, copy_seconds = 0;
  u64 groups = 0, draws = 0;
  metric_registry_clear_for_testing();
  for (auto _ : state) {
    state.PauseTiming();
    frame.restore();
    const u64 draws_before = encoder_recording.draw_calls;
    state.ResumeTiming();
    Clock::time_point start = Clock::now();
    dx_encode_frame_commands(VK_NULL_HANDLE, VK_NULL_HANDLE, 0);
    encode_seconds += seconds_since(start);
    groups = frame_batch.groups.size();
    draws = encoder_recording.draw_calls - draws_before;
    start = Clock::now();
    std::memcpy(destination.data(), source.data(), source.size());
    benchmark::DoNotOptimize(destination.data());
    copy_seconds += seconds_since(start);
  }
  const f64 n = f64(state.iterations());
  state.counters["encode_ms"] = encode_seconds / n * 1e3;
  state.counters["memcpy_ms"] = copy_seconds / n * 1e3;
  state.counters["x_memcpy"] = encode_seconds / copy_seconds;
  // Where the encoder's time goes, from its own timed steps.
  state.counters["step_sort_ms"] = step_ms("Encode Sort Commands");
  state.counters["step_build_ms"] = step_ms("Encode Build Batch");
  state.counters["step_upload_ms"] = step_ms("Encode Upload Vertices");
  state.counters["step_draw_ms"] = step_ms("Encode Draw Groups");
  state.counters["vertex_MiB"] = f64(frame.vertex_bytes) / (1024.0 * 1024.0);
  state.counters["groups"] = f64(groups);
  state.counters["draws"] = f64(draws);
  state.SetLabel("target x_memcpy <= 4");
  set_encoder_backend(nullptr);
}
BENCHMARK(BM_Encoder_Frame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

struct Key_Entry {
  u64 key;
  u32 index;
};

// LSD radix sort by 16-bit digits (four passes), stable, through a second buffer.
void radix_sort(std::vector<Key_Entry>& entries, std::vector<Key_Entry>& scratch) {
  scratch.resize(entries.size());
  std::vector<u32> counts(65536);
  for (u32 shift = 0; shift < 64; shift += 16) {
    std::fill(counts.begin(), counts.end(), 0);
    for (const Key_Entry& e : entries) counts[(e.key >> shift) & 0xFFFF]++;
    u32 sum = 0;
    for (u32& c : counts) {
      const u32 here = c;
      c = sum;
      sum += here;
    }
    for (const Key_Entry& e : entries) scratch[counts[(e.key >> shift) & 0xFFFF]++] = e;
    entries.swap(scratch);
  }
}

void BM_Encoder_Sort(benchmark::State& state) {
  Quiet_Log quiet;
  Bench_Frame& frame = bench_frame();
  // The same keys the sort builds: layer, depth offset, sequence.
  std::vector<Key_Entry> keys(frame.commands.size()), work, scratch;
  for (size_t i = 0; i < frame.commands.size(); i++) {
    const RenderCommand& c = frame.commands[i];
    const u64 layer = u64(c.order.layer) << 48;
    const u64 depth = ((u64(s64(c.order.depth)) << 16) + (u64{1} << 47)) & ((u64{1} << 48) - 1);
    keys[i] = {layer | depth | c.sequence, u32(i)};
  }
  f64 sort_seconds = 0, radix_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    frame.restore();
    work = keys;
    state.ResumeTiming();
    Clock::time_point start = Clock::now();
    renderer_sort_commands();
    sort_seconds += seconds_since(start);
    start = Clock::now();
    radix_sort(work, scratch);
    benchmark::DoNotOptimize(work.data());
    radix_seconds += seconds_since(start);
  }
  const f64 n = f64(state.iterations());
  state.counters["sort_ms"] = sort_seconds / n * 1e3;
  state.counters["radix_ms"] = radix_seconds / n * 1e3;
  state.counters["x_radix"] = sort_seconds / radix_seconds;
  state.counters["commands"] = f64(frame.commands.size());
  state.SetLabel("target x_radix <= 2");
}
BENCHMARK(BM_Encoder_Sort)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
