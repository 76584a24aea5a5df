// GPU text's front end: points to pixels, text commands with their shadows, measuring.
// State: main thread only (the frame's command list and frame state).
#include "engine/renderer/frame/gpu_text_commands.h"

#include "engine/renderer/gpu_text/gpu_text.h"

namespace {

// Converts point sizes to pixels and queues or measures text. Both the top-left and the baseline
// calls end in render_gpu_text_command, so the readiness check and the replacement of the y-sorted
// marker happen in one place. Drawing and measuring share gpu_text_pixel_size, which reads the
// scales from render_frame_state; a size measured before those scales change no longer matches
// text queued afterwards.
constexpr RenderOrder SCREEN_TEXT_ORDER{5, 0};
constexpr RenderOrder WORLD_TEXT_ORDER{3, 0};
constexpr vec4 SHADOW_COLOUR{0, 0, 0, 1};

}  // namespace

f32 gpu_text_pixel_size(f32 points, u8 space) {
  const RenderFrameState& frame = render_frame_state;
  const f32 scale = is_screen_space(space) ? frame.display_scale * frame.ui_scale : frame.display_scale;
  // At scale 1.5 the dpi is 144, so 12 points give 12 × 144 / 72 = 24 pixels. A scale that is
  // zero, negative or NaN fails the comparison and counts as 1.
  const f32 dpi = 96.0f * scale > 0 ? 96.0f * scale : 96.0f;
  return points * dpi / 72.0f;
}

void render_gpu_text_command(f32 pixel_size, std::string_view text, vec2 position, vec4 colour, u8 space,
                             RenderOrder order) {
  if (text.empty() || !dx_gpu_text_ready()) return;
  RenderCommand command;
  command.order = is_y_sorted_marker(order) ? (is_screen_space(space) ? SCREEN_TEXT_ORDER : WORLD_TEXT_ORDER) : order;
  command.kind = static_cast<u8>(RenderCommandKind::GpuText);
  command.gpu_text = {text, position, pixel_size, colour, space};
  append_render_command(command);
}

void render_gpu_text_baseline(f32 points, std::string_view text, vec2 position, vec4 colour, u8 space, bool shadow,
                              RenderOrder order) {
  if (text.empty()) return;
  const f32 pixels = gpu_text_pixel_size(points, space);
  if (shadow) {
    const RenderFrameState& frame = render_frame_state;
    f32 offset = points / 96.0f * 3.0f;
    if (is_screen_space(space)) offset *= frame.ui_scale * frame.display_scale;
    // Appended before the text and with the same order: the sort keeps append order for equal
    // orders, so the text covers its shadow. At 32 points the unscaled offset is 1.
    render_gpu_text_command(pixels, text, {position.x + offset, position.y + offset}, SHADOW_COLOUR, space, order);
  }
  render_gpu_text_command(pixels, text, position, colour, space, order);
}

void render_gpu_text_top_left(f32 points, std::string_view text, vec2 position, vec4 colour, u8 space, bool shadow,
                              RenderOrder order) {
  if (text.empty()) return;
  // Only the ascent is read, so the empty string is enough.
  const GpuTextMetrics line = gpu_text_metrics(points, "", space);
  render_gpu_text_baseline(points, text, {position.x, position.y + line.ascent}, colour, space, shadow, order);
}

GpuTextMetrics gpu_text_metrics(f32 points, std::string_view text, u8 space) {
  return gpu_text_measure_pixels(text, gpu_text_pixel_size(points, space));
}

vec2 gpu_text_size(f32 points, std::string_view text, u8 space) {
  const GpuTextMetrics m = gpu_text_metrics(points, text, space);
  return {m.width, m.line_height};
}
