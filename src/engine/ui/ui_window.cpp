// Windows: a title, their size from their content or a stable content size, dragged with the
// left button, resized with the right, kept in the viewport.
// State: main thread only.
#include <algorithm>

#include "engine/assert.h"
#include "engine/ui/ui_input.h"
#include "engine/ui/ui_layout.h"
#include "engine/ui/ui_ports.h"
#include "engine/ui/ui_widgets.h"

namespace {

constexpr f32 WINDOW_TITLE_FONT = 24;

f32 window_inner_offset(const Rect* node) { return node->margin + node->nine_patch_edge_size + node->padding; }

// One axis of the window's position kept in the viewport; a window wider than it sits at 0.
f32 keep_in_viewport(f32 pos, f32 size, f32 viewport) {
  return viewport - size >= 0 ? std::min(std::max(pos, 0.0f), viewport - size) : 0.0f;
}

}  // namespace

bool ui_begin_window(std::string_view name, UILayout layout, UIWindowSizing sizing, vec2 content_size) {
  const UI_Node_Lookup found = ui_get_or_create(name, UI_TYPE::WINDOW);
  Rect* node = found.node;
  node->font = WINDOW_TITLE_FONT;
  const f32 s = ui_effective_scale();
  if (found.created) {
    node->margin = ui_style_margin * s;
    node->padding = ui_style_padding * s;
    node->nine_patch_inset = ui_style_nine_patch_inset;
    node->nine_patch_edge_size = ui_style_nine_patch_inset * s;
    node->window_frame = UI_SKIN_WINDOW;
    node->layout = ui_style_layout;
    node->text = found.label;
    const vec2 title = ui_text_size(WINDOW_TITLE_FONT, found.label);
    const f32 spacing = 2 * window_inner_offset(node);
    node->min_size = node->size = vec2{spacing, spacing} + title;
    node->pos = ui_viewport_size() * 0.5f - node->size * 0.5f;
  }
  node->text = found.label;
  node->window_sizing = sizing;
  if (sizing == UIWindowSizing::STABLE) {
    quorls_assert(content_size.x > 0 && content_size.y > 0,
                  "Stable UI window '%' requires a positive content_size; received %.", node->key,
                  tprint("(%, %)", content_size.x, content_size.y));
    node->stable_content_size = content_size * s;
  }
  if (layout != UILayout::NONE) node->layout = layout;
  node->last_frame = ui_frame_number;
  node->interacted = false;
  const f32 inner = window_inner_offset(node);
  node->cursor = {inner, inner + ui_text_size(node->font, node->text).y};
  ui_clear_links(node);
  ui_windows.push_back(node);
  ui_parent_stack.push_back(node);
  return true;
}

void ui_end_window() {
  Rect* node = ui_parent_stack.back();
  ui_parent_stack.pop_back();
  const vec2 title = ui_text_size(node->font, node->text);
  const f32 extra = 2 * window_inner_offset(node);
  vec2 desired;
  if (node->window_sizing == UIWindowSizing::CONTENT) {
    const vec2 content = ui_content_size(node);
    desired = {std::max(title.x, content.x + extra), content.y + extra + title.y};
  } else {
    const vec2 stable = node->stable_content_size;
    desired = {std::max(stable.x + extra, title.x + extra), title.y + stable.y + extra};
  }
  const vec2 viewport = ui_viewport_size();
  ui_resolve_window_geometry(node, desired, viewport);

  const UIMouseAction action = ui_get_action(node, true);
  const bool clicked =
      action.left_pressed || action.left_released || action.right_pressed || action.right_released;
  node->hot = action.hovered;
  if (action.hovered || clicked) {
    node->interacted = true;
    if (action.left_pressed) node->dragging = true;
    if (action.right_pressed) node->resizing = true;
    if (action.left_released) node->dragging = false;
    if (action.right_released) node->resizing = false;
  } else {
    node->interacted = ui_any_child_interacted(node);
  }
  if ((action.hovered || node->interacted) && !ui_parent_stack.empty()) ui_parent_stack.back()->interacted = true;

  // A drag or resize ends once its button is up, wherever it was released: the viewport clamp
  // below lets the mouse leave the window, and a release outside it would otherwise leave the
  // window following the mouse with no button held.
  if (node->dragging && !ui_port_mouse_left_held()) node->dragging = false;
  if (node->resizing && !ui_port_mouse_right_held()) node->resizing = false;

  const vec2 delta = ui_port_mouse_delta();
  if (node->dragging) node->pos = node->pos + delta;
  if (node->resizing) {
    node->size = node->size + delta;
    node->size = {std::max(node->size.x, node->min_size.x), std::max(node->size.y, node->min_size.y)};
    if (node->window_sizing == UIWindowSizing::STABLE) {
      node->size = {std::min(node->size.x, viewport.x), std::min(node->size.y, viewport.y)};
    }
  }
  node->pos = {keep_in_viewport(node->pos.x, node->size.x, viewport.x),
               keep_in_viewport(node->pos.y, node->size.y, viewport.y)};
}
