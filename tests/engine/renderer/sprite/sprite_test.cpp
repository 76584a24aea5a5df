// Still sprites over the real sheet and texture registries: a cell's measured proportions and the
// sizes kept to them, the anchor placement with and without rotation, the command render_sprite
// queues (key rule, colour, texture rectangle) or does not queue, and the two screen sprites.
#include "engine/renderer/sprite/sprite.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "engine/renderer/sprite/sprite_fixture.h"

namespace sprite_test {
namespace {

using sprite_testing::cell_of;
using sprite_testing::Sheet_Builder;
using sprite_testing::Sprite_World;
using sprite_testing::text_of;

constexpr f32 PI = std::numbers::pi_v<f32>;

// The fixture keeps one sheet with four cells for measuring and drawing and one sheet whose
// texture was added with the loading flag off. Sprite_World::SetUp has to run first, because the
// textures and sheets added here go into the registries it brings up.
class Sprites : public Sprite_World {
 protected:
  void SetUp() override {
    Sprite_World::SetUp();
    // 128 × 64: "wide" is 32 × 16 px, "tall" 16 × 48 px with the default anchor, "flat" has no
    // height, "offset" is anchored a quarter in from its left and three quarters down.
    texture_ = add_texture("units_texture", 128, 64);
    // The false is what sets this texture apart from the one above: a sprite on it is expected to
    // queue no command and to log nothing.
    add_texture("loading_texture", 16, 16, false);
    // Each cell gives its top-left and bottom-right texture coordinates, so its pixel size is
    // their difference times 128 × 64. For "tall" that is (0.375 - 0.25) × 128 = 16 wide and 0.75
    // × 64 = 48 high. "flat" starts and ends at v = 0.5, which makes its height zero.
    Sheet_Builder("units", "units_texture")
        .cell(cell_of("wide", {0, 0}, {0.25f, 0.25f}))
        .cell(cell_of("tall", {0.25f, 0}, {0.375f, 0.75f}))
        .cell(cell_of("flat", {0.5f, 0.5f}, {0.75f, 0.5f}))
        .cell(cell_of("offset", {0.5f, 0}, {0.75f, 0.5f}, {0.25f, 0.75f}))
        .registered();
    Sheet_Builder("loading", "loading_texture").cell(cell_of("0", {0, 0}, {1, 1})).registered();
  }

  // Kept so that a queued command can be checked to point at this very registry entry.
  const Texture* texture_ = nullptr;
};

TEST_F(Sprites, ACellIsMeasuredInPixelsOfItsTexture) {
  struct Case {
    const char* cell;
    Aspect_Ratio expected;
  };
  const Case cases[] = {
      {"wide", {2.0f, true}},
      {"tall", {1.0f / 3.0f, true}},
      {"flat", {1.0f, false}},
  };
  for (const Case& c : cases) {
    const Aspect_Ratio r = get_texture_cell_aspect_ratio({"units"}, {c.cell});
    EXPECT_FLOAT_EQ(r.ratio, c.expected.ratio) << c.cell;
    EXPECT_EQ(r.ok, c.expected.ok) << c.cell;
  }
}

// With proportions kept, a zero side is worked out from the other one, and two given sides act as
// a box the cell must fit in. "wide" (ratio 2) in 40 × 10 is limited by the height and becomes 20
// × 10; in 10 × 40 the width limits it to 10 × 5. "flat" has no usable ratio, so its request is
// stored unchanged, as it is when maintain_ar is false.
TEST_F(Sprites, KeptProportionsComeFromTheRegisteredCell) {
  struct Case {
    const char* cell;
    bool maintain_ar;
    vec2 requested, stored;
  };
  const Case cases[] = {
      {"wide", true, {0, 10}, {20, 10}},   {"wide", true, {10, 0}, {10, 5}},
      {"wide", true, {40, 10}, {20, 10}},  {"wide", true, {10, 40}, {10, 5}},
      {"wide", true, {0, 0}, {0, 0}},      {"wide", false, {40, 10}, {40, 10}},
      {"tall", true, {30, 30}, {10, 30}},  {"flat", true, {40, 10}, {40, 10}},
  };
  for (const Case& c : cases) {
    Sprite sprite;
    init_sprite(&sprite, {"units"}, {c.cell}, c.requested, c.maintain_ar);
    EXPECT_FLOAT_EQ(sprite.size.x, c.stored.x) << c.cell << " " << c.requested.x << "x" << c.requested.y;
    EXPECT_FLOAT_EQ(sprite.size.y, c.stored.y) << c.cell << " " << c.requested.x << "x" << c.requested.y;
  }
}

TEST_F(Sprites, TheAnchorLandsOnThePositionAtAnyRotation) {
  // The examples: anchor (0.5, 1.0), 32 × 48 at (100, 200).
  vec2 top_left = sprite_render_top_left({100, 200}, {32, 48}, {0.5f, 1.0f}, 0);
  EXPECT_FLOAT_EQ(top_left.x, 84);
  EXPECT_FLOAT_EQ(top_left.y, 152);
  // Half a turn puts the anchor, 24 below the centre, 24 above it. The centre must then sit at y =
  // 200 + 24 = 224, and the unturned corner at 224 - 24 = 200. The x stays 100 - 16 = 84, since
  // this anchor is centred across.
  top_left = sprite_render_top_left({100, 200}, {32, 48}, {0.5f, 1.0f}, PI);
  // A tolerance is needed here because the sine of a float pi is not exactly zero.
  EXPECT_NEAR(top_left.x, 84, 1e-4);
  EXPECT_NEAR(top_left.y, 200, 1e-4);

  // Whatever the anchor and angle: the anchor point of the quad, turned about the quad's centre
  // as the renderer turns it, comes back to the position.
  const vec2 position{37.5f, -12.0f}, size{20, 10};
  for (vec2 anchor : {vec2{0, 0}, vec2{0.25f, 0.75f}, vec2{1, 0.5f}}) {
    // The angles include a negative one and a quarter turn, where a swapped sine and cosine or a
    // wrong sign would show; at 0 and PI alone the sine terms all but vanish.
    for (f32 angle : {0.0f, 0.3f, PI / 2, PI, -2.0f}) {
      const vec2 corner = sprite_render_top_left(position, size, anchor, angle);
      const vec2 centre{corner.x + size.x / 2, corner.y + size.y / 2};
      // The anchor's offset from the quad's centre before turning. For anchor (0.25, 0.75) on 20 ×
      // 10 it is (-5, 2.5).
      const f32 dx = (anchor.x - 0.5f) * size.x, dy = (anchor.y - 0.5f) * size.y;
      const f32 x = centre.x + dx * std::cos(angle) - dy * std::sin(angle);
      const f32 y = centre.y + dx * std::sin(angle) + dy * std::cos(angle);
      EXPECT_NEAR(x, position.x, 1e-4) << anchor.x << "," << anchor.y << " at " << angle;
      EXPECT_NEAR(y, position.y, 1e-4) << anchor.x << "," << anchor.y << " at " << angle;
    }
  }
}

// The inverse of the placement without rotation: the corner plus anchor times size. "tall" was
// built without an anchor and gives (84 + 0.5 × 32, 152 + 1 × 48) = (100, 200), which shows the
// default to be bottom centre. "offset" gives (10 + 0.25 × 40, 10 + 0.75 × 20) = (20, 25).
TEST_F(Sprites, TheAnchorPositionOfATopLeftCornerUsesTheCellsAnchor) {
  Sprite tall;
  init_sprite(&tall, {"units"}, {"tall"}, {32, 48}, false);
  vec2 anchor = sprite_anchor_position_from_top_left(&tall, {84, 152});
  EXPECT_FLOAT_EQ(anchor.x, 100);
  EXPECT_FLOAT_EQ(anchor.y, 200);
  Sprite offset;
  init_sprite(&offset, {"units"}, {"offset"}, {40, 20}, false);
  anchor = sprite_anchor_position_from_top_left(&offset, {10, 10});
  EXPECT_FLOAT_EQ(anchor.x, 20);
  EXPECT_FLOAT_EQ(anchor.y, 25);
  // Without a sprite there is no anchor to apply, so the corner comes back as it was.
  anchor = sprite_anchor_position_from_top_left(nullptr, {3, 4});
  EXPECT_FLOAT_EQ(anchor.x, 3);
  EXPECT_FLOAT_EQ(anchor.y, 4);
}

TEST_F(Sprites, RenderSpriteQueuesOneTexturedQuadWithTheCellsRectangle) {
  Sprite sprite;
  init_sprite(&sprite, {"units"}, {"offset"}, {40, 20}, false);
  // A global factor on top of the opacity argument and the colour's alpha: 0.8 × 0.5 × 0.5 = 0.2.
  // Red, green and blue are left unscaled.
  sprite_opacity_multiplier = 0.5f;
  render_sprite(&sprite, {100, 50}, 0.8f, {2, 7}, {0.25f, 0.5f, 0.75f, 0.5f}, 0, COMMAND_SPACE_WORLD);
  // The count is asserted, not just expected, because the next line indexes the first command.
  ASSERT_EQ(render_commands.size(), 1u);
  const RenderCommand& c = render_commands[0];
  EXPECT_EQ(c.kind, static_cast<u8>(RenderCommandKind::TexturedQuad));
  EXPECT_EQ(c.order, (RenderOrder{2, 7})) << "a key other than the marker is kept";
  const TexturedQuad_Payload& q = c.textured_quad;
  EXPECT_FLOAT_EQ(q.position.x, 90);  // 100 - 0.25 × 40
  EXPECT_FLOAT_EQ(q.position.y, 35);  // 50 - 0.75 × 20
  EXPECT_FLOAT_EQ(q.size.x, 40);
  EXPECT_FLOAT_EQ(q.size.y, 20);
  EXPECT_FLOAT_EQ(q.rotation, 0);
  EXPECT_FLOAT_EQ(q.colour.x, 0.25f);
  EXPECT_FLOAT_EQ(q.colour.y, 0.5f);
  EXPECT_FLOAT_EQ(q.colour.z, 0.75f);
  EXPECT_FLOAT_EQ(q.colour.w, 0.2f) << "opacity × multiplier × alpha";
  EXPECT_EQ(q.texture, texture_);
  EXPECT_FLOAT_EQ(q.uv0.x, 0.5f);
  EXPECT_FLOAT_EQ(q.uv0.y, 0);
  EXPECT_FLOAT_EQ(q.uv1.x, 0.75f);
  EXPECT_FLOAT_EQ(q.uv1.y, 0.5f);
  EXPECT_EQ(q.space, COMMAND_SPACE_WORLD);
}

// The marker is replaced while queuing. In the world spaces the key is layer 1 with the y of the
// given position cut to an integer, so sprites further down sort later; in the screen spaces it is
// {5, 0} whatever the height. The bare 3 and 4 are further space values that must follow the same
// split.
TEST_F(Sprites, TheYSortedMarkerBecomesAKeyByTheSpriteSpace) {
  struct Case {
    const char* name;
    f32 y;
    u8 space;
    RenderOrder key;
  };
  const Case cases[] = {
      {"world: the anchor's height", 123.9f, COMMAND_SPACE_WORLD, {1, 123}},
      {"world: truncated towards zero", -0.5f, COMMAND_SPACE_WORLD, {1, 0}},
      {"world below zero", -7.9f, COMMAND_SPACE_WORLD, {1, -7}},
      {"the other world space", 40.2f, 3, {1, 40}},
      {"UI", 123.9f, COMMAND_SPACE_SCREEN, {5, 0}},
      {"the other screen space", 123.9f, 4, {5, 0}},
  };
  Sprite sprite;
  init_sprite(&sprite, {"units"}, {"wide"}, {32, 16}, false);
  for (const Case& c : cases) {
    // Empties the command list between cases; otherwise the check for exactly one command would
    // fail from the second case on.
    reset_frame();
    // The y passed is the anchor's height, not the quad's top: 123.9 must give 123, although the
    // top of this 16 high sprite lies above that.
    render_sprite(&sprite, {10, c.y}, 1, RENDER_ORDER_Y_SORTED, {1, 1, 1, 1}, 0, c.space);
    ASSERT_EQ(render_commands.size(), 1u) << c.name;
    EXPECT_EQ(render_commands[0].order, c.key) << c.name;
  }
}

TEST_F(Sprites, NothingIsQueuedForANullSpriteOrATextureStillLoading) {
  Sprite loading;
  init_sprite(&loading, {"loading"}, {"0"}, {16, 16}, false);
  // Drops what the set-up may have logged, so the last check speaks for the two render calls
  // alone.
  log_.clear();
  render_sprite(&loading, {0, 0}, 1, RENDER_ORDER_Y_SORTED, {1, 1, 1, 1}, 0, COMMAND_SPACE_WORLD);
  render_sprite(nullptr, {0, 0}, 1, RENDER_ORDER_Y_SORTED, {1, 1, 1, 1}, 0, COMMAND_SPACE_WORLD);
  EXPECT_TRUE(render_commands.empty());
  EXPECT_TRUE(log_.texts().empty()) << "a texture still decoding is no fault";
}

// The cursor has a fixed 32 × 32 size, while the backdrop takes the width and height passed in.
// Both have maintain_ar off, so the sizes are stored as given instead of being fitted to their
// cells.
TEST_F(Sprites, TheScreenSpritesStartAsTheirPicturesAtTheirSizes) {
  init_screen_sprites(1280, 720);
  EXPECT_EQ(text_of(mouse_sprite.texture_sheet), "wooden_wall");
  EXPECT_EQ(text_of(mouse_sprite.texture_cell), "isolated");
  EXPECT_FLOAT_EQ(mouse_sprite.size.x, 32);
  EXPECT_FLOAT_EQ(mouse_sprite.size.y, 32);
  EXPECT_FALSE(mouse_sprite.maintain_ar);
  EXPECT_EQ(text_of(main_menu_backdrop.texture_sheet), "velmarune");
  EXPECT_EQ(text_of(main_menu_backdrop.texture_cell), "0");
  EXPECT_FLOAT_EQ(main_menu_backdrop.size.x, 1280);
  EXPECT_FLOAT_EQ(main_menu_backdrop.size.y, 720);
  EXPECT_FALSE(main_menu_backdrop.maintain_ar);
}

}  // namespace
}  // namespace sprite_test
