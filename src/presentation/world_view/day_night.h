#pragma once
// Day and night as the player sees them: the render phase of the client's world clock, the
// weight of the flat day-night tint, the date and time texts, and the clock's debug panel.
// Reads and (in the panel) writes client_world_clock; keeps no state of its own. Main thread only.
#include <string_view>

#include "engine/base.h"

// The rendered time of day as a fraction of the day, 0 .. 1, at the client's frame time.
f32 world_clock_render_phase();
// The flat tint's weight for a draw of this pass kind: 1 for kinds 1 and 3 while the radiance
// cascades are not ready (they bring the daylight themselves), else 0.
f32 world_clock_render_mix(u8 pass_kind);

// Texts in temporary storage. "06:00" (the time of day, to the minute), "Y1 M1 D1", and the two
// joined by a middle dot.
std::string_view world_clock_format_time(f64 seconds);
std::string_view world_clock_format_date(f64 seconds);
std::string_view world_clock_format_date_time(f64 seconds);

// The "Day/Night" page of the debug tuning window: the server's clock, a local preview hour, and
// the controls that set the server's clock. Draws into the current Dear ImGui window.
void world_clock_debug_panel();
