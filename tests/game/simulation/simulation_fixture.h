#pragma once
// A clean simulation world per test: empty tilemap and unit tables, zeroed tick state and
// health counters, the clock at its start, default ports, and assertion reports collected instead of aborting.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/assert.h"
#include "engine/memory.h"
#include "game/world/chunk.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/inventory/item_storage_target.h"
#include "game/simulation/market/exchange_market.h"
#include "game/simulation/simulation_gate.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/tasks/task_failure_counters.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_unit_workers.h"
#include "game/simulation/world/simulation_units.h"

// Assertion reports from any thread, in arrival order.
struct Collected_Asserts {
  static inline std::mutex mutex;
  static inline std::vector<std::string> messages;
  static bool hook(std::string_view message, bool) {
    std::lock_guard lock(mutex);
    messages.emplace_back(message);
    return true;
  }
  static std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(messages, {});
  }
};

// Starts the unit phase's worker group with `step` run on each job's worker, as the job's unit,
// just before the unit's real job: the code a creature's update would run, for tests of what a
// job may touch and of how the jobs overlap.
struct Stepped_Unit_Jobs {
  static inline void (*step)(SimulationUnit* unit) = nullptr;
  static Thread_Continue_Status job(Thread_Group* group, Thread_Group_Worker* worker, void* work) {
    auto* unit = static_cast<SimulationUnit*>(work);
    simulation_unit_worker = unit;
    step(unit);
    simulation_unit_worker = nullptr;
    return simulate_simulation_unit_async(group, worker, work);
  }
  static void start(s32 workers, void (*each_job)(SimulationUnit* unit)) {
    step = each_job;
    init_simulation_units_with_workers(workers, job, "Stepped simulation units");
  }
};

// Allocators that carry a name and report it when memory is given back through them: a block
// whose arrays use one shows that its runtime really let go, and in which order.
struct Named_Release_Allocators {
  static inline std::vector<std::string> released;
  std::vector<std::unique_ptr<std::string>> names;

  Allocator named(const std::string& name) {
    names.push_back(std::make_unique<std::string>(name));
    return Allocator{allocate, reallocate, release, names.back().get()};
  }
  // A workshop with one order and an exchange with one fill, each under its own name.
  Workshop workshop(u64 id) {
    Workshop workshop;
    workshop.block.id = id;
    workshop.orders.allocator = named("workshop " + std::to_string(id));
    array_add(workshop.orders, CraftOrder{});
    return workshop;
  }
  Exchange exchange(u64 id);

 private:
  static void* allocate(void*, size_t size, size_t alignment) { return heap_allocator().alloc(size, alignment); }
  static void* reallocate(void*, void* memory, size_t old_size, size_t new_size, size_t alignment) {
    return heap_allocator().realloc(memory, old_size, new_size, alignment);
  }
  static void release(void* name, void* memory, size_t size) {
    released.push_back(*static_cast<const std::string*>(name));
    heap_allocator().free(memory, size);
  }
};

inline Exchange Named_Release_Allocators::exchange(u64 id) {
  Exchange exchange;
  exchange.block.id = id;
  OrderBook* book = get_orderbook(&exchange, static_cast<ITEM_TYPE>(1));
  book->fillbook.allocator = named("exchange " + std::to_string(id));
  array_add(book->fillbook, Transaction{});
  return exchange;
}

class Simulation_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_hook_ = get_assert_hook();
    set_assert_hook(Collected_Asserts::hook);
    Collected_Asserts::take();
    reset_world();
    saved_item_port_ = item_storage_port();
    install_item_storage_target();
    configure_standalone_persistent_id_allocator(game_simulation.runtime.persistent_id_allocator);
  }
  void TearDown() override {
    shutdown_simulation_units();
    reset_world();
    set_assert_hook(saved_hook_);
    item_storage_port() = saved_item_port_;
  }

  static void reset_world() {
    reset_tilemap_simulation_unit_storage();
    reset_tilemap_chunk_storage();
    tilemap.block_to_chunk.clear();
    free_committed_change_journal(&game_simulation.authoritative_host.committed_changes);
    game_simulation.authoritative_host.initialized = false;
    game_simulation.simulation_accumulator = 0;
    game_simulation.simulation_dropped_seconds = 0;
    game_simulation.simulation_tick = 0;
    game_simulation.authoritative_scheduling_seconds = 0;
    game_simulation.runtime.craftorder_count = 0;
    server_simulation_health = {};
    reset_task_failure_counters();
    single_node_gate = {};
    simulation_tick_port = default_simulation_tick_port();
    game_simulation.world_clock = {};
    install_simulation_unit_world_ports();
  }

  // An authoritative unit with every chunk of its square loaded (READY) and assigned to it.
  static SimulationUnit* make_unit_with_chunks(vec2l min, s64 size, bool ready = true) {
    SimulationUnit* unit = create_simulation_unit(0, 1, min, size, ready);
    if (!unit) return nullptr;
    for (s64 y = 0; y < size; y++) {
      for (s64 x = 0; x < size; x++) {
        Chunk* chunk = init_chunk(make_chunk_key(min.x + x, min.y + y));
        chunk->generation_state = ChunkGenerationState::READY;
        assign_chunk_to_simulation_unit(chunk, unit);
      }
    }
    return unit;
  }

  // A cow stored in the unit and indexed to it.
  static Entity* add_cow(SimulationUnit* unit, u64 id, vec2 position) {
    Cow cow;
    cow.entity.id = entity_id{id};
    cow.entity.p = world_pos{position};
    cow.entity.lifecycle_state = ENTITY_STATE::NONE;
    entity_storage_add(unit->entities, cow);
    register_entity_in_simulation_unit(id, unit);
    return find_entity_in_storage(unit->entities, id);
  }

  Assert_Hook saved_hook_ = nullptr;
  Item_Storage_Port saved_item_port_{};
};
