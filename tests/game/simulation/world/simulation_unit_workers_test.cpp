// The unit phase: jobs run in parallel on the worker group, confined to their own unit, and the
// main thread re-indexes entities and items from the unit journals after the barrier.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/metrics.h"
#include "game/simulation/simulation_fixture.h"
#include "support/log_capture.h"

namespace {

class Simulation_Unit_Workers_Test : public Simulation_Test {};

// Eight units side by side on the initial grid, one cow each.
// Each cow is registered to its unit, as the unit phase's runtime invariants require; the first
// may be left unregistered and frozen instead (a frozen entity is outside those invariants).
std::vector<SimulationUnit*> eight_units_with_a_cow(bool first_unregistered = false) {
  std::vector<SimulationUnit*> units;
  for (s64 i = 0; i < 8; i++) {
    SimulationUnit* unit = create_simulation_unit(0, 1, {-1 + 2 * i, -1}, 2, true);
    Cow cow;
    cow.entity.id = entity_id{u64(100 + i)};
    const bool unregistered = first_unregistered && i == 0;
    cow.entity.lifecycle_state = unregistered ? ENTITY_STATE::NONE | ENTITY_STATE::FROZEN : ENTITY_STATE::NONE;
    entity_storage_add(unit->entities, cow);
    if (!unregistered) register_entity_in_simulation_unit(100 + i, unit);
    units.push_back(unit);
  }
  return units;
}

std::atomic<s32> running_jobs{0};
std::atomic<s32> most_at_once{0};
std::atomic<s32> jobs_started{0};

TEST_F(Simulation_Unit_Workers_Test, EightJobsOverlapOnEightWorkers) {
  running_jobs = 0;
  most_at_once = 0;
  jobs_started = 0;
  // Each job holds its worker until all eight are inside a job at once (or 5 s pass), so the
  // overlap is observed structurally rather than timed.
  Stepped_Unit_Jobs::start(8, [](SimulationUnit* unit) {
    EXPECT_EQ(simulation_unit_fixed_dt, static_cast<f32>(simulation_fixed_step()));
    EXPECT_EQ(unit->entities._cow.count(), 1);
    jobs_started++;
    s32 now = ++running_jobs;
    s32 seen = most_at_once.load();
    while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (most_at_once.load() < 8 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    running_jobs--;
  });
  eight_units_with_a_cow();
  run_simulation_units_tick(static_cast<f32>(simulation_fixed_step()));
  EXPECT_EQ(jobs_started.load(), 8);
  EXPECT_EQ(most_at_once.load(), 8);
  EXPECT_EQ(server_simulation_health.unit_jobs, 8u);
  EXPECT_EQ(simulation_unit_worker, nullptr);  // the main thread never holds a unit
}

TEST_F(Simulation_Unit_Workers_Test, OnlyAuthoritativeReadyUnitsRunAndDestroyedCreaturesAreSkipped) {
  init_simulation_units_with_workers(2);
  SimulationUnit* runs = create_simulation_unit(0, 1, {-1, -1}, 2, true);
  SimulationUnit* unready = create_simulation_unit(0, 1, {1, -1}, 2, false);
  SimulationUnit* retired = create_simulation_unit(0, 1, {3, -1}, 2, true);
  retired->authoritative = false;
  for (SimulationUnit* unit : {runs, unready, retired}) {
    for (u64 i = 0; i < 3; i++) {
      Cow cow;
      cow.entity.id = entity_id{unit->id * 10 + i};
      cow.entity.lifecycle_state = i == 1 ? ENTITY_STATE::NONE | ENTITY_STATE::DESTROYED
                                 : i == 2 ? ENTITY_STATE::NONE | ENTITY_STATE::FROZEN
                                          : ENTITY_STATE::NONE;
      // Grazing: each update eats 0.25 s off the timer.
      cow.state = COW_STATE::EATING;
      cow.eatingtimer = 5.0f;
      cow.eatingspeed = 1.0f;
      entity_storage_add(unit->entities, cow);
      if (i == 0) register_entity_in_simulation_unit(unit->id * 10, unit);
    }
  }
  run_simulation_units_tick(0.25f);
  for (SimulationUnit* unit : {runs, unready, retired}) {
    for (u64 i = 0; i < 3; i++) {
      auto* cow = reinterpret_cast<Cow*>(find_entity_in_storage(unit->entities, unit->id * 10 + i));
      ASSERT_NE(cow, nullptr);
      EXPECT_FLOAT_EQ(cow->eatingtimer, unit == runs && i == 0 ? 4.75f : 5.0f) << "unit " << unit->id << " cow " << i;
    }
  }
  EXPECT_EQ(server_simulation_health.unit_jobs, 1u);
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

TEST_F(Simulation_Unit_Workers_Test, WorkerTouchingAnotherUnitTripsTheAssertion) {
  static SimulationUnit *intruder, *victim;
  Stepped_Unit_Jobs::start(2, [](SimulationUnit* unit) {
    // The last unit's job tries to index the first unit's cow.
    if (unit == intruder) register_entity_in_simulation_unit(100, victim);
  });
  std::vector<SimulationUnit*> units = eight_units_with_a_cow(true);
  intruder = units[7];
  victim = units[0];
  run_simulation_units_tick(0.01f);
  std::vector<std::string> asserts = Collected_Asserts::take();
  ASSERT_EQ(asserts.size(), 1u);
  EXPECT_EQ(asserts[0], tprint("worker attempted to register entity 100 in foreign SimulationUnit %", units[0]->id));
  EXPECT_EQ(tilemap.entity_to_simulation_unit.find(100), nullptr);
  EXPECT_EQ(u64(find_entity_in_storage(units[0]->entities, 100)->unit_id), 0u);
}

TEST_F(Simulation_Unit_Workers_Test, ReindexesEntitiesFromUnitJournals) {
  init_simulation_units_with_workers(2);
  SimulationUnit* a = create_simulation_unit(0, 1, {-1, -1}, 2, true);
  SimulationUnit* b = create_simulation_unit(0, 1, {1, -1}, 2, true);
  // 1: stored in a, indexed to b (it arrived in a). 2: left a, still indexed to a.
  // 3: left a, already indexed to b by someone else.
  Cow cow;
  cow.entity.id = entity_id{1};
  cow.entity.lifecycle_state = ENTITY_STATE::NONE;
  entity_storage_add(a->entities, cow);
  tilemap.entity_to_simulation_unit.set(1, b->id);
  tilemap.entity_to_simulation_unit.set(2, a->id);
  tilemap.entity_to_simulation_unit.set(3, b->id);
  for (u64 id : {1, 2, 3}) {
    CommittedWorldChange c;
    c.kind = CommittedWorldObjectKind::ENTITY;
    c.operation = CommittedWorldOperation::UPDATE;
    c.id = id;
    c.scope_id = a->id;
    record_committed_world_change(&a->committed_changes, c);
  }
  run_simulation_units_tick(0.01f);
  EXPECT_EQ(*tilemap.entity_to_simulation_unit.find(1), a->id);
  EXPECT_EQ(u64(find_entity_in_storage(a->entities, 1)->unit_id), a->id);
  EXPECT_EQ(tilemap.entity_to_simulation_unit.find(2), nullptr);
  EXPECT_EQ(*tilemap.entity_to_simulation_unit.find(3), b->id);
  // The journal stays for the commit.
  EXPECT_EQ(a->committed_changes.changes.count, 3);
}

// Entries the jobs themselves journal, on two units at once: each job names its own cow (kept),
// an entity that left it (indexed to the job's unit, or to the other unit) and one it received
// (stored, but indexed to the other unit before the tick).
TEST_F(Simulation_Unit_Workers_Test, ReindexesWhatTheJobsJournalledOnTheirWorkers) {
  static SimulationUnit* units[2];
  units[0] = create_simulation_unit(0, 1, {-1, -1}, 2, true);
  units[1] = create_simulation_unit(0, 1, {1, -1}, 2, true);
  for (s64 u = 0; u < 2; u++) {
    for (u64 id : {10 + 10 * u, 11 + 10 * u}) {
      Cow cow;
      cow.entity.id = entity_id{static_cast<u64>(id)};
      cow.entity.lifecycle_state = ENTITY_STATE::NONE;
      entity_storage_add(units[u]->entities, cow);
    }
  }
  struct Row {
    const char* name;
    u64 entity;
    u64 indexed_before;  // 0: not indexed; 1, 2: the first or second unit
    u64 indexed_after;
    s64 stored_in;  // -1: neither unit stores it
  };
  const Row rows[] = {
      {"the first unit's own cow", 10, 1, 1, 0},
      {"a cow the first unit received, indexed to the second", 11, 2, 1, 0},
      {"the second unit's own cow, not indexed yet", 20, 0, 2, 1},
      {"a cow the second unit received, indexed to the first", 21, 1, 2, 1},
      {"an entity that left the first unit is forgotten", 12, 1, 0, -1},
      {"an entity that left the second unit but is indexed to the first stays", 22, 1, 1, -1},
  };
  for (const Row& row : rows) {
    if (row.indexed_before) tilemap.entity_to_simulation_unit.set(row.entity, units[row.indexed_before - 1]->id);
  }
  // Each job journals its three entities on its worker: the entries exist only after the jobs
  // have started.
  Stepped_Unit_Jobs::start(2, [](SimulationUnit* unit) {
    const u64 base = unit == units[0] ? 10 : 20;
    for (u64 id : {base, base + 1, base + 2}) {
      CommittedWorldChange c;
      c.kind = CommittedWorldObjectKind::ENTITY;
      c.operation = CommittedWorldOperation::UPDATE;
      c.id = id;
      c.scope_id = unit->id;
      record_committed_world_change(&unit->committed_changes, c);
    }
  });
  run_simulation_units_tick(0.01f);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const u64* indexed = tilemap.entity_to_simulation_unit.find(row.entity);
    if (row.indexed_after == 0) {
      EXPECT_EQ(indexed, nullptr);
    } else {
      ASSERT_NE(indexed, nullptr);
      EXPECT_EQ(*indexed, units[row.indexed_after - 1]->id);
    }
    if (row.stored_in >= 0) {
      Entity* stored = find_entity_in_storage(units[row.stored_in]->entities, row.entity);
      ASSERT_NE(stored, nullptr);
      EXPECT_EQ(u64(stored->unit_id), units[row.stored_in]->id);
    }
  }
  EXPECT_EQ(units[0]->committed_changes.changes.count, 3);
  EXPECT_EQ(units[1]->committed_changes.changes.count, 3);
}

TEST_F(Simulation_Unit_Workers_Test, ReindexesItemPoolsFromUnitJournals) {
  init_simulation_units_with_workers(2);
  SimulationUnit* unit = create_simulation_unit(0, 1, {-1, -1}, 2, true);
  ItemStack kept;
  kept.id = 50;
  array_add(unit->item_pool.stacks, kept);
  array_add(unit->item_pool.placements, ItemPlacement{});
  ItemLocator stale;
  stale.pool_id = unit->id;
  stale.stack_index = 3;
  unit_tables.item_locators.set(51, stale);  // stack 51 left the pool during the job
  for (u64 id : {50, 51}) {
    CommittedWorldChange c;
    c.kind = CommittedWorldObjectKind::ITEM;
    c.operation = CommittedWorldOperation::MOVE;
    c.id = id;
    record_committed_world_change(&unit->committed_changes, c);
  }
  run_simulation_units_tick(0.01f);
  ASSERT_NE(unit_tables.item_locators.find(50), nullptr);
  EXPECT_EQ(unit_tables.item_locators.find(50)->pool_id, unit->id);
  EXPECT_EQ(unit_tables.item_locators.find(50)->stack_index, 0);
  EXPECT_EQ(unit_tables.item_locators.find(51), nullptr);
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

// A pool already indexed by an earlier tick: the journalled stacks still decide what goes.
TEST_F(Simulation_Unit_Workers_Test, ItemReindexOfAnAlreadyIndexedPool) {
  struct Row {
    const char* name;
    s64 departed_index;   // where stack 51's locator points, or -1 for none
    bool departed_here;   // the locator names this unit's pool (else another pool)
    bool departed_stays;  // stack 51's locator after the phase
  };
  const Row rows[] = {
      {"a departed stack indexed to another pool keeps that entry", 0, false, true},
      {"a departed stack whose entry names this pool at a slot now held by another goes", 0, true, false},
      {"a departed stack whose entry names this pool past its end goes", 5, true, false},
      {"a departed stack without an entry stays without", -1, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    init_simulation_units_with_workers(2);
    SimulationUnit* unit = create_simulation_unit(0, 1, {-1, -1}, 2, true);
    SimulationUnit* other = create_simulation_unit(0, 1, {1, -1}, 2, true);
    ItemStack kept;
    kept.id = 50;
    array_add(unit->item_pool.stacks, kept);
    array_add(unit->item_pool.placements, ItemPlacement{});
    unit_tables.item_locators.set(50, ItemLocator{unit->id, 0});
    if (row.departed_index >= 0) {
      unit_tables.item_locators.set(51, ItemLocator{row.departed_here ? unit->id : other->id, row.departed_index});
    }
    for (u64 id : {50, 51}) {
      CommittedWorldChange c;
      c.kind = CommittedWorldObjectKind::ITEM;
      c.operation = CommittedWorldOperation::MOVE;
      c.id = id;
      record_committed_world_change(&unit->committed_changes, c);
    }
    run_simulation_units_tick(0.01f);
    ASSERT_NE(unit_tables.item_locators.find(50), nullptr);
    EXPECT_EQ(unit_tables.item_locators.find(50)->pool_id, unit->id);
    EXPECT_EQ(unit_tables.item_locators.find(50)->stack_index, 0);
    EXPECT_EQ(unit_tables.item_locators.find(51) != nullptr, row.departed_stays);
    EXPECT_TRUE(Collected_Asserts::take().empty());
    TearDown();
    SetUp();
  }
}

// A pool whose placements disagree with its stacks fails the re-indexing's check even when every
// locator is already right.
TEST_F(Simulation_Unit_Workers_Test, AlreadyIndexedPoolStillFailsItsCheck) {
  init_simulation_units_with_workers(2);
  SimulationUnit* unit = create_simulation_unit(0, 1, {-1, -1}, 2, true);
  ItemStack kept;
  kept.id = 50;
  array_add(unit->item_pool.stacks, kept);  // no placement beside it
  unit_tables.item_locators.set(50, ItemLocator{unit->id, 0});
  CommittedWorldChange c;
  c.kind = CommittedWorldObjectKind::ITEM;
  c.operation = CommittedWorldOperation::MOVE;
  c.id = 50;
  record_committed_world_change(&unit->committed_changes, c);
  run_simulation_units_tick(0.01f);
  const std::vector<std::string> asserts = Collected_Asserts::take();
  ASSERT_EQ(asserts.size(), 1u);
  EXPECT_NE(asserts[0].find("post-barrier item directory reindex failed"), std::string::npos);
}

TEST_F(Simulation_Unit_Workers_Test, JobCostAverageStartsFromTheFirstSample) {
  init_simulation_units_with_workers(1);
  SimulationUnit* unit = create_simulation_unit(0, 1, {-1, -1}, 2, true);
  run_simulation_units_tick(0.01f);
  // The first sample replaces the empty average (the cost keeps only whole microseconds).
  EXPECT_GE(unit->tick_cost_ema_us, f64(unit->tick_cost_us));
  EXPECT_LT(unit->tick_cost_ema_us, f64(unit->tick_cost_us) + 1);
  unit->tick_cost_ema_us = 640;
  run_simulation_units_tick(0.01f);
  EXPECT_NEAR(unit->tick_cost_ema_us, 640 + (f64(unit->tick_cost_us) - 640) / 64, 1.0);
}

TEST_F(Simulation_Unit_Workers_Test, NoReadyUnitStillRunsReconcileAndPressure) {
  set_timed_log_all_samples(true);
  Captured_Log log(VERBOSE);
  run_simulation_units_tick(0.01f);  // no worker group needed when nothing is enqueued
  set_timed_log_all_samples(false);
  EXPECT_EQ(log.count_containing(":simulation_units_reconcile_journals="), 1u);
  EXPECT_EQ(log.count_containing(":simulation_units_update_pressure="), 1u);
  EXPECT_EQ(simulation_unit_fixed_dt, 0.01f);
}

}  // namespace

namespace {

class Animal_Tick_Test : public Simulation_Test {};

// The animal updates run on the unit's worker and write the animal back: a grazing cow and pig
// each eat for one step.
TEST_F(Animal_Tick_Test, TheUnitTickRunsTheAnimalUpdates) {
  init_simulation_units_with_workers(1);
  SimulationUnit* unit = create_simulation_unit(0, 1, {-1, -1}, 2, true);
  Cow cow;
  cow.entity.id = entity_id{u64(300)};
  cow.entity.lifecycle_state = ENTITY_STATE::NONE;
  cow.state = COW_STATE::EATING;
  cow.eatingtimer = 5.0f;
  cow.eatingspeed = 1.0f;
  entity_storage_add(unit->entities, cow);
  Pig pig;
  pig.entity.id = entity_id{u64(301)};
  pig.entity.lifecycle_state = ENTITY_STATE::NONE;
  pig.state = PIG_STATE::EATING;
  pig.eatingtimer = 5.0f;
  pig.eatingspeed = 2.0f;
  entity_storage_add(unit->entities, pig);
  register_entity_in_simulation_unit(300, unit);
  register_entity_in_simulation_unit(301, unit);

  const f32 dt = static_cast<f32>(simulation_fixed_step());
  run_simulation_units_tick(dt);
  auto* ticked_cow = reinterpret_cast<Cow*>(find_entity_in_storage(unit->entities, u64(300)));
  auto* ticked_pig = reinterpret_cast<Pig*>(find_entity_in_storage(unit->entities, u64(301)));
  ASSERT_NE(ticked_cow, nullptr);
  ASSERT_NE(ticked_pig, nullptr);
  EXPECT_FLOAT_EQ(ticked_cow->eatingtimer, 5.0f - dt);
  EXPECT_FLOAT_EQ(ticked_pig->eatingtimer, 5.0f - 2.0f * dt);
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

}  // namespace
