#pragma once
// The world clock: game days of 86400 game seconds, the calendar, the day-night keyframes and
// tint, the debug bounds and the client's extrapolating copy. Pure arithmetic on the
// arguments, safe from any thread; the server's one authoritative clock lives with the economy.
#include "engine/base.h"
#include "engine/math.h"
#include "generated/records.h"

constexpr f64 WORLD_SECONDS_PER_DAY = 86400;
constexpr f64 WORLD_CLOCK_BASE_RATE = 60;
constexpr f64 WORLD_CLOCK_DEFAULT_SECONDS = 21600;
constexpr s64 WORLD_DAYS_PER_WEEK = 7;
constexpr s64 WORLD_WEEKS_PER_MONTH = 4;
constexpr s64 WORLD_DAYS_PER_MONTH = 28;
constexpr s64 WORLD_MONTHS_PER_YEAR = 12;
constexpr s64 WORLD_DAYS_PER_YEAR = 336;
constexpr f64 WORLD_CLOCK_DEBUG_MAX_RATE = 10;

constexpr s64 WORLD_CLOCK_MIDNIGHT = 0;
constexpr s64 WORLD_CLOCK_DAWN = 1;
constexpr s64 WORLD_CLOCK_DAYLIGHT = 2;
constexpr s64 WORLD_CLOCK_DUSK = 3;
constexpr s64 WORLD_CLOCK_NIGHT = 4;
constexpr s64 WORLD_CLOCK_KEY_COUNT = 5;

// Tint of each keyframe, indexed by the keyframe constants above.
extern const vec3 WORLD_CLOCK_TINT_KEYS[WORLD_CLOCK_KEY_COUNT];

struct World_Clock_Hour_Minute {
  s32 hour;
  s32 minute;
};

// The two keyframes a phase lies between and the smoothstep weight of the second.
struct World_Clock_Blend {
  s64 from;
  s64 to;
  f32 amount;
};

void world_clock_advance(WorldClock& clock, f64 real_seconds);
// Seconds into the day, in [0, 86400).
f64 world_clock_wrap_day(f64 elapsed_game_seconds);
// 1 on the first day and for any time at or before 0.
s64 world_clock_day_number(f64 elapsed_game_seconds);
// Keeps the current day and replaces the time of day; the rate stays.
void world_clock_set_day_phase(WorldClock& clock, f64 day_seconds);
// Both bounds included; NaN fails.
bool validate_debug_world_clock_bounds(f64 day_seconds, f64 rate_multiplier);
f32 world_clock_phase(f64 elapsed_game_seconds);
World_Clock_Hour_Minute world_clock_hour_minute(f64 elapsed_game_seconds);
WorldCalendarDate world_clock_calendar_date(f64 elapsed_game_seconds);

f32 world_clock_smoothstep(f32 start, f32 end, f32 value);
World_Clock_Blend world_clock_keyframe_blend(f32 phase);
f32 world_clock_sample_level(const f32 keys[WORLD_CLOCK_KEY_COUNT], f32 phase);
vec3 world_clock_sample_colour(const vec3 keys[WORLD_CLOCK_KEY_COUNT], f32 phase);
vec3 world_clock_tint(f32 phase);
vec3 world_clock_lerp_tint(vec3 a, vec3 b, f32 amount);

void client_world_clock_apply_snapshot(ClientWorldClock& clock, f64 elapsed_game_seconds, f64 rate_multiplier,
                                       f64 real_time);
f64 client_world_clock_authoritative_elapsed(const ClientWorldClock& clock, f64 real_time);
f64 client_world_clock_render_elapsed(const ClientWorldClock& clock, f64 real_time);
