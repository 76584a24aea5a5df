// The draw pass: traversal with its clip rule, and the draw procedures of containers, windows,
// labels and icons, the panel background, the scrollbar and the debug outlines.
// State: main thread only (the frame's command list and its current clip).
#include "engine/ui/ui_draw.h"

#include <algorithm>
#include <cmath>

#include "engine/renderer/frame/primitives.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/renderer/sprite/sprite.h"
#include "engine/ui/ui_buttons.h"
#include "engine/ui/ui_layout.h"
#include "engine/ui/ui_ports.h"
#include "engine/ui/ui_table.h"
#include "engine/ui/ui_text_input.h"

namespace {

constexpr RenderOrder UI_ORDER{5, 0};
// These lengths are unscaled. Each is multiplied by ui_effective_scale() where it is used, so at
// scale 2 the bar is 12 wide and its thumb at least 40 high.
constexpr f32 SCROLLBAR_WIDTH = 6;
constexpr f32 SCROLLBAR_INSET = 2;
constexpr f32 SCROLLBAR_MIN_THUMB = 20;
constexpr f32 LABEL_FALLBACK_LINE_HEIGHT = 16;

// A container without SCROLL is left out, so its children may paint past its edges.
bool clips_children(const Rect* node) {
  return node->type == UI_TYPE::WINDOW || (node->type == UI_TYPE::CONTAINER && (node->flags & SCROLL));
}

void draw_node(const Rect* node) {
  switch (node->type) {
    case UI_TYPE::LABEL: ui_draw_label(node); break;
    case UI_TYPE::ICON: ui_draw_icon(node); break;
    case UI_TYPE::WINDOW: ui_draw_window(node); break;
    case UI_TYPE::CONTAINER: ui_draw_container(node); break;
    case UI_TYPE::BUTTON: ui_draw_button(node); break;
    case UI_TYPE::DROPDOWN: ui_draw_dropdown(node); break;
    case UI_TYPE::TOGGLE: ui_draw_toggle(node); break;
    case UI_TYPE::SLIDER: ui_draw_slider(node); break;
    case UI_TYPE::TABLE: ui_draw_table(node); break;
    case UI_TYPE::GRAPH: ui_draw_graph(node); break;
    // The one kind whose drawing writes its node: the scroll and the caret's blink clock.
    case UI_TYPE::TEXTINPUT: ui_draw_text_input(const_cast<Rect*>(node)); break;
    // Roots and the reserved kinds draw nothing.
    default: break;
  }
}

// The frame skin's inset and edge, as the panel takes them: whole texels and pixels.
void draw_skin(const Rect* node, sheet_cell_id skin) {
  // The skin starts inside the margin, so the margin stays clear around the frame. The casts cut
  // fractions off: an edge of 7.5 reaches the panel as 7.
  const vec2 inset{node->margin, node->margin};
  render_panel(node->pos + inset, node->size - inset * 2, skin, static_cast<s32>(node->nine_patch_inset),
               static_cast<s32>(node->nine_patch_edge_size), 1.0f);
}

// x of a line of width w in the content box (origin x, width A) by the label's alignment.
f32 aligned_x(UITextAlignment alignment, f32 x, f32 available, f32 width) {
  switch (alignment) {
    // The shift is held at zero or above, so a line wider than the box starts at its left edge and
    // runs over on the right. With 100 available, a width of 40 gives x + 30 here and x + 60 for
    // RIGHT; a width of 120 gives x for both.
    case UITextAlignment::CENTER: return x + std::max((available - width) * 0.5f, 0.0f);
    case UITextAlignment::RIGHT: return x + std::max(available - width, 0.0f);
    case UITextAlignment::LEFT: break;
  }
  return x;
}

}  // namespace

ClipRect ui_clip_to(vec2 pos, vec2 size, ClipRect clip) {
  ClipRect out{pos.x, pos.y, size.x, size.y, 1};
  if (!clip.enabled) return out;
  // The overlap is taken edge by edge. A span from 10 to 60 under a clip from 40 to 100 gives x =
  // 40 and width 20.
  const f32 x0 = std::max(pos.x, clip.x), y0 = std::max(pos.y, clip.y);
  const f32 x1 = std::min(pos.x + size.x, clip.x + clip.width), y1 = std::min(pos.y + size.y, clip.y + clip.height);
  // Rectangles that do not meet give a zero side with the clip still enabled; a disabled one would
  // mean no clipping at all.
  return {x0, y0, std::max(x1 - x0, 0.0f), std::max(y1 - y0, 0.0f), 1};
}

void render_ui(const Rect* node, ClipRect clip) {
  // The node's own rectangle also clips its own drawing, such as a long window title, and not just
  // its children.
  const ClipRect own = clips_children(node) ? ui_clip_to(node->pos, node->size, clip) : clip;
  render_clip = own;
  draw_node(node);
  for (const Rect* child = node->first; child; child = child->next) render_ui(child, own);
  // The bar comes after the children so that it paints over them. Each child's call put
  // render_clip back to `own`, so the bar is still cut to the container.
  if (node->type == UI_TYPE::CONTAINER && (node->flags & SCROLL)) ui_draw_container_scrollbar(node);
  // Siblings drawn next rely on this: without it they would be cut to this node's rectangle.
  render_clip = clip;
}

void render_ui_roots() {
  const ClipRect whole{};
  for (const std::vector<Rect*>* layer : {&ui_roots, &ui_windows, &ui_tooltips}) {
    for (const Rect* node : *layer) render_ui(node, whole);
  }
}

void ui_draw_panel_background(const Rect* node) {
  const UIColourScheme& colours = node->colours;
  // The background stops at the margin, while the state colour below fills the whole rectangle. A
  // colour with zero alpha issues no command.
  if (colours.background.w > 0) {
    const vec2 inset{node->margin, node->margin};
    render_quad(node->pos + inset, node->size - inset * 2, colours.background, UI_ORDER);
  }
  // Pressed wins over hovered, because an active node is often hot as well.
  const vec4 state = node->active ? colours.active : node->hot ? colours.hover : colours.normal;
  if (state.w > 0) render_quad(node->pos, node->size, state, UI_ORDER);
}

void ui_draw_container(const Rect* node) {
  ui_draw_debug_frames(node);
  if (!(node->flags & PANEL)) return;
  ui_draw_panel_background(node);
  // The skin follows the fills so that the frame lies over them.
  draw_skin(node, node->normal_frame);
}

void ui_draw_container_scrollbar(const Rect* node) {
  const f32 s = ui_effective_scale();
  // min_size.y holds the full content height and size.y the part on show, the same pair that
  // ui_finalize_scroll_offset clamps with.
  const f32 content = node->min_size.y, visible = node->size.y;
  const f32 width = SCROLLBAR_WIDTH * s;
  // Content taller than the view is required for a bar, and it also keeps both divisions below
  // away from zero. Written as a negated test, it returns on NaN too.
  if (!(visible > 0 && content > visible && node->size.x > 0 && width > 0)) return;
  const f32 inset = node->margin + node->nine_patch_edge_size + SCROLLBAR_INSET * s;
  const f32 track = visible - 2 * inset;
  if (!(track > 0)) return;
  const f32 x = node->pos.x + node->size.x - inset - width;
  render_quad({x, node->pos.y + inset}, {width, track}, UI_SCROLLBAR_TRACK, UI_ORDER);
  // The thumb is to the track as the view is to the content, but not below the minimum, which
  // itself shrinks to fit a short track. At scale 1 with no margin or edge, a view of 200 over
  // content of 400 has a track of 196 and a thumb of 98; content of 4000 would give 9.8, raised to
  // 20.
  const f32 thumb = std::min(track, std::max(std::min(SCROLLBAR_MIN_THUMB * s, track), visible * track / content));
  // offset_y runs from 0 at the top down to -(content - visible). In the example above, an offset
  // of -100 gives 0.5 and puts the thumb 49 below the top of the track.
  const f32 fraction = std::clamp(-node->offset_y / (content - visible), 0.0f, 1.0f);
  render_quad({x, node->pos.y + inset + (track - thumb) * fraction}, {width, thumb}, UI_SCROLLBAR_THUMB, UI_ORDER);
}

void ui_draw_window(const Rect* node) {
  ui_draw_debug_frames(node);
  draw_skin(node, node->window_frame);
  const vec2 title = ui_text_size(node->font, node->text);
  // The title is centred on the full width and sits below margin, edge and padding.
  // ui_grow_containers takes the same line height out of the room it shares among the children.
  const vec2 top_left{node->pos.x + node->size.x * 0.5f - title.x * 0.5f,
                      node->pos.y + node->margin + node->nine_patch_edge_size + node->padding};
  if (ui_debug_frames_on()) render_rectangle(top_left, title, COMMAND_SPACE_SCREEN);
  ui_draw_text_top_left(node->font, node->text, top_left, UI_WHITE);
}

void ui_draw_label(const Rect* node) {
  ui_draw_debug_frames(node);
  const f32 inner = node->margin + node->padding;
  const vec2 origin = node->pos + vec2{inner, inner};
  const f32 available = node->size.x - 2 * inner;
  const ClipRect saved = render_clip;
  // A slot has a fixed width that its text may exceed, so the text is cut at the label's rectangle
  // and does not run into its neighbours.
  if (node->text_has_slot) render_clip = ui_clip_to(node->pos, node->size, render_clip);
  // Left-aligned text needs no width.
  const bool measure = node->text_alignment != UITextAlignment::LEFT;
  if (!node->text_wrap) {
    const f32 width = measure ? ui_text_size(node->font, node->text).x : 0.0f;
    ui_draw_text_top_left(node->font, node->text, {aligned_x(node->text_alignment, origin.x, available, width), origin.y},
                          node->colour);
  } else {
    // Empty text still measures a full line, which gives the line pitch without depending on the
    // words.
    f32 line_height = ui_text_size(node->font, "").y;
    // A height of zero would draw all the lines on top of each other.
    if (line_height <= 0) line_height = LABEL_FALLBACK_LINE_HEIGHT * ui_effective_scale();
    s64 n = 0;
    for (s64 at = 0;;) {
      const UI_Wrapped_Line line = ui_next_wrapped_line(node->text, at, node->font, available);
      if (!line.produced) break;
      const f32 width = measure ? ui_text_size(node->font, line.line).x : 0.0f;
      ui_draw_text_top_left(node->font, line.line,
                            {aligned_x(node->text_alignment, origin.x, available, width),
                             origin.y + static_cast<f32>(n) * line_height},
                            node->colour);
      n++;
      // A line that does not move the start forward would repeat for ever, so the loop ends here
      // after drawing it.
      if (line.next <= at) break;
      at = line.next;
    }
  }
  render_clip = saved;
}

void ui_draw_icon(const Rect* node) {
  ui_draw_debug_frames(node);
  const f32 inner = node->margin + node->padding;
  const vec2 top_left = node->pos + vec2{inner, inner};
  // Sprites are placed by their anchor, so the top-left corner of the content box is converted
  // first. The node's sprite already carries its scaled size from ui_icon.
  render_sprite(&node->sprite, sprite_anchor_position_from_top_left(&node->sprite, top_left), 1.0f,
                RENDER_ORDER_Y_SORTED, UI_WHITE, 0, COMMAND_SPACE_SCREEN);
}

void ui_draw_debug_frames(const Rect* node) {
  if (!ui_debug_frames_on()) return;
  // The insets add up from the outer edge. Margin 4, edge 8 and padding 2 give 0, 4, 12 and 14, so
  // a side of 100 is outlined at 100, 92, 76 and 72.
  const f32 insets[] = {0, node->margin, node->margin + node->nine_patch_edge_size,
                        node->margin + node->nine_patch_edge_size + node->padding};
  for (f32 inset : insets) {
    render_rectangle(node->pos + vec2{inset, inset}, node->size - vec2{2 * inset, 2 * inset}, COMMAND_SPACE_SCREEN);
  }
}
