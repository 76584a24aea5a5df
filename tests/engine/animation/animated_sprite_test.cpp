// Animated sprites over registered animations and sets: playback steps and what is carried,
// frame wrapping, key switches, sets that change underneath a playing sprite, sizing to the
// first frame, and the command queued for the current frame.
#include "engine/animation/animated_sprite.h"

#include <gtest/gtest.h>

#include "engine/renderer/sprite/sprite_fixture.h"

namespace animated_sprite_test {
namespace {

using sprite_testing::cell_of;
using sprite_testing::Sheet_Builder;
using sprite_testing::Sprite_World;
using sprite_testing::text_of;

class Animated_Sprites : public Sprite_World {
 protected:
  void SetUp() override {
    // The base fixture is prepared first because the textures and sheets below are added through
    // helpers it supplies.
    Sprite_World::SetUp();
    // 64 × 32: four 16 × 32 frames side by side, "f0" to "f3", each anchored at its top-left.
    texture_ = add_texture("hero_texture", 64, 32);
    // Added with false, unlike the other textures: an animation over it has a valid frame and
    // still nothing to draw, which the test of the missing upload depends on.
    add_texture("loading_texture", 16, 16, false);
    Sheet_Builder("hero", "hero_texture")
        .cell(cell_of("f0", {0, 0}, {0.25f, 1}, {0, 0}))
        .cell(cell_of("f1", {0.25f, 0}, {0.5f, 1}, {0, 0}))
        .cell(cell_of("f2", {0.5f, 0}, {0.75f, 1}, {0, 0}))
        .cell(cell_of("f3", {0.75f, 0}, {1, 1}, {0, 0}))
        .registered();
    Sheet_Builder("loading", "loading_texture").cell(cell_of("0", {0, 0}, {1, 1})).registered();
    // One 64 × 16 frame.
    add_texture("wide_texture", 64, 16);
    Sheet_Builder("wide", "wide_texture").cell(cell_of("0", {0, 0}, {1, 1})).registered();
  }

  // Frame and accumulator are written after the init, so a case can start in any state, even on a
  // frame the animation doesn't have, such as -1 or 9. The final false keeps the size at 16 × 32
  // as given instead of fitting it to the first frame.
  static AnimatedSprite playing(std::string_view animation, s32 frame = 0, f32 accumulator = 0) {
    AnimatedSprite sprite;
    init_animated_sprite(&sprite, animation_id{animation}, {16, 32}, false);
    sprite.current_frame = frame;
    sprite.accumulator = accumulator;
    return sprite;
  }

  // Kept so that the render test can check that the queued quad points at this very texture.
  const Texture* texture_ = nullptr;
};

TEST_F(Animated_Sprites, UpdatesStepWholeFramesAndCarryTheRest) {
  Animation_Builder("ten", "hero", {"f0", "f1", "f2", "f3"}, 10).registered();
  Animation_Builder("still", "hero", {"f0", "f1", "f2", "f3"}, 0).registered();
  Animation_Builder("three", "hero", {"f0", "f1", "f2"}, 4).registered();
  Animation_Builder("empty", "hero", {}, 10).registered();
  struct Case {
    const char* name;
    const char* animation;
    s32 frame;
    f32 accumulator, dt;
    s32 expected_frame;
    f32 expected_accumulator;
  };
  // At 10 fps a frame lasts 0.1 s, so 0.25 s makes two steps and leaves 0.05 s. At 4 fps one
  // second makes four steps, from frame 2 through 0, 1 and 2 back to 0. Frame 9 of four wraps to 1
  // before 0.1 s moves it on to 2. With 0.08 s carried, another 0.03 s makes 0.11 s: one step and
  // 0.01 s over. Without frames even the accumulator stays as it was.
  const Case cases[] = {
      {"10 fps for 0.25 s: two frames", "ten", 0, 0, 0.25f, 2, 0.05f},
      {"0 fps plays one frame a second", "still", 1, 0, 1.0f, 2, 0},
      {"0 fps: not yet a second", "still", 1, 0, 0.9f, 1, 0.9f},
      {"four steps round three frames", "three", 2, 0, 1.0f, 0, 0},
      {"a frame below zero is wrapped first", "ten", -1, 0, 0, 3, 0},
      {"a frame past the end is wrapped first", "ten", 9, 0, 0.1f, 2, 0},
      {"the carried time counts", "ten", 0, 0.08f, 0.03f, 1, 0.01f},
      {"no frames: nothing moves", "empty", 5, 0.5f, 1.0f, 5, 0.5f},
  };
  for (const Case& c : cases) {
    AnimatedSprite sprite = playing(c.animation, c.frame, c.accumulator);
    update_animated_sprite(&sprite, c.dt);
    EXPECT_EQ(sprite.current_frame, c.expected_frame) << c.name;
    // Compared with a tolerance because 0.1 has no exact binary form, so the remainder carries a
    // small rounding error.
    EXPECT_NEAR(sprite.accumulator, c.expected_accumulator, 1e-5) << c.name;
  }
  // A null sprite is allowed. There is nothing to compare, the call just has to return.
  update_animated_sprite(nullptr, 1.0f);
}

TEST_F(Animated_Sprites, RenderDrawsTheWrappedCurrentFrameAtTheAnimationsAnchor) {
  Animation_Builder("walk", "hero", {"f0", "f1", "f2", "f3"}, 10, {0.5f, 1.0f}).registered();
  struct Case {
    s32 frame;
    f32 u0;
  };
  // The expected left edge names the frame drawn: -1 wraps to f3 at 0.75, 9 wraps to f1 at 0.25,
  // and 2 is f2 at 0.5.
  for (Case c : {Case{-1, 0.75f}, Case{9, 0.25f}, Case{2, 0.5f}}) {
    // Clears the previous case's command, so that the count of one and the index 0 below refer to
    // this case.
    reset_frame();
    AnimatedSprite sprite = playing("walk", c.frame);
    sprite_opacity_multiplier = 0.5f;
    render_animated_sprite(&sprite, {100, 200}, 0.5f, {3, 4}, {1, 0.5f, 0.25f, 0.8f}, 0, COMMAND_SPACE_WORLD);
    ASSERT_EQ(render_commands.size(), 1u) << c.frame;
    const RenderCommand& command = render_commands[0];
    EXPECT_EQ(command.order, (RenderOrder{3, 4}));
    const TexturedQuad_Payload& q = command.textured_quad;
    EXPECT_FLOAT_EQ(q.uv0.x, c.u0) << "frame " << c.frame;
    EXPECT_FLOAT_EQ(q.uv1.x, c.u0 + 0.25f) << "frame " << c.frame;
    // The animation's anchor, the bottom middle, not the cells' top-left.
    EXPECT_FLOAT_EQ(q.position.x, 92);
    // The anchor is a fraction of the 16 × 32 size, taken off the position passed in: 100 - 0.5 ×
    // 16 = 92 and 200 - 1 × 32 = 168. The cells' own anchor would have left the quad at 100, 200.
    EXPECT_FLOAT_EQ(q.position.y, 168);
    EXPECT_FLOAT_EQ(q.colour.y, 0.5f);
    // 0.5 × 0.5 × 0.8 = 0.2. Opacity goes into the alpha alone, which is why the green checked
    // above is still the 0.5 passed in.
    EXPECT_FLOAT_EQ(q.colour.w, 0.2f) << "opacity × multiplier × alpha";
    EXPECT_EQ(q.texture, texture_);
  }
}

TEST_F(Animated_Sprites, TheYSortedMarkerIsTheAnchorsHeightInEverySpace) {
  Animation_Builder("walk", "hero", {"f0"}).registered();
  struct Case {
    f32 y;
    u8 space;
    RenderOrder key;
  };
  // The marker is swapped for layer 1 with the y as a whole number. The fraction is dropped, not
  // rounded: 37.9 gives 37 rather than 38, and -0.5 gives 0 where rounding down would give -1.
  // World and screen space share the same rule.
  const Case cases[] = {
      {37.9f, COMMAND_SPACE_WORLD, {1, 37}},
      {-0.5f, COMMAND_SPACE_WORLD, {1, 0}},
      {37.9f, COMMAND_SPACE_SCREEN, {1, 37}},
  };
  // Rendering takes a const sprite and leaves playback alone, so one sprite serves all the cases.
  const AnimatedSprite sprite = playing("walk");
  for (const Case& c : cases) {
    reset_frame();
    render_animated_sprite(&sprite, {0, c.y}, 1, RENDER_ORDER_Y_SORTED, {1, 1, 1, 1}, 0, c.space);
    ASSERT_EQ(render_commands.size(), 1u);
    EXPECT_EQ(render_commands[0].order, c.key) << c.y << " in space " << int(c.space);
  }
}

TEST_F(Animated_Sprites, NothingIsQueuedWithoutFramesOrBeforeTheUpload) {
  Animation_Builder("empty", "hero", {}).registered();
  Animation_Builder("loading", "loading", {"0"}).registered();
  // Two different reasons to draw nothing: the first animation has no frame to pick, the second
  // has one whose texture was added as not uploaded.
  const AnimatedSprite empty = playing("empty"), loading = playing("loading");
  render_animated_sprite(&empty, {0, 0}, 1, RENDER_ORDER_Y_SORTED, {1, 1, 1, 1}, 0, COMMAND_SPACE_WORLD);
  render_animated_sprite(&loading, {0, 0}, 1, RENDER_ORDER_Y_SORTED, {1, 1, 1, 1}, 0, COMMAND_SPACE_WORLD);
  render_animated_sprite(nullptr, {0, 0}, 1, RENDER_ORDER_Y_SORTED, {1, 1, 1, 1}, 0, COMMAND_SPACE_WORLD);
  EXPECT_TRUE(render_commands.empty());
}

TEST_F(Animated_Sprites, AKeySwitchRestartsOnlyForAnotherAnimationAndRefitsTheSize) {
  Animation_Builder("idle", "hero", {"f0", "f1"}).registered();
  Animation_Builder("run", "wide", {"0"}).registered();
  register_set("hero", {{"idle", "idle"}, {"default", "idle"}, {"run", "run"}});

  AnimatedSprite sprite;
  // The final true asks for the fit: a 16 × 32 frame scaled to sit inside 32 × 32 is limited by
  // its height and comes out at 16 × 32.
  init_animated_sprite(&sprite, animation_set_id{"hero"}, animation_key{"idle"}, {32, 32}, true);
  EXPECT_EQ(text_of(sprite.animation), "idle");
  EXPECT_FLOAT_EQ(sprite.size.x, 16) << "fitted to the 16 × 32 first frame";
  EXPECT_FLOAT_EQ(sprite.size.y, 32);
  // Values other than zero, so that a restart would show in the checks that follow.
  sprite.current_frame = 1;
  sprite.accumulator = 0.04f;

  set_animation_key(&sprite, {"walking"});  // no entry: the default, the animation already playing
  // The key is stored as asked for even though the set has no such entry. Whether playback
  // restarts depends on the animation it resolves to, not on the key.
  EXPECT_EQ(text_of(sprite.key), "walking");
  EXPECT_EQ(sprite.current_frame, 1);
  EXPECT_FLOAT_EQ(sprite.accumulator, 0.04f);

  set_animation_key(&sprite, {"run"});
  EXPECT_EQ(text_of(sprite.animation), "run");
  EXPECT_EQ(sprite.current_frame, 0);
  EXPECT_FLOAT_EQ(sprite.accumulator, 0);
  // The box is the size the sprite has now, 16 × 32, not the 32 × 32 given at the start, which
  // would have made 32 × 8. At 4:1 the width is the limit, so 16 wide gives 4 high.
  EXPECT_FLOAT_EQ(sprite.size.x, 16) << "the 64 × 16 frame's proportions within the current size";
  EXPECT_FLOAT_EQ(sprite.size.y, 4);
  set_animation_key(nullptr, {"run"});
}

TEST_F(Animated_Sprites, ASetChangedUnderAPlayingSpriteRestartsItOnTheNextUpdate) {
  Animation_Builder("idle", "hero", {"f0", "f1", "f2"}).registered();
  Animation_Builder("rest", "wide", {"0"}).registered();
  register_set("hero", {{"idle", "idle"}});
  AnimatedSprite sprite;
  init_animated_sprite(&sprite, animation_set_id{"hero"}, animation_key{"idle"}, {20, 20}, true);
  update_animated_sprite(&sprite, 0.15f);
  EXPECT_EQ(sprite.current_frame, 1);

  // A hot reload replaces the set: the record the sprite's id was read from is freed.
  register_set("hero", {{"idle", "rest"}});
  // Replacing a set doesn't reach into the sprites that use it. Each one keeps its old animation
  // until its own update resolves the key again.
  EXPECT_EQ(text_of(sprite.animation), "idle") << "the sprite's id outlives the set record";
  update_animated_sprite(&sprite, 0.05f);
  EXPECT_EQ(text_of(sprite.animation), "rest");
  EXPECT_EQ(sprite.current_frame, 0);
  // Just the time of this update: whatever the old animation had carried over is dropped by the
  // restart, and the new time counts towards the new animation's first frame.
  EXPECT_NEAR(sprite.accumulator, 0.05f, 1e-6);
  // Still the 10 × 20 made at the start from 20 × 20 and a 16 × 32 frame. Fitting the 4:1 frame
  // would have given 10 × 2.5.
  EXPECT_FLOAT_EQ(sprite.size.x, 10);
  EXPECT_FLOAT_EQ(sprite.size.y, 20) << "the size is not refitted to the wide frame by an update";
  // Empties the registries to show that the sprite's id doesn't point into their records.
  deinit_animations();
  EXPECT_EQ(text_of(sprite.animation), "rest");
}

}  // namespace
}  // namespace animated_sprite_test
