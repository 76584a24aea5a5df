#pragma once
// The authoritative world clock (game_simulation.world_clock): the tick advances it, contracts,
// loans, timetables and hunger read it. State: main thread only.
#include "engine/base.h"
#include "generated/records.h"

// The current game day of the authoritative clock (1 on the first day).
s64 authoritative_game_day();

// Start-up: the stored clock replaces the initial one; negative times become 0 and the rate,
// which is not stored, goes back to 1.
void world_clock_load_stored(WorldClock& clock, f64 elapsed_game_seconds);
