// The chunk render-data workers look pictures up while the main thread reloads sheets and
// textures: eight workers copy lookups of the terrain sheet, its cells and missing ids (whose
// fallbacks they insert) while the main thread rewrites and reloads the sheet file and the
// texture files and loads new ones. Built again under ThreadSanitizer (scripts/test).
#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/renderer/texture/texture_fallback.h"
#include "texture_sheet_fixture.h"

namespace texture_sheet_race_tests {

using texture_sheet_testing::Texture_Sheet_World;

using Texture_Sheet_Race = Texture_Sheet_World;

constexpr int WORKERS = 8;
constexpr int RELOADS = 60;
constexpr int MISSING_IDS = 4;

// Two versions of the terrain sheet, each on its own texture with its own cell rectangles, so
// a worker can tell a torn copy from either whole one.
struct Terrain_Version {
  const char* texture;
  s32 texture_size;
  vec2 grass_st0, grass_st1;
};
constexpr Terrain_Version VERSIONS[2] = {
    {"terrain_a", 4, {0.0f, 0.0f}, {0.25f, 0.5f}},
    {"terrain_b", 8, {0.5f, 0.25f}, {1.0f, 0.75f}},
};

std::string sheet_text(const Terrain_Version& v) {
  return tprint(R"({"name": "dual-terrain", "texture": "%", "cell_width": 16, "cell_height": 16,
  "columns": 4, "rows": 2, "cells": [
    {"name": "grass", "st0": {"x": %, "y": %}, "st1": {"x": %, "y": %}},
    {"name": "sand", "st0": {"x": 0.25, "y": 0}, "st1": {"x": 0.5, "y": 0.5}}
  ]})",
                v.texture, v.grass_st0.x, v.grass_st0.y, v.grass_st1.x, v.grass_st1.y);
}

void write_png(const std::string& path, s32 size, u8 shade) {
  std::vector<u8> pixels(size_t(size * size * 4), shade);
  ASSERT_NE(stbi_write_png(path.c_str(), size, size, 4, pixels.data(), size * 4), 0) << path;
}

bool same(vec2 a, vec2 b) { return a.x == b.x && a.y == b.y; }

TEST_F(Texture_Sheet_Race, EightWorkersLookUpWhileTheMainThreadReloads) {
  std::filesystem::create_directories(root_.path("data/textures"));
  for (const Terrain_Version& v : VERSIONS) {
    std::string path = root_.path(std::string("data/textures/") + v.texture + ".png");
    write_png(path, v.texture_size, 128);
    ASSERT_NE(load_texture(path, true), nullptr);
  }
  write_sheet_file("dual-terrain.sheet", sheet_text(VERSIONS[0]));
  ASSERT_TRUE(reload_texture_sheet(sheet_path("dual-terrain.sheet")));

  std::atomic<int> started{0};
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<s64> lookups(WORKERS, 0);
  std::vector<std::thread> workers;
  for (int w = 0; w < WORKERS; w++) {
    workers.emplace_back([&, w] {
      started++;
      for (s64 i = 0; !stop.load(std::memory_order_relaxed) || i < 50; i++) {
        Texture_Cell_Copy grass = copy_texture_cell_or_default({"dual-terrain"}, {"grass"});
        bool whole = false;
        for (const Terrain_Version& v : VERSIONS) {
          whole |= same(grass.st0, v.grass_st0) && same(grass.st1, v.grass_st1);
        }
        // The texture is read in the same lookup, but a reload of the texture alone may land
        // between two: only its size is checked, which is either file's.
        whole &= grass.texture_width == 4 || grass.texture_width == 8;
        whole &= !grass.fallback;
        if (!whole) torn++;

        Texture_Cell_Copy sand = copy_texture_sheet_cell_or_default({"dual-terrain"}, {"sand"});
        if (!same(sand.st1, {0.5f, 0.5f}) || sand.fallback) torn++;

        // Misses insert: a substitute cell, an alias, a category fallback sheet.
        std::string k = std::to_string((i + w) % MISSING_IDS);
        Texture_Cell_Copy cell = copy_texture_cell_or_default({"dual-terrain"}, {"lava_" + k});
        Texture_Cell_Copy alias = copy_texture_sheet_cell_or_default({"ghost_" + k}, {"grass"});
        Texture_Cell_Copy ui = copy_texture_sheet_cell_or_default({"ui_panel_" + k}, {"frame"});
        if (!cell.fallback || !alias.fallback || !ui.fallback) torn++;
        lookups[size_t(w)]++;
      }
    });
  }
  while (started.load() < WORKERS) std::this_thread::yield();

  for (int r = 0; r < RELOADS; r++) {
    const Terrain_Version& v = VERSIONS[(r + 1) % 2];
    write_sheet_file("dual-terrain.sheet", sheet_text(v));
    EXPECT_TRUE(reload_texture_sheet(sheet_path("dual-terrain.sheet")));
    // The other texture changes size: 4 <-> 8 pixels, so its entry is rebuilt, not refilled.
    const Terrain_Version& other = VERSIONS[r % 2];
    s32 size = r % 4 < 2 ? other.texture_size : 12 - other.texture_size;
    std::string png = root_.path(std::string("data/textures/") + other.texture + ".png");
    write_png(png, size, u8(r));
    reload_texture(png);
    // Without a GPU a re-upload keeps the last good entry; a new name is stored all the same, so
    // the texture table grows (and rehashes) under the workers' probes.
    std::string extra = root_.path("data/textures/extra_" + std::to_string(r) + ".png");
    write_png(extra, 2, u8(r));
    EXPECT_NE(load_texture(extra, true), nullptr);
  }
  stop = true;
  for (std::thread& t : workers) t.join();

  EXPECT_EQ(torn.load(), 0);
  for (int w = 0; w < WORKERS; w++) EXPECT_GE(lookups[size_t(w)], 50) << "worker " << w;
  // Each miss was reported once, whichever thread met it first.
  for (int k = 0; k < MISSING_IDS; k++) {
    std::string n = std::to_string(k);
    EXPECT_EQ(log_.count_containing("Missing texture cell 'dual-terrain.lava_" + n + "'"), 1u) << n;
    EXPECT_EQ(log_.count_containing("Missing texture sheet 'ghost_" + n + "'"), 1u) << n;
    EXPECT_EQ(log_.count_containing("Missing texture cell 'ui_panel_" + n + ".frame'"), 1u) << n;
    TextureSheet* alias = get(texture_sheet_id{"ghost_" + n});
    ASSERT_NE(alias, nullptr);
    EXPECT_EQ(alias->texture.view(), MISSING_TEXTURE);
  }
}

}  // namespace texture_sheet_race_tests
