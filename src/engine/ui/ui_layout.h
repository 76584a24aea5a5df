#pragma once
// Sizing and placing nodes, and measuring and wrapping text. Widgets size themselves bottom-up
// while they are declared; ui_end_frame grows and places the tree top-down once. The spacing
// model from a node's outer edge inwards: margin, frame edge, padding, content.
// State: main thread only.
#include <string_view>

#include "engine/base.h"
#include "engine/math.h"
#include "engine/ui/ui_node.h"

// The extent of the node's children: summed along a row (LTR, RTL) or column (TTB, BTT) and the
// largest across it; (0, 0) for NONE.
vec2 ui_content_size(const Rect* node);
// GROW roots take the viewport's side, then their trees grow.
void ui_grow_roots();
// Shares the node's free inner space among its GROW children, recursively; clamps a scrolling
// container's offset first.
void ui_grow_containers(Rect* node);
// Keeps a scrolling container's offset within [−(content − visible), 0].
void ui_finalize_scroll_offset(Rect* node);
// Places the node's children by its layout (anchored children by their anchor), recursively.
void ui_layout(Rect* node);
// The widest BUTTON child's min_size x becomes every BUTTON child's width.
void ui_equalize_dropdown_button_widths(Rect* node);
// Places an anchored node in the area (origin, size) and adds its self_align_offset.
void ui_resolve_self_align(Rect* node, vec2 origin, vec2 area);
// A window's minimum size, size and, the first time, its centred position.
void ui_resolve_window_geometry(Rect* window, vec2 desired, vec2 viewport);
// Every tooltip beside the mouse (flipped at the viewport's far edges, never above or left of
// it), then laid out.
void ui_place_tooltips();
// Places the k-th placed child of a TABLE node (anchored children not counted).
void ui_place_table_child(Rect* table, Rect* child, s32 k);

// (width, line height) in pixels of the text at `font` points and the effective scale. The line
// height is the font's, so an empty text has width 0 and a full line.
vec2 ui_text_size(f32 font, std::string_view text);
// The node's text (`text`, at `font`) measured, wrapped when `wrap_width` ≥ 0, or its last
// measurement when the key fixes its text (`label_in_key`) and nothing else the measurement
// depends on has changed; labels and buttons take their extent from it.
vec2 ui_node_text_extent(Rect* node, bool label_in_key, f32 wrap_width);
// The top-left of one line of text centred vertically in the box (top, height).
vec2 ui_text_pos_centered_y(f32 font, std::string_view text, f32 x, f32 top, f32 height);

struct UI_Wrapped_Line {
  std::string_view line;  // a view of the text
  s64 next = 0;           // where the line after it starts
  bool produced = false;
};
// The line that starts at `start` when the text is wrapped at `max_width` (≤ 0: no wrapping):
// line feeds end lines, words break at bytes below 33, a word wider than the width overflows.
UI_Wrapped_Line ui_next_wrapped_line(std::string_view text, s64 start, f32 font, f32 max_width);
// The wrapped text's widest line and its lines' total height.
vec2 ui_wrapped_text_size(f32 font, std::string_view text, f32 max_width);
