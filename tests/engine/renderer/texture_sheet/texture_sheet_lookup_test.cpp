// Sheet and cell lookups: what each miss resolves to, what it reports, and that the registry
// keeps its own copies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/renderer/texture/texture_fallback.h"
#include "support/assert_capture.h"
#include "texture_sheet_fixture.h"

namespace texture_sheet_lookup_tests {

using texture_sheet_testing::cell_of;
using texture_sheet_testing::Sheet_Builder;
using texture_sheet_testing::Texture_Sheet_World;
using ::testing::UnorderedElementsAreArray;

using Texture_Sheet_Lookup = Texture_Sheet_World;

void expect_vec2(vec2 actual, vec2 expected, const char* what) {
  EXPECT_FLOAT_EQ(actual.x, expected.x) << what;
  EXPECT_FLOAT_EQ(actual.y, expected.y) << what;
}

// The whole texture as "__missing_cell", the only cell of a 1 x 1 grid.
void expect_fallback_sheet(const TextureSheet* sheet, std::string_view name, std::string_view texture) {
  // ASSERT_NE returns from this helper only. The calling test goes on, with the failure recorded.
  ASSERT_NE(sheet, nullptr) << name;
  EXPECT_EQ(sheet->name.view(), name);
  EXPECT_EQ(sheet->texture.view(), texture) << name;
  EXPECT_EQ(sheet->cell_width, 1);
  EXPECT_EQ(sheet->cell_height, 1);
  EXPECT_EQ(sheet->columns, 1);
  EXPECT_EQ(sheet->rows, 1);
  ASSERT_EQ(sheet->cells.count, 1) << name;
  const TextureCell& cell = sheet->cells[0];
  EXPECT_EQ(cell.name.view(), MISSING_CELL);
  EXPECT_EQ(cell.cell_x, 0);
  EXPECT_EQ(cell.cell_y, 0);
  expect_vec2(cell.st0, {0, 0}, "st0");
  expect_vec2(cell.st1, {1, 1}, "st1");
  expect_vec2(cell.anchor, {0.5f, 1.0f}, "anchor");
}

// The name alone decides the category, and sheet and texture fallbacks must agree on it: a sheet
// of one category always shows the texture of that same category.
TEST_F(Texture_Sheet_Lookup, FallbackSheetsFollowTheTextureCategoryOfTheName) {
  struct Case {
    const char* name;
    std::string_view sheet;
    std::string_view texture;
  };
  // Category words count anywhere in a name, so "heart" is art. Several rows fit two categories
  // and fix which one wins: "cart_shadow" also holds "art" but is a sprite, "font_terrain" is a
  // font, and "tiles_ui" is ui although "grass_tiles" is terrain.
  const Case cases[] = {
      {"", MISSING_SHEET, MISSING_TEXTURE},
      {"rock", MISSING_SHEET, MISSING_TEXTURE},
      {"ui_panel_button", MISSING_SHEET_UI, MISSING_TEXTURE_UI},
      {"tiles_ui", MISSING_SHEET_UI, MISSING_TEXTURE_UI},
      {"grass_tiles", MISSING_SHEET_TERRAIN, MISSING_TEXTURE_TERRAIN},
      {"cart_shadow", MISSING_SHEET_SPRITE, MISSING_TEXTURE_SPRITE},
      {"font_terrain", MISSING_SHEET_FONT, MISSING_TEXTURE_FONT},
      {"heart", MISSING_SHEET_ART, MISSING_TEXTURE_ART},
      {"voronoi_cells", MISSING_SHEET_DATA, MISSING_TEXTURE_DATA},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fallback_texture_sheet_id_for_name(c.name).text, c.sheet) << c.name;
    expect_fallback_sheet(init_fallback_texture_sheet_for_name(c.name), c.sheet, c.texture);
  }
}

TEST_F(Texture_Sheet_Lookup, TheSevenFallbackSheetsAreMadeOnceAndNeverReplaced) {
  // A sheet already held under a fallback id is returned as it is, whatever it holds.
  Sheet_Builder custom("__missing_sheet_ui", "my_ui_texture");
  TextureSheet* held = custom.registered();
  // The texture id passed here differs from the one the held sheet uses. It matters only when the
  // sheet has to be made, so the existing one comes back unchanged.
  EXPECT_EQ(init_fallback_texture_sheet_with_ids({MISSING_SHEET_UI}, {MISSING_TEXTURE_UI}), held);
  EXPECT_EQ(held->texture.view(), "my_ui_texture");

  // Asking for the generic sheet makes the whole set. The loop below finds the others with a plain
  // get, which creates nothing.
  TextureSheet* generic = init_fallback_texture_sheet();
  expect_fallback_sheet(generic, MISSING_SHEET, MISSING_TEXTURE);
  const std::pair<std::string_view, std::string_view> others[] = {
      {MISSING_SHEET_SPRITE, MISSING_TEXTURE_SPRITE}, {MISSING_SHEET_TERRAIN, MISSING_TEXTURE_TERRAIN},
      {MISSING_SHEET_FONT, MISSING_TEXTURE_FONT},     {MISSING_SHEET_ART, MISSING_TEXTURE_ART},
      {MISSING_SHEET_DATA, MISSING_TEXTURE_DATA},
  };
  for (const auto& [sheet, texture] : others) expect_fallback_sheet(get(texture_sheet_id{sheet}), sheet, texture);
  EXPECT_EQ(get(texture_sheet_id{MISSING_SHEET_UI}), held);
  EXPECT_EQ(init_fallback_texture_sheet(), generic);
  // The custom ui sheet takes the place of one of the seven, so the total does not grow to eight.
  EXPECT_EQ(texture_sheet_ids().size(), 7u);
  // Making the fallback sheets is preparation and not a miss, so nothing is counted.
  EXPECT_EQ(asset_fallback_count(), 0);
}

TEST_F(Texture_Sheet_Lookup, MissingCellShowsTheWholeCategoryFallbackOnceReported) {
  struct Case {
    const char* sheet;
    std::string_view fallback_sheet;
  };
  // The category comes from the sheet's name and not from the cell's: "oak" is missing in both
  // rows, yet "ui_trees" leads to the ui fallback.
  for (const Case& c : {Case{"trees", MISSING_SHEET}, Case{"ui_trees", MISSING_SHEET_UI}}) {
    Sheet_Builder trees(c.sheet, "forest");
    trees.cell(cell_of("pine", {0, 0}, {0.5f, 0.5f})).registered();
    log_.clear();
    // The count runs on through both turns of the loop, so the test compares with its value before
    // the miss instead of with 1.
    s64 reports = asset_fallback_count();

    // This lookup leaves the requested sheet on a miss and returns the fallback sheet together
    // with its cell. The two belong together: the cell's rectangle is meant for the texture of
    // found.sheet and not for that of "trees".
    Texture_Sheet_Cell found = get_texture_sheet_cell_or_default({c.sheet}, {"oak"});
    expect_fallback_sheet(found.sheet, c.fallback_sheet, fallback_texture_id_for_name(c.sheet));
    EXPECT_EQ(found.cell, &found.sheet->cells[0]);
    std::string line = std::string("Missing texture cell '") + c.sheet + ".oak'; using fallback '__missing_cell'.";
    EXPECT_EQ(log_.count_containing(line), 1u) << c.sheet;
    EXPECT_EQ(asset_fallback_count(), reports + 1);

    Texture_Sheet_Cell again = get_texture_sheet_cell_or_default({c.sheet}, {"oak"});
    EXPECT_EQ(again.sheet, found.sheet);
    EXPECT_EQ(again.cell, found.cell);
    EXPECT_EQ(log_.texts().size(), 1u) << "a repeated miss is silent";

    // A miss on "oak" must not turn the sheet as a whole into a fallback; its other cells are
    // still found.
    Texture_Sheet_Cell pine = get_texture_sheet_cell_or_default({c.sheet}, {"pine"});
    EXPECT_EQ(pine.sheet, get(texture_sheet_id{c.sheet}));
    EXPECT_EQ(pine.cell->name.view(), "pine");
  }
}

TEST_F(Texture_Sheet_Lookup, UnregisteredSheetBecomesARegisteredAliasOnItsCategoryTexture) {
  // The alias keeps the name that was asked for and borrows only the category's texture, which is
  // why the report names a texture as the fallback and not a sheet.
  TextureSheet* alias = get_texture_sheet_or_default({"cart_shadow"});
  expect_fallback_sheet(alias, "cart_shadow", MISSING_TEXTURE_SPRITE);
  EXPECT_EQ(log_.count_containing("Missing texture sheet 'cart_shadow'; using fallback '__missing_texture_sprite'."), 1u);
  // From now on the name is an ordinary key. Later lookups hit the alias, so they report nothing,
  // and asking to create it again returns the same sheet.
  EXPECT_EQ(get(texture_sheet_id{"cart_shadow"}), alias);
  EXPECT_EQ(get_texture_sheet_or_default({"cart_shadow"}), alias);
  EXPECT_EQ(create_fallback_texture_sheet_alias({"cart_shadow"}), alias);
  EXPECT_EQ(log_.texts().size(), 1u);
  EXPECT_EQ(asset_fallback_count(), 1);
}

TEST_F(Texture_Sheet_Lookup, EmptySheetIdIsTheGenericFallbackReportedAsEmpty) {
  // An empty id cannot become an alias, as it is no valid key. It resolves straight to the generic
  // fallback sheet, and the log shows '<empty>' so that the line stays readable.
  TextureSheet* sheet = get_texture_sheet_or_default({""});
  expect_fallback_sheet(sheet, MISSING_SHEET, MISSING_TEXTURE);
  EXPECT_EQ(log_.count_containing("Missing texture sheet '<empty>'; using fallback '__missing_texture'."), 1u);
  EXPECT_EQ(create_fallback_texture_sheet_alias({""}), sheet);
  EXPECT_EQ(get(texture_sheet_id{""}), nullptr) << "the empty id is never a key";
}

TEST_F(Texture_Sheet_Lookup, NullSheetCellIsTheCategoryMissingCell) {
  // Without a sheet there is no sheet name to judge by, so the cell's name picks the category:
  // "tree_0" gives the generic sheet and "button_ok" the ui one.
  TextureCell* cell = get_texture_cell_or_default(nullptr, {"tree_0"});
  TextureSheet* generic = get(texture_sheet_id{MISSING_SHEET});
  ASSERT_NE(generic, nullptr);
  EXPECT_EQ(cell, &generic->cells[0]);
  EXPECT_EQ(log_.count_containing("Missing texture cell 'tree_0'; using fallback '__missing_cell' (null sheet)."), 1u);

  TextureCell* ui = get_texture_cell_or_default(nullptr, {"button_ok"});
  EXPECT_EQ(ui, &get(texture_sheet_id{MISSING_SHEET_UI})->cells[0]);

  log_.clear();
  // The cast selects the overload of get that takes a sheet. Unlike the "or default" lookup, it
  // answers a null sheet with null and a message of its own.
  EXPECT_EQ(get(static_cast<TextureSheet*>(nullptr), texture_cell_id{"tree_0"}), nullptr);
  EXPECT_EQ(log_.count_containing("Trying to load a cell from a null sheet."), 1u);
  EXPECT_EQ(ensure_texture_sheet_fallback_cell(nullptr), nullptr);
}

TEST_F(Texture_Sheet_Lookup, CellLookupTakesTheFirstCellWithTheSameBytes) {
  Sheet_Builder builder("birds", "birds");
  // Two cells share the name "crow". Registration keeps both in the order they were added, and a
  // lookup stops at the first.
  TextureSheet* sheet = builder.cell(cell_of("crow", {0, 0}, {0.25f, 0.25f}))
                            .cell(cell_of("crow_1", {0.25f, 0}, {0.5f, 0.25f}))
                            .cell(cell_of("crow", {0.5f, 0}, {0.75f, 0.25f}))
                            .registered();
  EXPECT_EQ(get(sheet, texture_cell_id{"crow"}), &sheet->cells[0]);
  EXPECT_EQ(get(sheet, texture_cell_id{"crow_1"}), &sheet->cells[1]);
  EXPECT_EQ(get(sheet, texture_cell_id{"cro"}), nullptr) << "a prefix is not a match";
  // Here the stored "crow_1" is a prefix of the request. Lengths must agree in both directions.
  EXPECT_EQ(get(sheet, texture_cell_id{"crow_12"}), nullptr);
}

// The substitute cell of a sheet without the requested cell: one grid cell of the texture, or
// of the grid, or the first cell, or the whole texture.
TEST_F(Texture_Sheet_Lookup, SubstituteCellStaysOnTheSheetAndItsTexture) {
  // The substitute is worked out from a texture's registered size. The second texture has zero
  // width, so it cannot serve as a divisor and must be treated like an unknown one.
  register_plain_texture("field_64x32", 64, 32);
  register_plain_texture("empty_texture", 0, 32);
  struct Case {
    const char* sheet;
    const char* texture;
    s64 cell_width, cell_height, columns, rows;
    bool with_cell;
    vec2 st0, st1;
  };
  // The first cell's rectangle wins if there is one. Next comes the cell size over the texture
  // size: 16/64 and 16/32 give {0.25, 0.5}. A size of 0 counts as one pixel, and 128 is cut to the
  // texture's 64. Without a usable texture size, a 4 x 2 grid gives {1/4, 1/2}. A grid with a zero
  // side leaves the whole texture.
  const Case cases[] = {
      {"cell_16x16", "field_64x32", 16, 16, 0, 0, false, {0, 0}, {0.25f, 0.5f}},
      {"cell_0x0", "field_64x32", 0, 0, 0, 0, false, {0, 0}, {1.0f / 64, 1.0f / 32}},
      {"cell_larger", "field_64x32", 128, 16, 4, 2, false, {0, 0}, {1.0f, 0.5f}},
      {"grid_4x2", "no_such_texture", 16, 16, 4, 2, false, {0, 0}, {0.25f, 0.5f}},
      {"zero_width_texture", "empty_texture", 16, 16, 4, 2, false, {0, 0}, {0.25f, 0.5f}},
      {"grid_4x0", "no_such_texture", 16, 16, 4, 0, false, {0, 0}, {1, 1}},
      {"nothing", "no_such_texture", 0, 0, 0, 0, false, {0, 0}, {1, 1}},
      {"first_cell", "field_64x32", 16, 16, 4, 2, true, {0.5f, 0.25f}, {0.75f, 0.5f}},
  };
  for (const Case& c : cases) {
    // Each row has its own sheet name, because a taken name asserts and a substitute, once made,
    // stays with its sheet.
    Sheet_Builder builder(c.sheet, c.texture);
    builder.grid(c.cell_width, c.cell_height, c.columns, c.rows);
    if (c.with_cell) builder.cell(cell_of("rock", {0.5f, 0.25f}, {0.75f, 0.5f}, {0.1f, 0.2f}));
    TextureSheet* sheet = builder.registered();
    log_.clear();

    // Unlike get_texture_sheet_cell_or_default, this lookup stays on the given sheet, so the
    // substitute must suit that sheet's own texture.
    TextureCell* cell = get_texture_cell_or_default(sheet, {"any"});
    ASSERT_NE(cell, nullptr) << c.sheet;
    EXPECT_EQ(cell->name.view(), MISSING_CELL) << c.sheet;
    expect_vec2(cell->st0, c.st0, c.sheet);
    expect_vec2(cell->st1, c.st1, c.sheet);
    // Only the rectangle is borrowed from the first cell. Its anchor {0.1, 0.2} is not, and the
    // substitute stands on the bottom middle.
    expect_vec2(cell->anchor, {0.5f, 1.0f}, c.sheet);
    EXPECT_EQ(log_.count_containing(std::string("Missing texture cell '") + c.sheet + ".any'; using fallback '__missing_cell'."), 1u);
    EXPECT_EQ(ensure_texture_sheet_fallback_cell(sheet), cell) << "made once per sheet";
    // Any other missing name gets this same substitute; there is not one for each name.
    EXPECT_EQ(get_texture_cell_or_default(sheet, {"other"}), cell);
  }
}

TEST_F(Texture_Sheet_Lookup, RegistrationKeepsADeepCopyAndAssertsOnATakenName) {
  std::string name = "minimap";
  std::string texture = "minimap_texture";
  std::string cell_name = "whole";
  Sheet_Builder builder(name, texture);
  TextureSheet* sheet = builder.grid(8, 8, 1, 1).cell(cell_of(cell_name, {0, 0}, {1, 1})).registered();
  // The caller's buffers change after registration: the registry's copy must not.
  name.assign("xxxxxxx");
  texture.assign("xxxxxxxxxxxxxxx");
  cell_name.assign("xxxxx");
  // The view handed to registration pointed into this vector, so emptying it shows that the cells
  // themselves were copied and not just their names.
  builder.cells.clear();
  ASSERT_EQ(get(texture_sheet_id{"minimap"}), sheet);
  EXPECT_EQ(sheet->name.view(), "minimap");
  EXPECT_EQ(sheet->texture.view(), "minimap_texture");
  ASSERT_EQ(sheet->cells.count, 1);
  EXPECT_EQ(sheet->cells[0].name.view(), "whole");
  EXPECT_EQ(sheet->name.data[sheet->name.count], 0) << "names are C strings too";
  EXPECT_EQ(sheet->cells[0].name.data[sheet->cells[0].name.count], 0);

  // The capture has to exist before the second registration, so that the assertion is recorded and
  // can be compared as text.
  Assert_Capture asserts;
  Sheet_Builder again("minimap", "other_texture");
  // A taken name gives back the sheet already held, so the caller still has a usable pointer.
  EXPECT_EQ(again.registered(), sheet);
  EXPECT_THAT(asserts.all(), ::testing::ElementsAre("Texture sheet 'minimap' is already registered."));
  EXPECT_EQ(sheet->texture.view(), "minimap_texture") << "the registered sheet stays";
}

TEST_F(Texture_Sheet_Lookup, SheetIdsAreTheRegistryKeys) {
  // The builder is gone at the end of this statement; what stays in the registry is its own copy.
  Sheet_Builder("a", "t").registered();
  Sheet_Builder("b.c", "t").registered();
  get_texture_sheet_or_default({"alias_sheet"});
  // The alias made by a miss is listed like any other sheet, and making it did not bring in the
  // seven fallback sheets. The order of the ids is not promised.
  EXPECT_THAT(texture_sheet_ids(), UnorderedElementsAreArray({"a", "b.c", "alias_sheet"}));
}

// What a worker copies out: the cell's rectangle and its texture's handle and size.
TEST_F(Texture_Sheet_Lookup, CopiedLookupsCarryTheCellAndItsTexture) {
  register_plain_texture("terrain_atlas", 256, 128);
  Sheet_Builder builder("dual-terrain", "terrain_atlas");
  // "grass" is added first on purpose: its rectangle is what the substitute cell of this sheet
  // takes over in the rows below.
  builder.grid(32, 32, 8, 4)
      .cell(cell_of("grass", {0.125f, 0}, {0.25f, 0.25f}, {0.5f, 0.5f}))
      .cell(cell_of("sand", {0.25f, 0}, {0.375f, 0.25f}))
      .registered();
  Sheet_Builder("no_texture_sheet", "nowhere").cell(cell_of("stone", {0, 0}, {0.5f, 0.5f})).registered();
  Texture* atlas = get(texture_id{"terrain_atlas"});
  ASSERT_NE(atlas, nullptr);
  // Textures are never uploaded here, so the handle is set by hand to a value that shows whether
  // the copy took it from the atlas.
  atlas->_.heap_index = 17;
  Texture* generic = get(texture_id{MISSING_TEXTURE});
  ASSERT_NE(generic, nullptr);

  struct Case {
    const char* what;
    bool same_sheet;  // the terrain's flavour: stays on the sheet for a missing cell
    const char* sheet;
    const char* cell;
    vec2 st0, st1, anchor;
    const Texture* texture;
    bool fallback;
    const char* variant = nullptr;  // set: the optional cell asked for first (the terrain's variants)
  };
  // For "lava" the plain lookup gives the whole fallback texture, while the same-sheet one keeps
  // the atlas with the rectangle of "grass" and the default anchor {0.5, 1}. A missing sheet ends
  // in the same result either way. For "stone" the cell's own rectangle survives and only the
  // texture is exchanged.
  const Case cases[] = {
      {"hit", false, "dual-terrain", "grass", {0.125f, 0}, {0.25f, 0.25f}, {0.5f, 0.5f}, atlas, false},
      {"hit, same sheet", true, "dual-terrain", "sand", {0.25f, 0}, {0.375f, 0.25f}, {0.5f, 1}, atlas, false},
      {"missing cell", false, "dual-terrain", "lava", {0, 0}, {1, 1}, {0.5f, 1},
       get(texture_id{fallback_texture_id_for_name("dual-terrain")}), true},
      {"missing cell, same sheet", true, "dual-terrain", "lava", {0.125f, 0}, {0.25f, 0.25f}, {0.5f, 1}, atlas, true},
      {"missing sheet", false, "rock_pile", "a", {0, 0}, {1, 1}, {0.5f, 1}, generic, true},
      {"missing sheet, same sheet", true, "rock_pile", "a", {0, 0}, {1, 1}, {0.5f, 1}, generic, true},
      {"missing texture", false, "no_texture_sheet", "stone", {0, 0}, {0.5f, 0.5f}, {0.5f, 1}, generic, true},
      {"variant present", true, "dual-terrain", "sand", {0.125f, 0}, {0.25f, 0.25f}, {0.5f, 0.5f}, atlas, false,
       "grass"},
      {"variant missing: the cell, and no miss", true, "dual-terrain", "sand", {0.25f, 0}, {0.375f, 0.25f},
       {0.5f, 1}, atlas, false, "sand_2"},
      {"variant and cell missing: the substitute", true, "dual-terrain", "mud", {0.125f, 0}, {0.25f, 0.25f},
       {0.5f, 1}, atlas, true, "mud_1"},
  };
  for (const Case& c : cases) {
    // A row with a variant goes to the lookup that tries the variant, then the plain cell, then
    // the substitute. The same_sheet flag chooses between the other two.
    Texture_Cell_Copy copy = c.variant      ? copy_texture_cell_variant_or_default({c.sheet}, {c.variant}, {c.cell})
                             : c.same_sheet ? copy_texture_cell_or_default({c.sheet}, {c.cell})
                                            : copy_texture_sheet_cell_or_default({c.sheet}, {c.cell});
    ASSERT_NE(c.texture, nullptr) << c.what;
    expect_vec2(copy.st0, c.st0, c.what);
    expect_vec2(copy.st1, c.st1, c.what);
    expect_vec2(copy.anchor, c.anchor, c.what);
    EXPECT_EQ(copy.texture_width, c.texture->width) << c.what;
    EXPECT_EQ(copy.texture_height, c.texture->height) << c.what;
    EXPECT_EQ(copy.texture.heap_index, c.texture->_.heap_index) << c.what;
    // The flag is set when the sheet, the cell or the texture had to be replaced. Settling for the
    // plain cell because a variant is absent does not set it.
    EXPECT_EQ(copy.fallback, c.fallback) << c.what;
  }
  EXPECT_EQ(log_.count_containing("Missing texture 'nowhere'; using fallback '__missing_texture'."), 1u);
  // Two rows miss "lava" through different lookups, yet one line is logged: they share the record
  // of what has been reported.
  EXPECT_EQ(log_.count_containing("Missing texture cell 'dual-terrain.lava'"), 1u);
  EXPECT_EQ(log_.count_containing("Missing texture cell 'dual-terrain.mud'"), 1u);
  EXPECT_EQ(log_.count_containing("sand_2"), 0u) << "a missing variant is not a miss";
  EXPECT_EQ(log_.count_containing("mud_1"), 0u) << "a missing variant is not a miss";
  EXPECT_EQ(get(texture_id{"nowhere"}), nullptr) << "a lookup never creates a texture";
}

}  // namespace texture_sheet_lookup_tests
