#pragma once
// The tick's view of the server's authoritative world clock: the server program owns the clock
// in its runtime state and installs it here, so the tick, contracts and loans read one clock.
// State: main thread only.
#include "engine/base.h"
#include "generated/records.h"

// The current game day of the installed clock (1 on the first day, and before any install).
s64 authoritative_game_day();

// Start-up: the stored clock replaces the initial one; negative times become 0 and the rate,
// which is not stored, goes back to 1.
void world_clock_load_stored(WorldClock& clock, f64 elapsed_game_seconds);

// Lets the tick advance this clock and read its elapsed game seconds. The clock must outlive
// the tick (the server's runtime state).
void install_world_clock_hooks(WorldClock* clock);
