#pragma once
// A texture-sheet test world: a temporary game root with a data folder (so misses are logged),
// the captured log, the texture manager with its category fallbacks (no GPU: uploads fail and
// entries are kept), and everything released afterwards.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/renderer/texture/asset_fallback.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "support/game_root_fixture.h"
#include "support/log_capture.h"

namespace texture_sheet_testing {

class Texture_Sheet_World : public ::testing::Test {
 protected:
  void SetUp() override {
    asset_fallback_reset();
    init_texture_manager();
    log_.clear();
  }
  void TearDown() override {
    deinit_texture_sheets();
    deinit_texture_manager();
    asset_fallback_reset();
  }

  std::string sheet_path(const std::string& file) const { return root_.path("data/texture_sheets/" + file); }
  void write_sheet_file(const std::string& file, const std::string& text) const {
    std::filesystem::create_directories(root_.path("data/texture_sheets"));
    std::ofstream(sheet_path(file), std::ios::binary) << text;
  }
  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // A texture as code registers it, never uploaded: its size is all the sheets read.
  static void register_plain_texture(const std::string& name, s32 width, s32 height) {
    Texture texture;
    texture.name = name;
    texture.path = name;
    texture.width = width;
    texture.height = height;
    texture.channels = 4;
    register_texture(texture);
  }

  Temporary_Game_Root root_;
  Captured_Log log_{NORMAL, false};
};

// Cells and sheets over texts the caller keeps alive (registration copies them).
inline TextureCell cell_of(std::string_view name, vec2 st0, vec2 st1, vec2 anchor = {0.5f, 1.0f}) {
  TextureCell cell;
  cell.name = string_view_of(name);
  cell.st0 = st0;
  cell.st1 = st1;
  cell.anchor = anchor;
  return cell;
}

struct Sheet_Builder {
  TextureSheet sheet;
  std::vector<TextureCell> cells;
  Sheet_Builder(std::string_view name, std::string_view texture) {
    sheet.name = string_view_of(name);
    sheet.texture = string_view_of(texture);
  }
  Sheet_Builder& grid(s64 cell_width, s64 cell_height, s64 columns, s64 rows) {
    sheet.cell_width = cell_width;
    sheet.cell_height = cell_height;
    sheet.columns = columns;
    sheet.rows = rows;
    return *this;
  }
  Sheet_Builder& cell(const TextureCell& c) {
    cells.push_back(c);
    return *this;
  }
  // A view over the builder's cells: register_texture_sheet copies it.
  TextureSheet* registered() {
    sheet.cells = array_view(cells.data(), s64(cells.size()));
    return register_texture_sheet(sheet);
  }
};

}  // namespace texture_sheet_testing
