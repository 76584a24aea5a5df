// Labels (text, optionally in a fixed-width slot and wrapped; headings and titles) and icons.
// State: main thread only.
#include <algorithm>

#include "engine/ui/ui_input.h"
#include "engine/ui/ui_layout.h"
#include "engine/ui/ui_ports.h"
#include "engine/ui/ui_widgets.h"

namespace {

// Font sizes are in points and stay unscaled here, because ui_text_size applies the effective
// scale itself.
constexpr f32 HEADING_FONT = 16;
constexpr f32 TITLE_FONT = 24;

// The style font is shared by all widgets. It is swapped just for this call, which is enough
// because ui_label copies it into the node.
void label_in_font(f32 font, std::string_view name, vec4 colour, f32 width, UITextAlignment alignment, bool wrap) {
  const f32 saved = ui_style_font;
  ui_style_font = font;
  ui_label(name, colour, width, alignment, wrap);
  ui_style_font = saved;
}

}  // namespace

void ui_label(std::string_view name, vec4 colour, f32 width, UITextAlignment alignment, bool wrap) {
  const UI_Node_Lookup found = ui_get_or_create(name, UI_TYPE::LABEL);
  Rect* node = found.node;
  const f32 s = ui_effective_scale();
  node->margin = ui_style_margin * s;
  node->padding = ui_style_padding * s;
  node->font = ui_style_font;
  node->colour = colour;
  // Text and font must be on the node before ui_node_text_extent runs, since it measures the
  // node's own fields.
  node->text = found.label;
  node->text_alignment = alignment;
  node->text_has_slot = width > 0;
  node->text_wrap = node->text_has_slot && wrap;
  const f32 extra = 2 * (node->margin + node->padding);
  // The slot's width includes margin and padding and is at least as wide as both sides of them.
  // With width 100, scale 2, style margin 2 and style padding 3, `extra` is 20, the slot 200 and
  // the wrap width 180.
  const f32 slot = node->text_has_slot ? std::max(width * s, extra) : 0.0f;
  // A negative width asks for no wrapping, whereas zero would still count as a wrap width.
  const f32 wrap_width = node->text_wrap ? std::max(slot - extra, 0.0f) : -1.0f;
  const vec2 text = ui_node_text_extent(node, found.label_in_key, wrap_width);
  node->min_size = {slot > 0 ? slot : text.x + extra, text.y + extra};
  node->size = node->max_size = node->min_size;
  node->last_frame = ui_frame_number;
  ui_append_to_parent(node);
}

bool ui_label_hovered(std::string_view name, vec4 colour, f32 width, UITextAlignment alignment, bool wrap) {
  ui_label(name, colour, width, alignment, wrap);
  if (ui_parent_stack.empty()) return false;
  // ui_label returns nothing, so the node is found as the child it has just appended to the
  // current parent.
  Rect* label = ui_parent_stack.back()->last_child;
  // This does more than test hover: ui_get_action also consumes the left and right button messages
  // that happened over the label.
  return label && ui_get_action(label, true).hovered;
}

void ui_heading(std::string_view name, vec4 colour, f32 width, UITextAlignment alignment, bool wrap) {
  label_in_font(HEADING_FONT, name, colour, width, alignment, wrap);
}

void ui_title(std::string_view name, vec4 colour, f32 width, UITextAlignment alignment, bool wrap) {
  label_in_font(TITLE_FONT, name, colour, width, alignment, wrap);
}

void ui_icon(std::string_view name, const Sprite& sprite) {
  const UI_Node_Lookup found = ui_get_or_create(name, UI_TYPE::ICON);
  Rect* node = found.node;
  const f32 s = ui_effective_scale();
  node->margin = ui_style_margin * s;
  node->padding = ui_style_padding * s;
  node->sprite = sprite;
  // Only the node's copy is scaled; the caller's sprite keeps its size and can be passed again
  // next frame.
  node->sprite.size = sprite.size * s;
  const f32 extra = 2 * (node->margin + node->padding);
  node->min_size = node->sprite.size + vec2{extra, extra};
  node->size = node->max_size = node->min_size;
  node->last_frame = ui_frame_number;
  node->interacted = false;
  ui_append_to_parent(node);
  const UIMouseAction action = ui_get_action(node, true);
  node->hot = action.hovered;
  node->active = false;
  // `interacted` is cleared above at each declaration, so it tells of this frame's hover alone.
  // Clicks are consumed but do not make an icon active.
  if (action.hovered) node->interacted = true;
}
