// Buttons, radio buttons, tab bars, dropdowns, toggles and sliders: declaration and input.
// State: main thread only.
#include "engine/ui/ui_buttons.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "engine/renderer/sprite/sizing/sprite_sizing.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "engine/strings.h"
#include "engine/ui/ui_input.h"
#include "engine/ui/ui_layout.h"
#include "engine/ui/ui_ports.h"
#include "engine/ui/ui_widgets.h"

namespace {

constexpr f32 BUTTON_ICON_DEFAULT_CELL = 16;  // a sheet's cell side below 2 counts as this
constexpr vec4 TAB_LABEL_COLOUR{1, 1, 1, 1};

f32 clickable_inner_offset(const Rect* node) { return node->margin + node->nine_patch_edge_size + node->padding; }

// The spacing and skins a button, dropdown or toggle takes when it is created.
void take_clickable_style(Rect* node, bool framed, bool keep_frame_spacing) {
  const f32 s = ui_effective_scale();
  node->margin = ui_style_margin * s;
  if (keep_frame_spacing) {
    node->nine_patch_inset = ui_style_nine_patch_inset;
    node->nine_patch_edge_size = ui_style_nine_patch_inset * s;
  }
  node->padding = ui_style_padding * s;
  node->font = ui_style_font;
  if (framed) {
    node->normal_frame = UI_SKIN_PANEL_BORDER;
    node->hot_frame = UI_SKIN_WINDOW;
    node->active_frame = UI_SKIN_PANEL;
  }
}

// The icon's drawn size from its sheet's cell size, or false when the lookup answers no sheet.
bool measure_button_icon(Rect* node, sheet_cell_id icon, vec2* size) {
  const Texture_Sheet_Cell found = get_texture_sheet_cell_or_default(icon.sheet_id, icon.cell_id);
  if (!found.sheet) return false;
  const f32 s = ui_effective_scale();
  const auto side = [](s64 cells) { return cells < 2 ? BUTTON_ICON_DEFAULT_CELL : static_cast<f32>(cells); };
  *size = {side(found.sheet->cell_width) * s, side(found.sheet->cell_height) * s};
  // The ids' texts are the caller's: the frame's storage keeps them until the UI has been drawn.
  node->sprite.texture_sheet = string_view_of(ui_frame_text(icon.sheet_id.text));
  node->sprite.texture_cell = string_view_of(ui_frame_text(icon.cell_id.text));
  node->sprite.maintain_ar = false;
  set_size(&node->sprite, *size);
  return true;
}

// Hot and the interaction roll-up of a clickable node from this frame's hover.
void take_hover(Rect* node, bool hovered) {
  node->hot = hovered;
  if (hovered) {
    node->interacted = true;
  } else if (ui_any_child_interacted(node)) {
    node->interacted = true;
  }
}

// A press outside an open dropdown or toggle closes it unless something directly inside it was
// used in this frame.
void close_on_press_outside(Rect* node) {
  if (!node->showing || !ui_port_mouse_left_held()) return;
  if (ui_any_child_interacted(node)) node->interacted = true;
  if (!node->interacted) node->showing = false;
}

Rect* begin_openable(std::string_view name, UI_TYPE kind) {
  const UI_Node_Lookup found = ui_get_or_create(name, kind);
  Rect* node = found.node;
  if (found.created) {
    take_clickable_style(node, true, true);
    node->layout = ui_style_layout;
    node->text = found.label;
    const vec2 text = ui_node_text_extent(node, found.label_in_key, -1);
    const f32 spacing = 2 * clickable_inner_offset(node);
    node->min_size = node->size = text + vec2{spacing, spacing};
  }
  node->text = found.label;
  node->last_frame = ui_frame_number;
  node->cursor = {0, 0};
  node->interacted = false;
  // Children stack upwards from the dropdown's own top.
  if (kind == UI_TYPE::DROPDOWN && node->layout == UILayout::BTT) node->cursor.y = -node->size.y;
  ui_append_to_parent(node);
  ui_parent_stack.push_back(node);
  return node;
}

}  // namespace

bool ui_button(std::string_view name, sheet_cell_id icon, bool draw_frame, bool interactive, vec4 colour,
               bool selected, bool tight, bool repeat) {
  const UI_Node_Lookup found = ui_get_or_create(name, UI_TYPE::BUTTON);
  Rect* node = found.node;
  if (found.created) {
    take_clickable_style(node, draw_frame, draw_frame || !tight);
    node->draw_frame = draw_frame;
  }
  node->text = found.label;
  node->colour = colour;
  node->selected = selected;

  const f32 s = ui_effective_scale();
  const f32 base = 2 * clickable_inner_offset(node);
  const vec2 text = ui_node_text_extent(node, found.label_in_key, -1);
  vec2 icon_size{0, 0};
  node->with_icon = !icon.sheet_id.text.empty() && !icon.cell_id.text.empty() && measure_button_icon(node, icon, &icon_size);
  if (node->with_icon) {
    node->min_size = {base + icon_size.x + std::max(node->padding, UI_BUTTON_ICON_MIN_GAP * s) + text.x,
                      base + std::max(icon_size.y, text.y)};
  } else {
    node->min_size = text + vec2{base, base};
  }
  node->size = node->min_size;
  node->last_frame = ui_frame_number;
  node->interacted = false;
  ui_append_to_parent(node);

  // Taken even when not interactive: a button under the mouse keeps its clicks from the world.
  const UIMouseAction action = ui_get_action(node, true);
  if (!interactive) {
    node->hot = node->active = node->press_captured = false;
    return false;
  }
  take_hover(node, action.hovered);
  if (action.left_pressed || action.left_released) node->interacted = true;
  const bool held = ui_port_mouse_left_held();
  // The press must begin on the button: one that began elsewhere never clicks it. Press and
  // release count where each happened, so both in one slow frame still click.
  const bool captured = action.left_pressed || node->press_captured;
  node->active = action.hovered && captured && held;
  const bool clicked = action.left_released && captured;
  node->press_captured = captured && !action.left_released && held;
  return clicked || (repeat && node->active);
}

bool ui_radio_button(std::string_view name, sheet_cell_id icon, bool selected, vec4 colour) {
  return ui_button(name, icon, true, true, colour, selected, false, false);
}

s32 ui_begin_tabs(std::string_view name, std::span<const std::string_view> labels) {
  ui_begin_container(name, PANEL, 0);
  Rect* bar = ui_parent_stack.back();
  const UILayout saved_layout = ui_style_layout;
  ui_style_layout = UILayout::LTR;
  ui_begin_container(ui_frame_text(name, "-header"), CONTAINER_NONE, 0);
  for (size_t i = 0; i < labels.size(); i++) {
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, i);
    const std::string_view index{digits, static_cast<size_t>(written.ptr - digits)};
    const s32 tab = static_cast<s32>(i);
    const std::string_view tab_name = ui_frame_text(labels[i], ui_frame_text("###tab-", index));
    if (ui_button(tab_name, {}, true, true, TAB_LABEL_COLOUR, bar->selected_index == tab, true, false)) {
      bar->selected_index = tab;
    }
  }
  ui_end_container();
  ui_style_layout = saved_layout;
  return bar->selected_index;
}

void ui_end_tabs() { ui_end_container(); }

bool ui_begin_dropdown(std::string_view name) { return begin_openable(name, UI_TYPE::DROPDOWN)->showing; }

void ui_end_dropdown() {
  Rect* node = ui_parent_stack.back();
  ui_parent_stack.pop_back();
  const UIMouseAction action = ui_get_action(node, true);
  node->hot = action.hovered;
  if (action.hovered || action.left_pressed || action.left_released) {
    node->interacted = true;
    if (action.left_pressed) node->active = true;
    if (action.left_released) {
      node->showing = !node->showing;
      node->active = false;
    }
    return;
  }
  // `active` stays: a press that left the dropdown shows its pressed skin until a release over it.
  close_on_press_outside(node);
}

bool ui_begin_toggle(std::string_view name) { return begin_openable(name, UI_TYPE::TOGGLE)->showing; }

void ui_end_toggle() {
  Rect* node = ui_parent_stack.back();
  ui_parent_stack.pop_back();
  const UIMouseAction action = ui_get_action(node, true);
  node->hot = action.hovered;
  if (action.hovered || action.left_pressed || action.left_released) {
    node->interacted = true;
    node->active = action.left_pressed;
    if (action.left_released) node->showing = !node->showing;
  } else {
    close_on_press_outside(node);
  }
  if (node->showing) node->hot = true;
}

bool ui_slider(std::string_view name, s64& value, s64 minimum, s64 maximum, f32 width, f32 height) {
  const UI_Node_Lookup found = ui_get_or_create(name, UI_TYPE::SLIDER);
  Rect* node = found.node;
  const f32 s = ui_effective_scale();
  if (found.created) {
    node->margin = ui_style_margin * s;
    node->normal_frame = UI_SKIN_PANEL_BORDER;
    node->hot_frame = UI_SKIN_WINDOW;
    node->active_frame = UI_SKIN_PANEL;
  }
  const f32 m = node->margin;
  node->size = node->min_size = {width * s + 2 * m, height * s + 2 * m};
  node->last_frame = ui_frame_number;
  node->interacted = false;
  ui_append_to_parent(node);

  // The range in unsigned arithmetic: maximum − minimum overflows s64 for far-apart ends.
  const bool empty = maximum <= minimum;
  const u64 range = empty ? 0 : static_cast<u64>(maximum) - static_cast<u64>(minimum);
  const f64 range_f = static_cast<f64>(range);
  f32 t = 0;
  if (!empty) {
    const f64 fraction = (static_cast<f64>(value) - static_cast<f64>(minimum)) / range_f;
    t = std::clamp(static_cast<f32>(fraction), 0.0f, 1.0f);
  }

  const UIMouseAction action = ui_get_action(node, true);
  take_hover(node, action.hovered);
  if (action.left_pressed) node->press_captured = true;
  bool changed = false;
  const bool held = ui_port_mouse_left_held();
  if (node->press_captured && held) {
    node->active = true;
    if (!empty) {
      const f32 x = ui_port_mouse().x;
      const f32 inner = std::max(node->last_frame_size.x - 2 * m, 1.0f);
      t = std::clamp((x - (node->last_frame_pos.x + m)) / inner, 0.0f, 1.0f);
      // The rounding in f32, as t itself is; past 2^24 steps the value moves in coarser steps.
      const f64 steps = std::trunc(static_cast<f64>(static_cast<f32>(range) * t + 0.5f));
      // Added in unsigned arithmetic (the result lies in [minimum, maximum], so it fits).
      const s64 dragged = steps >= range_f ? maximum : static_cast<s64>(static_cast<u64>(minimum) + static_cast<u64>(steps));
      const s64 stored = std::clamp(dragged, minimum, maximum);
      if (stored != value) {
        value = stored;
        changed = true;
      }
    }
  } else if (node->press_captured) {
    node->press_captured = false;
    node->active = false;
  } else {
    node->active = false;
  }

  // The largest range seen since creation sizes the handle: a range that shrinks widens it.
  const s64 shown = static_cast<s64>(std::min<u64>(range, 2147483647));
  node->selected_index = static_cast<s32>(std::max<s64>(node->selected_index, shown));
  node->offset.x = t;
  node->offset.y =
      node->selected_index == 0
          ? 1.0f
          : 1.0f - std::clamp(static_cast<f32>(range_f / static_cast<f64>(node->selected_index)), 0.0f, 1.0f);
  return changed;
}
