// The built-in presentation of the object kinds, and how the kinds' default-object files
// override it: written into the files the client creates, folded into materialised objects.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "game/object/default_objects.h"
#include "game/presentation/object_presentation.h"
#include "engine/renderer/sprite/sizing/sprite_sizing.h"
#include "support/game_root_fixture.h"
#include "support/log_capture.h"

namespace object_presentation_test {
namespace {

// Replaces the whole file. The folder must already exist, which SetUp ensures for data/CDO; binary
// mode keeps line ends as given.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file that cannot be opened reads as an empty string, so a check that some text is absent
// proves something only beside a check that other text is present.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string text_of(String s) { return std::string(s.view()); }

// Gives each test a temporary game root, empty default-object registries and the installed
// presentation. The root and the log are members, so they exist before SetUp and outlive TearDown.
class Object_Presentation : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registries are shared by the whole process, so default objects left by an earlier test
    // are dropped before this one starts.
    reset_cdo_registries_for_testing();
    std::filesystem::create_directories(root.path("data/CDO"));
    install_object_presentation();
  }
  void TearDown() override {
    // The initialiser is process-wide as well; left in place it would still be set for tests
    // outside this fixture.
    set_cdo_initialiser(nullptr);
    reset_cdo_registries_for_testing();
  }
  Temporary_Game_Root root;
  Captured_Log log;  // the missing files are reported; nothing here is about that
};

// The sprite expected for one kind. Empty names with a size of 0 by 0 stand for a kind that has no
// built-in sprite.
struct Sprite_Case {
  const Type_Info* kind;
  const char* sheet;
  const char* cell;
  vec2 size;
};

// Asks for the default object of each listed kind while the root holds no file for it, then reads
// back the file that this produced for the wall.
TEST_F(Object_Presentation, WithoutFilesEachKindsDefaultObjectHoldsItsBuiltInSprite) {
  const Sprite_Case blocks[] = {
      {&type_info_Bed, "tiles", "bed_0", {32, 32}},          {&type_info_Door, "tiles", "wall_0", {32, 32}},
      {&type_info_IronOre, "tree_0", "0", {32, 32}},         {&type_info_Tree, "tree_0", "0", {64, 128}},
      {&type_info_Wall, "wooden_wall", "isolated", {32, 32}}, {&type_info_Flag, "tiles", "stockpile_0", {32, 32}},
  };
  for (const Sprite_Case& c : blocks) {
    SCOPED_TRACE(c.kind->name);
    // The first request for a kind builds its default object, and with no file present also writes
    // one. That is why Wall.cdo can be read after the loops.
    const Block* cdo = block_cdo(c.kind);
    ASSERT_NE(cdo, nullptr);
    // Compared as std::string, so the characters count and not the pointers.
    EXPECT_EQ(text_of(cdo->sprite.texture_sheet), c.sheet);
    EXPECT_EQ(text_of(cdo->sprite.texture_cell), c.cell);
    EXPECT_EQ(cdo->sprite.size.x, c.size.x);
    EXPECT_EQ(cdo->sprite.size.y, c.size.y);
    EXPECT_FALSE(cdo->sprite.maintain_ar);
  }
  const Sprite_Case items[] = {
      {&type_info_Log, "tiles", "wood_cut_0", {32, 32}},     {&type_info_Axe, "tiles", "wood_cut_0", {32, 32}},
      {&type_info_IronOreItem, "tiles", "wood_cut_0", {32, 32}}, {&type_info_Pickaxe, "tiles", "wood_cut_0", {32, 32}},
      {&type_info_Berry, "berry_sheet", "0", {32, 32}},      {&type_info_RawMeat, "berry_sheet", "0", {32, 32}},
      {&type_info_Bread, "berry_sheet", "0", {32, 32}},      {&type_info_ItemCart, "entities", "cart_0", {32, 32}},
      {&type_info_ItemWheat, "", "", {0, 0}},                {&type_info_Flour, "", "", {0, 0}},
  };
  for (const Sprite_Case& c : items) {
    SCOPED_TRACE(c.kind->name);
    // Items go through their own lookup, and ItemWheat and Flour must come back with an empty
    // sprite rather than with no default object.
    const Item* cdo = item_cdo(c.kind);
    ASSERT_NE(cdo, nullptr);
    EXPECT_EQ(text_of(cdo->sprite.texture_sheet), c.sheet);
    EXPECT_EQ(text_of(cdo->sprite.texture_cell), c.cell);
    EXPECT_EQ(cdo->sprite.size.x, c.size.x);
    EXPECT_EQ(cdo->sprite.size.y, c.size.y);
  }
  // The files written for the missing defaults carry the presentation too.
  std::string wall = read_text(root.path("data/CDO/Wall.cdo"));
  // Finding the built-in names also proves that the file exists, which the absence check below
  // relies on.
  EXPECT_NE(wall.find("\"wooden_wall\""), std::string::npos) << wall;
  EXPECT_NE(wall.find("\"isolated\""), std::string::npos) << wall;
  EXPECT_EQ(wall.find("showimgui"), std::string::npos) << "a client flag, never in the file";
}

// Writes a Tree.cdo for each case and initialises a new tree from it. The empty sheet and cell
// names leave the built-in "tree_0" and "0" in place. The size is taken as a pair: 48 by 96
// replaces 64 by 128, while 48 by 0 is ignored as a whole instead of giving 48 by 128.
TEST_F(Object_Presentation, ATreeTakesItsDefaultObjectsSizeOnlyWhenBothSidesAreSet) {
  struct Case {
    const char* file_sprite;
    vec2 size;
  };
  const Case cases[] = {
      {R"({"size": {"x": 0, "y": 0}, "maintain_ar": false, "texture_sheet": "", "texture_cell": ""})", {64, 128}},
      {R"({"size": {"x": 48, "y": 96}, "maintain_ar": false, "texture_sheet": "", "texture_cell": ""})", {48, 96}},
      {R"({"size": {"x": 48, "y": 0}, "maintain_ar": false, "texture_sheet": "", "texture_cell": ""})", {64, 128}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_sprite);
    // Without this reset the default object loaded for the previous case would still be in use,
    // and the file written next would not be read.
    reset_cdo_registries_for_testing();
    write_text(root.path("data/CDO/Tree.cdo"), std::string(R"({"sprite": )") + c.file_sprite + "}");
    Tree tree;
    init_presentation(tree);
    EXPECT_EQ(text_of(tree.block.sprite.texture_sheet), "tree_0");
    EXPECT_EQ(text_of(tree.block.sprite.texture_cell), "0");
    EXPECT_EQ(tree.block.sprite.size.x, c.size.x);
    EXPECT_EQ(tree.block.sprite.size.y, c.size.y);
  }
}

// Checks the built-in values on a first quorl, then writes a default-object file and checks on a
// second quorl which of its fields win.
TEST_F(Object_Presentation, CreaturesTakeBodyShadowAndEllipseThenTheirDefaultObjectsOverlay) {
  Quorl quorl;
  // The position has to be set before init_presentation, which centres the selection ellipse on
  // it.
  quorl.entity.p = {100, 200};
  init_presentation(quorl);
  EXPECT_EQ(text_of(quorl.animation.animation_set), "quorl");
  EXPECT_EQ(text_of(quorl.animation.key), "idle");
  EXPECT_EQ(text_of(quorl.animation.animation), MISSING_ANIMATION) << "no animation sets are loaded";
  EXPECT_EQ(quorl.animation.size.x, 32);
  EXPECT_EQ(text_of(quorl.shadow.texture_sheet), "shadow");
  EXPECT_EQ(quorl.shadow.size.y, 16);
  EXPECT_EQ(quorl.selection_ellipse.center.x, 100);
  EXPECT_EQ(quorl.selection_ellipse.center.y, 200);
  EXPECT_EQ(quorl.selection_ellipse.major_axis, 16);
  EXPECT_EQ(quorl.selection_ellipse.minor_axis, 10);

  // A default object's ellipse replaces only the axes above 0; its centre is never taken.
  reset_cdo_registries_for_testing();
  // Mixes set and unset fields: the major axis 0 keeps the built-in 16 and the minor axis 12
  // replaces 10, while the empty sheet keeps "shadow", and cell "1" and the size 40 by 20 replace
  // theirs.
  write_text(root.path("data/CDO/Quorl.cdo"),
             R"({"selection_ellipse": {"center": {"x": 5, "y": 5}, "major_axis": 0, "minor_axis": 12},
                 "shadow": {"size": {"x": 40, "y": 20}, "maintain_ar": false, "texture_sheet": "", "texture_cell": "1"}})");
  // A new quorl, so that values from the first initialisation cannot pass for overlaid ones.
  Quorl overlaid;
  overlaid.entity.p = {7, 8};
  init_presentation(overlaid);
  EXPECT_EQ(overlaid.selection_ellipse.major_axis, 16);
  EXPECT_EQ(overlaid.selection_ellipse.minor_axis, 12);
  EXPECT_EQ(overlaid.selection_ellipse.center.x, 7);
  EXPECT_EQ(text_of(overlaid.shadow.texture_sheet), "shadow");
  EXPECT_EQ(text_of(overlaid.shadow.texture_cell), "1");
  EXPECT_EQ(overlaid.shadow.size.x, 40);

  // This test writes no file for the cow or the cart, so what they show is the built-in
  // presentation.
  Cow cow;
  init_presentation(cow);
  EXPECT_EQ(text_of(cow.sprite.texture_sheet), "cow");
  EXPECT_EQ(cow.sprite.size.x, 64);
  EXPECT_EQ(cow.sprite.size.y, 32);
  EXPECT_EQ(text_of(cow.shadow.texture_sheet), "shadow_big");
  Cart cart;
  init_presentation(cart);
  EXPECT_EQ(text_of(cart.sprite.texture_cell), "cart_0");
  EXPECT_EQ(cart.sprite.size.y, 48);
  // Creature default objects get no built-in presentation of their own.
  register_entity_cdos();
  // The cast relies on the entity being the first part of the Cow record.
  const Cow* cow_cdo = reinterpret_cast<const Cow*>(entity_cdo(&type_info_Cow));
  ASSERT_NE(cow_cdo, nullptr);
  // An empty sheet here, against "cow" on the instance above, shows that the built-in sprite is
  // applied to the creature and not stored in its default object.
  EXPECT_EQ(cow_cdo->sprite.texture_sheet.count, 0);
}

}  // namespace
}  // namespace object_presentation_test
