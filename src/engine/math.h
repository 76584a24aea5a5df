#pragma once
// Vector types and the small numeric helpers both programs share. Pure functions, safe from any
// thread. The vector records are sent raw on the wire, so their layout is fixed: no padding, no
// extra members. Results must be bit-identical on every build: plain IEEE single precision, no
// fused multiply-add (the build disables contraction), square roots taken in double precision.
#include <cmath>
#include <type_traits>

#include "engine/base.h"

struct vec2 {
  f32 x, y;
};
struct vec2l {
  s64 x, y;
};
struct vec3 {
  f32 x, y, z;
};
struct vec4 {
  f32 x, y, z, w;
};

static_assert(sizeof(vec2) == 8 && alignof(vec2) == 4);
static_assert(sizeof(vec2l) == 16 && alignof(vec2l) == 8);
static_assert(sizeof(vec3) == 12 && alignof(vec3) == 4);
static_assert(std::is_standard_layout_v<vec2> && std::is_trivially_copyable_v<vec2>);
static_assert(std::is_standard_layout_v<vec2l> && std::is_trivially_copyable_v<vec2l>);
static_assert(std::is_standard_layout_v<vec3> && std::is_trivially_copyable_v<vec3>);

constexpr vec2 v2(f32 x, f32 y) { return {x, y}; }
constexpr vec2 v2(f32 x) { return {x, x}; }

constexpr vec2 operator+(vec2 a, vec2 b) { return {a.x + b.x, a.y + b.y}; }
constexpr vec2 operator-(vec2 a, vec2 b) { return {a.x - b.x, a.y - b.y}; }
constexpr vec2 operator*(vec2 a, f32 s) { return {a.x * s, a.y * s}; }
constexpr vec2 operator/(vec2 a, f32 s) { return {a.x / s, a.y / s}; }
constexpr bool operator==(vec2 a, vec2 b) { return a.x == b.x && a.y == b.y; }

constexpr bool operator==(vec2l a, vec2l b) { return a.x == b.x && a.y == b.y; }

constexpr vec3 operator+(vec3 a, vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
constexpr vec3 operator-(vec3 a, vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
constexpr vec3 operator*(vec3 a, f32 s) { return {a.x * s, a.y * s, a.z * s}; }

// The sum of squares stays in single precision; only the root is taken in double precision and
// rounded back, which keeps the result identical wherever a correctly rounded sqrt exists.
inline f32 length(vec2 a) {
  f32 squares = a.x * a.x + a.y * a.y;
  return static_cast<f32>(std::sqrt(static_cast<f64>(squares)));
}

inline f32 distance(vec2 a, vec2 b) {
  f32 dx = b.x - a.x;
  f32 dy = b.y - a.y;
  f32 squares = dx * dx + dy * dy;
  return static_cast<f32>(std::sqrt(static_cast<f64>(squares)));
}

// Unit vector of v, or fallback when v is too short to have a direction. A NaN length also
// takes the fallback, so a broken velocity never spreads NaN into positions.
inline vec2 quorls_normalize(vec2 v, vec2 fallback, f32 epsilon) {
  f32 len = length(v);
  if (!(len > epsilon)) return fallback;
  f32 inverse = 1.0f / len;
  return {v.x * inverse, v.y * inverse};
}

// Easing curve with zero first and second derivatives at both ends.
inline f32 smootherstep(f32 t) {
  if (t < 0.0f) t = 0.0f;
  if (t > 1.0f) t = 1.0f;
  return t * t * t * (t * (t * 6.0f - 15.0f) + 10.0f);
}
