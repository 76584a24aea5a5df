// Rescaling the live nodes for a new effective UI scale.
// State: main thread only.
#include "engine/ui/ui_scale.h"

#include <cmath>

#include "engine/ui/ui_node.h"

namespace {

f32 positive_scale_or_one(f32 scale) { return scale > 0 ? scale : 1.0f; }

vec2 viewport_or_current(vec2 viewport) { return viewport.x <= 0 || viewport.y <= 0 ? ui_viewport_size() : viewport; }

vec2 scaled(vec2 v, f32 f) { return v * f; }

// The lengths of a node, all but its position.
void rescale_lengths(Rect* node, f32 f) {
  for (vec2* v : {&node->size, &node->min_size, &node->max_size, &node->cursor, &node->last_frame_size,
                  &node->last_frame_max_size}) {
    *v = scaled(*v, f);
  }
  for (f32* x : {&node->margin, &node->nine_patch_edge_size, &node->padding, &node->offset_y, &node->scroll_max_y}) {
    *x *= f;
  }
  switch (node->type) {
    case UI_TYPE::ICON:
    case UI_TYPE::BUTTON: node->sprite.size = scaled(node->sprite.size, f); break;
    case UI_TYPE::WINDOW: node->stable_content_size = scaled(node->stable_content_size, f); break;
    case UI_TYPE::TABLE:
      node->table_cell_padding_x *= f;
      node->table_cell_padding_y *= f;
      for (std::vector<f32>* list : {&node->column_sizes, &node->column_min_sizes, &node->row_sizes}) {
        for (f32& x : *list) x *= f;
      }
      break;
    default: break;
  }
}

bool is_stable_window(const Rect* node) {
  return node->type == UI_TYPE::WINDOW && node->window_sizing == UIWindowSizing::STABLE;
}

// Per axis: times r where the old viewport's side is positive.
vec2 times_ratio(vec2 v, vec2 r, vec2 old_viewport) {
  return {old_viewport.x > 0 ? v.x * r.x : v.x, old_viewport.y > 0 ? v.y * r.y : v.y};
}

// A STABLE window's position keeping its centre at the same fraction of the viewport; `size`
// is already scaled.
vec2 recentred(vec2 pos, vec2 size, f32 f, vec2 r, vec2 old_viewport) {
  return times_ratio(pos + size / f * 0.5f, r, old_viewport) - size * 0.5f;
}

}  // namespace

void ui_rescale_for_effective_scale(f32 old_scale, f32 new_scale, vec2 old_viewport, vec2 new_viewport) {
  const f32 f = positive_scale_or_one(new_scale) / positive_scale_or_one(old_scale);
  if (std::fabs(f - 1.0f) < 0.001f) return;
  for (auto& entry : ui_rects) rescale_lengths(entry.value, f);

  const vec2 o = viewport_or_current(old_viewport), n = viewport_or_current(new_viewport);
  const vec2 r{n.x / o.x, n.y / o.y};
  for (auto& entry : ui_rects) {
    Rect* node = entry.value;
    const Rect* window = node;
    while (window && !is_stable_window(window)) window = window->parent;
    if (window == node) continue;
    if (!window) {
      node->pos = scaled(node->pos, f);
      node->last_frame_pos = scaled(node->last_frame_pos, f);
      continue;
    }
    // Its offset from the window, scaled, from where the window will be; the window has not
    // moved yet and its size is scaled already.
    node->pos = scaled(node->pos - window->pos, f) + recentred(window->pos, window->size, f, r, o);
    node->last_frame_pos = scaled(node->last_frame_pos - window->last_frame_pos, f) +
                           recentred(window->last_frame_pos, window->last_frame_size, f, r, o);
  }
  for (auto& entry : ui_rects) {
    Rect* window = entry.value;
    if (!is_stable_window(window)) continue;
    window->pos = recentred(window->pos, window->size, f, r, o);
    window->last_frame_pos = recentred(window->last_frame_pos, window->last_frame_size, f, r, o);
  }
}
