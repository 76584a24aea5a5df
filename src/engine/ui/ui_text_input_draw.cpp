// Drawing a text input: the framed panel, the lines clipped to the inner area with the
// selection behind them, the horizontal scroll that keeps the caret in view, and the caret.
// State: main thread only (the frame's command list and its current clip, restored on return).
#include <algorithm>
#include <cmath>

#include "engine/renderer/frame/primitives.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_layout.h"
#include "engine/ui/ui_ports.h"
#include "engine/ui/ui_text_input.h"

namespace {

constexpr RenderOrder TEXT_INPUT_ORDER{5, 0};
constexpr vec4 TEXT_INPUT_SELECTION{0.25f, 0.45f, 0.85f, 0.45f};
constexpr vec4 TEXT_INPUT_TEXT{1, 1, 1, 1};
constexpr f32 TEXT_INPUT_CARET_WIDTH = 2;

}  // namespace

void ui_draw_text_input(Rect* node) {
  ui_draw_debug_frames(node);
  const vec2 margin{node->margin, node->margin};
  render_panel(node->pos + margin, node->size - margin * 2, node->panel_frame, static_cast<s32>(node->nine_patch_inset),
               static_cast<s32>(node->nine_patch_edge_size), 1.0f);

  const f32 s = ui_effective_scale();
  const f32 i = node->margin + node->nine_patch_edge_size + node->padding;
  const vec2 o = node->pos + vec2{i, i};
  const f32 inner_w = node->size.x - 2 * i, inner_h = node->size.y - 2 * i;
  const f32 h = ui_text_input_line_height(node);
  const s32 n = static_cast<s32>(node->input_text.size());
  const s32 e = n >= 1 && node->input_text[size_t(n - 1)] == 0x0A ? n - 1 : n;

  const UI_Text_Input_Caret caret = ui_text_input_caret(node);
  const f32 caret_w = TEXT_INPUT_CARET_WIDTH * s;
  if (node->active) {
    s32 line_end = caret.line_start;
    while (line_end < e && node->input_text[size_t(line_end)] != 0x0A) line_end++;
    const f32 line_w = ui_text_input_run_width(node, caret.line_start, line_end - caret.line_start);
    const f32 p = caret.prefix_width;
    if (p - node->text_scroll_x > inner_w - caret_w) {
      node->text_scroll_x = std::min(p - inner_w + caret_w, p);
    } else if (p < node->text_scroll_x) {
      node->text_scroll_x = p;
    }
    node->text_scroll_x = std::min(std::max(node->text_scroll_x, 0.0f), std::max(line_w - inner_w + caret_w, 0.0f));
  } else {
    node->text_scroll_x = 0;
  }

  const ClipRect saved = render_clip;
  render_clip = ui_clip_to(o, {inner_w, inner_h}, saved);

  const STB_TexteditState& state = node->textedit_state;
  const s32 lo = std::min(state.select_start, state.select_end), hi = std::max(state.select_start, state.select_end);
  const f32 text_h = ui_text_size(node->font, "").y;
  const f32 x = o.x - node->text_scroll_x;
  s32 j = 0;
  for (s32 a = 0;; j++) {
    s32 b = a;
    while (b < e && node->input_text[size_t(b)] != 0x0A) b++;
    const f32 y = o.y + static_cast<f32>(j) * h;
    const s32 x0 = std::max(lo, a), x1 = std::min(hi, b);
    if (lo < hi && x0 < x1) {
      render_quad({x + ui_text_input_run_width(node, a, x0 - a), y}, {ui_text_input_run_width(node, x0, x1 - x0), h},
                  TEXT_INPUT_SELECTION, TEXT_INPUT_ORDER);
    }
    if (b > a) {
      const std::string_view line = node->mask ? ui_mask_string(b - a)
                                                : ui_utf32_to_utf8({node->input_text.data() + a, size_t(b - a)});
      ui_draw_text_top_left(node->font, line, {x, y + (h - text_h) * 0.5f}, TEXT_INPUT_TEXT);
    }
    if (b >= e) break;
    a = b + 1;
  }

  if (node->active) {
    node->cursor_time += ui_frame_delta_seconds;
    if (node->cursor_time - std::floor(node->cursor_time) < 0.5f) {
      render_quad({o.x + caret.prefix_width - node->text_scroll_x, o.y + static_cast<f32>(caret.line) * h},
                  {caret_w, h}, TEXT_INPUT_TEXT, TEXT_INPUT_ORDER);
    }
  }
  render_clip = saved;
}
