// The authoritative world clock. Main thread only.
#include "game/economy/world_clock_runtime.h"

#include "game/simulation/simulation_hooks.h"
#include "game/world_clock.h"

// Keeps one clock as elapsed game seconds and a rate; the tick advances and reads it through two
// captureless lambdas, which work only after the hooks are installed.
WorldClock authoritative_world_clock{};

s64 authoritative_game_day() { return world_clock_day_number(authoritative_world_clock.elapsed_game_seconds); }

void world_clock_load_stored(f64 elapsed_game_seconds) {
  // NaN fails this comparison as well, so it too becomes 0.
  authoritative_world_clock.elapsed_game_seconds = elapsed_game_seconds > 0 ? elapsed_game_seconds : 0;
  authoritative_world_clock.rate_multiplier = 1.0;
}

void install_world_clock_hooks() {
  simulation_tick_hooks.update_world_clock = [](f64 step) { world_clock_advance(authoritative_world_clock, step); };
  simulation_tick_hooks.world_clock_elapsed_game_seconds = [] { return authoritative_world_clock.elapsed_game_seconds; };
}
