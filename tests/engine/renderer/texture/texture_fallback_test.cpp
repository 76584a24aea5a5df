// Fallback categories by the words of a name, their colours, and the substitute entries that
// lookups of missing names get.
#include "engine/renderer/texture/texture_fallback.h"

#include "engine/graphics/graphics_fixture.h"
#include "engine/renderer/texture/texture_manager.h"
#include "support/game_root_fixture.h"
#include "support/log_capture.h"

namespace texture_fallback_test {

// Names are searched for substrings, one category after another, so the order of the categories
// decides and not the position in the name: "tiles_ui" is UI although its terrain word stands
// first. Changing that order would change the result for names with two matches, such as
// "font_terrain". A name with no match, the empty one included, gets the generic id.
TEST(Texture_Fallback_Categories, NamesFallInTheCategoryOfTheirFirstWord) {
  struct Case {
    std::string_view name;
    std::string_view id;
  };
  const Case cases[] = {
      {"ui_panel_button", MISSING_TEXTURE_UI},
      {"tiles_ui", MISSING_TEXTURE_UI},  // UI words come before terrain words
      {"font_terrain", MISSING_TEXTURE_FONT},
      {"Vollkorn-Regular", MISSING_TEXTURE_FONT},
      {"guitar", MISSING_TEXTURE_UI},  // contains "ui"
      {"heart", MISSING_TEXTURE_ART},  // contains "art"
      {"rock", MISSING_TEXTURE},
      {"dual-terrain", MISSING_TEXTURE_TERRAIN},
      {"cart_shadow", MISSING_TEXTURE_SPRITE},  // sprite words ("shadow") before art words ("cart")
      {"bed_sheet", MISSING_TEXTURE_SPRITE},
      {"voronoi_cells", MISSING_TEXTURE_DATA},
      {"data/textures/rock.png", MISSING_TEXTURE_DATA},
      {"Font", MISSING_TEXTURE},  // case-sensitive
      {"", MISSING_TEXTURE},
  };
  for (const Case& c : cases) EXPECT_EQ(fallback_texture_id_for_name(c.name), c.id) << c.name;
}

// The colours hold red in the lowest byte and alpha in the highest: 0xFF0080FF is red 255, green
// 128, blue 0, an orange. Ids are compared whole, so a misspelt one falls back to the generic
// magenta.
TEST(Texture_Fallback_Categories, EachFallbackIdHasItsColourAndAnyOtherIsMagenta) {
  struct Case {
    std::string_view id;
    u32 color;
  };
  const Case cases[] = {
      {MISSING_TEXTURE, 0xFFFF00FFu},         {MISSING_TEXTURE_UI, 0xFFFFFF00u},
      {MISSING_TEXTURE_SPRITE, 0xFF8000FFu},  {MISSING_TEXTURE_TERRAIN, 0xFF00FF00u},
      {MISSING_TEXTURE_FONT, 0xFF00FFFFu},    {MISSING_TEXTURE_ART, 0xFF0080FFu},
      {MISSING_TEXTURE_DATA, 0xFFFF8000u},    {"__missing_texture_tearain", 0xFFFF00FFu},
      {"rock", 0xFFFF00FFu},
  };
  for (const Case& c : cases) EXPECT_EQ(fallback_texture_color_for_id(c.id), c.color) << c.id;
}

struct Texture_Fallback_Test : Graphics_Test {
  void SetUp() override {
    Graphics_Test::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be checked
    // here before the renderer is used.
    if (HasFatalFailure()) return;
    bring_up_renderer_core();
    init_texture_manager();
  }
  void TearDown() override {
    // The GPU may still be reading the textures, so it must be idle before the manager destroys
    // them. The guard covers a set-up that failed before graphics came up, and the base goes down
    // last because the textures live on its device.
    if (graphics_initialized) graphics_wait_idle();
    deinit_texture_manager();
    Graphics_Test::TearDown();
  }
  Temporary_Game_Root root_;
  Captured_Log log_;
};

TEST_F(Texture_Fallback_Test, TheSevenCategoryTexturesAreRegisteredInOrderWithTheirColours) {
  // Submits the frame that carries the texture copies; the read-back below depends on it.
  ASSERT_EQ(end_frame(), Dx_Submit_Result::SUBMITTED);
  const std::string_view ids[] = {MISSING_TEXTURE,         MISSING_TEXTURE_UI,   MISSING_TEXTURE_SPRITE,
                                  MISSING_TEXTURE_TERRAIN, MISSING_TEXTURE_FONT, MISSING_TEXTURE_ART,
                                  MISSING_TEXTURE_DATA};
  for (u32 i = 0; i < 7; i++) {
    Texture* t = get(texture_id{ids[i]});
    ASSERT_NE(t, nullptr) << ids[i];
    // The fallbacks take indices 0 to 6 in the order listed above, so a new category put in the
    // middle would shift the later ones.
    EXPECT_EQ(t->index, i);
    EXPECT_TRUE(t->srgb);
    EXPECT_FALSE(t->source_unavailable);
    u32 color = fallback_texture_color_for_id(ids[i]);
    // Splits the colour into bytes from the lowest up, the order in which an RGBA texel is stored:
    // 0xFF0080FF becomes 255, 128, 0, 255.
    std::vector<u8> expected = {u8(color), u8(color >> 8), u8(color >> 16), u8(color >> 24)};
    EXPECT_EQ(read_back(t->_.resource, DX_STATE_PIXEL_SHADER_RESOURCE, 4), expected) << ids[i];
  }
  EXPECT_EQ(init_fallback_texture(), get(texture_id{MISSING_TEXTURE})) << "a second call registers nothing";
  EXPECT_EQ(texture_count(), 7);
}

// The first lookup registers a 1 × 1 entry under the missing name itself, and the second finds
// that entry, so callers share one pointer and the log gets one line. The name's category picks
// the colour: UI cyan, 0xFFFFFF00, reads back as 0, 255, 255, 255.
TEST_F(Texture_Fallback_Test, AMissingNameIsLoggedOnceAndResolvesToOneSubstitute) {
  Texture* first = get_texture_or_default(texture_id{"ruskel_frame"});
  Texture* second = get_texture_or_default(texture_id{"ruskel_frame"});
  EXPECT_EQ(first, second);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->name, "ruskel_frame");
  EXPECT_EQ(first->width, 1);
  EXPECT_TRUE(first->source_unavailable);
  EXPECT_EQ(log_.count_containing("Missing texture 'ruskel_frame'; using fallback '__missing_texture_ui'."), 1u);
  ASSERT_EQ(end_frame(), Dx_Submit_Result::SUBMITTED);
  EXPECT_EQ(read_back(first->_.resource, DX_STATE_PIXEL_SHADER_RESOURCE, 4), (std::vector<u8>{0, 255, 255, 255}));
  // The fallback ids are registered textures themselves, so asking for one is an ordinary hit.
  EXPECT_EQ(get_texture_or_default(texture_id{MISSING_TEXTURE_ART})->name, MISSING_TEXTURE_ART);
  EXPECT_EQ(log_.count_containing("Missing "), 1u) << "a registered name logs nothing";
}

}  // namespace texture_fallback_test
