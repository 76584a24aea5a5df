#pragma once
// 4 × 4 matrices as the renderer's uniform blocks store them (row by row; a point p is
// transformed as M × (p, 1) with p a column, so the translation is the last column) and the
// two look-at view matrices. Pure functions, any thread.
#include "engine/base.h"
#include "engine/math.h"

struct mat4 {
  f32 m[4][4];  // [row][column]
};
static_assert(sizeof(mat4) == 64);

constexpr mat4 mat4_identity() { return {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}; }

constexpr f32 dot(vec3 a, vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
constexpr vec3 cross(vec3 a, vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
// Unit vector of v, or fallback when its length is not above epsilon (NaN included).
vec3 quorls_normalize(vec3 v, vec3 fallback, f32 epsilon);

// View matrix looking from eye toward target: rows (s, −s·eye), (u, −u·eye), (−f, f·eye),
// (0, 0, 0, 1) with f the view direction, s = f × up and u = s × f. No guard for eye = target
// or up parallel to the view: the camera never passes either.
mat4 look_at_metal(vec3 eye, vec3 target, vec3 up);
// The same with s = up × f (the side axis reversed) and every axis normalised with a fallback.
mat4 look_at_vk(vec3 eye, vec3 target, vec3 up);

// a × b.
mat4 mat4_multiply(const mat4& a, const mat4& b);
// m × v, v a column.
vec4 mat4_transform(const mat4& m, vec4 v);
// Gauss-Jordan in double precision with partial pivoting; the identity for a singular matrix.
mat4 mat4_inverse(const mat4& m);
