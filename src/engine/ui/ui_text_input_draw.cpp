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

// Draws a field from its cached layout: the panel, then line by line the selection and the text,
// then the caret. The scroll is settled first, because all three of selection, text and caret are
// shifted by it. render_clip is shared state, narrowed after the panel so that the frame is not
// cut, and put back at the end, so an early return in between would leave it narrowed. The inset
// is the same sum that ui_text_input adds around the text.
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
  const UI_Text_Input_Layout& layout = ui_text_input_layout(node);
  const f32 h = layout.line_height;

  const f32 caret_w = TEXT_INPUT_CARET_WIDTH * s;
  if (node->active) {
    const f32 line_w = layout.lines[size_t(layout.caret_line)].width;
    const f32 p = layout.caret_prefix;
    // With an inner width of 100 and a caret of 2, a prefix of 150 scrolls to 52, which puts the
    // caret at 98 to 100.
    if (p - node->text_scroll_x > inner_w - caret_w) {
      node->text_scroll_x = std::min(p - inner_w + caret_w, p);
    } else if (p < node->text_scroll_x) {
      node->text_scroll_x = p;
    }
    // Keeps the scroll from staying too far right once the caret's line gets shorter: a line of
    // 120 allows 22 at most.
    node->text_scroll_x = std::min(std::max(node->text_scroll_x, 0.0f), std::max(line_w - inner_w + caret_w, 0.0f));
  } else {
    node->text_scroll_x = 0;
  }

  const ClipRect saved = render_clip;
  render_clip = ui_clip_to(o, {inner_w, inner_h}, saved);

  const STB_TexteditState& state = ui_textedit_state(node);
  const s32 lo = std::min(state.select_start, state.select_end), hi = std::max(state.select_start, state.select_end);
  const f32 text_h = ui_text_size(node->font, "").y;
  const f32 x = o.x - node->text_scroll_x;
  for (size_t j = 0; j < layout.lines.size(); j++) {
    const UI_Text_Input_Line& line = layout.lines[j];
    const f32 y = o.y + static_cast<f32>(j) * h;
    // The selection's share of this line; a selected break adds no width, as line.b lies before
    // it.
    const s32 x0 = std::max(lo, line.a), x1 = std::min(hi, line.b);
    if (lo < hi && x0 < x1) {
      render_quad({x + ui_text_input_run_width(node, line.a, x0 - line.a), y},
                  {ui_text_input_run_width(node, x0, x1 - x0), h}, TEXT_INPUT_SELECTION, TEXT_INPUT_ORDER);
    }
    if (line.byte_b > line.byte_a) {
      const std::string_view text(layout.text.data() + line.byte_a, line.byte_b - line.byte_a);
      ui_draw_text_top_left(node->font, text, {x, y + (h - text_h) * 0.5f}, TEXT_INPUT_TEXT);
    }
  }

  if (node->active) {
    node->cursor_time += ui_frame_delta_seconds;
    if (node->cursor_time - std::floor(node->cursor_time) < 0.5f) {
      render_quad({o.x + layout.caret_prefix - node->text_scroll_x, o.y + static_cast<f32>(layout.caret_line) * h},
                  {caret_w, h}, TEXT_INPUT_TEXT, TEXT_INPUT_ORDER);
    }
  }
  render_clip = saved;
}
