/*
 * Fixes the results of the vector operators, lengths, normalisation and the smootherstep curve,
 * down to the bit where the rounding is part of the rule. Most checks are tables whose rows hold
 * either a computed result or the inputs for a call made in the loop. Operators are compared with
 * ==, while lengths, normalised vectors and the curve go through a bitwise comparison that has no
 * tolerance. Rewriting a formula into an algebraically equal one can therefore fail here.
 */
#include "engine/math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

// Stricter than == in that 0 and -0 differ, and looser in that a NaN equals a NaN of the same
// bits. A difference of one unit in the last place fails.
bool same_bits(f32 a, f32 b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// Division by zero follows IEEE rules with no guard: (1, -1) / 0 gives +infinity and -infinity,
// which == can compare because equal infinities are equal.
TEST(Vectors, OperatorsAreComponentWise) {
  struct Row {
    const char* name;
    vec2 got, want;
  } rows[] = {
      {"v2 of one value fills both", v2(2.5f), {2.5f, 2.5f}},
      {"sum", v2(1, 2) + v2(10, 20), {11, 22}},
      {"difference", v2(1, 2) - v2(10, 20), {-9, -18}},
      {"scale", v2(1.5f, -2) * 4.0f, {6, -8}},
      {"divide", v2(3, -9) / 3.0f, {1, -3}},
      {"divide by zero gives infinities", v2(1, -1) / 0.0f,
       {std::numeric_limits<f32>::infinity(), -std::numeric_limits<f32>::infinity()}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(r.got == r.want) << r.got.x << "," << r.got.y;
  }
  vec3 a{1, 2, 3}, b{10, 20, 30};
  vec3 s = a + b, d = a - b, m = a * 2.0f;
  EXPECT_TRUE(s.x == 11 && s.y == 22 && s.z == 33);
  EXPECT_TRUE(d.x == -9 && d.y == -18 && d.z == -27);
  EXPECT_TRUE(m.x == 2 && m.y == 4 && m.z == 6);
}

TEST(Vectors, EqualityComparesFloatsAndIntegersExactly) {
  EXPECT_TRUE(v2(0.0f, 1) == v2(-0.0f, 1));  // float comparison: signed zeros are equal
  f32 nan = std::numeric_limits<f32>::quiet_NaN();
  EXPECT_FALSE(v2(nan, 1) == v2(nan, 1));
  // 2.0000002f rounds to the next f32 above 2, so equality with even a tiny tolerance would fail
  // here.
  EXPECT_FALSE(v2(1, 2) == v2(1, 2.0000002f));
  EXPECT_TRUE((vec2l{-5, 1LL << 40}) == (vec2l{-5, 1LL << 40}));
  // An f32 has 24 significant bits and can't tell 2^40 from 2^40 + 1, so this fails if the
  // integers are compared as floats.
  EXPECT_FALSE((vec2l{-5, 1LL << 40}) == (vec2l{-5, (1LL << 40) + 1}));
}

TEST(Vectors, LayoutIsPackedForTheWire) {
  // Each byte of x is different, so the first byte shows the byte order as well as the position:
  // 0x08 comes first on a little-endian machine. In y every byte is 0xFF, which marks where it
  // begins.
  vec2l l{0x0102030405060708LL, -1};
  unsigned char bytes[16];
  std::memcpy(bytes, &l, sizeof bytes);
  EXPECT_EQ(bytes[0], 0x08);  // x first, y right after it, no padding
  EXPECT_EQ(bytes[8], 0xFF);
  vec3 v{1, 2, 3};
  f32 floats[3];
  std::memcpy(floats, &v, sizeof floats);
  EXPECT_EQ(floats[2], 3.0f);
}

// The rounding holds for overflow too: 1e20 squared is 1e40, beyond the f32 maximum of about
// 3.4e38, so the length is infinity although 1e20 itself fits.
TEST(Vectors, LengthAndDistanceRoundLikeTheReference) {
  // 0x1.ccbcb4p+9, 0x1.5b08a2p+8 is a pair whose length differs by one unit in the last place
  // when the squares are summed in double precision: the single-precision sum is the rule.
  struct Row {
    const char* name;
    f32 got, want;
  } rows[] = {
      {"3-4-5 triangle", length(v2(3, 4)), 5.0f},
      {"zero vector", length(v2(0, 0)), 0.0f},
      {"squares summed in single precision", length(v2(0x1.ccbcb4p+9f, 0x1.5b08a2p+8f)), 0x1.ec53f2p+9f},
      {"squares overflow in single precision", length(v2(1e20f, 0)), std::numeric_limits<f32>::infinity()},
      {"distance is symmetric in sign", distance(v2(1, 1), v2(-2, -3)), 5.0f},
      {"distance uses the same rounding", distance(v2(0, 0), v2(0x1.ccbcb4p+9f, 0x1.5b08a2p+8f)), 0x1.ec53f2p+9f},
      {"distance to itself", distance(v2(7, -7), v2(7, -7)), 0.0f},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(same_bits(r.got, r.want)) << r.got << " want " << r.want;
  }
}

// The epsilon of the "equal" row comes from length() itself, so the two values match exactly
// whatever 0.3f and 0.4f round to. That pins the comparison as strict: equal is still too short.
TEST(Vectors, NormalizeUsesTheReciprocalAndFallsBackWhenTooShort) {
  f32 nan = std::numeric_limits<f32>::quiet_NaN();
  vec2 fallback = v2(-1, -1);
  struct Row {
    const char* name;
    vec2 v;
    f32 epsilon;
    vec2 want;
  } rows[] = {
      {"zero vector takes the fallback", v2(0, 0), 0, fallback},
      {"3,4 gives 0.6,0.8", v2(3, 4), 0, v2(3 * 0.2f, 4 * 0.2f)},
      // x / len would give 0x1.df259ep-1: the reciprocal form is the rule.
      {"multiplies by the reciprocal", v2(0x1.ccbcb4p+9f, 0x1.5b08a2p+8f), 0, v2(0x1.df259cp-1f, 0x1.68e676p-2f)},
      {"length equal to epsilon takes the fallback", v2(0.3f, 0.4f), length(v2(0.3f, 0.4f)), fallback},
      {"length above epsilon normalizes", v2(0, 0.5f), 0.49f, v2(0, 1)},
      {"NaN takes the fallback", v2(nan, 1), 0, fallback},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    vec2 got = quorls_normalize(r.v, fallback, r.epsilon);
    EXPECT_TRUE(same_bits(got.x, r.want.x) && same_bits(got.y, r.want.y)) << got.x << "," << got.y;
  }
  // The bitwise row spells its expected value as the same product with 0.2f, so this checks the
  // result against the plain decimal as well.
  EXPECT_NEAR(quorls_normalize(v2(3, 4), v2(0), 0).x, 0.6f, 1e-7f);
}

// The curve is t³(t(6t - 15) + 10). At 0.25 the bracket is 0.25 · -13.5 + 10 = 6.625 and t³ is
// 1/64, giving 0.103515625. The sample points and results are exact in binary, so bits can be
// compared. Without the clamp, t = 2 would give 32.
TEST(Easing, SmootherstepClampsAndFollowsTheQuinticCurve) {
  struct Row {
    const char* name;
    f32 t, want;
  } rows[] = {
      {"below range clamps to 0", -1, 0},
      {"above range clamps to 1", 2, 1},
      {"start", 0, 0},
      {"end", 1, 1},
      {"midpoint", 0.5f, 0.5f},
      {"quarter: 1/64 * 6.625", 0.25f, 0.103515625f},
      {"three quarters mirrors the quarter", 0.75f, 1 - 0.103515625f},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(same_bits(smootherstep(r.t), r.want)) << smootherstep(r.t);
  }
}
