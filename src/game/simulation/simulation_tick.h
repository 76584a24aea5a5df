#pragma once
// The fixed-step simulation: the accumulator, the tick and its phases, the scheduling clock and
// the reset of all authoritative world storage.
// State: main thread only (`game_simulation`, `server_simulation_health`); unit jobs run only
// inside the unit phase and touch neither.
#include "engine/array.h"
#include "engine/base.h"
#include "game/simulation/changes/change_journal.h"
#include "game/simulation/persistent_ids.h"
#include "generated/records.h"

struct Chunk;

struct Authoritative_Runtime_State {
  Persistent_Id_Allocator persistent_id_allocator;
  u64 craftorder_count = 0;  // live craft orders; kept by the workshop code
};

// The one authoritative host: the command queue (arrival order), the host journal and the
// result of the most recently drained command.
struct AuthoritativeHost {
  bool initialized = false;
  Array<AuthenticatedGameCommand> pending_commands;
  CommittedChangeJournal committed_changes;
  AuthoritativeCommandResult last_result{};
};

struct GameSimulation {
  Authoritative_Runtime_State runtime;
  AuthoritativeHost authoritative_host;
  f64 authoritative_scheduling_seconds = 0;  // simulated seconds; never reset while running
  f64 simulation_accumulator = 0;            // real seconds not yet simulated
  f64 simulation_dropped_seconds = 0;        // real seconds the accumulator's cap threw away
  u64 simulation_tick = 0;                   // last completed tick
  WorldClock world_clock;                    // the one authoritative game clock; the tick advances it
};

extern GameSimulation game_simulation;
extern Server_Simulation_Health server_simulation_health;
// Benchmarks only: every frame finds the accumulator full, so ticks run back to back (at most the
// cap per frame, the frame's other work between them) instead of in real time, and the server's
// frame does not idle waiting for clients. Set once at start-up; off, the pacing is untouched.
extern bool simulation_unpaced;

constexpr f64 SIMULATION_RATE_FACTOR = 1.0;
constexpr s64 SIMULATION_ACCUMULATOR_CAP_STEPS = 8;

// The single-precision 1/240 s widened to double, times the rate factor.
constexpr f64 simulation_fixed_step() { return static_cast<f64>(1.0f / 240.0f) * SIMULATION_RATE_FACTOR; }

// Runs the whole ticks the accumulator holds after adding frame_dt (capped at 8 steps).
void update_simulation(f64 frame_dt);
// Runs again, within the same frame and without adding time, the whole ticks the accumulator
// still holds (after the cause of a held-back tick went away); the frame's step count goes on.
void resume_simulation_ticks();

f64 authoritative_scheduling_now();
void authoritative_scheduling_advance(f64 dt);

// Releases every authoritative store; the clock, tick number and accumulator stay.
void reset_authoritative_world_storage();

// Releases the authoritative runtimes of the chunk's workshops, then its exchanges (slot
// order); null does nothing. The chunk lifecycle calls it before a chunk's contents go.
void deinit_authoritative_chunk_contents(Chunk* chunk);
