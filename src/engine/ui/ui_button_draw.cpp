// Drawing buttons, dropdowns, toggles and sliders: frame skins by state, icons, labels, the
// slider's track, fill and handle. Everything at {5, 0} in screen space.
// State: main thread only (the frame's command list).
#include <algorithm>

#include "engine/renderer/frame/primitives.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/renderer/sprite/sprite.h"
#include "engine/ui/ui_buttons.h"
#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_layout.h"
#include "engine/ui/ui_ports.h"

namespace {

constexpr RenderOrder CLICKABLE_ORDER{5, 0};
constexpr f32 HANDLE_MAX_WIDTH = 18;  // times the scale
constexpr f32 HANDLE_MIN_WIDTH = 10;  // times the scale
// Share of the slider's inner width; in effect only where it falls between the two scaled handle
// limits above.
constexpr f32 HANDLE_TRACK_SHARE = 0.06f;
constexpr vec4 SLIDER_FILL{1.0f, 0.647f, 0.0f, 0.35f};
constexpr vec4 SLIDER_HANDLE_ACTIVE{1.0f, 0.82f, 0.35f, 1};
constexpr vec4 SLIDER_HANDLE_HOT{1.0f, 0.72f, 0.18f, 1};
constexpr vec4 SLIDER_HANDLE{0.95f, 0.6f, 0.05f, 1};

// The skin inside the margin, with the node's inset and edge in whole texels and pixels.
void draw_clickable_skin(const Rect* node, sheet_cell_id skin) {
  const vec2 margin{node->margin, node->margin};
  render_panel(node->pos + margin, node->size - margin * 2, skin, static_cast<s32>(node->nine_patch_inset),
               static_cast<s32>(node->nine_patch_edge_size), 1.0f);
}

// One line of the label at x, centred vertically on the node.
void draw_clickable_label(const Rect* node, f32 x, vec4 colour) {
  const f32 line = ui_text_size(node->font, "").y;
  ui_draw_text_top_left(node->font, node->text, {x, node->pos.y + (node->size.y - line) * 0.5f}, colour);
}

// Shared by dropdowns and toggles. ui_end_toggle sets hot while a toggle is open, so hot_frame
// also marks an open toggle without a test here.
void draw_openable(const Rect* node) {
  ui_draw_debug_frames(node);
  ui_draw_panel_background(node);
  draw_clickable_skin(node, node->active ? node->active_frame : node->hot ? node->hot_frame : node->normal_frame);
  draw_clickable_label(node, node->pos.x + node->margin + node->nine_patch_edge_size + node->padding, UI_WHITE);
}

}  // namespace

void ui_draw_button(const Rect* node) {
  ui_draw_debug_frames(node);
  ui_draw_panel_background(node);
  if (node->draw_frame) {
    // Pressed wins over hovered. Selected shares the hot skin, which is how the chosen tab or
    // radio button stands out.
    draw_clickable_skin(node, node->active                    ? node->active_frame
                              : node->hot || node->selected ? node->hot_frame
                                                            : node->normal_frame);
  }
  // The same sum as clickable_inner_offset in ui_buttons.cpp, which sized the node; a change to
  // one alone puts the label off its reserved room.
  f32 x = node->pos.x + node->margin + node->nine_patch_edge_size + node->padding;
  if (node->with_icon) {
    const Sprite& icon = node->sprite;
    const vec2 corner{x, node->pos.y + (node->size.y - icon.size.y) * 0.5f};
    render_sprite(&icon, sprite_anchor_position_from_top_left(&icon, corner), 1.0f, CLICKABLE_ORDER, UI_WHITE, 0,
                  COMMAND_SPACE_SCREEN);
    // Must equal the gap ui_button adds to min_size. At scale 2 with padding 8 it is max(8, 12) =
    // 12 pixels.
    x += icon.size.x + std::max(node->padding, UI_BUTTON_ICON_MIN_GAP * ui_effective_scale());
  }
  draw_clickable_label(node, x, node->colour);
}

void ui_draw_dropdown(const Rect* node) { draw_openable(node); }

void ui_draw_toggle(const Rect* node) { draw_openable(node); }

// Reads what ui_slider left in the node: offset.x is the value's place in its range, 0 to 1, and
// offset.y is how far the handle widens beyond its minimum.
void ui_draw_slider(const Rect* node) {
  ui_draw_debug_frames(node);
  ui_draw_panel_background(node);
  const f32 m = node->margin;
  const vec2 inner = node->pos + vec2{m, m};
  const f32 w = node->size.x - 2 * m, h = node->size.y - 2 * m;
  if (w <= 0 || h <= 0) return;
  render_panel(inner, {w, h}, node->normal_frame, static_cast<s32>(node->nine_patch_inset),
               static_cast<s32>(node->nine_patch_edge_size), 1.0f);
  const f32 s = ui_effective_scale();
  // At scale 1 a 200-pixel track gives 12; below about 167 pixels the lower limit of 10 holds,
  // above 300 the upper one of 18.
  const f32 minimum = std::min(HANDLE_MAX_WIDTH * s, std::max(HANDLE_MIN_WIDTH * s, HANDLE_TRACK_SHARE * w));
  // offset.y 0 gives the minimum and 1 the whole width: with w 200 and minimum 12, 0.5 gives 106.
  const f32 handle = std::clamp(node->offset.y, 0.0f, 1.0f) * (w - minimum) + minimum;
  // On a track narrower than the minimum handle the difference can be negative; 0 keeps the handle
  // at the left edge.
  const f32 track = std::max(w - handle, 0.0f);
  const f32 k = node->offset.x * track;
  // The fill ends at the handle's middle: with w 200, handle 12 and offset.x 0.5, k is 94 and the
  // fill 100 wide.
  if (handle * 0.5f + k > 0) render_quad(inner, {handle * 0.5f + k, h}, SLIDER_FILL, CLICKABLE_ORDER);
  // ui_slider keeps active set while a drag is held, even with the mouse off the slider, so this
  // colour lasts for the whole drag.
  const vec4 colour = node->active ? SLIDER_HANDLE_ACTIVE : node->hot ? SLIDER_HANDLE_HOT : SLIDER_HANDLE;
  render_quad({inner.x + k, inner.y}, {handle, h}, colour, CLICKABLE_ORDER);
}
