// The tick's view of the authoritative world clock. Main thread only.
#include "game/simulation/players/world_clock_runtime.h"

#include "game/simulation/creatures/quorl_hunger.h"
#include "game/simulation/simulation_hooks.h"
#include "game/domain/world_clock.h"

namespace {
WorldClock* installed_clock = nullptr;
}

s64 authoritative_game_day() {
  return world_clock_day_number(simulation_tick_hooks.world_clock_elapsed_game_seconds());
}

void world_clock_load_stored(WorldClock& clock, f64 elapsed_game_seconds) {
  clock.elapsed_game_seconds = elapsed_game_seconds > 0 ? elapsed_game_seconds : 0;
  clock.rate_multiplier = 1.0;
}

void install_world_clock_hooks(WorldClock* clock) {
  installed_clock = clock;
  if (!clock) return;
  simulation_tick_hooks.update_world_clock = [](f64 step) { world_clock_advance(*installed_clock, step); };
  simulation_tick_hooks.world_clock_elapsed_game_seconds = [] { return installed_clock->elapsed_game_seconds; };
  // Hunger and starvation run on game time, so they follow the clock's rate.
  world_clock_rate_multiplier = [] { return static_cast<f32>(installed_clock->rate_multiplier); };
}
