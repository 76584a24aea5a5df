// The asset catalog: the start-up load in its order, and a changed file routed to its reload by
// the extension (exact, lower case), on the test display.
#include "engine/assets/catalog/asset_catalog.h"

#include <string>
#include <vector>

#include "engine/graphics/graphics_fixture.h"
#include "engine/renderer/texture/texture_files.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "support/game_root_fixture.h"
#include "support/log_capture.h"

namespace asset_catalog_test {

using namespace texture_files;

// Runs the catalog's load and reload against real files in a temporary game root, with lambdas in
// asset_catalog_ports in place of the animation, set and CDO loaders. Those lambdas capture
// nothing, so they record their calls in shared vectors such as this one, which the tests compare
// in order. The fixture needs graphics, the renderer core and the texture manager up before
// anything loads, and takes them down in reverse with the ports cleared first.
std::vector<std::string> calls;

struct Asset_Catalog_Test : Graphics_Test {
  void SetUp() override {
    Graphics_Test::SetUp();
    // A failed ASSERT in the base set-up only returns from that function, so without this check
    // the renderer would be brought up on graphics that never started.
    if (HasFatalFailure()) return;
    bring_up_renderer_core();
    init_texture_manager();
    calls.clear();
    asset_catalog_ports = Asset_Catalog_Ports{};
  }
  void TearDown() override {
    asset_catalog_ports = Asset_Catalog_Ports{};
    // GoogleTest calls TearDown even after a failed SetUp, hence the condition. The wait keeps
    // textures from being destroyed while the GPU may still be using them.
    if (graphics_initialized) graphics_wait_idle();
    deinit_texture_sheets();
    deinit_texture_manager();
    Graphics_Test::TearDown();
  }
  Temporary_Game_Root root_;
  Captured_Log log_;
};

TEST_F(Asset_Catalog_Test, LoadsTexturesThenSheetsThenAnimationsThenSets) {
  // The 4 px width comes back as "width=4" in the recorded call, which shows that the cell reached
  // the real texture and not a substitute.
  ASSERT_TRUE(write_png(root_.path("data/textures/trees.png"), 4, 4, solid_rgba(4, 4, 1, 2, 3)));
  write_bytes(root_.path("data/texture_sheets/trees.sheet"),
              "{\n\t\"name\": \"trees\",\n\t\"texture\": \"trees\",\n\t\"cells\": [{\"name\": \"oak\"}]\n}");
  asset_catalog_ports.load_animations = [] {
    // What an animation names must exist by now.
    Texture_Cell_Copy oak = copy_texture_sheet_cell_or_default(texture_sheet_id{"trees"}, texture_cell_id{"oak"});
    calls.push_back(tprint("animations fallback=% width=%", oak.fallback, oak.texture_width));
  };
  asset_catalog_ports.load_animation_sets = [] { calls.push_back("animation sets"); };
  asset_catalog_load();
  EXPECT_EQ(calls, (std::vector<std::string>{"animations fallback=false width=4", "animation sets"}));
  // The sheet found its texture, so textures were loaded before sheets.
  EXPECT_EQ(log_.count_containing("Missing "), 0u);
}

TEST_F(Asset_Catalog_Test, AChangedFileGoesToTheReloadOfItsExtension) {
  // Static, so that lambdas without captures can use it; it therefore outlives a run and is
  // cleared first.
  static std::vector<std::string> reloaded;
  reloaded.clear();
  asset_catalog_ports.reload_cdo_file = [](std::string_view path) {
    reloaded.push_back("cdo " + std::string(path));
    return true;
  };
  // Returns false where the other two ports return true, so the table can show that a port's
  // answer is passed on: handled, but not reloaded.
  asset_catalog_ports.reload_animation = [](std::string_view path) {
    reloaded.push_back("animation " + std::string(path));
    return false;
  };
  asset_catalog_ports.reload_animation_set = [](std::string_view path) {
    reloaded.push_back("animation set " + std::string(path));
    return true;
  };
  ASSERT_TRUE(write_png(root_.path("data/textures/a.png"), 1, 1, solid_rgba(1, 1, 9, 9, 9)));
  write_bytes(root_.path("data/texture_sheets/s.sheet"), "{\"name\": \"s\"}");
  struct Case {
    std::string path;
    bool handled, reloaded;
    std::string_view kind;
  };
  // Only the extension of the last path part counts, and its case matters: "f.JPG" and
  // "some.png/inside" are not handled. An unhandled path has an empty kind. "gone.sheet" does not
  // exist, so it is handled with its kind but reports no reload.
  const Case cases[] = {
      {"data/textures/a.png", true, true, "texture"},
      {"data/textures/b.jpg", true, true, "texture"},  // never loaded: a substitute entry, still true
      {"data/textures/c.jpeg", true, true, "texture"},
      {"data/textures/d.tga", false, false, ""},  // loaded at start-up, not reloaded
      {"data/textures/e.bmp", false, false, ""},
      {"data/textures/f.JPG", false, false, ""},
      {"data/CDO/Cow.cdo", true, true, "CDO"},
      {"data/texture_sheets/s.sheet", true, true, "texture sheet"},
      {"data/texture_sheets/gone.sheet", true, false, "texture sheet"},
      {"data/animations/walk.animation", true, false, "animation"},
      {"data/animation_sets/cow.animset", true, true, "animation set"},
      {"data/notes", false, false, ""},
      {"data/some.png/inside", false, false, ""},
  };
  for (const Case& c : cases) {
    Asset_Catalog_Reload result = asset_catalog_reload(c.path);
    EXPECT_EQ(result.handled, c.handled) << c.path;
    EXPECT_EQ(result.reloaded, c.reloaded) << c.path;
    EXPECT_EQ(result.kind, c.kind) << c.path;
  }
  // Exactly one call per port, in the order of the table, with the path unchanged; the texture and
  // sheet rows reach no port.
  EXPECT_EQ(reloaded, (std::vector<std::string>{"cdo data/CDO/Cow.cdo", "animation data/animations/walk.animation",
                                                "animation set data/animation_sets/cow.animset"}));
  Texture* b = get(texture_id{"b"});
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->source_unavailable);
  EXPECT_NE(get(texture_sheet_id{"s"}), nullptr);
  // The unhandled .tga left no entry behind, unlike the missing .jpg above.
  EXPECT_EQ(get(texture_id{"d"}), nullptr);

  // Without the ports (the parts that fill them absent) the kind is still the catalog's.
  asset_catalog_ports = Asset_Catalog_Ports{};
  Asset_Catalog_Reload cdo = asset_catalog_reload("data/CDO/Cow.cdo");
  EXPECT_TRUE(cdo.handled);
  EXPECT_FALSE(cdo.reloaded);
}

}  // namespace asset_catalog_test
