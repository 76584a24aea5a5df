#pragma once
// Render commands as one line of text each, for golden command lists: the kind, its geometry and
// colour, the order and the clip. Numbers carry two decimals, so that a value reached by another
// order of operations reads the same, and a failing comparison prints both lists line by line.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "engine/renderer/frame/render_commands.h"

namespace command_list_text {

inline std::string numbers(const char* format, auto... values) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, format, static_cast<double>(values)...);
  return buffer;
}

inline std::string point(vec2 p) { return numbers("(%.2f, %.2f)", p.x, p.y); }
inline std::string colour(vec4 c) { return numbers("rgba(%.3f, %.3f, %.3f, %.3f)", c.x, c.y, c.z, c.w); }
inline std::string order_and_clip(RenderOrder order, const ClipRect& clip) {
  std::string out = " {" + std::to_string(order.layer) + ", " + std::to_string(order.depth) + "}";
  if (!clip.enabled) return out + " clip off";
  return out + " clip " + point({clip.x, clip.y}) + numbers(" %.2fx%.2f", clip.width, clip.height);
}
inline std::string space(u8 s) { return is_screen_space(s) ? " screen" : " world"; }

inline std::string quad(vec2 position, vec2 size, vec4 c, RenderOrder order, const ClipRect& clip = {}) {
  return "quad " + point(position) + numbers(" %.2fx%.2f ", size.x, size.y) + colour(c) + order_and_clip(order, clip);
}
inline std::string line(vec2 from, vec2 to, vec4 c, RenderOrder order, const ClipRect& clip = {},
                        u8 s = COMMAND_SPACE_SCREEN) {
  return "line " + point(from) + " to " + point(to) + " " + colour(c) + space(s) + order_and_clip(order, clip);
}
inline std::string text(std::string_view bytes, vec2 baseline, f32 pixel_size, vec4 c, RenderOrder order,
                        const ClipRect& clip = {}, u8 s = COMMAND_SPACE_SCREEN) {
  return "text \"" + std::string(bytes) + "\" at " + point(baseline) + numbers(" %.2fpx ", pixel_size) + colour(c) +
         space(s) + order_and_clip(order, clip);
}

inline std::string of(const RenderCommand& c) {
  switch (static_cast<RenderCommandKind>(c.kind)) {
    case RenderCommandKind::ColoredQuad:
      return quad(c.colored_quad.position, c.colored_quad.size, c.colored_quad.colour, c.order, c.clip);
    case RenderCommandKind::Line: return line(c.line.from, c.line.to, c.line.colour, c.order, c.clip, c.line.space);
    case RenderCommandKind::GpuText:
      return text(c.gpu_text.text, c.gpu_text.position, c.gpu_text.pixel_size, c.gpu_text.colour, c.order, c.clip,
                  c.gpu_text.space);
    default: return std::string("command of kind ") + render_command_kind_name(c.kind);
  }
}

// The frame's command list so far.
inline std::vector<std::string> frame_commands() {
  std::vector<std::string> out;
  for (const RenderCommand& c : render_commands) out.push_back(of(c));
  return out;
}

}  // namespace command_list_text
