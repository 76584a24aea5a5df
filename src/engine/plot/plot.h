#pragma once
// Plots: a plain description of a line chart (series, point markers with labels, a legend, the
// value ranges of both axes, axis ticks and a style) and the render commands that draw one inside
// a rectangle: the legend above the plot, y labels on its left, x labels below, the surface with
// horizontal grid lines, and the series and markers clipped to the plot area.
// State: none of its own; drawing appends to the frame's command list and saves and restores the
// current clip rectangle (main thread only).
//
// A plot refers to arrays and label bytes it does not own: whoever builds it (normally in the
// frame's temporary storage) keeps them alive until the plot has been drawn.
#include <span>
#include <string_view>
#include <type_traits>

#include "engine/base.h"
#include "engine/math.h"
#include "engine/renderer/frame/render_commands.h"

struct PlotSeries {
  std::span<const vec2> points;  // value units
  vec4 colour{};                 // linear RGBA
  f32 line_width = 2.0f;         // pixels
};

struct PlotMarker {
  vec2 at{};  // value units
  vec4 colour{};
  std::string_view label;  // empty: none
};

struct PlotLegendEntry {
  vec4 colour{};
  std::string_view label;
};

struct PlotTick {
  f32 at = 0;  // value units along its axis
  std::string_view label;
};

struct PlotStyle {
  vec4 surface{0.078f, 0.071f, 0.055f, 0.96f};  // the background; the outline of markers
  vec4 grid{0.165f, 0.145f, 0.11f, 1.0f};       // horizontal grid lines
  vec4 text{0.91f, 0.886f, 0.839f, 1.0f};       // legend and marker labels
  vec4 muted{0.604f, 0.573f, 0.529f, 1.0f};     // tick labels
  f32 font_pt = 10;                             // every text of the plot, in points
  f32 label_gap = 6;                            // between labels and the plot area, unscaled
};

struct Plot {
  std::span<const PlotSeries> series;
  std::span<const PlotMarker> markers;
  std::span<const PlotLegendEntry> legend;
  f32 x_min = 0, x_max = 0, y_min = 0, y_max = 0;
  std::span<const PlotTick> x_ticks, y_ticks;
  PlotStyle style;
};
// Copied as it is (the graph widget keeps the last one declared); the arrays stay the builder's.
static_assert(std::is_trivially_copyable_v<Plot>);

// The plot area in screen pixels.
struct PlotArea {
  vec2 position{};
  vec2 size{};
};

// Value to screen: the fraction along the range, the middle of the axis when its range is empty;
// y grows downward, so y_max is at the top. Values outside the range are not clamped.
f32 plot_screen_x(const Plot& plot, PlotArea area, f32 value);
f32 plot_screen_y(const Plot& plot, PlotArea area, f32 value);
vec2 plot_to_screen(const Plot& plot, PlotArea area, vec2 value);

// The whole plot inside the rectangle at `position` of `size`, at `layer`. Draws nothing when the
// rectangle, less the label bands and the legend, has no area left.
void render_plot(const Plot& plot, vec2 position, vec2 size, RenderOrder layer);
// Lays the legend out in rows from `origin`, `width` wide (an entry wider than that still takes a
// row of its own); draws it when `draw` is set. Returns its height, the gap below it included (0
// without entries).
f32 plot_layout_legend(const Plot& plot, const PlotStyle& style, vec2 origin, f32 width, bool draw,
                       RenderOrder layer);
// A square of 8 × the UI scale at `centre` over an outline 2 × the UI scale wide.
void plot_render_marker(vec2 centre, vec4 colour, vec4 outline, RenderOrder layer);
// A segment `width` pixels wide as parallel one-pixel lines one pixel apart, centred on it; one
// line below a width of 1.5. A segment of no length draws nothing.
void plot_thick_line(vec2 from, vec2 to, vec4 colour, f32 width, RenderOrder layer);
