// Hit tests on last frame's rectangles, the surface that owns the mouse, and the button
// messages widgets take.
// State: main thread only.
#include "engine/ui/ui_input.h"

#include "engine/input/input_events.h"
#include "engine/ui/ui_ports.h"

namespace {

bool inside(vec2 point, vec2 low, vec2 high) {
  return low.x <= point.x && point.x <= high.x && low.y <= point.y && point.y <= high.y;
}

bool inside_last_frame_rect(const Rect* node, vec2 point) {
  return inside(point, node->last_frame_pos, node->last_frame_pos + node->last_frame_size);
}

bool is_scroll_container(const Rect* node) { return node->type == UI_TYPE::CONTAINER && (node->flags & SCROLL); }

// Whether the node stops the mouse by itself, before its children are asked.
bool blocks_by_itself(const Rect* node, vec2 point) {
  switch (node->type) {
    case UI_TYPE::ROOT:
    case UI_TYPE::LABEL:
    case UI_TYPE::ICON: return false;
    case UI_TYPE::CONTAINER: return (node->flags & PANEL) && is_in_rect(node, point);
    default: return is_in_rect(node, point);
  }
}

// Whether a button event happened over the node: where the event placed the pointer, under the
// surface that owned that point; an event nobody placed goes by the frame's pointer.
bool event_hits(const Rect* node, const InputEvent& event, bool ui_space, bool hovered) {
  if (!event.placed) return hovered;
  const vec2 point = ui_space ? event.canvas : ui_port_screen_to_world(event.canvas);
  if (!is_in_rect(node, point)) return false;
  return !ui_space || ui_rect_is_in_top_surface(node, ui_top_surface_at(ui_surfaces, event.canvas));
}

}  // namespace

vec2 ui_mouse_pos(bool ui_space) {
  const vec2 mouse = ui_port_mouse();
  return ui_space ? mouse : ui_port_screen_to_world(mouse);
}

bool is_in_rect(const Rect* node, vec2 point) {
  const vec2 margin{node->margin, node->margin};
  if (!inside(point, node->last_frame_pos + margin, node->last_frame_pos + node->last_frame_size - margin)) return false;
  for (const Rect* above = node->parent; above; above = above->parent) {
    if ((above->type == UI_TYPE::WINDOW || is_scroll_container(above)) && !inside_last_frame_rect(above, point)) {
      return false;
    }
  }
  return true;
}

bool ui_subtree_blocks_input_at(const Rect* node, vec2 point) {
  if (blocks_by_itself(node, point)) return true;
  for (const Rect* child = node->first; child; child = child->next) {
    if (ui_subtree_blocks_input_at(child, point)) return true;
  }
  return false;
}

Rect* ui_top_surface_at(std::span<Rect* const> surfaces, vec2 point) {
  for (size_t i = surfaces.size(); i-- > 0;) {
    if (surfaces[i] && ui_subtree_blocks_input_at(surfaces[i], point)) return surfaces[i];
  }
  return nullptr;
}

bool ui_rect_is_in_top_surface(const Rect* node, const Rect* owner) {
  if (!owner) return true;
  for (const Rect* at = node; at; at = at->parent) {
    if (at->type == UI_TYPE::ROOT || at->type == UI_TYPE::WINDOW) return at == owner;
  }
  return false;
}

UIMouseAction ui_get_action(Rect* node, bool ui_space) {
  UIMouseAction action;
  action.hovered =
      (!ui_space || ui_rect_is_in_top_surface(node, ui_input_owner)) && is_in_rect(node, ui_mouse_pos(ui_space));
  if (action.hovered) ui_mouse_over_ui = true;
  for (InputEvent& event : input_events) {
    if (event.consumed) continue;
    const bool down = event.kind == INPUT_EVENT_KIND::BUTTON_DOWN;
    if (!down && event.kind != INPUT_EVENT_KIND::BUTTON_UP) continue;
    if (event.button == MOUSE_BUTTON::MIDDLE) continue;  // the middle button is the world's
    if (!event_hits(node, event, ui_space, action.hovered)) continue;
    if (event.button == MOUSE_BUTTON::LEFT) {
      (down ? action.left_pressed : action.left_released) = true;
    } else {
      (down ? action.right_pressed : action.right_released) = true;
    }
    event.consumed = true;
  }
  return action;
}

bool ui_captures_mouse_wheel(vec2 point) {
  for (const auto& entry : ui_rects) {
    if (is_scroll_container(entry.value) && inside_last_frame_rect(entry.value, point)) return true;
  }
  return false;
}
