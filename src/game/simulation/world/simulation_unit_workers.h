#pragma once
// The unit phase of the tick: every authoritative and ready unit runs as one job on the
// simulation-unit worker group, then the main thread waits at a barrier and re-indexes the
// entities and items the jobs journalled.
// State: the group and its globals are started and stopped on the main thread; during the
// unit phase each job owns its unit (and reads `simulation_unit_fixed_dt`).
#include <semaphore>

#include "engine/base.h"
#include "engine/thread_group.h"
#include "generated/records.h"

struct SimulationUnit;
struct Chunk;

extern Thread_Group simulation_unit_workers;
// Released once per phase, by the job that finishes last.
extern std::counting_semaphore<> simulation_unit_work_done;
extern f32 simulation_unit_fixed_dt;

constexpr size_t SIMULATION_UNIT_WORKER_TEMPORARY_BYTES = 16384;

// Starts one worker per processor (at least 1).
void init_simulation_units();
// As init_simulation_units with an explicit worker count (benchmarks compare counts).
void init_simulation_units_with_workers(s32 worker_count);
// As above with another job procedure (a test or benchmark wrapping simulate_simulation_unit_async).
void init_simulation_units_with_workers(s32 worker_count, Thread_Group_Proc job, const char* name);
void shutdown_simulation_units();

void run_simulation_units_tick(f32 fixed_step);

Thread_Continue_Status simulate_simulation_unit_async(Thread_Group* workers, Thread_Group_Worker* thread, void* work);
void simulate_simulation_unit(SimulationUnit* unit);
void update_simulation_unit(SimulationUnit* unit, f32 dt);
void pre_update_simulation_unit(SimulationUnit* unit);
void post_update_simulation_unit(SimulationUnit* unit);
void update_chunk(Chunk* chunk, f32 dt);
void pre_update_chunk(Chunk* chunk);
void post_update_chunk(Chunk* chunk);

// True when the unit's job of the phase just run found every live entity and world item slot of
// the unit inside its square (and nothing has been journalled since); answers true once, then
// false until the unit's next job. The crossers step after the phase skips such a unit when no
// other unit shares its square.
bool simulation_unit_job_left_nothing_outside(const SimulationUnit* unit);

// The pool-and-locator agreement check after the barrier's re-indexing (the full check with
// holders and slots is validate_item_pool, over the item storage port).
bool validate_item_pool_locators(u64 unit_id);
