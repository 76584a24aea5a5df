// The two look-at view matrices against matrices worked out by hand, and the vec3 normalisation
// they use.
#include "engine/math/matrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace matrix_tests {

// Expected matrices are indexed [row][column] and act on column vectors. The rows hold the side
// axis s, the up axis u and the negated view direction -f, then 0 0 0 1. The last column of the
// first three rows is -s·eye, -u·eye and f·eye.
struct Look_At_Case {
  const char* name;
  vec3 eye, target, up;
  f64 want[4][4];
};

void expect_matrix(const mat4& got, const f64 (&want)[4][4]) {
  for (int r = 0; r < 4; r++) {
    for (int c = 0; c < 4; c++) EXPECT_NEAR(got.m[r][c], want[r][c], 1e-6) << "row " << r << " column " << c;
  }
}

// The oblique view: eye (3, -2, 5) toward (1, 4, -1). The direction (-2, 6, -6) has length
// 2·√19, so f = (-1, 3, -3)/√19. With up (0, 1, 0): f × up = (3, 0, -1)/√19, so s = (3, 0, -1)/√10;
// u = s × f = (3, 10, 9)/√190. Then s·eye = 4/√10, u·eye = 34/√190 and f·eye = -24/√19.
const f64 R10 = std::sqrt(10.0), R19 = std::sqrt(19.0), R190 = std::sqrt(190.0);

// Side is f × up and up is s × f, so turning the up vector over negates the first two rows,
// translation included, and leaves the third row alone. In the first case f = (0, 0, -1), which
// gives s = (1, 0, 0) and u = (0, 1, 0).
TEST(Look_At_Matrix, LookAtMetalMatchesHandWorkedMatrices) {
  const Look_At_Case cases[] = {
      {"the camera toward -z with y up: translation is minus the eye",
       {100.5f, -20.25f, 1},
       {100.5f, -20.25f, 0},
       {0, 1, 0},
       {{1, 0, 0, -100.5}, {0, 1, 0, 20.25}, {0, 0, 1, -1}, {0, 0, 0, 1}}},
      {"oblique, y up",
       {3, -2, 5},
       {1, 4, -1},
       {0, 1, 0},
       {{3 / R10, 0, -1 / R10, -4 / R10},
        {3 / R190, 10 / R190, 9 / R190, -34 / R190},
        {1 / R19, -3 / R19, 3 / R19, -24 / R19},
        {0, 0, 0, 1}}},
      {"oblique, y down: the side and up axes turn over",
       {3, -2, 5},
       {1, 4, -1},
       {0, -1, 0},
       {{-3 / R10, 0, 1 / R10, 4 / R10},
        {-3 / R190, -10 / R190, -9 / R190, 34 / R190},
        {1 / R19, -3 / R19, 3 / R19, -24 / R19},
        {0, 0, 0, 1}}},
  };
  for (const Look_At_Case& c : cases) {
    // The comparisons fail inside expect_matrix, at the same source line for each case, so the
    // trace is what tells which case it was.
    SCOPED_TRACE(c.name);
    expect_matrix(look_at_metal(c.eye, c.target, c.up), c.want);
  }
}

// Here the side axis is up × f, the reverse of the Metal order, and u = s × f turns with it. In
// the last case the three upper rows become equal: the matrix can't be inverted, but its entries
// stay finite instead of turning into NaN.
TEST(Look_At_Matrix, LookAtVkReversesTheSideAxisAndFallsBackOnZeroLengths) {
  const Look_At_Case cases[] = {
      {"the camera toward -z with y down equals look_at_metal with y up",
       {100.5f, -20.25f, 1},
       {100.5f, -20.25f, 0},
       {0, -1, 0},
       {{1, 0, 0, -100.5}, {0, 1, 0, 20.25}, {0, 0, 1, -1}, {0, 0, 0, 1}}},
      {"the camera toward -z with y up: side and up reversed",
       {100.5f, -20.25f, 1},
       {100.5f, -20.25f, 0},
       {0, 1, 0},
       {{-1, 0, 0, 100.5}, {0, -1, 0, -20.25}, {0, 0, 1, -1}, {0, 0, 0, 1}}},
      {"oblique, y up: s = up × f = (-3, 0, 1)/√10, u = (-3, -10, -9)/√190",
       {3, -2, 5},
       {1, 4, -1},
       {0, 1, 0},
       {{-3 / R10, 0, 1 / R10, 4 / R10},
        {-3 / R190, -10 / R190, -9 / R190, 34 / R190},
        {1 / R19, -3 / R19, 3 / R19, -24 / R19},
        {0, 0, 0, 1}}},
      // f falls back to (0, 0, 1); s = (0, 1, 0) × (0, 0, 1) = (1, 0, 0); u = s × f = (0, -1, 0).
      {"eye on the target: the view direction falls back to +z",
       {2, 3, 4},
       {2, 3, 4},
       {0, 1, 0},
       {{1, 0, 0, -2}, {0, -1, 0, 3}, {0, 0, -1, 4}, {0, 0, 0, 1}}},
      // up × f and then s × f are zero: both fall back to (0, 0, 1).
      {"up along the view direction: side and up fall back to +z",
       {2, 3, 4},
       {2, 3, 0},
       {0, 0, 5},
       {{0, 0, 1, -4}, {0, 0, 1, -4}, {0, 0, 1, -4}, {0, 0, 0, 1}}},
  };
  for (const Look_At_Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_matrix(look_at_vk(c.eye, c.target, c.up), c.want);
  }
}

// Normalising needs a length strictly above the limit: 0.5 against a limit of 0.5 gives the
// fallback, against 0.25 it gives (0, 0, 1). A NaN length compares false with everything, so the
// test has to be "greater than"; an early exit on "less or equal" would let NaN through.
TEST(Look_At_Matrix, Vec3NormaliseGivesTheFallbackAtOrBelowTheLimit) {
  struct Case {
    const char* name;
    vec3 v;
    f32 limit;
    vec3 want;
  };
  const f32 nan = std::numeric_limits<f32>::quiet_NaN();
  const vec3 fallback{7, 8, 9};
  const Case cases[] = {
      {"unit vector of (2, 3, 6), length 7", {2, 3, 6}, 0, {2.0f / 7, 3.0f / 7, 6.0f / 7}},
      {"zero length", {0, 0, 0}, 0, fallback},
      {"NaN", {nan, 1, 1}, 0, fallback},
      {"length equal to the limit", {0, 0, 0.5f}, 0.5f, fallback},
      {"a length above the limit", {0, 0, 0.5f}, 0.25f, {0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vec3 got = quorls_normalize(c.v, fallback, c.limit);
    // EXPECT_FLOAT_EQ allows four units in the last place, so dividing by the length and
    // multiplying by its reciprocal both pass.
    EXPECT_FLOAT_EQ(got.x, c.want.x);
    EXPECT_FLOAT_EQ(got.y, c.want.y);
    EXPECT_FLOAT_EQ(got.z, c.want.z);
  }
}

}  // namespace matrix_tests
