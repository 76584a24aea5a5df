#pragma once
// Simulation units: squares of chunks that one worker simulates per tick, their storage (the
// tilemap's unit tables) and the worker context that confines a job to its own unit.
// State: the tables are main thread only and do not change during the unit phase, when
// workers may read them; a unit's payload belongs to its worker during its job and to the
// main thread otherwise; `simulation_unit_worker` is per thread.
#include <vector>

#include "engine/bucket_array.h"
#include "engine/hash_table.h"
#include "engine/math.h"
#include "game/entity/entity_storage.h"
#include "game/simulation/changes/change_journal.h"
#include "generated/records.h"

// A resident quorl waiting at the unit's edge for a node that could not take it: the tick from
// which it may ask the store again, and the wait that set it (doubled on each refusal).
struct Entity_Handoff_Wait {
  u64 retry_tick = 0;
  u64 wait_ticks = 0;
};

// A stack's failed hauls to one stockpile, kept in the table of the unit that saw them fail
// (haul_backoff.h).
struct Stockpile_Haul_Backoff {
  u64 stockpile_id = 0;
  u32 failures = 0;
  f64 retry_at = 0;  // scheduling-clock time before which no haul is queued again
  bool route_checked = false;
  bool route_blocked = false;  // no route from the stack to the stockpile when first checked
};

// A workshop's failed craft trees, kept likewise (haul_backoff.h).
struct Craft_Backoff {
  u32 failures = 0;
  f64 retry_at = 0;  // scheduling-clock time before which no tree is made again
};

// A release a unit job could not make because the stack lies in another unit's pool: the main
// thread makes it after the unit phase. `tool`: only a tool claim's RESERVED goes; otherwise the
// stack is dropped when carried (on `fallback` without a live carrier) or unreserved.
struct Deferred_Item_Release {
  u64 stack_id = 0;
  vec2l fallback{};
  bool tool = false;
};

struct SimulationUnit {
  SimulationUnit() = default;  // every container starts empty on the heap
  u64 id = 0;
  u64 authority_epoch = 0;  // copied into each owned chunk
  bool authoritative = false;
  bool ready = false;  // chunks hydrated; only authoritative and ready units run
  vec2l min{};         // chunk key of the lowest corner
  s64 size = 0;        // chunks per side, a power of two
  u64 tick_cost_us = 0;
  f64 tick_cost_ema_us = 0;
  u32 split_pressure_ticks = 0;
  u32 merge_pressure_ticks = 0;
  u64 topology_stable_after_tick = 0;
  Bucket_Locator storage_locator;
  EntityStorage entities;
  ItemPool item_pool;
  ItemSlotStorage world_item_slots;
  Hash_Table<u64, Stockpile> stockpiles;
  CommittedChangeJournal committed_changes;
  EconomicEventStorage economic_events;  // recorded by producers, consumed after commit
  Hash_Table<u64, Entity_Handoff_Wait> handoff_waits;  // by quorl id (entity_migration.h)
  std::vector<Deferred_Item_Release> deferred_item_releases;  // written by the unit's job (task_release.h)
  Hash_Table<u64, Stockpile_Haul_Backoff> haul_backoffs;  // by stack id (haul_backoff.h)
  Hash_Table<u64, Craft_Backoff> craft_backoffs;          // by workshop id (haul_backoff.h)
};

constexpr s32 SIMULATION_UNIT_BUCKET_SIZE = 4;

// The tilemap's unit tables. The item runtime writes `item_locators` through its locator
// writers; the unit phase re-indexes it from the unit journals.
struct Simulation_Unit_Tables {
  Bucket_Array<SimulationUnit, SIMULATION_UNIT_BUCKET_SIZE> units;  // storage order = slot order
  Hash_Table<u64, SimulationUnit*> units_by_id;
  Hash_Table<u64, ItemLocator> item_locators;  // stack id to the pool that holds it
};
extern Simulation_Unit_Tables unit_tables;

// This node's copy of the world topology revision; starts at 1, never 0.
extern u64 simulation_topology_revision;

// The unit whose job runs on this thread; null on the main thread and between jobs.
extern thread_local SimulationUnit* simulation_unit_worker;

// Calls visit(SimulationUnit&) for every stored unit in storage order.
template <typename Visit>
void for_each_simulation_unit(Visit visit) {
  for (SimulationUnit& unit : unit_tables.units) visit(unit);
}

inline bool simulation_unit_runs(const SimulationUnit& unit) { return unit.authoritative && unit.ready; }

// Lets the world model ask whether a chunk's unit runs, and gives registered blocks their tiles
// (start-up; main thread).
void install_simulation_unit_world_ports();
// Lets path finding ask the unit tables (start-up; main thread).
void install_simulation_unit_navigation_ports();
