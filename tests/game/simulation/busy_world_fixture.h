#pragma once
// The fixture of the tests that tick a busy world of cutting, mining, hauling and walking quorls:
// default objects from the initialisers in a temporary root, a world cleared after each test,
// and the helpers that lay it out.
#include <gtest/gtest.h>

#include "game/block/block_world.h"
#include "game/domain/players.h"
#include "game/entity/entity_storage.h"
#include "game/model/task_manager.h"
#include "game/navigation/navigation_ports.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/simulation_fixture.h"
#include "game/simulation/tasks/task_persistence.h"
#include "game/simulation/tasks/task_repository.h"
#include "game/simulation/world/chunk_navigation_refresh.h"
#include "game/simulation/world/entity_lookup.h"
#include "support/game_root_fixture.h"

// Nothing is cut down or mined out during a run.
constexpr s32 BUSY_WORLD_BLOCK_HEALTH = 1'000'000;

class Busy_World_Fixture : public Simulation_Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new Temporary_Game_Root();
    register_item_cdos();
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  static inline Temporary_Game_Root* root_ = nullptr;

  void TearDown() override {
    clear_world();
    Simulation_Test::TearDown();
  }

  static void clear_world() {
    shutdown_simulation_units();
    for_each_simulation_unit([](SimulationUnit& unit) {
      for_each_entity_in_storage(unit.entities, [](Entity& e) { destroy_entity_execution_runtime(&e); });
    });
    deinit_task_manager(&task_manager);
    task_persistence_states.clear();
    authoritative_players.clear();
    reset_chunk_navigation_summaries();
    task_store_port = default_task_store_port();
    chunk_navigation_store_port = {};
    reset_world();
  }

  static u64 next_id() { return allocate_persistent_id(game_simulation.runtime.persistent_id_allocator); }

  template <typename Kind>
  static u64 add_block(world_tile at) {
    Kind block{};
    block.block.id = next_id();
    block.block.pos = vec2l(at);
    block.block.health = BUSY_WORLD_BLOCK_HEALTH;
    EXPECT_TRUE(insert_block_into_world_storage(get_chunk(world_tile_chunk(at)), block));
    return block.block.id;
  }

  template <typename Kind>
  static Kind* add_root(u64 owner, world_tile location) {
    Kind record{};
    init_task(&record.task, &task_manager, owner, 0);
    record.task.location = location;
    return task_add_root(&task_manager, record);
  }

  // Every claim is accepted at once, as the store answers when nothing competes.
  static Task_Claim_Result accept_claim(Task* task, Quorl*, SimulationUnit*) {
    Task_Claim_Result result;
    result.ok = true;
    result.revision = task->revision + 1;
    return result;
  }
};
