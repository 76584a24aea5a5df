#pragma once
// Hydration of the units this node was given: their chunks load from the store through the
// chunk-generation workers, at most eight at a time, lowest row first; once every chunk is ready
// one fenced store transaction makes the units ready and raises their epochs. A failure while
// warming (admission) gives the units back; one after a transfer throws the half-loaded units
// away and loads the same batch again.
// State: main thread only (the tick gate calls the step once per attempted tick).
#include "engine/base.h"

constexpr s64 SIMULATION_UNIT_HYDRATION_JOB_LIMIT = 8;

// True when nothing is pending or the pending units were just committed.
bool server_update_simulation_unit_hydration();
bool server_commit_hydrated_simulation_units();
bool server_retry_failed_transfer_hydration();
