// Time-series graphs drawn as render commands (see time_series_graph.h).
#include "engine/time_series_graph/time_series_graph.h"

#include <algorithm>
#include <charconv>

#include "engine/memory.h"
#include "engine/renderer/frame/gpu_text_commands.h"
#include "engine/renderer/frame/primitives.h"

// Named, not anonymous: the library is built in unity batches.
namespace time_series_graph {

constexpr f32 GRAPH_FONT_PT = 14;
// The value column ends this far left of the graph, the name column 50 further (both unscaled).
constexpr f32 VALUE_COLUMN_END = 8;
constexpr f32 NAME_COLUMN_END = 58;

s64 ring_index(s64 index) { return index % TIME_SERIES_SAMPLE_COUNT; }

// The ring index of the oldest of the series' last n samples.
s64 oldest_shown(const TimeSeries& series, s64 n) {
  return ring_index(series.head - n + 2 * TIME_SERIES_SAMPLE_COUNT);
}

// One digit after the point, as "%.1f" prints it, in the frame's temporary storage (the command
// keeps a view of it until the frame is encoded).
std::string_view format_sample(f32 value) {
  char buffer[64];
  const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
  return temporary_copy(std::string_view(buffer, static_cast<size_t>(r.ptr - buffer)));
}

}  // namespace time_series_graph

void render_multi_series_graph(std::span<const TimeSeriesGraphEntry> entries, vec2 position, vec2 size,
                               vec4 background, f32 font_pt, RenderOrder layer) {
  if (entries.empty()) return;
  s64 n = TIME_SERIES_SAMPLE_COUNT;
  f32 largest = entries[0].series.max;
  for (const TimeSeriesGraphEntry& entry : entries) {
    n = std::min(n, entry.series.count);
    largest = std::max(largest, entry.series.max);
  }
  if (n <= 1) return;

  render_quad(position, size, background, layer);
  const f32 step = size.x / static_cast<f32>(n - 1);
  const f32 scale = largest > 0 ? largest : 1;

  // The graph's own rectangle, not intersected with the clip in force.
  const ClipRect saved = render_clip;
  render_clip = {position.x, position.y, size.x, size.y, 1};
  for (const TimeSeriesGraphEntry& entry : entries) {
    const TimeSeries& series = entry.series;
    const s64 start = time_series_graph::oldest_shown(series, n);
    for (s64 k = 1; k < n; k++) {
      const f32 u = series.samples[time_series_graph::ring_index(start + k - 1)];
      const f32 v = series.samples[time_series_graph::ring_index(start + k)];
      render_line({position.x + static_cast<f32>(k - 1) * step, position.y + (1 - u / scale) * size.y},
                  {position.x + static_cast<f32>(k) * step, position.y + (1 - v / scale) * size.y}, entry.colour,
                  COMMAND_SPACE_SCREEN, layer);
    }
  }
  render_clip = saved;

  // The labels stand left of the rectangle, outside its clip.
  const f32 s = renderer_effective_ui_scale();
  const f32 px = gpu_text_pixel_size(font_pt, COMMAND_SPACE_SCREEN);
  const GpuTextMetrics line = gpu_text_measure_pixels("", px);
  for (size_t j = 0; j < entries.size(); j++) {
    const TimeSeries& series = entries[j].series;
    const f32 baseline_y = position.y + line.ascent + static_cast<f32>(j) * line.line_height;
    const s64 newest = time_series_graph::ring_index(time_series_graph::oldest_shown(series, n) + n - 1);
    const std::string_view value = time_series_graph::format_sample(series.samples[newest]);
    const f32 value_width = gpu_text_measure_pixels(value, px).width;
    render_gpu_text_command(px, value, {position.x - time_series_graph::VALUE_COLUMN_END * s - value_width, baseline_y},
                            entries[j].colour, COMMAND_SPACE_SCREEN, layer);
    if (series.name.empty()) continue;
    const f32 name_width = gpu_text_measure_pixels(series.name, px).width;
    render_gpu_text_command(px, series.name,
                            {position.x - time_series_graph::NAME_COLUMN_END * s - name_width, baseline_y},
                            entries[j].colour, COMMAND_SPACE_SCREEN, layer);
  }
}

void render_ui_graph_top_right(std::span<const TimeSeriesGraphEntry> entries, vec2 size, vec2 margin,
                               vec4 background, RenderOrder layer) {
  const f32 s = renderer_effective_ui_scale();
  const f32 viewport_width = static_cast<f32>(render_frame_state.width);
  render_multi_series_graph(entries, {viewport_width - size.x * s - margin.x * s, margin.y * s},
                            {size.x * s, size.y * s}, background, time_series_graph::GRAPH_FONT_PT, layer);
}

void render_ui_graph_inset(std::span<const TimeSeriesGraphEntry> entries, f32 left, f32 top, f32 right, f32 bottom,
                           vec4 background, RenderOrder layer) {
  const f32 s = renderer_effective_ui_scale();
  const f32 viewport_width = static_cast<f32>(render_frame_state.width);
  const f32 viewport_height = static_cast<f32>(render_frame_state.height);
  render_multi_series_graph(entries, {left * s, top * s},
                            {viewport_width - (left + right) * s, viewport_height - (top + bottom) * s}, background,
                            time_series_graph::GRAPH_FONT_PT, layer);
}
