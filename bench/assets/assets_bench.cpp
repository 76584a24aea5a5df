// The client's pictures by name, each figure beside a baseline in the same run.
//
// DirectoryLoad256_NoDevice and DirectoryLoad256: load_textures_from_directory over 256
// generated 256 × 256 PNGs (decoded on the 8-thread group, registered on the main thread), beside
// decoding the same files one after another on one thread (stbi_load and free, nothing else).
// x_one_thread is the one-thread decode's wall time over the directory load's (target: at least
// 4 on 8 cores; the processor count is printed). The first runs before any graphics context
// exists, so uploads are refused at once and the figure is the decode group's with registration;
// the second uploads every picture on the main thread as the client does, where the staging of
// 64 MiB (graphics_core_bench) bounds it. The registry is emptied between iterations, untimed.
//
// SpriteLookup: the lookup a drawing worker makes per sprite (the sheet by id, the cell by id,
// the sheet's texture, under the registries' shared lock, values copied out) beside one raw probe
// of the same sheet table. x_raw_probe is the lookup's time over the probe's (target: at most 4).
//
// Without DISPLAY the directory load with uploads is skipped.
#include <stb_image.h>
#include <stb_image_write.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/quiet_log.h"
#include "engine/format.h"
#include "engine/graphics_bench_context.h"
#include "engine/log/log.h"
#include "engine/paths.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "engine/renderer/texture_sheet/texture_sheet_registry.h"
#include "engine/thread_group.h"

namespace {

constexpr s32 FILES = 256;
constexpr s32 SIDE = 256;

// 256 PNGs with enough structure that decoding is real work (not a run of one colour).
struct Picture_Folder {
  std::string root;
  std::vector<std::string> files;

  Picture_Folder() {
    root = (std::filesystem::temp_directory_path() / ("quorls-assets-bench-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(root + "/data/pictures");
    std::vector<u8> texels(size_t(SIDE) * SIDE * 4);
    for (s32 f = 0; f < FILES; f++) {
      for (size_t i = 0; i < texels.size(); i++) texels[i] = u8(((i * 2654435761u) >> 24) ^ (i / 1024) ^ u32(f));
      std::string path = root + "/data/pictures/picture_" + std::to_string(f) + ".png";
      stbi_write_png(path.c_str(), SIDE, SIDE, 4, texels.data(), SIDE * 4);
      files.push_back(path);
    }
  }
  ~Picture_Folder() {
    std::error_code error;
    std::filesystem::remove_all(root, error);
  }
};

Picture_Folder& picture_folder() {
  static Picture_Folder folder;
  return folder;
}

using Clock = std::chrono::steady_clock;

// Times the directory load and the one-thread decode of the same files, once per iteration.
void time_directory_load(benchmark::State& state) {
  Picture_Folder& folder = picture_folder();
  set_game_filesystem_root_for_testing(folder.root);
  f64 load_seconds = 0;
  f64 decode_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    init_texture_manager();
    state.ResumeTiming();
    Clock::time_point start = Clock::now();
    load_textures_from_directory("data/pictures", true);
    load_seconds += std::chrono::duration<f64>(Clock::now() - start).count();
    state.PauseTiming();
    if (texture_count() != FILES + 7) state.SkipWithError("not every picture was registered");
    // The baseline: the same files decoded one after another on this thread.
    start = Clock::now();
    for (const std::string& path : folder.files) {
      int width = 0, height = 0, channels = 0;
      u8* pixels = stbi_load(path.c_str(), &width, &height, &channels, 4);
      benchmark::DoNotOptimize(pixels);
      stbi_image_free(pixels);
    }
    decode_seconds += std::chrono::duration<f64>(Clock::now() - start).count();
    if (graphics_initialized) graphics_wait_idle();
    deinit_texture_manager();
    state.ResumeTiming();
  }
  f64 n = f64(state.iterations());
  state.counters["load_ms"] = load_seconds / n * 1e3;
  state.counters["one_thread_decode_ms"] = decode_seconds / n * 1e3;
  state.counters["x_one_thread"] = decode_seconds / load_seconds;
  state.counters["processors"] = processor_count();
  set_game_filesystem_root_for_testing("");
}

// Decode group and registration alone: no graphics context, so every upload is refused at once
// (its error lines are discarded). Runs first, before the context below exists.
void BM_Assets_DirectoryLoad256_NoDevice(benchmark::State& state) {
  if (graphics_initialized) {
    state.SkipWithError("the graphics context is already up");
    return;
  }
  state.SetLabel(tprint("target x_one_thread >= 4 on 8 cores; processors=%", processor_count()));
  Quiet_Log quiet;
  time_directory_load(state);
}
BENCHMARK(BM_Assets_DirectoryLoad256_NoDevice)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The client's path: every picture uploaded on the main thread as its decode comes back.
void BM_Assets_DirectoryLoad256(benchmark::State& state) {
  if (!graphics_bench(state)) return;
  state.SetLabel(tprint("with uploads; processors=%", processor_count()));
  time_directory_load(state);
}
BENCHMARK(BM_Assets_DirectoryLoad256)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

constexpr s32 SHEETS = 256;
constexpr s32 CELLS_PER_SHEET = 16;

// 256 sheets of 16 cells each on registered textures, as a loaded game holds them; no GPU needed.
struct Sheet_Set {
  std::vector<std::string> sheet_ids;
  std::vector<std::string> cell_ids;

  Sheet_Set() {
    init_texture_manager();
    for (s32 c = 0; c < CELLS_PER_SHEET; c++) cell_ids.push_back("tree_" + std::to_string(c));
    for (s32 i = 0; i < SHEETS; i++) {
      std::string id = "sheet_" + std::to_string(i);
      Texture texture;
      texture.name = id;
      texture.path = id;
      texture.width = 256;
      texture.height = 256;
      register_texture(texture);
      std::vector<TextureCell> cells(static_cast<size_t>(CELLS_PER_SHEET));
      for (s32 c = 0; c < CELLS_PER_SHEET; c++) {
        cells[size_t(c)].name = string_view_of(cell_ids[size_t(c)]);
        cells[size_t(c)].st0 = {f32(c % 4) * 0.25f, f32(c / 4) * 0.25f};
        cells[size_t(c)].st1 = {cells[size_t(c)].st0.x + 0.25f, cells[size_t(c)].st0.y + 0.25f};
      }
      TextureSheet sheet;
      sheet.name = string_view_of(id);
      sheet.texture = string_view_of(id);
      sheet.cells.data = cells.data();
      sheet.cells.count = CELLS_PER_SHEET;
      register_texture_sheet(sheet);  // stores a deep copy
      sheet_ids.push_back(id);
    }
  }
};

Sheet_Set& sheet_set() {
  static Sheet_Set set;
  return set;
}

void BM_Assets_SpriteLookup(benchmark::State& state) {
  Sheet_Set& set = sheet_set();
  state.SetLabel("target x_raw_probe <= 4");
  const s64 rounds = 1 << 16;
  f64 lookup_seconds = 0;
  f64 probe_seconds = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    for (s64 i = 0; i < rounds; i++) {
      Texture_Cell_Copy copy = copy_texture_sheet_cell_or_default(
          texture_sheet_id{set.sheet_ids[size_t(i % SHEETS)]}, texture_cell_id{set.cell_ids[size_t(i % CELLS_PER_SHEET)]});
      benchmark::DoNotOptimize(copy);
    }
    lookup_seconds += std::chrono::duration<f64>(Clock::now() - start).count();
    // The baseline: one probe of the same sheet table, no lock, nothing copied.
    auto& sheets = texture_sheet_registries().texture_sheets;
    start = Clock::now();
    for (s64 i = 0; i < rounds; i++) {
      auto found = sheets.find(std::string_view(set.sheet_ids[size_t(i % SHEETS)]));
      benchmark::DoNotOptimize(found);
    }
    probe_seconds += std::chrono::duration<f64>(Clock::now() - start).count();
  }
  f64 lookups = f64(state.iterations()) * f64(rounds);
  state.counters["lookup_ns"] = lookup_seconds / lookups * 1e9;
  state.counters["raw_probe_ns"] = probe_seconds / lookups * 1e9;
  state.counters["x_raw_probe"] = lookup_seconds / probe_seconds;
}
BENCHMARK(BM_Assets_SpriteLookup)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
