// The graph widget: room in the layout for a plot, drawn in the frame it was declared in.
// State: main thread only.
#include "engine/plot/plot.h"
#include "engine/ui/ui_buttons.h"
#include "engine/ui/ui_draw.h"

void ui_graph(std::string_view name, const Plot& plot, f32 width, f32 height) {
  Rect* node = ui_get_or_create(name, UI_TYPE::GRAPH).node;
  const f32 s = ui_effective_scale();
  node->margin = ui_style_margin * s;
  node->padding = ui_style_padding * s;
  node->graph_spec = plot;
  const f32 spacing = 2 * (node->padding + node->margin);
  node->min_size = {width * s + spacing, height * s + spacing};
  node->size = node->max_size = node->min_size;
  node->last_frame = ui_frame_number;
  ui_append_to_parent(node);
}

void ui_draw_graph(const Rect* node) {
  ui_draw_debug_frames(node);
  // The plot's arrays live only until the frame that declared it ends.
  if (node->last_frame != ui_frame_number) return;
  const f32 inset = node->margin + node->padding;
  render_plot(node->graph_spec, node->pos + vec2{inset, inset}, node->size - vec2{2 * inset, 2 * inset}, {5, 0});
}
