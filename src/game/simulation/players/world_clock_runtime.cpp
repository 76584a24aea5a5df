// The authoritative world clock's day. Main thread only.
#include "game/simulation/players/world_clock_runtime.h"

#include "game/domain/world_clock.h"
#include "game/simulation/simulation_tick.h"

// Turns the clock's elapsed game seconds into a day number and restores those seconds at start-up.
s64 authoritative_game_day() { return world_clock_day_number(game_simulation.world_clock.elapsed_game_seconds); }

void world_clock_load_stored(WorldClock& clock, f64 elapsed_game_seconds) {
  // NaN also becomes 0, because the comparison is false for it.
  clock.elapsed_game_seconds = elapsed_game_seconds > 0 ? elapsed_game_seconds : 0;
  clock.rate_multiplier = 1.0;
}
