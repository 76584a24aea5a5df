// .sheet files: what a load registers, what it refuses and keeps, and what a save writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/paths.h"
#include "texture_sheet_fixture.h"

namespace texture_sheet_file_tests {

using texture_sheet_testing::Texture_Sheet_World;

using Texture_Sheet_File = Texture_Sheet_World;

void expect_vec2(vec2 actual, vec2 expected, const std::string& what) {
  EXPECT_FLOAT_EQ(actual.x, expected.x) << what;
  EXPECT_FLOAT_EQ(actual.y, expected.y) << what;
}

const TextureCell* cell_named(const TextureSheet* sheet, std::string_view name) {
  for (const TextureCell& cell : sheet->cells) {
    if (cell.name.view() == name) return &cell;
  }
  return nullptr;
}

// Members that a file leaves out take their defaults, a null counts as left out, and unknown keys
// are skipped. In "nulls", st1.x falls back to 1 and anchor.y to 1 while their neighbours keep the
// values given. Rectangles are put in order and anchors clamped during the load, so no save is
// needed for that.
TEST_F(Texture_Sheet_File, LoadedCellsAreNormalisedAndTakeTheDeclaredDefaults) {
  write_sheet_file("props.sheet", R"({
  "name": "props",
  "texture": "props_texture",
  "unknown_key": {"nested": [1, 2]},
  "cell_width": 16, "cell_height": 8, "columns": 4, "rows": 2,
  "cells": [
    {"name": "backwards", "cell_x": 2, "cell_y": 1,
     "st0": {"x": 0.75, "y": 0.2}, "st1": {"x": 0.25, "y": 0.6}, "anchor": {"x": 0.3, "y": 1.0}},
    {"name": "wild_anchor", "anchor": {"x": -1, "y": 2}},
    {"name": "bare"},
    {"name": "nulls", "st1": {"x": null, "y": 0.5}, "anchor": {"x": 0.25, "y": null}}
  ]
})");
  load_texture_sheets();
  TextureSheet* sheet = get(texture_sheet_id{"props"});
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->texture.view(), "props_texture");
  EXPECT_EQ(sheet->cell_width, 16);
  EXPECT_EQ(sheet->cell_height, 8);
  EXPECT_EQ(sheet->columns, 4);
  EXPECT_EQ(sheet->rows, 2);
  ASSERT_EQ(sheet->cells.count, 4);
  struct Expected {
    const char* name;
    s64 cell_x, cell_y;
    vec2 st0, st1, anchor;
  };
  const Expected expected[] = {
      {"backwards", 2, 1, {0.25f, 0.2f}, {0.75f, 0.6f}, {0.7f, 1.0f}},
      {"wild_anchor", 0, 0, {0, 0}, {1, 1}, {0, 1}},
      {"bare", 0, 0, {0, 0}, {1, 1}, {0.5f, 1.0f}},
      {"nulls", 0, 0, {0, 0}, {1, 0.5f}, {0.25f, 1.0f}},
  };
  for (s64 i = 0; i < 4; i++) {
    const TextureCell& cell = sheet->cells[i];
    const Expected& want = expected[i];
    EXPECT_EQ(cell.name.view(), want.name) << "file order";
    EXPECT_EQ(cell.cell_x, want.cell_x) << want.name;
    EXPECT_EQ(cell.cell_y, want.cell_y) << want.name;
    expect_vec2(cell.st0, want.st0, std::string(want.name) + " st0");
    expect_vec2(cell.st1, want.st1, std::string(want.name) + " st1");
    expect_vec2(cell.anchor, want.anchor, std::string(want.name) + " anchor");
    // The byte just past the view must be zero, so that name.data can go to code that expects a C
    // string. The count does not include it.
    EXPECT_EQ(cell.name.data[cell.name.count], 0) << want.name << ": names are C strings too";
  }
  EXPECT_EQ(sheet->name.data[sheet->name.count], 0);
  // Defaults, nulls and unknown keys are ordinary input and must not be counted as fallbacks.
  EXPECT_EQ(asset_fallback_count(), 0);
}

// A refused file leaves the registry as it was: the earlier sheet of that name stays in use.
TEST_F(Texture_Sheet_File, RefusedFilesAreReportedAndKeepTheEarlierSheet) {
  struct Case {
    const char* file;
    const char* text;
    const char* reason;
  };
  // Three reasons are told apart. Text that does not read as a sheet object gives "parse failed",
  // be it broken JSON, a string where a number belongs, an array at the top or plain prose. A name
  // that is absent or empty gives "missing name", and one that is present but not usable as an id
  // gives "invalid name".
  const Case cases[] = {
      {"rocks.sheet", R"({"texture": "other", "cells": []})", "missing name"},
      {"rocks.sheet", R"({"name": "", "texture": "other"})", "missing name"},
      {"rocks.sheet", R"({"name": "rocks", "texture": "other", "cells": [)", "parse failed"},
      {"rocks.sheet", R"({"name": "rocks", "columns": "four"})", "parse failed"},
      {"rocks.sheet", R"(["name", "rocks"])", "parse failed"},
      {"readme.txt", "Cells are cut from the rocks texture.\n", "parse failed"},
      {"rocks.sheet", R"({"name": "../rocks", "texture": "other"})", "invalid name"},
      {"rocks.sheet", R"({"name": ".rocks", "texture": "other"})", "invalid name"},
      {"rocks.sheet", R"({"name": "rocks pile", "texture": "other"})", "invalid name"},
      {"rocks.sheet", R"({"name": "rocks/../x", "texture": "other"})", "invalid name"},
  };
  // Installed in a folder whose own name holds a category word ("build" holds "ui"): only the
  // path below the game root may decide the category.
  std::string install = root_.path("build");
  std::filesystem::create_directories(install + "/data/texture_sheets");
  set_game_filesystem_root_for_testing(install);
  // These two lambdas hide the fixture's helpers of the same names, which write below root_ itself
  // and not below the install folder that is now the game root.
  auto sheet_path = [&](const std::string& file) { return install + "/data/texture_sheets/" + file; };
  auto write_sheet_file = [&](const std::string& file, const std::string& text) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the reload opens it.
    std::ofstream(sheet_path(file), std::ios::binary) << text;
  };
  write_sheet_file("rocks.sheet", R"({"name": "rocks", "texture": "rocks_texture"})");
  ASSERT_TRUE(reload_texture_sheet(sheet_path("rocks.sheet")));
  TextureSheet* earlier = get(texture_sheet_id{"rocks"});
  ASSERT_NE(earlier, nullptr);
  for (const Case& c : cases) {
    write_sheet_file(c.file, c.text);
    // A miss is reported once and then stays silent, and most rows share one path. The record of
    // reports is reset for each row, and the log is emptied so that the count below covers this
    // row alone.
    asset_fallback_reset();
    log_.clear();
    EXPECT_FALSE(reload_texture_sheet(sheet_path(c.file))) << c.text;
    // The category comes from the path below the game root: data/texture_sheets/... is data.
    std::string line = "Missing texture sheet file '" + sheet_path(c.file) +
                       "'; using fallback '__missing_sheet_data' (" + c.reason + ").";
    EXPECT_EQ(log_.count_containing(line), 1u) << c.text;
    // The pointer itself is compared: a refused file must not even rebuild the sheet, because
    // callers may still hold it.
    EXPECT_EQ(get(texture_sheet_id{"rocks"}), earlier) << c.text;
    EXPECT_EQ(earlier->texture.view(), "rocks_texture") << c.text;
    // One sheet in all: the refused names were not added, and a single reload does not bring in
    // the fallback sheets either.
    EXPECT_EQ(texture_sheet_ids().size(), 1u) << c.text;
  }
}

// Letters, digits, '-', '_' and '.' are accepted, but not a leading dot. "a..b" passes because two
// dots inside a name do not form a path step without a separator. The id also becomes the file
// name on a save, hence the refusal of slashes.
TEST_F(Texture_Sheet_File, NameValidity) {
  for (const char* good : {"rocks", "dual-terrain", "ui.buttons_2", "A-Z.a_z-0.9", "a..b"}) {
    EXPECT_TRUE(texture_sheet_id_valid(good)) << good;
  }
  for (const char* bad : {"", ".", "..", ".hidden", "a/b", "a\\b", "a b", "tab\t", "é", "a:b", "*"}) {
    EXPECT_FALSE(texture_sheet_id_valid(bad)) << bad;
  }
}

TEST_F(Texture_Sheet_File, DirectoryLoadTakesFilesDirectlyInTheFolderInNameOrder) {
  // Two files with one "name": the later in name order wins. The file name is not the key.
  write_sheet_file("a_first.sheet", R"({"name": "twin", "texture": "from_a"})");
  // Files ending in .json are taken as well as .sheet; otherwise "from_a" would remain the texture
  // of "twin".
  write_sheet_file("b_second.json", R"({"name": "twin", "texture": "from_b"})");
  write_sheet_file("renamed.sheet", R"({"name": "stones", "texture": "stones"})");
  write_sheet_file("sub/deeper.sheet", R"({"name": "deeper", "texture": "deeper"})");
  std::filesystem::create_directories(root_.path("elsewhere"));
  std::ofstream(root_.path("elsewhere/linked.sheet")) << R"({"name": "linked", "texture": "linked"})";
  std::filesystem::create_symlink(root_.path("elsewhere/linked.sheet"), sheet_path("linked.sheet"));
  std::filesystem::create_directory_symlink(root_.path("elsewhere"), sheet_path("linked_folder"));
  // A file of the same name registered in code before is replaced without an assertion.
  TextureSheet code_sheet;
  code_sheet.name = string_view_of("stones");
  code_sheet.texture = string_view_of("from_code");
  // Calling register_texture_sheet again under this name would assert, so the directory load has
  // to replace the sheet rather than register it as new.
  register_texture_sheet(code_sheet);

  load_texture_sheets();
  ASSERT_NE(get(texture_sheet_id{"twin"}), nullptr);
  EXPECT_EQ(get(texture_sheet_id{"twin"})->texture.view(), "from_b");
  ASSERT_NE(get(texture_sheet_id{"stones"}), nullptr);
  EXPECT_EQ(get(texture_sheet_id{"stones"})->texture.view(), "stones");
  // The sheet in renamed.sheet is found under the "name" it holds, "stones", and not under its
  // file's name.
  EXPECT_EQ(get(texture_sheet_id{"renamed"}), nullptr);
  EXPECT_NE(get(texture_sheet_id{"linked"}), nullptr) << "links are followed";
  EXPECT_EQ(get(texture_sheet_id{"deeper"}), nullptr) << "sub-folders are not entered";
  for (std::string_view id : {MISSING_SHEET, MISSING_SHEET_UI, MISSING_SHEET_SPRITE, MISSING_SHEET_TERRAIN,
                              MISSING_SHEET_FONT, MISSING_SHEET_ART, MISSING_SHEET_DATA}) {
    EXPECT_NE(get(texture_sheet_id{id}), nullptr) << id;
  }
  // Seven fallback sheets plus "twin", "stones" and "linked". The two files named "twin" share one
  // entry.
  EXPECT_EQ(texture_sheet_ids().size(), 7u + 3u);
  EXPECT_EQ(asset_fallback_count(), 0);
}

// Nothing here creates data/texture_sheets. The second load must neither repeat the report nor add
// sheets to the seven fallbacks.
TEST_F(Texture_Sheet_File, MissingFolderIsReportedOnceAndLeavesTheFallbackSheets) {
  load_texture_sheets();
  load_texture_sheets();
  EXPECT_EQ(log_.count_containing("Missing texture sheet directory 'data/texture_sheets'; using fallback '__missing_sheet'."), 1u);
  EXPECT_EQ(texture_sheet_ids().size(), 7u);
}

// The save writes what the load read, byte for byte: members in declaration order, one per
// line, tab indent.
TEST_F(Texture_Sheet_File, SaveRoundTripsAFileByteForByte) {
  // The values are picked for their written form. 0.3 and 0.1 have no exact float, yet must come
  // out as short as they went in; 1 has no decimal part; a negative row count and an empty cell
  // name pass through unchanged. The rectangles are already in order, since normalising would
  // otherwise change the bytes.
  const std::string text =
      "{\n"
      "\t\"name\": \"crops\",\n"
      "\t\"texture\": \"crops_texture\",\n"
      "\t\"cell_width\": 16,\n"
      "\t\"cell_height\": 32,\n"
      "\t\"columns\": 8,\n"
      "\t\"rows\": -1,\n"
      "\t\"cells\": [\n"
      "\t\t{\n"
      "\t\t\t\"name\": \"wheat_0\",\n"
      "\t\t\t\"cell_x\": 0,\n"
      "\t\t\t\"cell_y\": 3,\n"
      "\t\t\t\"st0\": {\n"
      "\t\t\t\t\"x\": 0.125,\n"
      "\t\t\t\t\"y\": 0.5\n"
      "\t\t\t},\n"
      "\t\t\t\"st1\": {\n"
      "\t\t\t\t\"x\": 0.25,\n"
      "\t\t\t\t\"y\": 0.75\n"
      "\t\t\t},\n"
      "\t\t\t\"anchor\": {\n"
      "\t\t\t\t\"x\": 0.5,\n"
      "\t\t\t\t\"y\": 1\n"
      "\t\t\t}\n"
      "\t\t},\n"
      "\t\t{\n"
      "\t\t\t\"name\": \"\",\n"
      "\t\t\t\"cell_x\": 0,\n"
      "\t\t\t\"cell_y\": 0,\n"
      "\t\t\t\"st0\": {\n"
      "\t\t\t\t\"x\": 0,\n"
      "\t\t\t\t\"y\": 0\n"
      "\t\t\t},\n"
      "\t\t\t\"st1\": {\n"
      "\t\t\t\t\"x\": 1,\n"
      "\t\t\t\t\"y\": 1\n"
      "\t\t\t},\n"
      "\t\t\t\"anchor\": {\n"
      "\t\t\t\t\"x\": 0.3,\n"
      "\t\t\t\t\"y\": 0.1\n"
      "\t\t\t}\n"
      "\t\t}\n"
      "\t]\n"
      "}\n";
  write_sheet_file("crops.sheet", text);
  ASSERT_TRUE(reload_texture_sheet(sheet_path("crops.sheet")));
  // With the source file gone, the text read below can only come from the save, which derives the
  // path from the sheet's name.
  std::filesystem::remove(sheet_path("crops.sheet"));
  save_texture_sheet(get(texture_sheet_id{"crops"}));
  EXPECT_EQ(read_file(sheet_path("crops.sheet")), text);
}

TEST_F(Texture_Sheet_File, SaveNormalisesTheSheetAndRefusesANameThatIsNoFileName) {
  // This test saves before it writes any sheet file, so the folder that write_sheet_file would
  // create is made by hand.
  std::filesystem::create_directories(root_.path("data/texture_sheets"));
  TextureCell backwards;
  backwards.name = string_view_of("flip");
  backwards.st0 = {0.75f, 0.2f};
  backwards.st1 = {0.25f, 0.6f};
  backwards.anchor = {0.3f, 1.0f};
  TextureSheet sheet;
  sheet.name = string_view_of("flips");
  sheet.texture = string_view_of("flips");
  // The view covers the one local cell. Registration copies it, so the later checks go through the
  // registered sheet and not through this variable.
  sheet.cells = array_view(&backwards, 1);
  TextureSheet* registered = register_texture_sheet(sheet);
  save_texture_sheet(registered);
  // The sheet in memory must agree with the file after a save. The x axis was reversed, so the
  // anchor 0.3 becomes 0.7; y was in order and stays 1.
  expect_vec2(registered->cells[0].st0, {0.25f, 0.2f}, "st0 in memory");
  expect_vec2(registered->cells[0].anchor, {0.7f, 1.0f}, "anchor in memory");

  ASSERT_TRUE(reload_texture_sheet(sheet_path("flips.sheet")));
  // The reload can replace the registered sheet, so it is looked up again by id instead of through
  // the earlier pointer.
  TextureSheet* reloaded = get(texture_sheet_id{"flips"});
  ASSERT_EQ(reloaded->cells.count, 1);
  expect_vec2(reloaded->cells[0].st0, {0.25f, 0.2f}, "st0 in the file");
  expect_vec2(reloaded->cells[0].st1, {0.75f, 0.6f}, "st1 in the file");
  expect_vec2(reloaded->cells[0].anchor, {0.7f, 1.0f}, "anchor in the file");

  // Registered in code under a name that would leave the folder: never written.
  TextureSheet escaping;
  escaping.name = string_view_of("../escaped");
  // Registration takes this name; it is the save that refuses it. Joined to the folder,
  // "../escaped" would land in data/escaped.sheet, which is the path checked below.
  save_texture_sheet(register_texture_sheet(escaping));
  EXPECT_FALSE(std::filesystem::exists(root_.path("data/escaped.sheet")));
  EXPECT_EQ(log_.count_containing("Texture sheet '../escaped' was not saved"), 1u);
}

}  // namespace texture_sheet_file_tests
