// Plots drawn as render commands (see plot.h).
#include "engine/plot/plot.h"

#include <algorithm>
#include <cmath>

#include "engine/renderer/frame/gpu_text_commands.h"
#include "engine/renderer/frame/primitives.h"

// Named, not anonymous: the library is built in unity batches.
namespace plot_drawing {

// The text measures every part of a plot lays out by.
struct Plot_Text {
  f32 px = 0;       // pixel size of the style's points in screen space
  f32 line = 0;     // line height of the empty text
  f32 ascent = 0;   // ascent of the empty text
  f32 gap = 0;      // the style's label gap, scaled
  f32 scale = 1;    // the effective UI scale
};

// Line height and ascent come from the empty text, so rows and baselines are spaced alike whatever
// the labels contain.
Plot_Text plot_text_of(const PlotStyle& style) {
  Plot_Text t;
  t.scale = renderer_effective_ui_scale();
  t.px = gpu_text_pixel_size(style.font_pt, COMMAND_SPACE_SCREEN);
  const GpuTextMetrics empty = gpu_text_measure_pixels("", t.px);
  t.line = empty.line_height;
  t.ascent = empty.ascent;
  t.gap = t.scale * style.label_gap;
  return t;
}

f32 label_width(std::string_view label, f32 px) {
  // An empty label measures exactly 0, which is how render_plot learns that the y axis needs no
  // label band.
  return label.empty() ? 0.0f : gpu_text_measure_pixels(label, px).width;
}

void draw_label(const Plot_Text& t, std::string_view label, vec2 baseline, vec4 colour, RenderOrder layer) {
  render_gpu_text_command(t.px, label, baseline, colour, COMMAND_SPACE_SCREEN, layer);
}

// The clip while the series and markers are drawn: the plot area, inside the clip in force.
ClipRect plot_clip(const ClipRect& saved, PlotArea area) {
  ClipRect clip{area.position.x, area.position.y, area.size.x, area.size.y, 1};
  if (!saved.enabled) return clip;
  // Intersects the two rectangles by their edges. A saved clip spanning 0 to 100 and an area
  // spanning 80 to 200 leave 80 to 100, a width of 20; rectangles that do not meet would give a
  // negative size, which is raised to 0.
  const f32 left = std::max(saved.x, clip.x);
  const f32 top = std::max(saved.y, clip.y);
  const f32 right = std::min(saved.x + saved.width, clip.x + clip.width);
  const f32 bottom = std::min(saved.y + saved.height, clip.y + clip.height);
  return {left, top, std::max(right - left, 0.0f), std::max(bottom - top, 0.0f), 1};
}

// More parallel lines than the widest render target has pixels would draw nothing new.
constexpr f32 MAX_THICK_LINES = 16384;

}  // namespace plot_drawing

// Maps linearly without clamping, so a value outside the axis range lands outside the area. On an
// axis from 0 to 10 over an area starting at 100 and 200 wide, 2.5 maps to 150. An axis with no
// range puts everything in the middle instead of dividing by zero.
f32 plot_screen_x(const Plot& plot, PlotArea area, f32 value) {
  const f32 range = plot.x_max - plot.x_min;
  const f32 fraction = range == 0 ? 0.5f : (value - plot.x_min) / range;
  return fraction * area.size.x + area.position.x;
}

f32 plot_screen_y(const Plot& plot, PlotArea area, f32 value) {
  const f32 range = plot.y_max - plot.y_min;
  // Screen y grows downwards, so the fraction is turned over: the axis minimum sits at the bottom
  // edge. On an axis from 0 to 10 over an area starting at 50 and 100 high, 2.5 maps to 125.
  const f32 fraction = range == 0 ? 0.5f : 1 - (value - plot.y_min) / range;
  return fraction * area.size.y + area.position.y;
}

vec2 plot_to_screen(const Plot& plot, PlotArea area, vec2 value) {
  return {plot_screen_x(plot, area, value.x), plot_screen_y(plot, area, value.y)};
}

// Builds the width from parallel one-line commands, spaced one pixel apart along the normal and
// centred on the true line.
void plot_thick_line(vec2 from, vec2 to, vec4 colour, f32 width, RenderOrder layer) {
  const vec2 d{to.x - from.x, to.y - from.y};
  const f32 length = std::sqrt(d.x * d.x + d.y * d.y);
  // Two equal points have no direction, and the normal below divides by the length.
  if (length <= 0) return;
  // Rounds to a whole number of lines, so 2.6 gives 3. The argument order matters: std::min
  // returns its first argument when the comparison is false, so a NaN width passes through to the
  // test below instead of turning into the maximum. The cap also keeps the cast to s32 in range.
  const f32 lines = std::min(std::trunc(width + 0.5f), plot_drawing::MAX_THICK_LINES);
  // Also one line for a width that is not a number.
  if (!(lines > 1)) {
    render_line(from, to, colour, COMMAND_SPACE_SCREEN, layer);
    return;
  }
  const s32 n = static_cast<s32>(lines);
  const vec2 normal{-d.y / length, d.x / length};
  for (s32 i = 0; i < n; i++) {
    // Three lines get offsets -1, 0 and 1; two get -0.5 and 0.5.
    const f32 o = static_cast<f32>(i) - static_cast<f32>(n - 1) / 2;
    render_line({from.x + o * normal.x, from.y + o * normal.y}, {to.x + o * normal.x, to.y + o * normal.y}, colour,
                COMMAND_SPACE_SCREEN, layer);
  }
}

void plot_render_marker(vec2 centre, vec4 colour, vec4 outline, RenderOrder layer) {
  const f32 s = renderer_effective_ui_scale();
  const f32 half = 4 * s;
  const f32 border = 2 * s;
  const f32 outer = half + border;
  // The outline is a larger square sent before the marker's own, leaving a border around it: at
  // scale 1, 12 pixels wide behind 8.
  render_quad({centre.x - outer, centre.y - outer}, {2 * outer, 2 * outer}, outline, layer);
  render_quad({centre.x - half, centre.y - half}, {2 * half, 2 * half}, colour, layer);
}

// Places the entries left to right, wraps them at the width and returns the height used, including
// the gap below. render_plot calls it once to measure and once to draw; both calls need the same
// width, or the rows drawn would not match the height set aside.
f32 plot_layout_legend(const Plot& plot, const PlotStyle& style, vec2 origin, f32 width, bool draw,
                       RenderOrder layer) {
  if (plot.legend.empty()) return 0;
  const plot_drawing::Plot_Text t = plot_drawing::plot_text_of(style);
  const f32 swatch = 8 * t.scale;
  const f32 swatch_gap = 5 * t.scale;
  const f32 entry_gap = 14 * t.scale;
  f32 x = 0;
  s64 row = 0;
  for (const PlotLegendEntry& entry : plot.legend) {
    const f32 w = plot_drawing::label_width(entry.label, t.px) + swatch + swatch_gap;
    // The first entry of a row never wraps, however wide.
    if (x > 0 && x + w > width) {
      x = 0;
      row++;
    }
    if (draw) {
      const f32 row_y = origin.y + static_cast<f32>(row) * t.line;
      render_quad({origin.x + x, row_y + t.line / 2 - swatch / 2}, {swatch, swatch}, entry.colour, layer);
      plot_drawing::draw_label(t, entry.label, {origin.x + x + swatch + swatch_gap, row_y + t.ascent}, style.text,
                               layer);
    }
    x += w + entry_gap;
  }
  // row is the index of the last row, so the count is one more.
  return t.line * static_cast<f32>(row + 1) + t.gap;
}

// Lays out from the outside in: the y labels set the left band, that sets the legend's width, the
// legend's wrapping sets its height, and the plot area is what remains. Drawing then goes from the
// background through ticks, series and markers to the marker labels.
void render_plot(const Plot& plot, vec2 position, vec2 size, RenderOrder layer) {
  if (size.x <= 0 || size.y <= 0) return;
  const PlotStyle& style = plot.style;
  const plot_drawing::Plot_Text t = plot_drawing::plot_text_of(style);

  f32 widest_y_label = 0;
  for (const PlotTick& tick : plot.y_ticks) {
    widest_y_label = std::max(widest_y_label, plot_drawing::label_width(tick.label, t.px));
  }
  const f32 bottom_band = plot.x_ticks.empty() ? 0 : t.line + t.gap;
  const f32 left_band = widest_y_label > 0 ? t.gap + widest_y_label : 0;

  const vec2 legend_origin{position.x + left_band, position.y};
  // Measuring only, since the plot area's top edge depends on how many rows the legend takes.
  const f32 legend_height = plot_layout_legend(plot, style, legend_origin, size.x - left_band, false, layer);
  const PlotArea area{{position.x + left_band, position.y + legend_height},
                      {size.x - left_band, size.y - bottom_band - legend_height}};
  // Tested before the first draw command, so a plot too small for its labels leaves nothing half
  // drawn.
  if (area.size.x <= 0 || area.size.y <= 0) return;
  const f32 X = area.position.x, Y = area.position.y, W = area.size.x, H = area.size.y;

  // W equals the width used for measuring, so the entries wrap at the same places.
  plot_layout_legend(plot, style, legend_origin, W, true, layer);
  render_quad(area.position, area.size, style.surface, layer);

  // Ticks and their labels go in before the clip: one outside the range still shows.
  for (const PlotTick& tick : plot.y_ticks) {
    const f32 y = plot_screen_y(plot, area, tick.at);
    render_line({X, y}, {X + W, y}, style.grid, COMMAND_SPACE_SCREEN, layer);
    const f32 w = plot_drawing::label_width(tick.label, t.px);
    // Right-aligned, one gap away from the plot's left edge, with the text line centred on the
    // tick's height.
    plot_drawing::draw_label(t, tick.label, {X - t.gap - w, y + t.ascent - t.line / 2}, style.muted, layer);
  }
  for (const PlotTick& tick : plot.x_ticks) {
    const f32 x = plot_screen_x(plot, area, tick.at);
    const f32 w = plot_drawing::label_width(tick.label, t.px);
    plot_drawing::draw_label(t, tick.label, {x - w / 2, Y + H + t.gap + t.ascent}, style.muted, layer);
  }

  // render_clip is shared state that outlives this call. The code up to the restore has no return,
  // and one added there would leave the plot's clip in force for later drawing.
  const ClipRect saved = render_clip;
  render_clip = plot_drawing::plot_clip(saved, area);
  for (const PlotSeries& series : plot.series) {
    // Written as i + 1 < size because size() - 1 would wrap around for an empty series. A single
    // point draws no line.
    for (size_t i = 0; i + 1 < series.points.size(); i++) {
      plot_thick_line(plot_to_screen(plot, area, series.points[i]), plot_to_screen(plot, area, series.points[i + 1]),
                      series.colour, series.line_width, layer);
    }
  }
  for (const PlotMarker& marker : plot.markers) {
    plot_render_marker(plot_to_screen(plot, area, marker.at), marker.colour, style.surface, layer);
  }
  // Restored before the labels, which may reach beyond the plot area and would otherwise be cut
  // off.
  render_clip = saved;

  // Labels above their markers, below when that would start above the plot, and kept within its
  // width.
  const f32 marker_reach = 8 * t.scale;
  for (const PlotMarker& marker : plot.markers) {
    if (marker.label.empty()) continue;
    const GpuTextMetrics m = gpu_text_measure_pixels(marker.label, t.px);
    const vec2 at = plot_to_screen(plot, area, marker.at);
    // The label's top edge is this baseline minus the ascent. For a marker 20 below the plot's
    // top, with reach 8, gap 4 and line height 14, the top would lie 6 above the plot, so the
    // label moves below the marker.
    f32 baseline_y = at.y - marker_reach - t.gap - m.line_height + t.ascent;
    if (baseline_y < Y + t.ascent) baseline_y = at.y + marker_reach + t.gap + t.ascent;
    // The right edge is applied last and wins: a label wider than the plot ends at the right edge
    // and sticks out on the left.
    const f32 baseline_x = std::min(X + W - m.width, std::max(X, at.x - m.width / 2));
    plot_drawing::draw_label(t, marker.label, {baseline_x, baseline_y}, style.text, layer);
  }
}
