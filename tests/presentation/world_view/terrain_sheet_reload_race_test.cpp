// The "dual-terrain" sheet reloaded from its file while render-data workers build chunks: every
// quad a build writes must show a whole cell of one version of the sheet, and no build may read
// a cell the reload freed. Built again under ThreadSanitizer (scripts/test).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/renderer/texture_sheet/texture_sheet_fixture.h"
#include "presentation/world_view/chunk_render_data.h"
#include "presentation/world_view/terrain_cells.h"

namespace terrain_sheet_reload_race_testing {

using Terrain_Sheet_Reload_Race = texture_sheet_testing::Texture_Sheet_World;

constexpr int WORKERS = 6;
constexpr int RELOADS = 40;
constexpr s64 MIN_BUILDS = 2;

// All-grass chunks draw the all-grass cell and its three variants. Version v puts cell m at
// st.x = v / 2 + m / 8, so a quad's coordinates name the version and the cell it came from.
const std::string ALL_GRASS = "terrain_grass_grass_grass_grass";
const char* const CELLS[4] = {"", "_1", "_2", "_3"};

std::string sheet_text(int version) {
  std::string cells;
  for (int m = 0; m < 4; m++) {
    const f32 x = f32(version) * 0.5f + f32(m) * 0.125f;
    tprint_append(cells, R"(%{"name": "%", "st0": {"x": %, "y": 0}, "st1": {"x": %, "y": 1}})", m ? ", " : "",
                  ALL_GRASS + CELLS[m], x, x + 0.0625f);
  }
  return tprint(R"({"name": "dual-terrain", "texture": "dual_terrain", "cell_width": 32, "cell_height": 32,
  "columns": 16, "rows": 1, "cells": [%]})",
                cells);
}

// Whether a quad shows one whole cell of either version.
bool whole_cell(const vertex_p2_size2_rot1_st2 (&quad)[6]) {
  for (int version = 0; version < 2; version++) {
    for (int m = 0; m < 4; m++) {
      const f32 x = f32(version) * 0.5f + f32(m) * 0.125f;
      if (quad[0].st.x == x && quad[1].st.x == x + 0.0625f && quad[0].st.y == 0 && quad[1].st.y == 1) return true;
    }
  }
  return false;
}

TEST_F(Terrain_Sheet_Reload_Race, BuildsReadWholeCellsWhileTheMainThreadReloadsTheSheet) {
  register_plain_texture("dual_terrain", 512, 32);
  write_sheet_file("dual-terrain.sheet", sheet_text(0));
  ASSERT_TRUE(reload_texture_sheet(sheet_path("dual-terrain.sheet")));
  prepare_terrain_visual_cells();

  // One record per worker, all grass, made on the main thread as the frame makes them.
  std::vector<generate_chunk_render_work> work;
  for (int w = 0; w < WORKERS; w++) {
    ChunkRenderData* data = init_chunk_render_data(make_chunk_key(w, 0));
    for (TILE_TYPE& tile : data->lod0) tile = TILE_TYPE::GRASS;
    data->generation_state = ChunkRenderGenerationState::GENERATING;
    work.push_back({data, data->key, 0, data->generation_serial, 0});
  }

  std::atomic<int> started{0};
  std::atomic<bool> stop{false};
  std::atomic<s64> torn{0};
  std::vector<s64> builds(WORKERS, 0);
  std::vector<std::thread> workers;
  for (int w = 0; w < WORKERS; w++) {
    workers.emplace_back([&, w] {
      started++;
      for (s64& done = builds[size_t(w)]; !stop.load(std::memory_order_relaxed) || done < MIN_BUILDS; done++) {
        generate_chunk_render_data(&work[size_t(w)]);
        for (const auto& quad : work[size_t(w)].render_data->quads0) {
          if (!whole_cell(quad)) torn++;
        }
      }
    });
  }
  while (started.load() < WORKERS) std::this_thread::yield();
  for (int r = 1; r <= RELOADS; r++) {
    write_sheet_file("dual-terrain.sheet", sheet_text(r % 2));
    EXPECT_TRUE(reload_texture_sheet(sheet_path("dual-terrain.sheet")));
  }
  stop = true;
  for (std::thread& t : workers) t.join();

  EXPECT_EQ(torn.load(), 0);
  for (int w = 0; w < WORKERS; w++) EXPECT_GE(builds[size_t(w)], MIN_BUILDS) << "worker " << w;
  EXPECT_EQ(log_.count_containing("Missing"), 0u) << "every cell and the texture exist";
  reset_chunk_render_cache();
}

}  // namespace terrain_sheet_reload_race_testing
