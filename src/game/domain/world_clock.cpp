// World clock arithmetic. Pure functions, safe from any thread.
#include "game/domain/world_clock.h"

#include <cmath>

// Turns elapsed game seconds into days, times, calendar dates and day-night colours. Day counts
// come from whole_days and the time within a day from world_clock_wrap_day, which between them
// absorb bad input. Lighting goes from a day fraction to two keyframes and a weight, then to a mix
// of two entries in a five-entry table, so a table passed in must follow the keyframe order. The
// client keeps the last snapshot with its real time and extrapolates from there; a preview
// replaces only the time of day used for rendering.
const vec3 WORLD_CLOCK_TINT_KEYS[WORLD_CLOCK_KEY_COUNT] = {
    {0.30f, 0.36f, 0.56f},  // midnight
    {0.82f, 0.66f, 0.56f},  // dawn
    {1.00f, 1.00f, 1.00f},  // daylight
    {0.86f, 0.62f, 0.50f},  // dusk
    {0.38f, 0.42f, 0.62f},  // night
};

namespace {
// Whole days before a time, saturating: a NaN, negative or absurdly large time never reaches
// an out-of-range float-to-integer conversion.
s64 whole_days(f64 elapsed_game_seconds) {
  if (!(elapsed_game_seconds > 0)) return 0;
  f64 days = std::floor(elapsed_game_seconds / WORLD_SECONDS_PER_DAY);
  // The limit lies below the s64 maximum of about 9.22e18, which leaves room for the 1 that the
  // day number adds.
  constexpr f64 LIMIT = 9.0e18;
  return days >= LIMIT ? static_cast<s64>(LIMIT) : static_cast<s64>(days);
}

f32 smoothstep_weight(f32 t) {
  // The negated test also turns NaN into weight 0.
  if (!(t > 0.0f)) t = 0.0f;
  if (t > 1.0f) t = 1.0f;
  return t * t * (3.0f - 2.0f * t);
}
}  // namespace

void world_clock_advance(WorldClock& clock, f64 real_seconds) {
  // At multiplier 1 a real second adds 60 game seconds, so a game day lasts 24 real minutes. Zero,
  // negative or NaN input leaves the clock alone, so it does not run backwards.
  if (real_seconds > 0 && clock.rate_multiplier > 0) {
    clock.elapsed_game_seconds += real_seconds * WORLD_CLOCK_BASE_RATE * clock.rate_multiplier;
  }
}

f64 world_clock_wrap_day(f64 elapsed_game_seconds) {
  if (!std::isfinite(elapsed_game_seconds)) return 0;
  // Floor makes negative times count back from the end of a day: -3600 becomes 82800, and 90000
  // becomes 3600.
  f64 s = elapsed_game_seconds - std::floor(elapsed_game_seconds / WORLD_SECONDS_PER_DAY) * WORLD_SECONDS_PER_DAY;
  if (s < 0) s += WORLD_SECONDS_PER_DAY;
  // A tiny negative time rounds up to a whole day; that instant is midnight, not hour 24.
  if (s >= WORLD_SECONDS_PER_DAY) s = 0;
  return s;
}

s64 world_clock_day_number(f64 elapsed_game_seconds) { return whole_days(elapsed_game_seconds) + 1; }

void world_clock_set_day_phase(WorldClock& clock, f64 day_seconds) {
  f64 day_index = static_cast<f64>(whole_days(clock.elapsed_game_seconds));
  // The new time is wrapped first, so 86400 means midnight at the start of the current day, not
  // the next one. A clock at 100000 set to 21600 becomes 108000.
  clock.elapsed_game_seconds = day_index * WORLD_SECONDS_PER_DAY + world_clock_wrap_day(day_seconds);
}

bool validate_debug_world_clock_bounds(f64 day_seconds, f64 rate_multiplier) {
  return day_seconds >= 0 && day_seconds <= WORLD_SECONDS_PER_DAY && rate_multiplier >= 0 &&
         rate_multiplier <= WORLD_CLOCK_DEBUG_MAX_RATE;
}

f32 world_clock_phase(f64 elapsed_game_seconds) {
  // Narrowing to f32 can round the last instant of a day up to 1.0; the keyframe blend drops the
  // whole part and reads that as midnight.
  return static_cast<f32>(world_clock_wrap_day(elapsed_game_seconds) / WORLD_SECONDS_PER_DAY);
}

World_Clock_Hour_Minute world_clock_hour_minute(f64 elapsed_game_seconds) {
  s64 total_minutes = static_cast<s64>(std::floor(world_clock_wrap_day(elapsed_game_seconds) / 60));
  return {static_cast<s32>(total_minutes / 60), static_cast<s32>(total_minutes % 60)};
}

WorldCalendarDate world_clock_calendar_date(f64 elapsed_game_seconds) {
  // Day index 400 is day 64 of its year, which gives year 2, month 3, day 9, week 2 and weekday 2.
  // Months are exactly four weeks long, so each month starts on weekday 1.
  s64 day_index = whole_days(elapsed_game_seconds);
  s64 day_in_year = day_index % WORLD_DAYS_PER_YEAR;
  s64 day_in_month = day_in_year % WORLD_DAYS_PER_MONTH;
  WorldCalendarDate date{};
  date.year = day_index / WORLD_DAYS_PER_YEAR + 1;
  date.month = static_cast<s32>(day_in_year / WORLD_DAYS_PER_MONTH + 1);
  date.day_of_month = static_cast<s32>(day_in_month + 1);
  date.week_of_month = static_cast<s32>(day_in_month / WORLD_DAYS_PER_WEEK + 1);
  date.day_of_week = static_cast<s32>(day_index % WORLD_DAYS_PER_WEEK + 1);
  return date;
}

f32 world_clock_smoothstep(f32 start, f32 end, f32 value) {
  // With equal edges the division gives NaN at the edge, which becomes 0, and infinity above it,
  // which becomes 1.
  return smoothstep_weight((value - start) / (end - start));
}

World_Clock_Blend world_clock_keyframe_blend(f32 phase) {
  if (!std::isfinite(phase)) phase = 0.0f;
  // Keeps the fraction, so phases outside 0..1 repeat. A tiny negative phase can round to p = 1,
  // which reaches the last span with weight 1, again midnight.
  f32 p = phase - std::floor(phase);
  // The span boundaries are float32 decimals: 0.3333333 lies just below one third.
  constexpr f32 DAWN_END = 0.3333333f;
  constexpr f32 DAY_END = 0.7083333f;
  constexpr f32 DUSK_MID = 0.7916667f;
  constexpr f32 NIGHT_START = 0.875f;
  // Each changing span is rescaled to 0..1 before smoothing; 4 is 1 / 0.25, and the 8 in the last
  // span is 1 / 0.125. Phase 0.125 gives weight 0.5, halfway from midnight to dawn.
  if (p < 0.25f) return {WORLD_CLOCK_MIDNIGHT, WORLD_CLOCK_DAWN, smoothstep_weight(4.0f * p)};
  if (p < DAWN_END) return {WORLD_CLOCK_DAWN, WORLD_CLOCK_DAYLIGHT, smoothstep_weight((p - 0.25f) / (DAWN_END - 0.25f))};
  // Daylight is held flat by naming the same keyframe twice.
  if (p < DAY_END) return {WORLD_CLOCK_DAYLIGHT, WORLD_CLOCK_DAYLIGHT, 0.0f};
  if (p < DUSK_MID) return {WORLD_CLOCK_DAYLIGHT, WORLD_CLOCK_DUSK, smoothstep_weight((p - DAY_END) / (DUSK_MID - DAY_END))};
  if (p < NIGHT_START) return {WORLD_CLOCK_DUSK, WORLD_CLOCK_NIGHT, smoothstep_weight((p - DUSK_MID) / (NIGHT_START - DUSK_MID))};
  return {WORLD_CLOCK_NIGHT, WORLD_CLOCK_MIDNIGHT, smoothstep_weight(8.0f * (p - NIGHT_START))};
}

f32 world_clock_sample_level(const f32 keys[WORLD_CLOCK_KEY_COUNT], f32 phase) {
  World_Clock_Blend blend = world_clock_keyframe_blend(phase);
  return keys[blend.from] + (keys[blend.to] - keys[blend.from]) * blend.amount;
}

vec3 world_clock_sample_colour(const vec3 keys[WORLD_CLOCK_KEY_COUNT], f32 phase) {
  World_Clock_Blend blend = world_clock_keyframe_blend(phase);
  return world_clock_lerp_tint(keys[blend.from], keys[blend.to], blend.amount);
}

vec3 world_clock_tint(f32 phase) { return world_clock_sample_colour(WORLD_CLOCK_TINT_KEYS, phase); }

vec3 world_clock_lerp_tint(vec3 a, vec3 b, f32 amount) {
  return {a.x + (b.x - a.x) * amount, a.y + (b.y - a.y) * amount, a.z + (b.z - a.z) * amount};
}

void client_world_clock_apply_snapshot(ClientWorldClock& clock, f64 elapsed_game_seconds, f64 rate_multiplier,
                                       f64 real_time) {
  // Written so that a NaN from the wire becomes 0 rather than sticking.
  clock.authoritative.elapsed_game_seconds = elapsed_game_seconds > 0 ? elapsed_game_seconds : 0;
  clock.authoritative.rate_multiplier = rate_multiplier > 0 ? rate_multiplier : 0;
  clock.snapshot_real_time = real_time;
  clock.has_snapshot = true;
  // Only the first snapshot seeds the debug controls; later ones must not overwrite values that
  // have been changed since.
  if (!clock.debug_controls_initialized) {
    clock.debug_day_seconds = world_clock_wrap_day(elapsed_game_seconds);
    clock.debug_rate_multiplier = clock.authoritative.rate_multiplier;
    clock.debug_controls_initialized = true;
  }
}

f64 client_world_clock_authoritative_elapsed(const ClientWorldClock& clock, f64 real_time) {
  f64 elapsed = clock.authoritative.elapsed_game_seconds;
  // Without a snapshot there is no real time to measure from.
  if (!clock.has_snapshot) return elapsed;
  f64 since = real_time - clock.snapshot_real_time;
  // A real time before the snapshot adds nothing, so the result does not fall below the snapshot.
  // A snapshot of 1000 at multiplier 2 reads 1360 three seconds later.
  if (since > 0) elapsed += since * WORLD_CLOCK_BASE_RATE * clock.authoritative.rate_multiplier;
  return elapsed;
}

f64 client_world_clock_render_elapsed(const ClientWorldClock& clock, f64 real_time) {
  f64 elapsed = client_world_clock_authoritative_elapsed(clock, real_time);
  if (!clock.preview_enabled) return elapsed;
  // The day still comes from the extrapolated clock, so the date keeps advancing while the
  // previewed time of day stays put.
  return static_cast<f64>(whole_days(elapsed)) * WORLD_SECONDS_PER_DAY + world_clock_wrap_day(clock.preview_day_seconds);
}
