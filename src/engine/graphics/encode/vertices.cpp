// Render commands turned into the vertices of the frame's streams: quads (optionally rotated),
// full-target quads, the fog quad, lines, chunk terrain and slices of the immediate vertices.
// State: none of its own; the caller's arrays, main thread.
#include <cmath>

#include "engine/graphics/encode/encode_common.h"

namespace {

// The four corners of a quad in the order every quad's six vertices take them.
struct Quad_Corner {
  vec2 position;
  vec2 uv;
};
constexpr int QUAD_CORNER_ORDER[6] = {0, 1, 2, 2, 1, 3};  // top-left, bottom-left, top-right, bottom-right

void quad_corners(vec2 position, vec2 size, vec2 uv0, vec2 uv1, Quad_Corner out[4]) {
  const f32 x1 = position.x + size.x;
  const f32 y1 = position.y + size.y;
  out[0] = {{position.x, position.y}, {uv0.x, uv0.y}};
  out[1] = {{position.x, y1}, {uv0.x, uv1.y}};
  out[2] = {{x1, position.y}, {uv1.x, uv0.y}};
  out[3] = {{x1, y1}, {uv1.x, uv1.y}};
}

}  // namespace

void renderer_make_quad_vertices(std::vector<MainVertex>& out, vec2 position, vec2 size, vec2 uv0, vec2 uv1,
                                 vec4 colour, f32 rotation) {
  Quad_Corner corners[4];
  quad_corners(position, size, uv0, uv1, corners);
  if (rotation != 0) {
    // The angle's cosine and sine in double precision, rounded once; the turn itself stays in
    // single precision so every build places the corners identically.
    const f32 c = f32(std::cos(f64(rotation)));
    const f32 s = f32(std::sin(f64(rotation)));
    const f32 cx = position.x + size.x * 0.5f;
    const f32 cy = position.y + size.y * 0.5f;
    for (Quad_Corner& corner : corners) {
      const f32 dx = corner.position.x - cx;
      const f32 dy = corner.position.y - cy;
      corner.position = {cx + dx * c - dy * s, cy + dx * s + dy * c};
    }
  }
  for (int index : QUAD_CORNER_ORDER) {
    const Quad_Corner& corner = corners[index];
    out.push_back({{corner.position.x, corner.position.y, 0}, colour, corner.uv});
  }
}

void renderer_make_text_quad_vertices(std::vector<TextBgVertex>& out, vec2 position, vec2 size, vec2 uv0, vec2 uv1) {
  Quad_Corner corners[4];
  quad_corners(position, size, uv0, uv1, corners);
  for (int index : QUAD_CORNER_ORDER) out.push_back({corners[index].position, corners[index].uv});
}

void renderer_make_fullscreen_quad_vertices(std::vector<TextBgVertex>& out, s32 width, s32 height) {
  renderer_make_text_quad_vertices(out, {0, 0}, {f32(width), f32(height)}, {0, 0}, {1, 1});
}

void renderer_make_fog_vertices(std::vector<TextBgVertex>& out, const FogPassRecord& fog) {
  renderer_make_text_quad_vertices(out, {fog.chunk_area_x, fog.chunk_area_y},
                                   {fog.chunk_area_width, fog.chunk_area_height}, {1, 0}, {1, 0});
}

void renderer_make_line_vertices(std::vector<MainVertex>& out, const Line_Payload& line) {
  out.push_back({{line.from.x, line.from.y, 0}, line.colour, {0, 0}});
  out.push_back({{line.to.x, line.to.y, 0}, line.colour, {0, 0}});
}

void renderer_append_chunk_quads(std::vector<vertex_p2_size2_rot1_st2>& out, Chunk_Quads quads) {
  if (quads.count <= 0 || !quads.entries) return;
  out.insert(out.end(), quads.entries, quads.entries + quads.count * 6);
}

void renderer_make_immediate_vertices(std::vector<MainVertex>& out, const std::vector<MainVertex>& immediate,
                                      s64 first, s64 count) {
  const s64 length = s64(immediate.size());
  // Compared as count > length − first so a huge first + count cannot wrap.
  if (count < 1 || first < 0 || first > length || count > length - first) return;
  out.insert(out.end(), immediate.begin() + first, immediate.begin() + first + count);
}
