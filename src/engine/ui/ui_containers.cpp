// Containers and tooltips.
// State: main thread only.
#include "engine/assert.h"
#include "engine/input/input_events.h"
#include "engine/ui/ui_input.h"
#include "engine/ui/ui_layout.h"
#include "engine/ui/ui_widgets.h"

namespace {

constexpr f32 WHEEL_STEP = 40;

// Spacing, frame edge and skin of a framed container or tooltip, decided at its creation.
void take_creation_style(Rect* node, bool framed) {
  // The ui_style_ values are read at creation only; changing them later leaves an existing node as
  // it was. The inset stays unscaled because it counts texels of the skin, while the edge is in
  // screen pixels.
  const f32 s = ui_effective_scale();
  node->margin = ui_style_margin * s;
  node->padding = ui_style_padding * s;
  if (framed) {
    node->nine_patch_inset = ui_style_nine_patch_inset;
    node->nine_patch_edge_size = ui_style_nine_patch_inset * s;
    node->normal_frame = UI_SKIN_PANEL_BORDER;
  }
  // ui_begin_tabs relies on this: it switches ui_style_layout just around the declaration of its
  // header.
  node->layout = ui_style_layout;
}

f32 inner_offset(const Rect* node) { return node->margin + node->nine_patch_edge_size + node->padding; }

}  // namespace

bool ui_begin_container(std::string_view name, u8 flags, f32 max_height) {
  // ui_end_container applies a height limit only to scrolling containers and only when it is
  // positive, so the flag would do nothing without both.
  if (flags & FIXED_HEIGHT) {
    quorls_assert(flags & SCROLL, "UI container '%' uses FIXED_HEIGHT without SCROLL.", name);
    quorls_assert(max_height > 0, "UI container '%' uses FIXED_HEIGHT without a positive max_height.", name);
  }
  const UI_Node_Lookup found = ui_get_or_create(name, UI_TYPE::CONTAINER);
  Rect* node = found.node;
  if (flags & FIXED_HEIGHT) {
    // Checked after the lookup because sizing_y lives in the node. The GROW branch in
    // ui_end_container ignores FIXED_HEIGHT.
    quorls_assert(node->sizing_y != UISizing::GROW, "UI container '%' combines FIXED_HEIGHT with sizing_y = .GROW.",
                  name);
  }
  if (found.created) {
    take_creation_style(node, flags & PANEL);
    const f32 spacing = 2 * inner_offset(node);
    node->min_size = node->size = {spacing, spacing};
  }
  node->flags = flags;
  // Callers pass unscaled lengths; 0 means no limit.
  node->scroll_max_y = max_height * ui_effective_scale();
  node->last_frame = ui_frame_number;
  node->interacted = false;
  node->cursor = {inner_offset(node), inner_offset(node)};
  ui_append_to_parent(node);
  ui_parent_stack.push_back(node);
  return true;
}

// Runs after the contents are declared, since their extent sets the size. It pops whatever is on
// top of the stack, so begin and end calls must pair.
void ui_end_container() {
  Rect* node = ui_parent_stack.back();
  ui_parent_stack.pop_back();
  const f32 extra = 2 * inner_offset(node);
  node->min_size = ui_content_size(node) + vec2{extra, extra};
  node->size = node->min_size;
  const bool scroll = node->flags & SCROLL;
  if (scroll) {
    const f32 content = node->min_size.y, limit = node->scroll_max_y;
    if (node->sizing_y == UISizing::GROW) {
      // Growth gives it its height.
      node->size.y = limit > 0 ? std::min(content, limit) : 0;
    } else if (limit > 0) {
      // With a limit of 300, content of 500 gives 300; content of 200 gives 200, or 300 under
      // FIXED_HEIGHT. min_size keeps the full content height.
      node->size.y = (node->flags & FIXED_HEIGHT) ? limit : std::min(content, limit);
    }
  }
  node->max_size = node->size;
  // Inner containers end first, so a use deep inside climbs one level per end call. An enclosing
  // dropdown looks only at its direct children and needs this to stay open.
  if (ui_any_child_interacted(node)) node->interacted = true;
  if (!scroll) return;
  // Scrolling container: the wheel over it scrolls, and the clicks over it are taken like any
  // hovered widget's. The offset is clamped at the next frame's growth.
  if (!ui_get_action(node, true).hovered) return;
  const f32 step = WHEEL_STEP * ui_effective_scale();
  // Consuming the event stops an outer scrolling container, which ends later, from moving too. At
  // scale 1.5 a wheel value of 1 moves the offset by 60 pixels.
  for (InputEvent& event : input_events) {
    if (event.consumed || event.kind != INPUT_EVENT_KIND::MOUSE_WHEEL) continue;
    node->offset_y += step * event.wheel;
    event.consumed = true;
  }
}

bool ui_begin_tooltip(std::string_view name) {
  const UI_Node_Lookup found = ui_get_or_create(name, UI_TYPE::CONTAINER);
  Rect* node = found.node;
  if (found.created) take_creation_style(node, true);
  node->flags = PANEL;
  node->self_align = UIAnchor::NONE;
  node->scroll_max_y = 0;
  node->last_frame = ui_frame_number;
  node->interacted = false;
  node->cursor = {inner_offset(node), inner_offset(node)};
  // A tooltip is listed in ui_tooltips instead of being appended to a parent, so its links are
  // cleared here. It still goes on the parent stack to receive its contents.
  ui_clear_links(node);
  ui_tooltips.push_back(node);
  ui_parent_stack.push_back(node);
  return true;
}

void ui_end_tooltip() { ui_end_container(); }
