// Sprite sizing against a picture's proportions, and the overlay of a kind's default sprite.
#include <gtest/gtest.h>

#include "game/presentation/sprite.h"

namespace sprite_test {
namespace {

// Copies the characters, so the result does not depend on the String's storage.
std::string text_of(String s) { return std::string(s.view()); }

// A picture twice as wide as it is high, known under sheet "wide"; every set plays "walk_anim".
class Sprites : public ::testing::Test {
 protected:
  // Replaces the three asset lookups with fixed answers, so the tests need no loaded pictures. The
  // port is shared state, so TearDown has to put it back.
  void SetUp() override {
    sprite_asset_port().texture_cell_aspect_ratio = [](String sheet, String, f32* ratio) {
      // The ratio is left unwritten for any other sheet; the returned false tells the caller that
      // the proportions are unknown.
      if (sheet.view() != "wide") return false;
      *ratio = 2.0f;
      return true;
    };
    // Writes the ratio even for an animation it does not know, so the returned flag alone tells
    // whether the ratio may be used.
    sprite_asset_port().animation_aspect_ratio = [](String animation, f32* ratio) {
      *ratio = 0.5f;
      return animation.view() == "walk_anim";
    };
    // The key alone decides the answer; the set's name is ignored.
    sprite_asset_port().resolve_animation_set = [](String, String key) {
      return string_view_of(key.view() == "walk" ? "walk_anim" : "default_anim");
    };
  }
  void TearDown() override { sprite_asset_port() = {}; }
};

// With a ratio of 2, a side of 0 is derived from the other one, and a box with both sides set is
// shrunk to fit: 40 by 10 becomes 20 by 10, and 10 by 40 becomes 10 by 5. Without the flag, a
// known picture or any size, the request is stored as it is.
TEST_F(Sprites, KeepingTheAspectFitsTheBoxToThePicture) {
  struct Case {
    const char* name;
    const char* sheet;
    bool maintain_ar;
    vec2 requested;
    vec2 stored;
  };
  const Case cases[] = {
      {"not kept", "wide", false, {10, 10}, {10, 10}},
      {"unknown picture", "other", true, {10, 10}, {10, 10}},
      {"both zero", "wide", true, {0, 0}, {0, 0}},
      {"width from height", "wide", true, {0, 10}, {20, 10}},
      {"height from width", "wide", true, {10, 0}, {10, 5}},
      {"wider box", "wide", true, {40, 10}, {20, 10}},
      {"taller box", "wide", true, {10, 40}, {10, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sprite sprite;
    init_sprite(&sprite, string_view_of(c.sheet), string_view_of("0"), c.requested, c.maintain_ar);
    EXPECT_EQ(sprite.size.x, c.stored.x);
    EXPECT_EQ(sprite.size.y, c.stored.y);
  }
}

TEST_F(Sprites, DefaultsOverlayOnlyTheirSetFieldsButAlwaysTheirAspectFlag) {
  Sprite sprite;
  init_sprite(&sprite, string_view_of("tiles"), string_view_of("bed_0"), {32, 32}, false);
  Sprite defaults;
  defaults.texture_cell = string_view_of("bed_1");
  defaults.size = {48, 0};  // one side unset: the size is kept
  // Only the cell changes here: the sheet is unset, and 48 by 0 is not a full size.
  apply_sprite_defaults(&sprite, &defaults);
  EXPECT_EQ(text_of(sprite.texture_sheet), "tiles");
  EXPECT_EQ(text_of(sprite.texture_cell), "bed_1");
  EXPECT_EQ(sprite.size.x, 32);

  defaults.texture_sheet = string_view_of("wide");
  defaults.size = {40, 40};
  defaults.maintain_ar = true;
  // The new sheet must be in place before the size is fitted. "wide" turns 40 by 40 into 40 by 20,
  // while "tiles" has no known ratio and would leave it square.
  apply_sprite_defaults(&sprite, &defaults);
  EXPECT_TRUE(sprite.maintain_ar);
  EXPECT_EQ(sprite.size.x, 40);
  EXPECT_EQ(sprite.size.y, 20) << "the new size is fitted to the new sheet's picture";

  // A null on either side is accepted and changes nothing.
  apply_sprite_defaults(&sprite, nullptr);
  apply_sprite_defaults(nullptr, &defaults);
  EXPECT_EQ(sprite.size.y, 20);
}

TEST_F(Sprites, AnimatedDefaultsResolveASetAndKeyOrTakeAnAnimation) {
  AnimatedSprite sprite;
  init_animated_sprite(&sprite, string_view_of("quorl"), string_view_of("idle"), {32, 32}, false);
  EXPECT_EQ(text_of(sprite.animation), "default_anim");
  // Set to non-zero values so that the restart caused by the new animation can be seen.
  sprite.current_frame = 3;
  sprite.accumulator = 0.5f;

  AnimatedSprite defaults;
  defaults.animation_set = string_view_of("quorl");
  defaults.key = string_view_of("walk");
  defaults.maintain_ar = true;
  // The defaults carry no size, so the sprite's own 32 by 32 is fitted to the ratio 0.5, giving 16
  // by 32.
  apply_animated_sprite_defaults(&sprite, &defaults);
  EXPECT_EQ(text_of(sprite.key), "walk");
  EXPECT_EQ(text_of(sprite.animation), "walk_anim");
  EXPECT_EQ(sprite.current_frame, 0);
  EXPECT_EQ(sprite.accumulator, 0.0f);
  EXPECT_EQ(sprite.size.x, 16) << "a frame half as wide as high";
  EXPECT_EQ(sprite.size.y, 32);

  // A set without a key is not enough: the named animation is played instead.
  AnimatedSprite named;
  named.animation_set = string_view_of("quorl");
  named.animation = string_view_of("other_anim");
  apply_animated_sprite_defaults(&sprite, &named);
  EXPECT_EQ(text_of(sprite.animation), "other_anim");
  EXPECT_FALSE(sprite.maintain_ar);

  // Nothing to play: only the flag and the size.
  AnimatedSprite bare;
  // The flag is on, but "other_anim" has no known ratio, so the width stays 8; a ratio of 0.5
  // would have made it 4.
  bare.size = {8, 8};
  bare.maintain_ar = true;
  apply_animated_sprite_defaults(&sprite, &bare);
  EXPECT_EQ(text_of(sprite.animation), "other_anim");
  EXPECT_TRUE(sprite.maintain_ar);
  EXPECT_EQ(sprite.size.x, 8);
}

// Uses no fixture, so the asset port is in its default state; the requested 10 by 30 survives
// although the aspect flag is set.
TEST(Sprites_Without_Assets, EveryAnimationResolvesToTheMissingOneAndSizesAreKept) {
  EXPECT_EQ(resolve_animation_set(string_view_of("quorl"), string_view_of("idle")).view(), MISSING_ANIMATION);
  Sprite sprite;
  init_sprite(&sprite, string_view_of("tiles"), string_view_of("0"), {10, 30}, true);
  EXPECT_EQ(sprite.size.x, 10);
  EXPECT_EQ(sprite.size.y, 30);
}

}  // namespace
}  // namespace sprite_test
