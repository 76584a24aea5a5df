/*
 * Each test starts from the same state, because SetUp rebuilds it and TearDown takes it down
 * again. The base fixture comes up first, then block-default lookups are redirected through a port
 * to a static table, and only then is the unit built and its tiles filled. Tests change terrain
 * with set_tile and check what a command committed with journal_count. The temporary root lives
 * for the whole suite, while the item runtime, the player and the task manager are set up per
 * test.
 */
#pragma once
// A small world for the world-command executors: one authoritative, ready unit of 2 x 2 chunks
// from chunk (0, 0), every tile GRASS, block defaults from an in-test table (a bed is two tiles
// wide), the creatures' default objects, a fake item runtime and one player, id 5.
#include "command_fixture.h"
#include "game/entity/creatures.h"
#include "game/object/default_objects.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/model/task_manager.h"
#include "game/world/world_ports.h"
#include "item_runtime_watch.h"
#include "support/game_root_fixture.h"

class World_Command_Test : public Command_Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new Temporary_Game_Root();
    register_entity_cdos();
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override {
    Command_Test::SetUp();
    // The table is static and outlives a test, so it is replaced here to drop anything an earlier
    // test changed in it.
    defaults() = Block_Defaults{};
    defaults().bed.block.footprint = {2, 1};
    world_ports().block_cdo = test_block_cdo;
    unit = make_unit_with_chunks({0, 0}, 2);
    for (Chunk& chunk : tilemap.chunk_storage) {
      for (TILE_TYPE& tile : chunk.tiles) tile = TILE_TYPE::GRASS;
    }
    items = new Item_Runtime_Watch();
    player = add_player(PLAYER);
    init_task_manager(&task_manager);
  }
  void TearDown() override {
    // The execution runtimes go while the units and their entity storages can still be walked,
    // before the task manager and the base fixture are torn down.
    for_each_simulation_unit([](SimulationUnit& each) {
      for_each_entity_in_storage(each.entities, [](Entity& e) { destroy_entity_execution_runtime(&e); });
    });
    deinit_task_manager(&task_manager);
    delete items;
    items = nullptr;
    world_ports().block_cdo = &::block_cdo;
    Command_Test::TearDown();
  }

  static void set_tile(vec2l tile, TILE_TYPE type) {
    // The tile must lie in an existing chunk, since the pointer is used unchecked. Tile (33, 2) is
    // in chunk (1, 0) at index 2 * 32 + 1 = 65.
    Chunk* chunk = get_chunk(world_tile{tile});
    chunk->tiles[(tile.y & 31) * 32 + (tile.x & 31)] = type;
  }
  // Entries of the unit journal and the host journal of a kind.
  static s64 journal_count(CommittedWorldObjectKind kind, CommittedWorldOperation operation) {
    s64 n = 0;
    auto count = [&](const CommittedChangeJournal& journal) {
      // The comparison is a bool, so a change adds 1 only if both its kind and its operation
      // match.
      for (const CommittedWorldChange& change : journal.changes) n += change.kind == kind && change.operation == operation;
    };
    for_each_simulation_unit([&](SimulationUnit& each) { count(each.committed_changes); });
    count(game_simulation.authoritative_host.committed_changes);
    return n;
  }

  static constexpr u64 PLAYER = 5;
  SimulationUnit* unit = nullptr;
  Player* player = nullptr;
  Item_Runtime_Watch* items = nullptr;

 private:
  struct Block_Defaults {
    Bed bed;
    Wall wall;
    Flag flag;
    Workshop workshop;
    Exchange exchange;
    Wheat wheat;
    Tree tree;
    IronOre ore;
    Bush bush;
  };
  static Block_Defaults& defaults() {
    static Block_Defaults table;
    return table;
  }
  static const Block* test_block_cdo(const Type_Info* kind) {
    Block_Defaults& d = defaults();
    if (kind == &type_info_Bed) return &d.bed.block;
    if (kind == &type_info_Wall) return &d.wall.block;
    if (kind == &type_info_Flag) return &d.flag.block;
    if (kind == &type_info_Workshop) return &d.workshop.block;
    if (kind == &type_info_Exchange) return &d.exchange.block;
    if (kind == &type_info_Wheat) return &d.wheat.block;
    if (kind == &type_info_Tree) return &d.tree.block;
    if (kind == &type_info_IronOre) return &d.ore.block;
    if (kind == &type_info_Bush) return &d.bush.block;
    return nullptr;
  }
  static inline Temporary_Game_Root* root_ = nullptr;
};
