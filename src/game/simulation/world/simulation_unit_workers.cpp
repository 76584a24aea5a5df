// The simulation-unit worker group and the unit phase. The group is main thread only; each
// job owns its unit for the job's duration.
#include "game/simulation/world/simulation_unit_workers.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <source_location>
#include <vector>

#include "engine/assert.h"
#include "engine/log/log.h"
#include "engine/memory.h"
#include "engine/metrics.h"
#include "engine/timing.h"
#include "game/world/coordinates.h"
#include "game/simulation/creatures/animal_update.h"
#include "game/simulation/creatures/quorl_update.h"
#include "game/simulation/world/chunk_runtime_invariants.h"
#include "game/simulation/world/resource_blocks.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_unit_rebalance.h"
#include "game/simulation/world/simulation_units.h"

Thread_Group simulation_unit_workers;
std::counting_semaphore<> simulation_unit_work_done{0};
f32 simulation_unit_fixed_dt = 0;

namespace {

// Jobs of the phase not yet finished. The job that finishes last releases the barrier, so the
// main thread wakes once per phase instead of once per unit.
std::atomic<s64> unit_jobs_outstanding{0};

constexpr std::string_view PROCEDURE = "run_simulation_units_tick";
#define unit_phase_section(label) \
  Timed_Section QUORLS_TIMED_CONCAT(section_, __LINE__) { std::source_location::current(), PROCEDURE, label }

bool entity_runs(const Entity& entity) {
  return !has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED) &&
         !has_flag(entity.lifecycle_state, ENTITY_STATE::FROZEN);
}

// What each job found about the entities its journal names, for the re-indexing after the
// barrier: per journal entry, whether the unit still stores that entity. The job fills its own
// record on its worker, so the serial re-indexing need not look every entity up again.
// The job also reads the global indexes (nothing writes them during the phase) to tell when the
// re-indexing would change nothing, and whether anything of its unit lies outside the square:
// in the usual tick nothing crossed, and the main thread then skips the unit.
struct Journal_Residency {
  SimulationUnit* unit = nullptr;
  s64 covered = -1;  // journal entries the job looked at; -1 until it has
  std::vector<u8> held;
  bool entities_settled = false;  // every journalled entity's index entry is already right
  bool items_settled = false;     // the pool's locators are right and none is to be removed
  bool none_outside = false;      // every live entity and world item slot inside the square
};
// One record per running unit, in storage order; sized on the main thread before the enqueue
// and not resized until the next one, so each job writes only its own record.
std::vector<Journal_Residency> journal_residency;

void prepare_journal_residency() {
  size_t running = 0;
  for_each_simulation_unit([&](SimulationUnit& unit) { running += simulation_unit_runs(unit) ? 1 : 0; });
  if (journal_residency.size() < running) journal_residency.resize(running);
  size_t i = 0;
  for_each_simulation_unit([&](SimulationUnit& unit) {
    if (!simulation_unit_runs(unit)) return;
    journal_residency[i].unit = &unit;
    journal_residency[i].covered = -1;
    i++;
  });
  for (; i < journal_residency.size(); i++) journal_residency[i].unit = nullptr;
}

// The pool's locators as the re-indexing would write them, and the validation it asserts.
bool pool_already_indexed(const SimulationUnit& unit) {
  const ItemPool& pool = unit.item_pool;
  if (pool.placements.count != pool.stacks.count) return false;
  for (s64 i = 0; i < pool.stacks.count; i++) {
    const ItemLocator* locator = unit_tables.item_locators.find(pool.stacks[i].id);
    if (!locator || locator->pool_id != unit.id || locator->stack_index != i) return false;
  }
  return true;
}

// With the pool already indexed: whether a journalled stack the pool no longer holds still has
// a locator naming this unit's pool (which the re-indexing removes).
bool departed_stack_indexed_here(const SimulationUnit& unit, u64 stack_id) {
  const ItemLocator* locator = unit_tables.item_locators.find(stack_id);
  if (!locator || locator->pool_id != unit.id) return false;
  const ItemPool& pool = unit.item_pool;
  const bool held = locator->stack_index >= 0 && locator->stack_index < pool.stacks.count &&
                    pool.stacks[locator->stack_index].id == stack_id;
  return !held;
}

template <typename Records>
bool all_inside(const SimulationUnit& unit, const Records& records) {
  for (const auto& record : records) {
    if (!entity_runs(record.entity)) continue;
    // A creature waiting at the border for its hand-off stands inside, yet must reach the move.
    if (record.entity.handoff_pending || !simulation_unit_contains_chunk(&unit, world_to_chunk(record.entity.p))) {
      return false;
    }
  }
  return true;
}

bool nothing_outside(const SimulationUnit& unit) {
  if (!all_inside(unit, unit.entities._cart) || !all_inside(unit, unit.entities._cow) ||
      !all_inside(unit, unit.entities._quorl) || !all_inside(unit, unit.entities._pig)) {
    return false;
  }
  for (const ItemSlot& slot : unit.world_item_slots.slots) {
    if (!simulation_unit_contains_chunk(&unit, world_tile_chunk(slot.pos))) return false;
  }
  return true;
}

// On the job's worker, after the unit's update: the unit's own storage and journal, and reads
// of the global indexes.
void note_journal_residency(SimulationUnit* unit) {
  for (Journal_Residency& record : journal_residency) {
    if (record.unit != unit) continue;
    const Array<CommittedWorldChange>& changes = unit->committed_changes.changes;
    record.held.assign(static_cast<size_t>(changes.count), 0);
    bool entities_settled = true, items_changed = false;
    for (s64 i = 0; i < changes.count; i++) {
      if (changes[i].kind == CommittedWorldObjectKind::ITEM) items_changed = true;
      if (changes[i].kind != CommittedWorldObjectKind::ENTITY) continue;
      const u64* indexed = tilemap.entity_to_simulation_unit.find(changes[i].id);
      const bool indexed_here = indexed && *indexed == unit->id;
      if (Entity* entity = find_entity_in_storage(unit->entities, changes[i].id)) {
        entity->unit_id = simulation_unit_id{unit->id};
        record.held[static_cast<size_t>(i)] = 1;
        if (!indexed_here) entities_settled = false;
      } else if (indexed_here) {
        entities_settled = false;
      }
    }
    bool items_settled = !items_changed;
    if (items_changed && pool_already_indexed(*unit)) {
      items_settled = true;
      for (s64 i = 0; i < changes.count && items_settled; i++) {
        if (changes[i].kind == CommittedWorldObjectKind::ITEM && departed_stack_indexed_here(*unit, changes[i].id)) {
          items_settled = false;
        }
      }
    }
    record.entities_settled = entities_settled;
    record.items_settled = items_settled;
    record.none_outside = nothing_outside(*unit);
    record.covered = changes.count;
    return;
  }
}

// Expected job time each woken worker should have before one more is worth its wake-up: a
// woken worker costs the main thread a wake and the phase a start-up, which short jobs on a
// small world do not repay.
constexpr f64 UNIT_WORK_PER_WOKEN_WORKER_US = 250;

// The running units, costliest first by their average job time (storage order among equals):
// the phase ends with its slowest job, so the long ones must not start last.
std::vector<void*> units_to_run;

// From the units' average job times (all workers while any unit has none yet).
s32 workers_worth_waking() {
  f64 expected_us = 0;
  for (void* item : units_to_run) {
    const f64 cost = static_cast<SimulationUnit*>(item)->tick_cost_ema_us;
    if (cost <= 0) return 0;
    expected_us += cost;
  }
  return std::max(1, static_cast<s32>(std::ceil(expected_us / UNIT_WORK_PER_WOKEN_WORKER_US)));
}

s64 enqueue_ready_units() {
  unit_phase_section("simulation_units_enqueue");
  prepare_journal_residency();
  units_to_run.clear();
  for_each_simulation_unit([&](SimulationUnit& unit) {
    if (!simulation_unit_runs(unit)) return;
    quorls_assert(simulation_unit_workers.running(), "SimulationUnit % ready but the unit workers are not started", unit.id);
    units_to_run.push_back(&unit);
  });
  std::stable_sort(units_to_run.begin(), units_to_run.end(), [](void* a, void* b) {
    return static_cast<SimulationUnit*>(a)->tick_cost_ema_us > static_cast<SimulationUnit*>(b)->tick_cost_ema_us;
  });
  unit_jobs_outstanding.store(static_cast<s64>(units_to_run.size()), std::memory_order_relaxed);
  simulation_unit_workers.add_work_in_order(units_to_run.data(), static_cast<s64>(units_to_run.size()),
                                            workers_worth_waking());
  return static_cast<s64>(units_to_run.size());
}

void wait_for_unit_jobs(s64 enqueued) {
  {
    unit_phase_section("simulation_units_worker_barrier");
    if (enqueued > 0) simulation_unit_work_done.acquire();
  }
  unit_phase_section("simulation_units_completion_drain");
  // Each worker hands its finished unit in after the count above reaches zero; wait for the
  // hand-ins rather than poll for them under the lock the workers need.
  std::vector<void*> completed;
  s64 collected = 0;
  while (collected < enqueued) {
    completed.clear();
    const s64 taken = simulation_unit_workers.wait_for_completed_work(completed, enqueued - collected,
                                                                      enqueued - collected);
    if (taken == 0) break;  // every worker has stopped
    collected += taken;
  }
}

void count_unit_job(const SimulationUnit& unit) {
  Server_Simulation_Health& health = server_simulation_health;
  health.unit_jobs++;
  health.unit_job_total_us += unit.tick_cost_us;
  if (unit.tick_cost_us > health.unit_job_max_us) {
    health.unit_job_max_us = unit.tick_cost_us;
    health.slowest_unit_id = unit.id;
  }
}

// An entity the job journalled: its unit is the one that stores it now; an entry that still
// names this unit for an entity it no longer holds is dropped (it left or was destroyed).
void forget_departed_entity(const SimulationUnit& unit, u64 entity_id) {
  const u64* indexed = tilemap.entity_to_simulation_unit.find(entity_id);
  if (indexed && *indexed == unit.id) tilemap.entity_to_simulation_unit.remove(entity_id);
}

void reconcile_journalled_entity(SimulationUnit& unit, u64 entity_id) {
  if (Entity* entity = find_entity_in_storage(unit.entities, entity_id)) {
    entity->unit_id = simulation_unit_id{unit.id};
    tilemap.entity_to_simulation_unit.set(entity_id, unit.id);
    return;
  }
  forget_departed_entity(unit, entity_id);
}

bool pool_holds_stack(const SimulationUnit& unit, u64 stack_id) {
  for (const ItemStack& stack : unit.item_pool.stacks) {
    if (stack.id == stack_id) return true;
  }
  return false;
}

// Brings the global entity and item indexes up to date with what the unit's job journalled.
// `residency`: what the unit's job found, when it covers the whole journal (it always does
// after a job; nothing writes the journal between the job's end and this step).
void reconcile_unit_journal(SimulationUnit& unit, const Journal_Residency* residency) {
  const Array<CommittedWorldChange>& changes = unit.committed_changes.changes;
  if (residency && (residency->unit != &unit || residency->covered != changes.count)) residency = nullptr;
  // What the job found already right stays as it is; no other unit's re-indexing writes an entry
  // that names this unit, so it is still right now.
  const bool skip_entities = residency && residency->entities_settled;
  const bool skip_items = residency && residency->items_settled;
  if (skip_entities && skip_items) return;
  bool reindex_pool = false;
  for (s64 i = 0; i < changes.count; i++) {
    const CommittedWorldChange& change = changes[i];
    if (change.kind == CommittedWorldObjectKind::ENTITY) {
      if (skip_entities) continue;
      if (!residency) {
        reconcile_journalled_entity(unit, change.id);
      } else if (residency->held[static_cast<size_t>(i)]) {
        tilemap.entity_to_simulation_unit.set(change.id, unit.id);  // the job set its unit_id
      } else {
        forget_departed_entity(unit, change.id);
      }
    } else if (change.kind == CommittedWorldObjectKind::ITEM && !skip_items) {
      reindex_pool = true;
      const ItemLocator* locator = unit_tables.item_locators.find(change.id);
      if (!pool_holds_stack(unit, change.id) && locator && locator->pool_id == unit.id) {
        unit_tables.item_locators.remove(change.id);
      }
    }
  }
  if (!reindex_pool) return;
  for (s64 i = 0; i < unit.item_pool.stacks.count; i++) {
    ItemLocator locator;
    locator.pool_id = unit.id;
    locator.stack_index = i;
    unit_tables.item_locators.set(unit.item_pool.stacks[i].id, locator);
  }
  bool valid = validate_item_pool_locators(unit.id);
  quorls_assert(valid, "post-barrier item directory reindex failed for SimulationUnit %", unit.id);
}

// The kind's own tick for every creature that is neither DESTROYED nor FROZEN.
template <typename Creature>
void update_entities(Bucket_Array<Creature, ENTITY_STORAGE_BUCKET_SIZE>& creatures, f32 dt) {
  for (Creature& creature : creatures) {
    if (entity_runs(creature.entity)) update(creature, dt);
  }
}

}  // namespace

bool simulation_unit_job_left_nothing_outside(const SimulationUnit* unit) {
  for (Journal_Residency& record : journal_residency) {
    if (record.unit != unit) continue;
    const bool none = record.covered == unit->committed_changes.changes.count && record.none_outside;
    record.none_outside = false;  // true only once, for the step right after the phase
    return none;
  }
  return false;
}

void init_simulation_units() {
  s32 processors = processor_count();
  init_simulation_units_with_workers(processors < 2 ? 1 : processors);
}

void init_simulation_units_with_workers(s32 worker_count) {
  init_simulation_units_with_workers(worker_count, simulate_simulation_unit_async, "Simulation units");
}

void init_simulation_units_with_workers(s32 worker_count, Thread_Group_Proc job, const char* name) {
  if (worker_count < 1) worker_count = 1;
  install_simulation_unit_world_ports();
  install_simulation_unit_navigation_ports();
  simulation_unit_fixed_dt = 0;
  // Nothing waits on the semaphore between phases, so it is empty here.
  while (simulation_unit_work_done.try_acquire()) {
  }
  Thread_Group_Config config;
  config.thread_count = worker_count;
  config.proc = job;
  config.enable_work_stealing = true;
  config.temporary_storage_size = SIMULATION_UNIT_WORKER_TEMPORARY_BYTES;
  config.name = name;
  config.logging = false;
  simulation_unit_workers.start(config);
  log_verbose(Log_Subsystem::NONE, "simulation.units workers=%", worker_count);
}

void shutdown_simulation_units() {
  simulation_unit_workers.shutdown();
  while (simulation_unit_work_done.try_acquire()) {
  }
  simulation_unit_fixed_dt = 0;
}

void run_simulation_units_tick(f32 fixed_step) {
  validate_chunk_runtime_invariants();
  simulation_unit_fixed_dt = fixed_step;
  s64 enqueued = enqueue_ready_units();
  wait_for_unit_jobs(enqueued);
  {
    unit_phase_section("simulation_units_reconcile_journals");
    size_t running = 0;
    for_each_simulation_unit([&](SimulationUnit& unit) {
      if (!simulation_unit_runs(unit)) return;
      count_unit_job(unit);
      reconcile_unit_journal(unit, running < journal_residency.size() ? &journal_residency[running] : nullptr);
      running++;
    });
  }
  unit_phase_section("simulation_units_update_pressure");
  update_simulation_unit_pressure();
}

Thread_Continue_Status simulate_simulation_unit_async(Thread_Group*, Thread_Group_Worker*, void* work) {
  apply_project_log_level_to_context(static_cast<u8>(project_logger_data.level));
  auto* unit = static_cast<SimulationUnit*>(work);
  quorls_assert(simulation_unit_worker == nullptr, "SimulationUnit % job nested inside the job of SimulationUnit %",
                unit->id, simulation_unit_worker ? simulation_unit_worker->id : 0);
  simulation_unit_worker = unit;
  simulate_simulation_unit(unit);
  note_journal_residency(unit);
  simulation_unit_worker = nullptr;
  reset_temporary_storage();
  if (unit_jobs_outstanding.fetch_sub(1, std::memory_order_acq_rel) == 1) simulation_unit_work_done.release();
  return Thread_Continue_Status::CONTINUE;
}

void simulate_simulation_unit(SimulationUnit* unit) {
  f64 start = seconds_since_init();
  pre_update_simulation_unit(unit);
  update_simulation_unit(unit, simulation_unit_fixed_dt);
  post_update_simulation_unit(unit);
  f64 sample = (seconds_since_init() - start) * 1000000.0;
  if (sample < 0) sample = 0;
  unit->tick_cost_us = static_cast<u64>(sample);
  if (unit->tick_cost_ema_us <= 0) {
    unit->tick_cost_ema_us = sample;
  } else {
    unit->tick_cost_ema_us += (sample - unit->tick_cost_ema_us) * 0.015625;
  }
}

void update_simulation_unit(SimulationUnit* unit, f32 dt) {
  update_entities(unit->entities._cow, dt);
  update_entities(unit->entities._quorl, dt);
  update_entities(unit->entities._pig, dt);
  // Carts have no per-tick update.
  for_each_unit_chunk(unit, [dt](Chunk* chunk) { update_chunk(chunk, dt); });
}

void pre_update_simulation_unit(SimulationUnit* unit) {
  for_each_unit_chunk(unit, [](Chunk* chunk) { pre_update_chunk(chunk); });
}

void post_update_simulation_unit(SimulationUnit* unit) {
  for_each_unit_chunk(unit, [](Chunk* chunk) { post_update_chunk(chunk); });
}

void update_chunk(Chunk* chunk, f32 dt) {
  for_each_stored_block(chunk->blocks, [dt](Block& block) {
    if (!has_flag(block.state, BLOCK_STATE::DESTROYED)) update_resource_block(&block, dt);
  });
}

void pre_update_chunk(Chunk*) {}
void post_update_chunk(Chunk*) {}

bool validate_item_pool_locators(u64 unit_id) {
  SimulationUnit* const* found = unit_tables.units_by_id.find(unit_id);
  if (!found) return false;
  const ItemPool& pool = (*found)->item_pool;
  if (pool.placements.count != pool.stacks.count) return false;
  for (s64 i = 0; i < pool.stacks.count; i++) {
    const ItemLocator* locator = unit_tables.item_locators.find(pool.stacks[i].id);
    if (!locator || locator->pool_id != unit_id || locator->stack_index != i) return false;
  }
  return true;
}
