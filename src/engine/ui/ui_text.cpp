// Measuring text for layout and wrapping it into lines. Text is UTF-8; wrapping works on bytes:
// a byte below 33 is a space, a run of bytes of 33 or above a word (so multi-byte characters stay
// inside their words).
// State: main thread only.
#include <algorithm>

#include "engine/ui/ui_layout.h"
#include "engine/ui/ui_ports.h"

namespace {

constexpr f32 WRAP_FALLBACK_LINE_HEIGHT = 16;

bool is_space_byte(char c) { return static_cast<u8>(c) < 33; }

// The index after `text[from, end)`'s leading spaces.
s64 skip_spaces(std::string_view text, s64 from, s64 end) {
  while (from < end && is_space_byte(text[size_t(from)])) from++;
  return from;
}

// Past the line feed that ends a segment at `end`, if there is one.
s64 after_segment(std::string_view text, s64 end) {
  return end < s64(text.size()) && text[size_t(end)] == '\n' ? end + 1 : end;
}

}  // namespace

vec2 ui_text_size(f32 font, std::string_view text) {
  const f32 dpi = 96.0f * ui_effective_scale();
  const f32 pixels = font * (dpi > 0 ? dpi : 96.0f) / 72.0f;
  const GpuTextMetrics m = ui_measure_text_pixels(text, pixels);
  return {m.width, m.line_height};
}

vec2 ui_node_text_extent(Rect* node, bool label_in_key, f32 wrap_width) {
  const f32 scale = ui_effective_scale();
  const u64 generation = ui_text_measure_generation();
  if (label_in_key && node->measured_generation == generation && node->measured_font == node->font &&
      node->measured_scale == scale && node->measured_wrap_width == wrap_width) {
    return node->measured_extent;
  }
  const vec2 extent = wrap_width >= 0 ? ui_wrapped_text_size(node->font, node->text, wrap_width)
                                      : ui_text_size(node->font, node->text);
  node->measured_extent = extent;
  node->measured_font = node->font;
  node->measured_scale = scale;
  node->measured_wrap_width = wrap_width;
  node->measured_generation = label_in_key ? generation : 0;
  return extent;
}

vec2 ui_text_pos_centered_y(f32 font, std::string_view text, f32 x, f32 top, f32 height) {
  (void)text;  // one line of the font is as high as any other
  const f32 line = ui_text_size(font, "").y;
  return {x, top + (height - line) * 0.5f};
}

UI_Wrapped_Line ui_next_wrapped_line(std::string_view text, s64 start, f32 font, f32 max_width) {
  const s64 length = s64(text.size());
  UI_Wrapped_Line out;
  out.next = start;
  if (start >= length) return out;
  out.produced = true;
  if (text[size_t(start)] == '\n') {
    out.line = text.substr(size_t(start), 0);
    out.next = start + 1;
    return out;
  }
  const size_t feed = text.find('\n', size_t(start));
  const s64 end = feed == std::string_view::npos ? length : s64(feed);
  const std::string_view segment = text.substr(size_t(start), size_t(end - start));
  if (max_width <= 0 || ui_text_size(font, segment).x <= max_width) {
    out.line = segment;
    out.next = after_segment(text, end);
    return out;
  }
  // The longest run of whole words that fits; the first word alone when none does.
  s64 fitting = start, first_word = -1;
  for (s64 at = start;;) {
    const s64 word = skip_spaces(text, at, end);
    if (word >= end) break;  // only spaces remain
    s64 word_end = word;
    while (word_end < end && !is_space_byte(text[size_t(word_end)])) word_end++;
    if (first_word < 0) first_word = word_end;
    if (ui_text_size(font, text.substr(size_t(start), size_t(word_end - start))).x > max_width) break;
    fitting = word_end;
    at = word_end;
  }
  s64 chosen = fitting > start ? fitting : first_word;
  if (chosen <= start) chosen = std::min(start + 1, end);
  out.line = text.substr(size_t(start), size_t(chosen - start));
  out.next = skip_spaces(text, chosen, end);
  if (out.next >= end) out.next = after_segment(text, end);
  return out;
}

vec2 ui_wrapped_text_size(f32 font, std::string_view text, f32 max_width) {
  f32 line_height = ui_text_size(font, "").y;
  if (line_height <= 0) line_height = WRAP_FALLBACK_LINE_HEIGHT * ui_effective_scale();
  if (text.empty()) return {0, line_height};
  s64 lines = 0;
  f32 widest = 0;
  for (s64 at = 0;;) {
    const UI_Wrapped_Line line = ui_next_wrapped_line(text, at, font, max_width);
    if (!line.produced) break;
    lines++;
    widest = std::max(widest, ui_text_size(font, line.line).x);
    if (line.next <= at) break;
    at = line.next;
  }
  return {widest, line_height * static_cast<f32>(std::max<s64>(lines, 1))};
}
