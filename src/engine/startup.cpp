// State: startup_phase is written on the main thread only; readers on other threads see it
// through the atomic.
#include "engine/startup.h"

#include "engine/log/log.h"

// Holds the process's current phase and guards each change to it. startup_enter_phase reads the
// phase, asks startup_transition_is_valid about the move, and stores the new value only if it is
// allowed. The separate load and store are enough because a single thread writes.
std::atomic<Startup_Phase> startup_phase{Startup_Phase::START};

std::string_view startup_phase_name(Startup_Phase phase) {
  switch (phase) {
    case Startup_Phase::START: return "START";
    case Startup_Phase::PRE_FLIGHT: return "PRE_FLIGHT";
    case Startup_Phase::INITIALIZING: return "INITIALIZING";
    case Startup_Phase::RUNNING: return "RUNNING";
    case Startup_Phase::SHUTTING_DOWN: return "SHUTTING_DOWN";
    case Startup_Phase::STOPPED: return "STOPPED";
  }
  return "UNKNOWN";
}

// PRE_FLIGHT may be skipped, and every phase before SHUTTING_DOWN may go straight to it, so a
// failed start can still shut down. STOPPED is reached only through SHUTTING_DOWN: RUNNING to
// STOPPED is refused.
bool startup_transition_is_valid(Startup_Phase from, Startup_Phase to) {
  using enum Startup_Phase;
  if (from == to) return true;
  switch (from) {
    case START: return to == PRE_FLIGHT || to == INITIALIZING || to == SHUTTING_DOWN;
    case PRE_FLIGHT: return to == INITIALIZING || to == SHUTTING_DOWN;
    case INITIALIZING: return to == RUNNING || to == SHUTTING_DOWN;
    case RUNNING: return to == SHUTTING_DOWN;
    case SHUTTING_DOWN: return to == STOPPED;
    case STOPPED: return false;
  }
  return false;
}

bool startup_enter_phase(Startup_Phase new_phase) {
  Startup_Phase current = startup_phase.load();
  if (!startup_transition_is_valid(current, new_phase)) {
    log_message(Log_Flags::ERROR, LOG_SYNC, "Rejected startup phase transition: % -> %.", startup_phase_name(current),
                startup_phase_name(new_phase));
    return false;
  }
  startup_phase.store(new_phase);
  return true;
}
