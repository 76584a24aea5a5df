/*
 * Builds view matrices and multiplies, applies and inverts 4 × 4 matrices without keeping any
 * state. Both look-at functions derive side, up and forward axes and hand them to one helper that
 * lays out the rows; they differ in the side axis's direction and in how zero lengths are treated.
 */
#include "engine/math/matrix.h"

#include <cmath>
#include <utility>

namespace {

// As length(vec2): squares summed in single precision, the root taken in double and rounded.
f32 length3(vec3 v) {
  const f32 squares = v.x * v.x + v.y * v.y + v.z * v.z;
  return static_cast<f32>(std::sqrt(static_cast<f64>(squares)));
}

vec3 divide(vec3 v, f32 d) { return {v.x / d, v.y / d, v.z / d}; }

// The last column moves the eye to the origin, and the negated f puts what lies ahead at negative
// z. With eye (0,0,5) and f (0,0,−1) the third row is (0,0,1,−5), so the world origin lands at z =
// −5.
mat4 rows(vec3 s, vec3 u, vec3 f, vec3 eye) {
  return {{{s.x, s.y, s.z, -dot(s, eye)},
           {u.x, u.y, u.z, -dot(u, eye)},
           {-f.x, -f.y, -f.z, dot(f, eye)},
           {0, 0, 0, 1}}};
}

}  // namespace

vec3 quorls_normalize(vec3 v, vec3 fallback, f32 epsilon) {
  const f32 len = length3(v);
  if (!(len > epsilon)) return fallback;
  const f32 inverse = 1.0f / len;  // as the vec2 form: one division, three products
  return {v.x * inverse, v.y * inverse, v.z * inverse};
}

mat4 look_at_metal(vec3 eye, vec3 target, vec3 up) {
  const vec3 forward = target - eye;
  const vec3 f = divide(forward, length3(forward));
  const vec3 side = cross(f, up);
  const vec3 s = divide(side, length3(side));
  const vec3 u = cross(s, f);
  return rows(s, u, f, eye);
}

mat4 look_at_vk(vec3 eye, vec3 target, vec3 up) {
  constexpr vec3 FALLBACK{0, 0, 1};
  // With epsilon 0 the fallback is used only for a zero or NaN length.
  const vec3 f = quorls_normalize(target - eye, FALLBACK, 0);
  const vec3 s = quorls_normalize(cross(up, f), FALLBACK, 0);
  const vec3 u = quorls_normalize(cross(s, f), FALLBACK, 0);
  return rows(s, u, f, eye);
}

mat4 mat4_multiply(const mat4& a, const mat4& b) {
  mat4 r{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      f32 sum = 0;
      for (int k = 0; k < 4; ++k) sum += a.m[i][k] * b.m[k][j];
      r.m[i][j] = sum;
    }
  return r;
}

vec4 mat4_transform(const mat4& m, vec4 v) {
  const f32 in[4] = {v.x, v.y, v.z, v.w};
  f32 out[4];
  for (int i = 0; i < 4; ++i) out[i] = m.m[i][0] * in[0] + m.m[i][1] * in[1] + m.m[i][2] * in[2] + m.m[i][3] * in[3];
  return {out[0], out[1], out[2], out[3]};
}

// Reduces the left half of [m | identity] to the identity; the right half then holds the inverse.
mat4 mat4_inverse(const mat4& m) {
  f64 a[4][8];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      a[i][j] = m.m[i][j];
      a[i][j + 4] = i == j ? 1 : 0;
    }
  for (int c = 0; c < 4; ++c) {
    // The largest remaining entry becomes the pivot, which limits rounding error and avoids
    // dividing by a zero on the diagonal.
    int pivot = c;
    for (int r = c + 1; r < 4; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
    if (a[pivot][c] == 0) return mat4_identity();
    if (pivot != c)
      for (int j = 0; j < 8; ++j) std::swap(a[c][j], a[pivot][j]);
    const f64 scale = 1.0 / a[c][c];
    for (int j = 0; j < 8; ++j) a[c][j] *= scale;
    // Clears the column above and below the pivot, so no back substitution is needed.
    for (int r = 0; r < 4; ++r) {
      if (r == c || a[r][c] == 0) continue;
      const f64 factor = a[r][c];
      for (int j = 0; j < 8; ++j) a[r][j] -= factor * a[c][j];
    }
  }
  mat4 r{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) r.m[i][j] = static_cast<f32>(a[i][j + 4]);
  return r;
}
