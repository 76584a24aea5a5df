// Sprite sizing against a picture's proportions, and the overlay of a kind's default sprite, over
// a stand-in of the asset layer's port (the real one is tested with the sprites and animations).
#include "engine/renderer/sprite/sizing/sprite_sizing.h"

#include <gtest/gtest.h>

#include <string>

namespace sprite_sizing_test {
namespace {

std::string text_of(String s) { return std::string(s.view()); }

// A picture twice as wide as it is high, known under sheet "wide"; frames of "walk_anim" are half
// as wide as high; the key "walk" plays "walk_anim", every other key "default_anim".
class Sprite_Sizing : public ::testing::Test {
 protected:
  void SetUp() override {
    sprite_asset_port().texture_cell_aspect_ratio = [](texture_sheet_id sheet, texture_cell_id) {
      return sheet.text == "wide" ? Aspect_Ratio{2.0f, true} : Aspect_Ratio{};
    };
    sprite_asset_port().animation_aspect_ratio = [](animation_id animation) {
      return animation.text == "walk_anim" ? Aspect_Ratio{0.5f, true} : Aspect_Ratio{};
    };
    sprite_asset_port().resolve_animation_set = [](animation_set_id, animation_key key) {
      return animation_id{key.text == "walk" ? "walk_anim" : "default_anim"};
    };
  }
  void TearDown() override { sprite_asset_port() = {}; }
};

struct Size_Case {
  const char* name;
  bool maintain_ar;
  vec2 requested;
  vec2 stored;
};

// The picture's proportions: 2 for the still "wide" cell, 0.5 for "walk_anim"'s frames.
const Size_Case STILL_CASES[] = {
    {"not kept", false, {40, 10}, {40, 10}},
    {"both zero", true, {0, 0}, {0, 0}},
    {"width from height", true, {0, 10}, {20, 10}},
    {"height from width", true, {10, 0}, {10, 5}},
    {"wider box", true, {40, 10}, {20, 10}},
    {"taller box", true, {10, 40}, {10, 5}},
};
const Size_Case ANIMATED_CASES[] = {
    {"not kept", false, {2, 2}, {2, 2}},
    {"square box", true, {2, 2}, {1, 2}},
    {"height from width", true, {2, 0}, {2, 4}},
    {"width from height", true, {0, 3}, {1.5f, 3}},
    {"both zero", true, {0, 0}, {0, 0}},
};

TEST_F(Sprite_Sizing, KeepingTheAspectFitsTheBoxToThePicture) {
  for (const Size_Case& c : STILL_CASES) {
    SCOPED_TRACE(c.name);
    Sprite sprite;
    init_sprite(&sprite, {"wide"}, {"0"}, c.requested, c.maintain_ar);
    EXPECT_EQ(sprite.size.x, c.stored.x);
    EXPECT_EQ(sprite.size.y, c.stored.y);
  }
  for (const Size_Case& c : ANIMATED_CASES) {
    SCOPED_TRACE(std::string("animated: ") + c.name);
    AnimatedSprite sprite;
    init_animated_sprite(&sprite, animation_id{"walk_anim"}, c.requested, c.maintain_ar);
    EXPECT_EQ(sprite.size.x, c.stored.x);
    EXPECT_EQ(sprite.size.y, c.stored.y);
  }
  // A picture that cannot be measured leaves the box as asked.
  Sprite unknown;
  init_sprite(&unknown, {"other"}, {"0"}, {10, 40}, true);
  EXPECT_EQ(unknown.size.y, 40);
  AnimatedSprite unmeasured;
  init_animated_sprite(&unmeasured, animation_id{"other_anim"}, {10, 40}, true);
  EXPECT_EQ(unmeasured.size.y, 40);
}

TEST_F(Sprite_Sizing, DefaultsOverlayOnlyTheirSetFieldsButAlwaysTheirAspectFlag) {
  Sprite sprite;
  init_sprite(&sprite, {"wide"}, {"bed_0"}, {40, 20}, true);
  Sprite defaults;
  defaults.texture_cell = string_view_of("bed_1");
  defaults.size = {0, 24};  // one side unset: the sprite keeps its own size
  defaults.maintain_ar = false;
  apply_sprite_defaults(&sprite, &defaults);
  EXPECT_EQ(text_of(sprite.texture_sheet), "wide");
  EXPECT_EQ(text_of(sprite.texture_cell), "bed_1");
  EXPECT_EQ(sprite.size.x, 40);
  EXPECT_EQ(sprite.size.y, 20);
  EXPECT_FALSE(sprite.maintain_ar) << "the defaults' flag wins even when false";

  defaults.texture_sheet = string_view_of("wide");
  defaults.size = {40, 40};
  defaults.maintain_ar = true;
  apply_sprite_defaults(&sprite, &defaults);
  EXPECT_TRUE(sprite.maintain_ar);
  EXPECT_EQ(sprite.size.x, 40);
  EXPECT_EQ(sprite.size.y, 20) << "the new size is fitted to the new sheet's picture";

  apply_sprite_defaults(&sprite, nullptr);
  apply_sprite_defaults(nullptr, &defaults);
  EXPECT_EQ(sprite.size.y, 20);
}

TEST_F(Sprite_Sizing, AnimatedDefaultsResolveASetAndKeyOrTakeAnAnimation) {
  AnimatedSprite sprite;
  init_animated_sprite(&sprite, animation_set_id{"quorl"}, animation_key{"idle"}, {32, 32}, false);
  EXPECT_EQ(text_of(sprite.animation), "default_anim");
  EXPECT_EQ(text_of(sprite.animation_set), "quorl");
  EXPECT_EQ(text_of(sprite.key), "idle");
  sprite.current_frame = 3;
  sprite.accumulator = 0.5f;

  AnimatedSprite defaults;
  defaults.animation_set = string_view_of("quorl");
  defaults.key = string_view_of("walk");
  defaults.maintain_ar = true;
  apply_animated_sprite_defaults(&sprite, &defaults);
  EXPECT_EQ(text_of(sprite.key), "walk");
  EXPECT_EQ(text_of(sprite.animation), "walk_anim");
  EXPECT_EQ(sprite.current_frame, 0);
  EXPECT_EQ(sprite.accumulator, 0.0f);
  EXPECT_EQ(sprite.size.x, 16) << "a frame half as wide as high";
  EXPECT_EQ(sprite.size.y, 32);

  // A set without a key is not enough: the named animation is played instead, and the set and
  // key stay as they were.
  AnimatedSprite named;
  named.animation_set = string_view_of("quorl");
  named.animation = string_view_of("other_anim");
  apply_animated_sprite_defaults(&sprite, &named);
  EXPECT_EQ(text_of(sprite.animation), "other_anim");
  EXPECT_EQ(text_of(sprite.key), "walk");
  EXPECT_FALSE(sprite.maintain_ar);

  // Nothing to play: only the flag and the size.
  AnimatedSprite bare;
  bare.size = {8, 8};
  bare.maintain_ar = true;
  apply_animated_sprite_defaults(&sprite, &bare);
  EXPECT_EQ(text_of(sprite.animation), "other_anim");
  EXPECT_TRUE(sprite.maintain_ar);
  EXPECT_EQ(sprite.size.x, 8);
}

TEST(Sprite_Sizing_Without_Assets, EverySetPlaysTheMissingAnimationAndSizesAreKept) {
  AnimatedSprite animated;
  init_animated_sprite(&animated, animation_set_id{"quorl"}, animation_key{"idle"}, {10, 30}, true);
  EXPECT_EQ(animated.animation.view(), MISSING_ANIMATION);
  EXPECT_EQ(animated.size.x, 10);
  Sprite sprite;
  init_sprite(&sprite, {"tiles"}, {"0"}, {10, 30}, true);
  EXPECT_EQ(sprite.size.x, 10);
  EXPECT_EQ(sprite.size.y, 30);
}

}  // namespace
}  // namespace sprite_sizing_test
