#pragma once
// Time-series graphs: several series over one time axis as coloured polylines on a dark
// rectangle, sharing one vertical scale from 0 to the largest maximum shown, with each series'
// newest value and name printed to the left of the rectangle. Drawn straight as render commands,
// outside the UI toolkit's nodes; the client's frame-time overlays are two of them.
// State: none of its own; drawing appends to the frame's command list and replaces the current
// clip rectangle while the lines go in (main thread only).
#include <span>

#include "engine/base.h"
#include "engine/math.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/time_series_graph/time_series.h"

struct TimeSeriesGraphEntry {
  const TimeSeries& series;
  vec4 colour{};  // linear RGBA
};

// The graph in the rectangle at `position` of `size` (screen pixels), its labels at `font_pt`
// points. Nothing until every series has at least two samples; then the last n samples of each,
// n the smallest count, over the full width. The name labels' commands refer to the series'
// names, which must outlive the frame's encoding.
void render_multi_series_graph(std::span<const TimeSeriesGraphEntry> entries, vec2 position, vec2 size,
                               vec4 background, f32 font_pt, RenderOrder layer);
// `size` and `margin` unscaled: the graph `margin` in from the top-right corner of the viewport.
void render_ui_graph_top_right(std::span<const TimeSeriesGraphEntry> entries, vec2 size, vec2 margin,
                               vec4 background, RenderOrder layer);
// The graph over the viewport less the four unscaled insets.
void render_ui_graph_inset(std::span<const TimeSeriesGraphEntry> entries, f32 left, f32 top, f32 right, f32 bottom,
                           vec4 background, RenderOrder layer);
