// Growth, placement, anchoring, window geometry and tooltips.
// State: main thread only.
#include "engine/ui/ui_layout.h"

#include <algorithm>

#include "engine/assert.h"
#include "engine/ui/ui_ports.h"

namespace {

constexpr f32 TOOLTIP_MOUSE_GAP = 14;

bool is_column(UILayout layout) { return layout == UILayout::TTB || layout == UILayout::BTT; }
bool is_row(UILayout layout) { return layout == UILayout::LTR || layout == UILayout::RTL; }

// A reference is returned so that callers can write to the chosen side: for a column, adding to
// main_axis(size, true) changes the height.
f32& main_axis(vec2& v, bool column) { return column ? v.y : v.x; }
f32& cross_axis(vec2& v, bool column) { return column ? v.x : v.y; }

// Kinds that stack their children by their layout; the others leave their children where they are.
bool places_by_layout(UI_TYPE type) {
  switch (type) {
    case UI_TYPE::ROOT:
    case UI_TYPE::TEXTINPUT:
    case UI_TYPE::BUTTON:
    case UI_TYPE::DROPDOWN:
    case UI_TYPE::TOGGLE:
    case UI_TYPE::LABELEDINPUT:
    case UI_TYPE::WINDOW:
    case UI_TYPE::CONTAINER:
    case UI_TYPE::SCROLLBOX: return true;
    default: return false;
  }
}

void place_by_layout(Rect* node, Rect* child) {
  // The cursor is an offset from the node's corner and moves on with each child. Placement goes on
  // from wherever it stands, so a second pass without resetting it would put the children after
  // the first set.
  const vec2 p = node->pos;
  vec2& c = node->cursor;
  const f32 o = node->offset_y;
  switch (node->layout) {
    case UILayout::LTR:
      // offset_y is zero or negative after clamping, so a scrolled container moves its children
      // up.
      child->pos = {p.x + c.x, p.y + c.y + o};
      c.x += child->size.x;
      break;
    case UILayout::TTB:
      child->pos = {p.x + c.x, p.y + c.y + o};
      c.y += child->size.y;
      break;
    case UILayout::BTT:
      // The stack builds up from the bottom edge and the cursor turns negative. In a node 100 high
      // at y 0 with the cursor at 0, children of 20 and 30 land at y 80 and 50.
      child->pos = {p.x + c.x, p.y + node->size.y + c.y - child->size.y};
      c.y -= child->size.y;
      break;
    case UILayout::NONE:
    case UILayout::RTL: child->pos = {p.x + c.x, p.y + c.y + o}; break;
  }
}

// Replaces just the coordinate across the layout, so it must follow place_by_layout, which sets
// both. NONE has no cross direction and is left alone.
void centre_across(const Rect* node, Rect* child) {
  if (is_row(node->layout)) {
    child->pos.y = node->pos.y + (node->size.y - child->size.y) * 0.5f;
  } else if (is_column(node->layout)) {
    child->pos.x = node->pos.x + (node->size.x - child->size.x) * 0.5f;
  }
}

}  // namespace

// The node's own margin and padding are not included. Children of (30, 20) and (50, 10) give (80,
// 20) in a row and (50, 30) in a column.
vec2 ui_content_size(const Rect* node) {
  vec2 extent{0, 0};
  if (node->layout == UILayout::NONE) return extent;
  const bool column = is_column(node->layout);
  for (const Rect* child = node->first; child; child = child->next) {
    if (column) {
      extent.x = std::max(extent.x, child->size.x);
      extent.y += child->size.y;
    } else {
      extent.x += child->size.x;
      extent.y = std::max(extent.y, child->size.y);
    }
  }
  return extent;
}

void ui_grow_roots() {
  const vec2 viewport = ui_viewport_size();
  for (Rect* root : ui_roots) {
    // The root's size has to be set before its tree grows, because the free space is worked out
    // from it.
    if (root->sizing_x == UISizing::GROW) root->size.x = root->max_size.x = viewport.x;
    if (root->sizing_y == UISizing::GROW) root->size.y = root->max_size.y = viewport.y;
    ui_grow_containers(root);
  }
}

void ui_grow_containers(Rect* node) {
  // This comes before the return for childless nodes, so an emptied container gets its offset back
  // to 0.
  if (node->type == UI_TYPE::CONTAINER && (node->flags & SCROLL)) ui_finalize_scroll_offset(node);
  const f32 spacing = 2 * (node->margin + node->padding);
  vec2 available = node->size - vec2{spacing, spacing};
  if (node->type == UI_TYPE::WINDOW) {
    // A window also loses its frame edge on both sides and its title line, which ui_draw_window
    // paints above the content.
    available = available - vec2{2 * node->nine_patch_edge_size, 2 * node->nine_patch_edge_size};
    available.y -= ui_text_size(node->font, node->text).y;
  }
  if (!node->first) return;
  available = {std::max(available.x, 0.0f), std::max(available.y, 0.0f)};
  const bool column = is_column(node->layout);
  s32 growing = 0;
  f32 used = 0;
  for (Rect* child = node->first; child; child = child->next) {
    if ((column ? child->sizing_y : child->sizing_x) == UISizing::GROW) growing++;
    used += main_axis(child->size, column);
  }
  // What is left after all the children's present sizes. It may be negative, and then nobody
  // shrinks: the children overflow.
  const f32 free = main_axis(available, column) - used;
  const f32 cross = cross_axis(available, column);
  for (Rect* child = node->first; child; child = child->next) {
    if (growing > 0 && free > 0 && (column ? child->sizing_y : child->sizing_x) == UISizing::GROW) {
      // The leftover is split evenly, not the total. With 300 available and two GROW children of
      // 50 and 100, each gains 75 and they end at 125 and 175.
      main_axis(child->size, column) += free / static_cast<f32>(growing);
    }
    if ((column ? child->sizing_x : child->sizing_y) == UISizing::GROW) {
      f32& side = cross_axis(child->size, column);
      // Across the layout a child fills the inner side on its own, without sharing, and one that
      // is already larger keeps its size.
      side = std::max(side, cross);
    }
  }
  // A leaf has nothing to grow; only a scrolling container's offset needs clamping.
  for (Rect* child = node->first; child; child = child->next) {
    // Children are visited after their own sizes are settled, since each one shares out the size
    // it was given here.
    if (child->first || child->type == UI_TYPE::CONTAINER) ui_grow_containers(child);
  }
}

void ui_finalize_scroll_offset(Rect* node) {
  const f32 content = node->min_size.y;
  const f32 visible = node->size.y;
  node->max_size.y = visible;
  // Content of 400 in a view of 150 allows offsets from -250 to 0, so -300 becomes -250. Content
  // that fits allows only 0.
  const f32 lowest = content > visible ? -(content - visible) : 0.0f;
  node->offset_y = std::min(0.0f, std::max(lowest, node->offset_y));
}

void ui_layout(Rect* node) {
  // Widths must be equal before placing, because rows and centring read size.x.
  if (node->type == UI_TYPE::DROPDOWN) ui_equalize_dropdown_button_widths(node);
  s32 table_cell = 0;
  for (Rect* child = node->first; child; child = child->next) {
    // Anchored children neither move the cursor nor take a table cell, so the other children are
    // placed as if they were absent.
    if (child->self_align != UIAnchor::NONE) {
      ui_resolve_self_align(child, node->pos, node->size);
      ui_layout(child);
      continue;
    }
    if (places_by_layout(node->type)) {
      place_by_layout(node, child);
    } else if (node->type == UI_TYPE::TABLE) {
      ui_place_table_child(node, child, table_cell++);
    }
    if (child->offaxis_layout == UIOffAxisLayout::MIDDLE) centre_across(node, child);
    // Positions are absolute, so a child's subtree can be placed only once the child itself has
    // its final position.
    ui_layout(child);
  }
}

void ui_equalize_dropdown_button_widths(Rect* node) {
  f32 widest = 0;
  for (const Rect* child = node->first; child; child = child->next) {
    // Taking the minimum widths keeps earlier growth out of the result; a button that had grown
    // wider is brought back to the common width.
    if (child->type == UI_TYPE::BUTTON) widest = std::max(widest, child->min_size.x);
  }
  for (Rect* child = node->first; child; child = child->next) {
    if (child->type == UI_TYPE::BUTTON) child->size.x = widest;
  }
}

// The node's size must be final, since the right, bottom and centre anchors subtract it. A width
// of 50 centred in an area of 200 that starts at 100 gives x = 175, before the offset is added.
void ui_resolve_self_align(Rect* node, vec2 origin, vec2 area) {
  const vec2 o = origin, a = area, s = node->size;
  switch (node->self_align) {
    case UIAnchor::TOP_LEFT: node->pos = o; break;
    case UIAnchor::TOP_CENTER: node->pos = {o.x + (a.x - s.x) * 0.5f, o.y}; break;
    case UIAnchor::TOP_RIGHT: node->pos = {o.x + a.x - s.x, o.y}; break;
    case UIAnchor::BOTTOM_RIGHT: node->pos = {o.x + a.x - s.x, o.y + a.y - s.y}; break;
    case UIAnchor::BOTTOM_LEFT: node->pos = {o.x, o.y + a.y - s.y}; break;
    case UIAnchor::CENTER: node->pos = {o.x + a.x * 0.5f - s.x * 0.5f, o.y + a.y * 0.5f - s.y * 0.5f}; break;
    case UIAnchor::NONE: break;
  }
  node->pos = node->pos + node->self_align_offset;
}

void ui_resolve_window_geometry(Rect* window, vec2 desired, vec2 viewport) {
  quorls_assert(window->type == UI_TYPE::WINDOW, "UI node '%' is not a window.", window->key);
  const vec2 d = desired, v = viewport;
  if (window->window_sizing == UIWindowSizing::CONTENT) {
    window->min_size = d;
    const vec2 before = window->size;
    // The size is raised to the content but not lowered to it, so a window does not shrink here
    // when its content does.
    window->size = {std::max(window->size.x, d.x), std::max(window->size.y, d.y)};
    // A window grows about its centre.
    window->pos = window->pos - (window->size - before) * 0.5f;
    if (window->first_time) {
      window->pos = v * 0.5f - window->size * 0.5f;
      window->first_time = false;
    }
    // The position stays and the size gives way: at x 700 in a viewport of 800, a width of 200
    // becomes 100.
    window->size.x = std::min(window->size.x, std::max(v.x - window->pos.x, 0.0f));
    window->size.y = std::min(window->size.y, std::max(v.y - window->pos.y, 0.0f));
  } else {
    // Here the current size is kept between the content's minimum and the viewport. The minimum is
    // capped first so that the two limits cannot conflict.
    window->min_size = {std::min(d.x, std::max(v.x, 0.0f)), std::min(d.y, std::max(v.y, 0.0f))};
    window->size = {std::max(window->size.x, window->min_size.x), std::max(window->size.y, window->min_size.y)};
    window->size = {std::min(window->size.x, std::max(v.x, 0.0f)), std::min(window->size.y, std::max(v.y, 0.0f))};
    if (window->first_time) {
      window->pos = v * 0.5f - window->size * 0.5f;
      window->first_time = false;
    }
  }
  window->max_size = window->size;
}

void ui_place_tooltips() {
  const vec2 m = ui_port_mouse();
  const f32 g = TOOLTIP_MOUSE_GAP * ui_effective_scale();
  const vec2 v = ui_viewport_size();
  for (Rect* tooltip : ui_tooltips) {
    const vec2 s = tooltip->size;
    // With the mouse at 780, a gap of 14 and a viewport of 800, a tooltip 100 wide would end at
    // 894, so it flips to 666. Each axis flips by itself.
    const f32 x = m.x + g + s.x <= v.x ? m.x + g : m.x - g - s.x;
    const f32 y = m.y + g + s.y <= v.y ? m.y + g : m.y - g - s.y;
    // A flipped tooltip larger than the room before the mouse would start off screen; it is held
    // at the viewport's edge.
    tooltip->pos = {std::max(x, 0.0f), std::max(y, 0.0f)};
    ui_layout(tooltip);
  }
}
