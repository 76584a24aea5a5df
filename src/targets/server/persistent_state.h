#pragma once
// The state the server keeps in memory for the whole run, loaded from the store at start-up:
// the world clock, the store's start-up caches, the players and (through the server parts)
// their chat blocks, contracts and loans; the world reset that precedes a reload; and the world
// clock's write-back. World contents are not loaded here: units hydrate them per chunk.
// State: main thread only; the store calls are synchronous (inside a barrier while the
// pipelined writer runs).

// Clears the runtime state first when asked (a reload while the process keeps running), then
// loads each part in order; the first failure logs, leaves what was loaded before it and gives
// false.
bool load_persistent_server_state(bool clear_runtime_state);

// Resets the running world: host, sessions, units, generation, persistence, tile map and task
// manager; the players, contracts and loans stay (the next load replaces them).
void reset_world_state();

// Writes the clock's seconds to the store when this node may (a store connection, the control
// node); true when the row changed, and only then is the write time taken. Otherwise false, with
// an Error line when the write was tried.
bool persist_world_clock();
// The frame loop's schedule: a write every WORLD_CLOCK_PERSIST_SECONDS of runtime; a failed
// write is tried again a second later.
constexpr double WORLD_CLOCK_PERSIST_SECONDS = 30.0;
void update_world_clock_persistence();
