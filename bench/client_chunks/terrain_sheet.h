#pragma once
// The "dual-terrain" sheet as a loaded game has it, for the chunk benchmarks: every base cell and
// all three variants, so each cell costs the hash and the name lookups a loaded game pays.
#include <string>
#include <vector>

#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "presentation/world_view/terrain_cells.h"

// 81 base cells and 243 variants, each its own rectangle.
inline void register_terrain_sheet() {
  std::vector<std::string> names;
  const TILE_TYPE kinds[] = {TILE_TYPE::NONE, TILE_TYPE::WATER, TILE_TYPE::GRASS};
  for (TILE_TYPE a : kinds)
    for (TILE_TYPE b : kinds)
      for (TILE_TYPE c : kinds)
        for (TILE_TYPE d : kinds) {
          std::string base(terrain_visual_texture_cell({a, b, c, d}));
          names.push_back(base);
          for (s32 m = 1; m <= 3; m++) names.push_back(base + "_" + std::to_string(m));
        }
  std::vector<TextureCell> cells(names.size());
  for (size_t i = 0; i < names.size(); i++) {
    cells[i].name = string_view_of(names[i]);
    const f32 x = f32(i % 18) / 18, y = f32(i / 18) / 18;
    cells[i].st0 = {x, y};
    cells[i].st1 = {x + 1.0f / 18, y + 1.0f / 18};
  }
  TextureSheet sheet;
  sheet.name = string_view_of(TERRAIN_SHEET);
  sheet.texture = string_view_of("dual_terrain");
  sheet.cells = array_view(cells.data(), s64(cells.size()));
  register_texture_sheet(sheet);
}

