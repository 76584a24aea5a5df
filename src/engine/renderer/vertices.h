#pragma once
// The vertex records of the frame's four vertex streams, laid out byte for byte as the
// pipelines' input layouts read them. Plain data.
#include <type_traits>

#include "engine/base.h"
#include "engine/math.h"

// Quads, panels, lines, blits and immediate draws (the main stream).
struct MainVertex {
  vec3 position;  // z is always 0
  vec4 colour;    // linear RGBA
  vec2 uv;
};
// Full-target passes: fog, radiance cascades and their resolve (the text stream).
struct TextBgVertex {
  vec2 position;
  vec2 uv;
};
// One terrain vertex: the chunk shader places it at pos + corner × size, the corner chosen by
// the vertex index modulo 6, so a chunk's quads are six entries each.
struct vertex_p2_size2_rot1_st2 {
  vec2 pos;
  vec2 size;
  f32 rot;
  vec2 st;
};
// One GPU text vertex: a corner of a glyph's quad, which covers the glyph's cell in the
// distance-field atlas (the field's margin round the ink included).
struct HbGpuVertex {
  vec2 a_position;  // corner position in the command's space
  vec2 a_texcoord;  // the corner within the cell, in atlas texels: x 0 or the width, y 0 (top) or the height
  vec2 a_normal;    // the cell's width and height in atlas texels (samples stay half a texel inside it)
  f32 a_emPerPos;   // atlas texels per position unit (field distances to pixels)
  u32 a_glyphLoc;   // the cell's top-left texel in the atlas: x | y << 16
};

static_assert(sizeof(MainVertex) == 36 && std::is_trivially_copyable_v<MainVertex>);
static_assert(sizeof(TextBgVertex) == 16 && std::is_trivially_copyable_v<TextBgVertex>);
static_assert(sizeof(vertex_p2_size2_rot1_st2) == 28 && std::is_trivially_copyable_v<vertex_p2_size2_rot1_st2>);
static_assert(sizeof(HbGpuVertex) == 32 && std::is_trivially_copyable_v<HbGpuVertex>);

// A view of terrain vertices: `count` quads, six entries each.
struct Chunk_Quads {
  s64 count = 0;
  const vertex_p2_size2_rot1_st2* entries = nullptr;
};
