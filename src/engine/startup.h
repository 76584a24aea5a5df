#pragma once
// The process's start-up phase. Written by the main thread's start-up and shutdown code only;
// any thread may read it (it is atomic).
#include <atomic>
#include <string_view>

#include "engine/base.h"

enum class Startup_Phase : u8 {
  START = 0,
  PRE_FLIGHT = 1,
  INITIALIZING = 2,
  RUNNING = 3,
  SHUTTING_DOWN = 4,
  STOPPED = 5,
};

// START when the process begins; moves only forward (see startup_transition_is_valid).
extern std::atomic<Startup_Phase> startup_phase;

std::string_view startup_phase_name(Startup_Phase phase);

// Staying is always valid; otherwise only the forward moves of the phase order.
bool startup_transition_is_valid(Startup_Phase from, Startup_Phase to);

// True when startup_phase now equals new_phase. A refused move leaves the phase unchanged and
// is logged as an error.
bool startup_enter_phase(Startup_Phase new_phase);
