// The world clock as drawn and shown (see day_night.h).
#include "presentation/world_view/day_night.h"

#include <imgui.h>

#include <string>

#include "engine/format.h"
#include "engine/memory.h"
#include "engine/renderer/radiance/radiance_cascades.h"
#include "game/domain/world_clock.h"
#include "targets/client/calls/call_results.h"
#include "targets/client/calls/command_sink.h"
#include "targets/client/client_time.h"

namespace {

// Turns the client's world clock into what the player sees: a phase and tint weight for drawing,
// short texts, and a debug panel. The texts are built as ordinary strings by the local helpers,
// and the public functions copy them into temporary storage before returning a view. The panel
// reads the server's time and edits two separate sets of fields on the shared clock: the preview
// values and the values waiting to be sent to the server.
constexpr f64 SECONDS_PER_HOUR = 3600;

void append_two_digits(std::string& out, s32 value) {
  if (value < 10) out.push_back('0');
  out.append(std::to_string(value));
}

// Seconds are dropped from the text; both parts are padded, so hour 7 and minute 5 give "07:05".
std::string time_text(f64 seconds) {
  const World_Clock_Hour_Minute hm = world_clock_hour_minute(seconds);
  std::string out;
  append_two_digits(out, hm.hour);
  out.push_back(':');
  append_two_digits(out, hm.minute);
  return out;
}

std::string date_text(f64 seconds) {
  const WorldCalendarDate date = world_clock_calendar_date(seconds);
  return tprint("Y% M% D%", date.year, date.month, date.day_of_month);
}

void text_line(const std::string& text) { ImGui::TextUnformatted(text.c_str()); }

// A 0 .. 24 hour slider over a time of day in seconds; a change stores hour x 3600.
void hour_slider(const char* label, f64& day_seconds) {
  // Shows 23400 seconds as 6.50. The value is written back only when the slider moves, so an
  // untouched field keeps its exact seconds and is not rounded through f32.
  f32 hour = f32(world_clock_wrap_day(day_seconds) / SECONDS_PER_HOUR);
  if (ImGui::SliderFloat(label, &hour, 0.0f, 24.0f, "%.2f")) day_seconds = f64(hour) * SECONDS_PER_HOUR;
}

}  // namespace

f32 world_clock_render_phase() {
  return world_clock_phase(client_world_clock_render_elapsed(client_world_clock, client_time));
}

// The renderer applies the same rule to each draw group; one definition serves both.
f32 world_clock_render_mix(u8 pass_kind) { return renderer_world_clock_mix(pass_kind); }

// The string from time_text dies at the end of this statement, so the returned view must point at
// the temporary copy.
std::string_view world_clock_format_time(f64 seconds) { return temporary_copy(time_text(seconds)); }

std::string_view world_clock_format_date(f64 seconds) { return temporary_copy(date_text(seconds)); }

std::string_view world_clock_format_date_time(f64 seconds) {
  return temporary_copy(date_text(seconds) + " \u00b7 " + time_text(seconds));
}

void world_clock_debug_panel() {
  ClientWorldClock& clock = client_world_clock;
  // Read once, so the day, date and time lines and the copy button below all use the same instant.
  const f64 server = client_world_clock_authoritative_elapsed(clock, client_time);
  const WorldCalendarDate date = world_clock_calendar_date(server);
  text_line(tprint("Server day: % (Year % Month % Week %)", world_clock_day_number(server), date.year, date.month,
                   date.week_of_month));
  text_line(tprint("Server date: %", date_text(server)));
  text_line(tprint("Server time: %", time_text(server)));
  text_line(tprint("Server rate: %x", clock.authoritative.rate_multiplier));
  if (!clock.has_snapshot) ImGui::TextUnformatted("Waiting for server clock snapshot.");

  ImGui::Separator();
  ImGui::Checkbox("Local preview", &clock.preview_enabled);
  hour_slider("Preview hour", clock.preview_day_seconds);
  // Evaluated after the preview widgets, so it reads the clock with this frame's edits already in
  // it.
  text_line(tprint("Rendered time: %", time_text(client_world_clock_render_elapsed(clock, client_time))));

  ImGui::Separator();
  hour_slider("Server hour", clock.debug_day_seconds);
  // The three rate buttons only store a choice; it reaches the server with the next "Apply server
  // time".
  if (ImGui::Button("Paused")) clock.debug_rate_multiplier = 0;
  ImGui::SameLine();
  if (ImGui::Button("Normal")) clock.debug_rate_multiplier = 1;
  ImGui::SameLine();
  if (ImGui::Button("10x")) clock.debug_rate_multiplier = 10;
  text_line(tprint("Selected rate: %x", clock.debug_rate_multiplier));

  // The server sets its clock and answers with a snapshot; nothing changes here until then.
  if (ImGui::Button("Apply server time")) {
    // Hour and rate go out together, so applying a new rate also sends whatever hour is selected.
    // Press "Use current server values" first to start from the server's own time.
    submit_debug_world_clock_update(clock.debug_day_seconds, clock.debug_rate_multiplier);
  }
  ImGui::SameLine();
  if (ImGui::Button("Use current server values")) {
    // The server value counts elapsed days too, while the slider edits a time of day, so only the
    // part within the day is kept.
    clock.debug_day_seconds = world_clock_wrap_day(server);
    clock.debug_rate_multiplier = clock.authoritative.rate_multiplier;
  }
}
