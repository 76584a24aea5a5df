// The texture-sheet editor: its pure helpers (handle under the mouse, name order, placeholder
// discard, cell pick, pixel lines), then the canvas, the cell list and the popups driven through
// Dear ImGui frames with the mouse and Enter.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "editor_fixture.h"
#include "engine/renderer/texture_sheet/editor/editor_canvas.h"
#include "engine/renderer/texture_sheet/editor/editors_window.h"
#include "engine/renderer/texture_sheet/editor/texture_sheet_editor.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"

namespace texture_sheet_editor_test {

using asset_editor_testing::Editor_World;
using texture_sheet_testing::cell_of;
using texture_sheet_testing::Sheet_Builder;

std::vector<std::string> cell_names(const TextureSheet* sheet) {
  std::vector<std::string> names;
  for (const TextureCell& cell : sheet->cells) names.emplace_back(cell.name.view());
  return names;
}

void expect_vec2(vec2 actual, vec2 expected, const std::string& what) {
  EXPECT_FLOAT_EQ(actual.x, expected.x) << what;
  EXPECT_FLOAT_EQ(actual.y, expected.y) << what;
}

TEST(Texture_Sheet_Editor_Helpers, HoveredHandleTable) {
  // st0 at (100, 100), st1 at (200, 100), anchor at (150, 100) unless a row moves it.
  struct Case {
    const char* name;
    vec2 st0, st1, anchor, mouse;
    s32 expected;
  };
  const Case cases[] = {
      {"nothing near", {100, 100}, {200, 100}, {150, 100}, {150, 150}, TEXTURE_SHEET_HANDLE_NONE},
      {"anchor within 10 px", {100, 100}, {200, 100}, {150, 100}, {150, 109.5f}, TEXTURE_SHEET_HANDLE_ANCHOR},
      {"anchor at exactly 10 px", {100, 100}, {200, 100}, {150, 100}, {150, 110}, TEXTURE_SHEET_HANDLE_NONE},
      {"st0 within 8 px", {100, 100}, {200, 100}, {150, 100}, {100, 107.5f}, TEXTURE_SHEET_HANDLE_ST0},
      {"st0 at exactly 8 px", {100, 100}, {200, 100}, {150, 100}, {100, 108}, TEXTURE_SHEET_HANDLE_NONE},
      {"st1 within 8 px", {100, 100}, {200, 100}, {150, 100}, {205, 100}, TEXTURE_SHEET_HANDLE_ST1},
      {"st0 strictly closer than the anchor", {100, 100}, {200, 100}, {106, 100}, {101, 100}, TEXTURE_SHEET_HANDLE_ST0},
      {"anchor closer than st0", {100, 100}, {200, 100}, {104, 100}, {103, 100}, TEXTURE_SHEET_HANDLE_ANCHOR},
      {"st0 as close as the anchor", {100, 100}, {200, 100}, {106, 100}, {103, 100}, TEXTURE_SHEET_HANDLE_ANCHOR},
      {"st1 strictly closer than st0", {100, 100}, {106, 100}, {300, 300}, {104, 100}, TEXTURE_SHEET_HANDLE_ST1},
      {"st1 as close as st0", {100, 100}, {106, 100}, {300, 300}, {103, 100}, TEXTURE_SHEET_HANDLE_ST0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(texture_sheet_editor_hovered_handle(c.st0, c.st1, c.anchor, c.mouse), c.expected) << c.name;
  }
}

TEST(Texture_Sheet_Editor_Helpers, SheetNamesCompareByUnsignedBytesWithPrefixesFirst) {
  struct Case {
    std::string a, b;
    int sign;
  };
  const Case cases[] = {
      {"rocks", "rocks", 0},  {"a", "b", -1},          {"b", "a", 1},       {"rocks", "rocks_2", -1},
      {"rocks_2", "rocks", 1}, {"Zebra", "apple", -1}, {"\xe9t\xe9", "z", 1}, {"", "a", -1},
  };
  for (const Case& c : cases) {
    const s64 order = compare_texture_sheet_names(c.a, c.b);
    EXPECT_EQ((order > 0) - (order < 0), c.sign) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(compare_texture_sheet_names("abc", "abd"), s64('c') - s64('d')) << "the first differing bytes' difference";
}

TEST(Texture_Sheet_Editor_Helpers, PixelLinesShowTheLastPixelInsideTheCell) {
  // st1 dragged to pixel (31, 15) of a 64 x 32 texture.
  const TextureCell cell = cell_of("c", {8.05f / 64, 4.05f / 32}, {(31 + 0.95f) / 64, (15 + 0.95f) / 32}, {0.5f, 1.0f});
  const Texture_Cell_Pixel_Lines lines = texture_cell_pixel_lines(cell, 64, 32);
  EXPECT_EQ(lines.st0, "st0: (8, 4)");
  EXPECT_EQ(lines.st1, "st1: (30, 14)");
  EXPECT_EQ(lines.width, 23);
  EXPECT_EQ(lines.height, 11);
  EXPECT_EQ(lines.anchor, "Anchor: (11.5, 11) px");
}

class Texture_Sheet_Editor_State_Test : public Editor_World {};

// A sheet [A, New_Sprite, C, D]: the placeholder (1) is dropped unless a row says otherwise.
TEST_F(Texture_Sheet_Editor_State_Test, PlaceholderDiscardShiftsTheSelectionAndRenameTarget) {
  struct Case {
    const char* name;
    const char* placeholder_name;
    s64 placeholder, selected, rename_target;
    s64 expected_selected, expected_rename_target, expected_placeholder;
    std::vector<std::string> expected_cells;
  };
  const std::vector<std::string> all = {"A", "New_Sprite", "C", "D"};
  const std::vector<std::string> dropped = {"A", "C", "D"};
  const Case cases[] = {
      {"behind it: both move down", "New_Sprite", 1, 3, 2, 2, 1, -1, dropped},
      {"before it: unchanged", "New_Sprite", 1, 0, 0, 0, 0, -1, dropped},
      {"renaming the dropped cell ends", "New_Sprite", 1, 3, 1, 2, -1, -1, dropped},
      {"the placeholder is the one selected", "New_Sprite", 1, 1, 2, 1, 2, 1, {"A", "New_Sprite", "C", "D"}},
      {"it was given another name", "Tree", 1, 3, 2, 3, 2, 1, {"A", "Tree", "C", "D"}},
      {"no placeholder", "New_Sprite", -1, 3, 2, 3, 2, -1, all},
      {"a stale placeholder index", "New_Sprite", 9, 3, 2, 3, 2, 9, all},
  };
  for (const Case& c : cases) {
    Sheet_Builder builder("props", "props_texture");
    builder.cell(cell_of("A", {0, 0}, {1, 1}))
        .cell(cell_of(c.placeholder_name, {0, 0}, {1, 1}))
        .cell(cell_of("C", {0, 0}, {1, 1}))
        .cell(cell_of("D", {0, 0}, {1, 1}));
    TextureSheet* sheet = builder.registered();
    texture_sheet_editor.placeholder_cell = c.placeholder;
    texture_sheet_editor.rename_target = c.rename_target;
    texture_sheet_editor.rename_text = "typed";
    EXPECT_EQ(discard_pending_placeholder_sprite(sheet, c.selected), c.expected_selected) << c.name;
    EXPECT_EQ(texture_sheet_editor.rename_target, c.expected_rename_target) << c.name;
    EXPECT_EQ(texture_sheet_editor.rename_text.empty(), c.expected_rename_target < 0) << c.name;
    EXPECT_EQ(texture_sheet_editor.placeholder_cell, c.expected_placeholder) << c.name;
    EXPECT_EQ(cell_names(sheet), c.expected_cells) << c.name;
    deinit_texture_sheets();
  }
}

TEST_F(Texture_Sheet_Editor_State_Test, OverlappingCellsPickTheSmallerAndEdgesCount) {
  Sheet_Builder builder("props", "props_texture");
  builder.cell(cell_of("whole", {0, 0}, {1, 1}))
      .cell(cell_of("small", {0.25f, 0.25f}, {0.5f, 0.5f}))
      .cell(cell_of("small_twin", {0.25f, 0.25f}, {0.5f, 0.5f}))
      .cell(cell_of("backwards", {0.9f, 0.9f}, {0.75f, 0.75f}));
  TextureSheet* sheet = builder.registered();
  // A 100 x 100 texture at zoom 2 from (10, 20): texture point p sits at (11, 21) + p * 200.
  const Texture_Sheet_Screen_Map map{{10, 20}, 100, 100, 2};
  struct Case {
    vec2 point;
    s64 expected;
  };
  const Case cases[] = {
      {{11 + 60, 21 + 60}, 1},    // inside both twins and the whole texture: the first smallest
      {{11 + 10, 21 + 10}, 0},    // the whole texture only
      {{11 + 50, 21 + 50}, 1},    // on the small cells' top-left edge
      {{11 + 100, 21 + 100}, 1},  // on their bottom-right edge
      {{11 + 160, 21 + 160}, 3},  // a cell stored with its corners swapped
      {{5, 5}, -1},               // outside every cell
  };
  for (const Case& c : cases) {
    EXPECT_EQ(texture_sheet_pick_cell(sheet, map, c.point), c.expected) << c.point.x << ", " << c.point.y;
  }
}

// The canvas through frames: a 64 x 32 texture on a sheet with the given cells, selected.
class Texture_Sheet_Canvas : public Editor_World {
 protected:
  TextureSheet* open_sheet(const std::vector<TextureCell>& cells) {
    register_plain_texture("tiles_texture", 64, 32);
    Sheet_Builder builder("tiles", "tiles_texture");
    for (const TextureCell& cell : cells) builder.cell(cell);
    builder.registered();
    texture_sheet_editor.selected_sheet = "tiles";
    frames(2);  // the windows placed, the canvas laid out
    return sheet();
  }
  static TextureSheet* sheet() { return get(texture_sheet_id{"tiles"}); }
  void drag(vec2 from, vec2 to) {
    mouse_to(from);
    press();
    mouse_to(to);
    frame();
    release();
  }
};

TEST_F(Texture_Sheet_Canvas, ARectangleDrawnUpAndLeftEndsInOrderWithTheAnchorMirrored) {
  open_sheet({});
  mouse_to(over_pixel(40, 20));
  press();
  ASSERT_EQ(sheet()->cells.count, 1);
  EXPECT_EQ(sheet()->cells[0].name.view(), "New_Sprite");
  EXPECT_TRUE(texture_sheet_editor.drawing);
  mouse_to(over_pixel(8, 4));
  frame();
  expect_vec2(sheet()->cells[0].anchor, {0.5f, 1.0f}, "anchor while drawing");
  release();
  ASSERT_EQ(sheet()->cells.count, 1);
  const TextureCell& cell = sheet()->cells[0];
  expect_vec2(cell.st0, {8.0f / 64, 4.0f / 32}, "st0");
  expect_vec2(cell.st1, {40.0f / 64, 20.0f / 32}, "st1");
  expect_vec2(cell.anchor, {0.5f, 0.0f}, "anchor");
  EXPECT_FALSE(texture_sheet_editor.drawing);
  EXPECT_EQ(texture_sheet_editor.selected_cell, 0);
  EXPECT_EQ(texture_sheet_editor.placeholder_cell, 0);
}

TEST_F(Texture_Sheet_Canvas, AClickWithoutADragAddsAPlaceholderAndTakesItAwayAgain) {
  open_sheet({cell_of("grass", {0.5f, 0.5f}, {0.75f, 1.0f})});
  mouse_to(over_pixel(10, 10));
  press();
  EXPECT_EQ(cell_names(sheet()), (std::vector<std::string>{"grass", "New_Sprite"}));
  EXPECT_EQ(texture_sheet_editor.selected_cell, 1);
  release();
  EXPECT_EQ(cell_names(sheet()), (std::vector<std::string>{"grass"}));
  EXPECT_EQ(texture_sheet_editor.selected_cell, -1);
  EXPECT_EQ(texture_sheet_editor.placeholder_cell, -1);
}

TEST_F(Texture_Sheet_Canvas, AnUnnamedDrawnCellIsDroppedWhenAnotherIsPicked) {
  open_sheet({cell_of("grass", {0.5f, 0.5f}, {0.75f, 1.0f})});
  drag(over_pixel(2, 2), over_pixel(12, 12));
  ASSERT_EQ(cell_names(sheet()), (std::vector<std::string>{"grass", "New_Sprite"}));
  // Picking grass drops the placeholder and starts moving grass.
  mouse_to(over_pixel(40, 20));
  press();
  EXPECT_EQ(cell_names(sheet()), (std::vector<std::string>{"grass"}));
  EXPECT_EQ(texture_sheet_editor.selected_cell, 0);
  EXPECT_TRUE(texture_sheet_editor.moving);
  release();
}

TEST_F(Texture_Sheet_Canvas, PickingAnotherCellMovesItInsideTheTexture) {
  // A big cell and a small one inside it; the small one is picked, then dragged far right.
  open_sheet({cell_of("big", {0, 0}, {1, 1}), cell_of("small", {0.25f, 0.25f}, {0.5f, 0.75f})});
  mouse_to(over_pixel(20, 12));
  press();
  EXPECT_EQ(texture_sheet_editor.selected_cell, 1);
  ASSERT_TRUE(texture_sheet_editor.moving);
  mouse_to(over_pixel(20 + 8, 12 - 4));  // 8 texels right, 4 up
  frame();
  expect_vec2(sheet()->cells[1].st0, {0.25f + 8.0f / 64, 0.25f - 4.0f / 32}, "moved st0");
  expect_vec2(sheet()->cells[1].st1, {0.5f + 8.0f / 64, 0.75f - 4.0f / 32}, "moved st1");
  mouse_to(over_pixel(200, 12));  // past the right edge: clamped so the cell stays inside
  frame();
  expect_vec2(sheet()->cells[1].st0, {0.75f, 0.25f}, "clamped st0");
  expect_vec2(sheet()->cells[1].st1, {1.0f, 0.75f}, "clamped st1");
  release();
  EXPECT_FALSE(texture_sheet_editor.moving);
  // Clicking the cell already selected starts no move.
  mouse_to(on_screen({0.9f, 0.3f}, 64, 32));
  press();
  EXPECT_FALSE(texture_sheet_editor.moving);
  release();
}

TEST_F(Texture_Sheet_Canvas, DraggingTheSt1CornerLandsInsideThePixelUnderTheMouse) {
  open_sheet({cell_of("brick", {0, 0}, {0.25f, 0.5f})});
  texture_sheet_editor.selected_cell = 0;
  frame();
  mouse_to(on_screen(sheet()->cells[0].st1, 64, 32));
  press();
  ASSERT_TRUE(texture_sheet_editor.dragging_st1);
  mouse_to(over_pixel(31, 15));
  frame();
  release();
  EXPECT_FALSE(texture_sheet_editor.dragging_st1);
  const TextureCell& cell = sheet()->cells[0];
  expect_vec2(cell.st1, {(31 + 0.95f) / 64, (15 + 0.95f) / 32}, "st1");
  expect_vec2(cell.st0, {0, 0}, "st0 kept");
  EXPECT_EQ(texture_cell_pixel_lines(cell, 64, 32).st1, "st1: (30, 14)");
}

TEST_F(Texture_Sheet_Canvas, DraggingTheAnchorPlacesItWhereTheMouseIs) {
  open_sheet({cell_of("brick", {0.25f, 0.5f}, {0.75f, 1.0f})});
  texture_sheet_editor.selected_cell = 0;
  frame();
  mouse_to(on_screen(texture_cell_anchor_uv(&sheet()->cells[0]), 64, 32));
  press();
  ASSERT_TRUE(texture_sheet_editor.dragging_anchor);
  mouse_to(over_pixel(24, 20));  // a quarter across, a quarter down the cell
  frame();
  release();
  expect_vec2(sheet()->cells[0].anchor, {0.25f, 0.25f}, "anchor");
  EXPECT_FALSE(texture_sheet_editor.dragging_anchor);
}

TEST_F(Texture_Sheet_Canvas, TheWheelZoomsByATenthAboutTheMouseAndARightDragPans) {
  open_sheet({});
  mouse_to(over_pixel(16, 8));
  struct Step {
    f32 wheel;
    f32 zoom;
  };
  for (const Step& step : {Step{1, 1.1f}, Step{1, 1.21f}, Step{-1, 1.089f}}) {
    ImGui::GetIO().MouseWheel = step.wheel;
    frame();
    EXPECT_NEAR(texture_sheet_editor.zoom, step.zoom, 1e-5f) << step.wheel;
  }
  texture_sheet_editor.zoom = 1;
  texture_sheet_editor.pan = {0, 0};
  ImGui::GetIO().MouseWheel = -1;
  frame();
  EXPECT_NEAR(texture_sheet_editor.zoom, 0.9f, 1e-6f);
  // The texel under the mouse before the zoom is under it after.
  const vec2 before = texture_sheet_editor.pan;
  expect_vec2(before, {16.0f / 64 * 64 * 0.1f, 8.0f / 32 * 32 * 0.1f}, "pan after zooming out about texel (16, 8)");
  const vec2 start = over_pixel(30, 10);
  mouse_to(start);
  frame();
  press(1);
  mouse_to(start + vec2{15, 7});
  frame();
  release(1);
  expect_vec2(texture_sheet_editor.pan, before + vec2{15, 7}, "pan after a right drag");
}

TEST_F(Texture_Sheet_Canvas, TheCellListOpensOneHeaderAndNewSpriteSelectsTheNewCell) {
  open_sheet({cell_of("grass", {0, 0}, {0.5f, 0.5f}), cell_of("stone", {0.5f, 0.5f}, {1, 1})});
  texture_sheet_editor.selected_cell = 1;
  frame();
  EXPECT_EQ(texture_sheet_editor.selected_cell, 1) << "the selected cell's header is held open";
  // A drawn placeholder is dropped as soon as another cell's header is open.
  texture_sheet_editor_append_cell(sheet(), "New_Sprite", {0, 0}, {0.1f, 0.1f});
  texture_sheet_editor.placeholder_cell = 2;
  frame();
  EXPECT_EQ(cell_names(sheet()), (std::vector<std::string>{"grass", "stone"}));
  EXPECT_EQ(texture_sheet_editor.selected_cell, 1);
  EXPECT_EQ(texture_sheet_editor.placeholder_cell, -1);
}

// The sprite rename popup, confirmed with Enter: a name another cell has is refused (the popup
// stays, Done disabled), the cell's own name closes it unchanged, a name off the id rule is
// refused, any other renames the cell.
TEST_F(Texture_Sheet_Canvas, RenamingACellChecksTheNameBeforeEnterTakesIt) {
  struct Case {
    const char* text;
    bool closes;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"grass", false, {"grass", "stone"}},
      {"stone", true, {"grass", "stone"}},
      {"sand", true, {"grass", "sand"}},
      {"../sand", false, {"grass", "stone"}},
      {"sand dune", false, {"grass", "stone"}},
  };
  open_sheet({cell_of("grass", {0, 0}, {0.5f, 0.5f}), cell_of("stone", {0.5f, 0.5f}, {1, 1})});
  for (const Case& c : cases) {
    texture_sheet_editor.selected_cell = 1;
    texture_sheet_editor.rename_target = 1;
    texture_sheet_editor.rename_text = c.text;
    frame_opening("Sprite", "rename_sprite_popup");
    frames(3);  // the popup opens and its field takes the keyboard
    ASSERT_TRUE(any_popup_open()) << c.text;
    press_enter();
    frame();
    EXPECT_EQ(any_popup_open(), !c.closes) << c.text;
    EXPECT_EQ(cell_names(sheet()), c.names) << c.text;
    EXPECT_EQ(texture_sheet_editor.rename_target, c.closes ? -1 : 1) << c.text;
    // Back to the original names, with no popup, for the next row.
    close_popups();
    TextureCell& stone = sheet()->cells[1];
    edit_texture_sheet([&] {
      free_owned_asset_name(&stone.name);
      stone.name = owned_asset_name("stone");
    });
  }
}

// The New sheet popup, confirmed with Enter: a name the id rule refuses creates nothing; a good
// one replaces any sheet of that name in memory, selects it and asks the picker for its texture;
// nothing is written.
TEST_F(Texture_Sheet_Canvas, NewSheetsTakeOnlyNamesThatCanBeFileNames) {
  struct Case {
    const char* name;
    bool created;
  };
  const Case cases[] = {
      {"../escape", false}, {"a/b", false}, {".hidden", false}, {"two words", false},
      {"caf\xc3\xa9", false}, {"rocks", true}, {"tiles", true},
  };
  open_sheet({cell_of("grass", {0, 0}, {0.5f, 0.5f})});
  for (const Case& c : cases) {
    const size_t requests = asset_editor_testing::dialog_requests.size();
    std::snprintf(texture_sheet_editor.sheet_name_field, sizeof texture_sheet_editor.sheet_name_field, "%s", c.name);
    frame_opening("Texture Sheet Selector##texture_sheet_editor", "new_texture_sheet_popup");
    frames(3);
    ASSERT_TRUE(any_popup_open()) << c.name;
    press_enter();
    frame();
    TextureSheet* made = get(texture_sheet_id{c.name});
    EXPECT_EQ(made != nullptr && made->cells.count == 0, c.created) << c.name;
    EXPECT_EQ(any_popup_open(), !c.created) << c.name;
    EXPECT_EQ(asset_editor_testing::dialog_requests.size(), requests + (c.created ? 1 : 0)) << c.name;
    if (c.created) {
      EXPECT_EQ(texture_sheet_editor.selected_sheet, c.name);
      EXPECT_TRUE(texture_picker_open());
    } else {
      close_popups();
    }
  }
  EXPECT_FALSE(std::filesystem::exists(root_.path("data/texture_sheets"))) << "nothing is written before Save";
}

// The Rename sheet popup takes no Enter: its button renames, and is disabled for a name the id
// rule refuses. Nothing is written.
TEST_F(Texture_Sheet_Canvas, RenamingASheetTakesOnlyNamesThatCanBeFileNames) {
  struct Case {
    const char* name;
    bool renamed;
  };
  const Case cases[] = {{"../../escape", false}, {"sub/tiles", false}, {".tiles", false}, {"tiles_v2", true}};
  open_sheet({cell_of("grass", {0, 0}, {0.5f, 0.5f})});
  std::string current = "tiles";
  for (const Case& c : cases) {
    std::snprintf(texture_sheet_editor.sheet_name_field, sizeof texture_sheet_editor.sheet_name_field, "%s", c.name);
    frame_opening("Texture Sheet Selector##texture_sheet_editor", "rename_texture_sheet_popup");
    frame();
    ASSERT_TRUE(any_popup_open()) << c.name;
    ASSERT_TRUE(click_in_top_popup("Rename##popup")) << c.name;
    EXPECT_EQ(get(texture_sheet_id{c.name}) != nullptr, c.renamed) << c.name;
    EXPECT_EQ(get(texture_sheet_id{current}) != nullptr, !c.renamed) << c.name;
    if (c.renamed) {
      current = c.name;
      EXPECT_EQ(texture_sheet_editor.selected_sheet, c.name);
      EXPECT_EQ(cell_names(get(texture_sheet_id{c.name})), (std::vector<std::string>{"grass"}));
      EXPECT_FALSE(any_popup_open());
    }
    close_popups();
  }
  EXPECT_FALSE(std::filesystem::exists(root_.path("data/texture_sheets"))) << "nothing is written before Save";
}

// In the developer "Editors" window's tab bar the sheet editor is drawn inside its "TextureSheet"
// tab, and nothing of it while the window is closed.
TEST_F(Texture_Sheet_Canvas, TheEditorsWindowHostsTheSheetEditor) {
  open_sheet({});
  for (bool open : {true, false}) {
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    if (open) {
      ImGui::Begin("Editors");
      if (ImGui::BeginTabBar("EditorsTabs")) {
        asset_editor_tab_items();
        ImGui::EndTabBar();
      }
      ImGui::End();
    }
    ImGui::Render();
    ImGuiWindow* selector = ImGui::FindWindowByName("Texture Sheet Selector##texture_sheet_editor");
    ASSERT_NE(selector, nullptr);
    EXPECT_EQ(selector->Active, open);
    EXPECT_EQ(ImGui::FindWindowByName("Texture")->Active, open);
  }
}

}  // namespace texture_sheet_editor_test
