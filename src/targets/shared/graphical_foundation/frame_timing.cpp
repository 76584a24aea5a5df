// The client's timing figures and the two developer panels (see frame_timing.h).
#include "targets/shared/graphical_foundation/frame_timing.h"

#include <cstdio>
#include <vector>

#include "engine/log/log.h"
#include "engine/time_series_graph/time_series_graph.h"
#include "imgui.h"
#include "targets/shared/graphical_foundation/client_shell.h"

// Fed only through frame_timing_add_frame in this code; frame_rate_title is handed its statistics
// as an argument instead of reading this object.
Frame_Stats frame_stats;
Frame_Stats_Snapshot last_frame_stats_snapshot;

// Indexed by FRAME_SERIES, so the names must stay in the order of the enum. A new series also
// needs a colour below and an entry in render_frame_time_overlays.
TimeSeries frame_time_series[FRAME_SERIES_COUNT] = {
    {.name = "frame"}, {.name = "update"}, {.name = "render"}, {.name = "gpu"}};
// Same index as frame_time_series: the update series, index 1, takes the second colour.
const vec4 FRAME_SERIES_COLOURS[FRAME_SERIES_COUNT] = {
    {0.9f, 0.9f, 0.9f, 1.0f}, {0.3f, 0.8f, 1.0f, 1.0f}, {1.0f, 0.55f, 0.1f, 1.0f}, {0.8f, 0.3f, 1.0f, 1.0f}};

// Changing this variable directly affects frame_timing_record alone; the engine's own scopes
// follow only through set_timed_log_all_samples, which debug_performance_panel calls.
bool timed_log_enabled = false;
bool coordinate_overlay_enabled = false;
bool frame_graph_inset = false;

// Named, not anonymous: the library is built in unity batches.
namespace frame_timing {

// `bit` is a mask tested against enabled_user_flags, not an index into the table.
struct Log_Section_Box {
  const char* name;
  u32 bit;
};
// In the order of Log_Subsystem.
constexpr Log_Section_Box LOG_SECTION_BOXES[] = {
    {"FONT", Log_Subsystem::FONT},         {"RENDERER", Log_Subsystem::RENDERER},
    {"SHADER", Log_Subsystem::SHADER},     {"NETWORK", Log_Subsystem::NETWORK},
    {"UI", Log_Subsystem::UI},             {"CONTENT", Log_Subsystem::CONTENT},
    {"DATABASE", Log_Subsystem::DATABASE}, {"TASKS", Log_Subsystem::TASKS},
    {"PERF", Log_Subsystem::PERF},         {"ITEMS", Log_Subsystem::ITEMS},
    {"BUILD", Log_Subsystem::BUILD},       {"TEST", Log_Subsystem::TEST},
    {"PATHFINDING", Log_Subsystem::PATHFINDING}, {"AUDIO", Log_Subsystem::AUDIO},
    {"ECONOMY", Log_Subsystem::ECONOMY},
};

// The overlays' geometry (unscaled), backgrounds and layers.
constexpr vec2 TOP_RIGHT_GRAPH_SIZE{240, 160};
constexpr vec2 TOP_RIGHT_GRAPH_MARGIN{10, 220};
constexpr vec4 TOP_RIGHT_GRAPH_BACKGROUND{0, 0, 0, 0.6f};
constexpr RenderOrder TOP_RIGHT_GRAPH_LAYER{5, 20};
constexpr f32 INSET_GRAPH_LEFT = 148, INSET_GRAPH_TOP = 64, INSET_GRAPH_RIGHT = 64, INSET_GRAPH_BOTTOM = 64;
constexpr vec4 INSET_GRAPH_BACKGROUND{0, 0, 0, 0.85f};
constexpr RenderOrder INSET_GRAPH_LAYER{5, 40};

constexpr f64 TITLE_FPS_WINDOW_SECONDS = 1.0;

constexpr f32 METRIC_TABLE_HEIGHT = 300.0f;
constexpr f32 METRIC_FIGURE_COLUMN_WIDTH = 90.0f;

}  // namespace frame_timing

// A time of 0.02 s enters the statistics as seconds and the series as 20 ms. A zero or negative
// time still becomes a sample in the series, so the graph keeps one sample for each call.
void frame_timing_add_frame(f64 seconds) {
  if (seconds > 0) frame_stats_add(frame_stats, seconds);
  push_sample(frame_time_series[FRAME_SERIES_FRAME], static_cast<f32>(seconds * 1000.0));
}

// The stored copy stays fixed while further frames are added, so its readers see the same figures
// until the next call.
Frame_Stats_Snapshot frame_timing_take_snapshot() {
  last_frame_stats_snapshot = frame_stats_snapshot(frame_stats);
  return last_frame_stats_snapshot;
}

std::string frame_rate_title(const Frame_Stats& stats) {
  char fps[32];
  // snprintf cuts the text at 31 characters plus the terminator, so even an absurd rate cannot
  // overrun the buffer.
  std::snprintf(fps, sizeof fps, "%.1f", frame_stats_recent_fps(stats, frame_timing::TITLE_FPS_WINDOW_SECONDS));
  return std::string(CLIENT_PRODUCT_NAME) + " | fps: " + fps;
}

// A value of FRAME_SERIES_COUNT or above, possible through a cast, is dropped because it would
// index past the array.
void frame_timing_push(FRAME_SERIES series, f32 milliseconds) {
  if (series < FRAME_SERIES_COUNT) push_sample(frame_time_series[series], milliseconds);
}

void render_frame_time_overlays() {
  // Both overlays draw from this one list, and its order is the order of the series. The two
  // switches are independent, so both graphs can appear in the same frame.
  const TimeSeriesGraphEntry entries[FRAME_SERIES_COUNT] = {
      {frame_time_series[FRAME_SERIES_FRAME], FRAME_SERIES_COLOURS[FRAME_SERIES_FRAME]},
      {frame_time_series[FRAME_SERIES_UPDATE], FRAME_SERIES_COLOURS[FRAME_SERIES_UPDATE]},
      {frame_time_series[FRAME_SERIES_RENDER_COMMANDS], FRAME_SERIES_COLOURS[FRAME_SERIES_RENDER_COMMANDS]},
      {frame_time_series[FRAME_SERIES_FRAME_WAIT], FRAME_SERIES_COLOURS[FRAME_SERIES_FRAME_WAIT]},
  };
  if (coordinate_overlay_enabled) {
    render_ui_graph_top_right(entries, frame_timing::TOP_RIGHT_GRAPH_SIZE, frame_timing::TOP_RIGHT_GRAPH_MARGIN,
                              frame_timing::TOP_RIGHT_GRAPH_BACKGROUND, frame_timing::TOP_RIGHT_GRAPH_LAYER);
  }
  if (frame_graph_inset) {
    render_ui_graph_inset(entries, frame_timing::INSET_GRAPH_LEFT, frame_timing::INSET_GRAPH_TOP,
                          frame_timing::INSET_GRAPH_RIGHT, frame_timing::INSET_GRAPH_BOTTOM,
                          frame_timing::INSET_GRAPH_BACKGROUND, frame_timing::INSET_GRAPH_LAYER);
  }
}

// The default location is evaluated where the call is written. A helper that wraps this function
// must pass on its own caller's location, or all its samples gather under the helper's line.
void frame_timing_record(std::string_view procedure, std::string_view label, f64 start_seconds, f64 elapsed_ms,
                         Metric_Location location) {
  // The sample is accumulated whether or not logging is on. The log line uses the label kept in
  // the metric, so it matches the row in the performance panel.
  Metric_Accumulator& metric = metric_accumulate(location, procedure, elapsed_ms, label);
  if (timed_log_enabled) {
    log_message(Log_Flags::TO_FILE_ONLY, Log_Subsystem::PERF, "timed frame=% t=% %=% ms", frame_number, start_seconds,
                metric.label, perf_format_ms(elapsed_ms));
  }
}

void debug_performance_panel() {
  // The engine's timed() scopes follow the same switch.
  if (ImGui::Checkbox("Log every timed() sample to file", &timed_log_enabled)) {
    // Checkbox returns true only in the frame in which it is toggled, so the engine is told once
    // for each change.
    set_timed_log_all_samples(timed_log_enabled);
  }
  ImGui::TextWrapped(
      "While on, every timed() call appends a [Perf] line to the session log file (not the terminal), instead of "
      "only contributing to the periodic average below. Turn this on before a Tracy profiling session to get the "
      "same per-call detail back in the log file afterward.");
  ImGui::Separator();
  // A local list taken once per draw, so the count and the table below describe the same rows even
  // if samples arrive meanwhile.
  std::vector<Metric_Sample> rows = metric_registry_rows();
  ImGui::TextDisabled("Registered call sites: %lld", static_cast<long long>(rows.size()));
  ImGuiTableFlags flags = ImGuiTableFlags_Resizable | ImGuiTableFlags_RowBg | ImGuiTableFlags_Borders |
                          ImGuiTableFlags_SizingStretchProp | ImGuiTableFlags_ScrollY;
  // Dear ImGui wants EndTable only after a BeginTable that returned true, hence the early return
  // when the table is clipped away.
  if (!ImGui::BeginTable("timed_metric_registry", 4, flags, ImVec2(0.0f, frame_timing::METRIC_TABLE_HEIGHT))) return;
  // Keeps the header row in view while the rows scroll; it must be set before the first row is
  // begun.
  ImGui::TableSetupScrollFreeze(0, 1);
  ImGui::TableSetupColumn("Call site", ImGuiTableColumnFlags_WidthStretch);
  ImGui::TableSetupColumn("Avg ms", ImGuiTableColumnFlags_WidthFixed, frame_timing::METRIC_FIGURE_COLUMN_WIDTH);
  ImGui::TableSetupColumn("Max ms", ImGuiTableColumnFlags_WidthFixed, frame_timing::METRIC_FIGURE_COLUMN_WIDTH);
  ImGui::TableSetupColumn("Samples", ImGuiTableColumnFlags_WidthFixed, frame_timing::METRIC_FIGURE_COLUMN_WIDTH);
  ImGui::TableHeadersRow();
  for (const Metric_Sample& row : rows) {
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    // Passing the end pointer avoids relying on a terminator, and a percent sign in a label is not
    // read as a format.
    ImGui::TextUnformatted(row.label.data(), row.label.data() + row.label.size());
    ImGui::TableSetColumnIndex(1);
    ImGui::Text("%.3f", row.avg);
    ImGui::TableSetColumnIndex(2);
    ImGui::Text("%.3f", row.max);
    ImGui::TableSetColumnIndex(3);
    ImGui::Text("%lld", static_cast<long long>(row.count));
  }
  ImGui::EndTable();
}

void debug_logging_panel() {
  ImGui::TextWrapped(
      "Verbose output per subsystem. TASKS and PATHFINDING are off by default because they log per entity per "
      "frame rather than per event -- a single large order emitted over five thousand TASKS lines. Warnings and "
      "errors are never gated by these, so turning a subsystem off cannot hide a problem.");
  ImGui::Separator();
  // A reference to the logger's own mask, so a click takes effect from the next message on.
  u32& mask = project_logger_data.enabled_user_flags;
  for (const frame_timing::Log_Section_Box& box : frame_timing::LOG_SECTION_BOXES) {
    bool enabled = (mask & box.bit) != 0;
    // Only this box's bit changes: with mask 0101 and bit 0010, switching on gives 0111 and
    // switching off gives 0101 again.
    if (ImGui::Checkbox(box.name, &enabled)) mask = enabled ? (mask | box.bit) : (mask & ~box.bit);
  }
}
