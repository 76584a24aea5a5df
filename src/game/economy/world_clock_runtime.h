#pragma once
// The server's one authoritative world clock and the tick hooks that advance and read it.
// State: main thread only.
#include "engine/base.h"
#include "generated/records.h"

extern WorldClock authoritative_world_clock;

// The current game day of the authoritative clock (1 on the first day).
s64 authoritative_game_day();

// Start-up: the stored clock replaces the initial one; negative times become 0 and the rate,
// which is not stored, goes back to 1.
void world_clock_load_stored(f64 elapsed_game_seconds);

// Lets the tick advance the clock and read its elapsed game seconds.
void install_world_clock_hooks();
