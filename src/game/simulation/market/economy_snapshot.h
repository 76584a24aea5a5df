#pragma once
// The economy report one player asks for: today's provisional prices and GDP, world and own
// wealth, and the closed days of the last ECONOMY_HISTORY_DAYS days. Never fails: missing
// prices and overflows show as invalid flags and zero values.
// State: main thread only; reads economy_runtime.
#include "engine/memory.h"
#include "generated/records.h"

constexpr s64 ECONOMY_HISTORY_DAYS = 30;

// Every array of the snapshot uses `allocator` (the caller's temporary storage for a request).
EconomySnapshot economy_build_snapshot(u64 owner_id, Allocator allocator, f64 game_seconds);
