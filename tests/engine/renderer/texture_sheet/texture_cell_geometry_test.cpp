// Cell rectangles put in order with their anchors kept on the same point of the picture, and the
// anchor as a point of the texture.
#include <gtest/gtest.h>

#include "engine/renderer/texture_sheet/texture_sheet.h"

namespace texture_cell_geometry_tests {

// The tests here check geometry alone, so a cell gets just its two corners and its anchor. The
// anchor is a fraction of the rectangle, not a texture coordinate.
TextureCell cell_with(vec2 st0, vec2 st1, vec2 anchor) {
  TextureCell cell;
  cell.st0 = st0;
  cell.st1 = st1;
  cell.anchor = anchor;
  return cell;
}

// Mirroring and dividing round in float, so values are compared with gtest's tolerance of 4 ULPs
// rather than bit for bit.
void expect_vec2(vec2 actual, vec2 expected, const char* what, const char* member) {
  EXPECT_FLOAT_EQ(actual.x, expected.x) << what << ' ' << member;
  EXPECT_FLOAT_EQ(actual.y, expected.y) << what << ' ' << member;
}

// Each axis is handled on its own. When st0 is greater than st1 the two are swapped and the anchor
// becomes 1 minus itself. In the first row x runs from 0.75 to 0.25 with anchor 0.3, the point
// 0.75 - 0.3 * 0.5 = 0.6; afterwards 0.25 + 0.7 * 0.5 is again 0.6.
TEST(Texture_Cell_Geometry, NormalisingOrdersTheRectangleAndMirrorsTheAnchor) {
  struct Case {
    const char* what;
    vec2 st0, st1, anchor;
    vec2 want_st0, want_st1, want_anchor;
  };
  const Case cases[] = {
      {"drawn right to left", {0.75f, 0.2f}, {0.25f, 0.6f}, {0.3f, 1.0f}, {0.25f, 0.2f}, {0.75f, 0.6f}, {0.7f, 1.0f}},
      {"anchor out of range", {0, 0}, {1, 1}, {-1, 2}, {0, 0}, {1, 1}, {0, 1}},
      {"both axes reversed", {0.5f, 0.9f}, {0.1f, 0.1f}, {0.25f, 0}, {0.1f, 0.1f}, {0.5f, 0.9f}, {0.75f, 1}},
      // Clamped before mirroring: 1.5 is 1, which mirrors to 0.
      {"mirrored anchor out of range", {0.5f, 0}, {0.25f, 1}, {1.5f, 0.5f}, {0.25f, 0}, {0.5f, 1}, {0, 0.5f}},
      {"already in order", {0.1f, 0.2f}, {0.3f, 0.4f}, {0.2f, 0.8f}, {0.1f, 0.2f}, {0.3f, 0.4f}, {0.2f, 0.8f}},
  };
  for (const Case& c : cases) {
    TextureCell cell = cell_with(c.st0, c.st1, c.anchor);
    normalize_texture_cell_bounds(&cell);
    expect_vec2(cell.st0, c.want_st0, c.what, "st0");
    expect_vec2(cell.st1, c.want_st1, c.what, "st1");
    expect_vec2(cell.anchor, c.want_anchor, c.what, "anchor");
  }
  normalize_texture_cell_bounds(nullptr);
}

// The anchor is (point - st0) / (st1 - st0), clamped to 0..1: for "inside", (0.375 - 0.25) / 0.5 =
// 0.25. An axis without extent would divide by zero, so it keeps its old anchor. A reversed
// rectangle needs no special case, since both differences change sign: (0.625 - 0.75) / -0.5 is
// 0.25 too.
TEST(Texture_Cell_Geometry, AnchorFromAPointOfTheTexture) {
  struct Case {
    const char* what;
    vec2 st0, st1, anchor, point;
    vec2 want_anchor;
  };
  const Case cases[] = {
      {"inside", {0.25f, 0.5f}, {0.75f, 1.0f}, {0.5f, 1}, {0.375f, 0.625f}, {0.25f, 0.25f}},
      {"outside is clamped", {0.25f, 0.5f}, {0.75f, 1.0f}, {0.5f, 1}, {0.0f, 2.0f}, {0, 1}},
      {"zero width keeps x", {0.5f, 0}, {0.5f, 1}, {0.3f, 0.2f}, {0.9f, 0.25f}, {0.3f, 0.25f}},
      {"zero height keeps y", {0, 0.5f}, {1, 0.5f}, {0.3f, 0.2f}, {0.75f, 0.9f}, {0.75f, 0.2f}},
      {"rectangle drawn backwards", {0.75f, 1.0f}, {0.25f, 0.5f}, {0.5f, 1}, {0.625f, 0.875f}, {0.25f, 0.25f}},
  };
  for (const Case& c : cases) {
    TextureCell cell = cell_with(c.st0, c.st1, c.anchor);
    set_texture_cell_anchor_from_uv(&cell, c.point);
    expect_vec2(cell.anchor, c.want_anchor, c.what, "anchor");
    // Setting the anchor must not reorder the corners as normalising does, which the backwards row
    // would show.
    expect_vec2(cell.st0, c.st0, c.what, "st0 untouched");
  }
  set_texture_cell_anchor_from_uv(nullptr, {0.5f, 0.5f});
}

// The way back is st0 + anchor * (st1 - st0), after clamping. The anchor {2, -1} becomes {1, 0}
// and lands on {0.75, 0.5}.
TEST(Texture_Cell_Geometry, AnchorInTextureCoordinates) {
  struct Case {
    const char* what;
    vec2 st0, st1, anchor;
    vec2 want;
  };
  const Case cases[] = {
      {"bottom middle", {0.25f, 0.5f}, {0.75f, 1.0f}, {0.5f, 1}, {0.5f, 1.0f}},
      {"top left", {0.25f, 0.5f}, {0.75f, 1.0f}, {0, 0}, {0.25f, 0.5f}},
      {"anchor clamped first", {0.25f, 0.5f}, {0.75f, 1.0f}, {2, -1}, {0.75f, 0.5f}},
  };
  for (const Case& c : cases) {
    TextureCell cell = cell_with(c.st0, c.st1, c.anchor);
    expect_vec2(texture_cell_anchor_uv(&cell), c.want, c.what, "anchor uv");
  }
  // Without a cell the answer is {0.5, 1}, the same bottom middle that a loaded cell gets when its
  // file gives no anchor.
  expect_vec2(texture_cell_anchor_uv(nullptr), {0.5f, 1.0f}, "null cell", "anchor uv");

  // The two directions agree for any point inside the rectangle.
  TextureCell cell = cell_with({0.2f, 0.1f}, {0.6f, 0.9f}, {0.5f, 1});
  // Both corners and one inner point are tried. For {0.45, 0.3} the anchor is {0.625, 0.25}, and
  // 0.2 + 0.625 * 0.4 gives 0.45 again, up to rounding.
  for (vec2 point : {vec2{0.2f, 0.1f}, vec2{0.45f, 0.3f}, vec2{0.6f, 0.9f}}) {
    set_texture_cell_anchor_from_uv(&cell, point);
    vec2 back = texture_cell_anchor_uv(&cell);
    EXPECT_NEAR(back.x, point.x, 1e-6f);
    EXPECT_NEAR(back.y, point.y, 1e-6f);
  }
}

}  // namespace texture_cell_geometry_tests
