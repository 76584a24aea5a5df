#include "engine/math/matrix.h"

#include <cmath>

namespace {

// As length(vec2): squares summed in single precision, the root taken in double and rounded.
f32 length3(vec3 v) {
  const f32 squares = v.x * v.x + v.y * v.y + v.z * v.z;
  return static_cast<f32>(std::sqrt(static_cast<f64>(squares)));
}

vec3 divide(vec3 v, f32 d) { return {v.x / d, v.y / d, v.z / d}; }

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
  const vec3 f = quorls_normalize(target - eye, FALLBACK, 0);
  const vec3 s = quorls_normalize(cross(up, f), FALLBACK, 0);
  const vec3 u = quorls_normalize(cross(s, f), FALLBACK, 0);
  return rows(s, u, f, eye);
}
