#pragma once
// Mouse input of the toolkit. Widgets ask while they are declared, before this frame's layout,
// so every test uses the node's last-frame rectangle; a node declared for the first time cannot
// be hit. Hover is the frame's pointer, under the surface chosen once at frame start; a button
// message counts where it happened (its own pointer position and the surface there), so a press
// and release in one slow frame are two messages at their own places. A widget that receives a
// button message marks it consumed (engine/input/input_events.h), so no later widget and not the
// world sees it again.
// State: main thread only.
#include <span>

#include "engine/base.h"
#include "engine/math.h"
#include "engine/ui/ui_node.h"

struct UIMouseAction {
  bool left_pressed = false;
  bool left_released = false;
  bool right_pressed = false;
  bool right_released = false;
  bool hovered = false;
};

// The mouse in UI canvas pixels, or in world coordinates through the world view's conversion.
vec2 ui_mouse_pos(bool ui_space);
// Inside the node's last-frame rectangle less its margin, and inside every window and scrolling
// container above it.
bool is_in_rect(const Rect* node, vec2 point);
// Whether the node or a descendant stops the mouse there: roots, labels, icons and unframed
// containers let it through to the world.
bool ui_subtree_blocks_input_at(const Rect* node, vec2 point);
// The last surface of the list (null entries skipped) whose subtree blocks at the point.
Rect* ui_top_surface_at(std::span<Rect* const> surfaces, vec2 point);
// Whether the node's root or window is the owner (always, without an owner).
bool ui_rect_is_in_top_surface(const Rect* node, const Rect* owner);
// Hover (the frame's pointer) and the left and right button messages that happened over the node;
// the messages taken are consumed. In UI space only the owning surface's nodes answer.
UIMouseAction ui_get_action(Rect* node, bool ui_space);
// Whether a live scrolling container's last-frame rectangle holds the point; the world view asks
// before it zooms with the wheel.
bool ui_captures_mouse_wheel(vec2 point);
