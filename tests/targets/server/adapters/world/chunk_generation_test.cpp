// Chunk generation against the real database: the generation workers (two here, each on its
// own connection) generate a chunk of an authoritative unit and prefetch its stored rows; the
// main thread integrates it. Covers queuing once, stale results, stored generated creatures
// (deleted or changed) winning over the generator, player objects and an exchange's book coming
// back, the failures that leave a chunk failed, and the stop.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/log/log.h"
#include "game/block/block_getters.h"
#include "game/block/block_kinds.h"
#include "game/block/block_world.h"
#include "game/entity/creatures.h"
#include "game/entity/entity_storage.h"
#include "game/object/default_objects.h"
#include "game/simulation/generated_ids.h"
#include "game/simulation/market/exchange_matching.h"
#include "game/simulation/market/exchange_operations.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/world/noise.h"
#include "game/world/population.h"
#include "support/log_capture.h"
#include "targets/server/adapters/world/chunk_generation.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/database/postgres_backend/database_startup_caches.h"
#include "targets/server/database/task_store_fixture.h"
#include "targets/server/runtime_state.h"

namespace {

constexpr s32 WORKERS = 2;

// What the generator makes for a chunk, computed apart from the tilemap.
struct Generated_Chunk {
  std::unique_ptr<Chunk> chunk = std::make_unique<Chunk>();
  EntityStorage cows_and_pigs;
  explicit Generated_Chunk(chunk_key key) {
    chunk->key = key;
    generate_chunk_work work{chunk.get(), key, 1, &cows_and_pigs};
    generate_chunk(&work);
    assign_generated_entity_ids(game_simulation.runtime.persistent_id_allocator, &cows_and_pigs);
  }
  ~Generated_Chunk() {
    reset_entity_storage(cows_and_pigs);
    reset_block_storage(chunk->blocks);
  }
  std::vector<Cow*> cows() {
    std::vector<Cow*> out;
    for (Cow& cow : cows_and_pigs._cow) out.push_back(&cow);
    return out;
  }
  // A grass tile no generated block covers.
  world_tile free_grass_tile() {
    for (s64 i = 0; i < CHUNK_TILE_COUNT; i++) {
      if (chunk->tiles[i] == TILE_TYPE::GRASS && chunk->block_occupants[i] == 0) {
        return chunk_tile_to_world_tile(chunk->key, make_local_tile(i % 32, i / 32), 0);
      }
    }
    return {};
  }
  // The last area of the kind's footprint, scanning back from the chunk's far corner, made of
  // grass tiles no generated block covers.
  world_tile free_grass_area(const Type_Info* kind) {
    const vec2l size = normalized_footprint(block_footprint_size(kind));
    auto free = [&](s64 x, s64 y) {
      const s64 i = y * 32 + x;
      return chunk->tiles[i] == TILE_TYPE::GRASS && chunk->block_occupants[i] == 0;
    };
    for (s64 y = 32 - size.y; y >= 0; y--) {
      for (s64 x = 32 - size.x; x >= 0; x--) {
        bool all = true;
        for (s64 dy = 0; all && dy < size.y; dy++) {
          for (s64 dx = 0; all && dx < size.x; dx++) all = free(x + dx, y + dy);
        }
        if (all) return chunk_tile_to_world_tile(chunk->key, make_local_tile(x, y), 0);
      }
    }
    return {};
  }
  Block* first_tree() {
    Block* found = nullptr;
    for_each_stored_block(chunk->blocks, [&](Block& b) {
      if (!found && b.block_type == &type_info_Tree) found = &b;
    });
    return found;
  }
};

class Chunk_Generation_Test : public Task_Store_Test {

 public:
  static void SetUpTestSuite() {
    Task_Store_Test::SetUpTestSuite();
    register_block_cdos();
    register_entity_cdos();
    init_world_tile_chance();
  }

  void SetUp() override {
    Task_Store_Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    saved_port_ = terrain_generation_port();
    install_authoritative_terrain_generation_port();
    saved_flags_ = project_logger_data.enabled_user_flags;
    log_ = std::make_unique<Captured_Log>(VERBOSE, false);
    project_logger_data.enabled_user_flags |= Log_Subsystem::CONTENT | Log_Subsystem::PERF;
    ASSERT_TRUE(db_seed_block_types(db()).ok);
    ASSERT_TRUE(db_connect(server_database, url()).ok);
    ASSERT_TRUE(db_load_kind_registries(server_database).ok);
    reset_server_persistence_state(server_database);
    key = chunk_with_cows();
    generated = std::make_unique<Generated_Chunk>(key);
    warming = create_simulation_unit(0, 1, static_cast<vec2l>(key), 1, false);
    ASSERT_NE(warming, nullptr);
    add_unit_row(warming->id, key.x, key.y, 1);
    ASSERT_TRUE(start_server_chunk_generation(url(), WORKERS));
  }

  void TearDown() override {
    stop_server_chunk_generation();
    generated.reset();
    reset_server_persistence_state(server_database);
    db_disconnect(server_database);
    log_.reset();
    project_logger_data.enabled_user_flags = saved_flags_;
    terrain_generation_port() = saved_port_;
    Task_Store_Test::TearDown();
  }

  // The first chunk right of the test unit whose generation makes at least two cows and a tree.
  static chunk_key chunk_with_cows() {
    for (s64 x = 2; x < 400; x++) {
      Generated_Chunk candidate(make_chunk_key(x, 3));
      if (candidate.cows().size() >= 2 && candidate.first_tree()) return candidate.chunk->key;
    }
    ADD_FAILURE() << "no chunk with two cows and a tree";
    return make_chunk_key(2, 3);
  }

  // Integrates until nothing is in flight: at most 1000 rounds of 10 ms.
  bool integrate_until_idle() {
    for (s32 round = 0; round < 1000; round++) {
      integrate_simulation();
      if (server_chunk_generation_in_flight() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  Chunk* generate() {
    Chunk* chunk = ensure_server_chunk_generation(static_cast<vec2l>(key));
    EXPECT_NE(chunk, nullptr);
    EXPECT_TRUE(integrate_until_idle());
    return chunk;
  }
  s64 connections() {
    return std::stoll(sql("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"));
  }
  // A closed connection's server process leaves the activity view a moment later, later still on
  // a loaded machine: at most 600 reads, 10 ms apart. `at_most` also accepts fewer, for a count
  // that other closing connections may still have inflated.
  bool connections_settle_at(s64 expected, bool at_most = false) {
    for (s32 round = 0; round < 600; round++) {
      const s64 now = connections();
      if (now == expected || (at_most && now < expected)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string key_text() const { return tprint("%", static_cast<vec2l>(key)); }
  // A player's exchange stored at the tile, with one resting Log bid.
  void store_exchange_with_bid(u64 exchange, world_tile at, u64 bid) {
    sql(tprint("INSERT INTO blocks (id, block_type, owner_id, x, y, health, state, build_progress, generated) VALUES "
               "(%, (SELECT id FROM block_types WHERE name = 'Exchange'), %, %, %, 100, 0, 1, false)",
               exchange, OWNER, at.x, at.y));
    sql(tprint("INSERT INTO bid_orders (id, owner_id, exchange_id, item_type, price, volume) VALUES "
               "(%, %, %, (SELECT id FROM item_types WHERE name = 'Log'), 12, 3)",
               bid, OWNER, exchange));
  }

  chunk_key key{};
  std::unique_ptr<Generated_Chunk> generated;
  SimulationUnit* warming = nullptr;
  std::unique_ptr<Captured_Log> log_;

 private:
  Terrain_Generation_Port saved_port_;
  u32 saved_flags_ = 0;
};

TEST_F(Chunk_Generation_Test, ChunkRequestedTwiceIsQueuedOnceThenIntegrated) {
  Chunk* first = ensure_server_chunk_generation(static_cast<vec2l>(key));
  Chunk* second = ensure_server_chunk_generation(static_cast<vec2l>(key));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->generation_state, ChunkGenerationState::GENERATING_TILES);
  EXPECT_EQ(server_chunk_generation_in_flight(), 1);
  EXPECT_EQ(log_->count_containing("server_generation_queued key=" + key_text()), 1u);
  EXPECT_FALSE(simulation_unit_chunk_progress(warming).all_ready());

  ASSERT_TRUE(integrate_until_idle());
  EXPECT_EQ(first->generation_state, ChunkGenerationState::READY);
  EXPECT_FALSE(first->hydration_failed);
  EXPECT_TRUE(simulation_unit_chunk_progress(warming).all_ready());
  EXPECT_EQ(log_->count_containing("gen-complete: chunk " + key_text() + " done"), 1u);
  // The generated cows joined the unit and were written at once under their generated ids.
  for (Cow* cow : generated->cows()) {
    u64 id = static_cast<u64>(cow->entity.id);
    ASSERT_NE(get_entity_raw(id), nullptr) << id;
    EXPECT_EQ(column("entities", id, "deleted"), "false") << id;
  }
  // A ready chunk is not queued again; a key no authoritative unit holds gets nothing.
  EXPECT_EQ(ensure_server_chunk_generation(static_cast<vec2l>(key)), first);
  EXPECT_EQ(server_chunk_generation_in_flight(), 0);
  EXPECT_EQ(ensure_server_chunk_generation({key.x + 1, key.y}), nullptr);
}

TEST_F(Chunk_Generation_Test, StaleResultIsSkippedWithTheMissingLine) {
  Chunk* chunk = ensure_server_chunk_generation(static_cast<vec2l>(key));
  ASSERT_NE(chunk, nullptr);
  // The chunk is made again meanwhile; the worker never reads the serial.
  chunk->generation_serial += 1000;
  ASSERT_TRUE(integrate_until_idle());
  s64 copied = static_cast<s64>(generated->cows_and_pigs.count);
  EXPECT_EQ(log_->count_containing(tprint("gen-complete: chunk % MISSING from tilemap; skipping (entities=%)",
                                          static_cast<vec2l>(key), copied)),
            1u);
  EXPECT_EQ(chunk->generation_state, ChunkGenerationState::GENERATING_TILES);
  EXPECT_EQ(get_entity_raw(static_cast<u64>(generated->cows()[0]->entity.id)), nullptr);
  EXPECT_EQ(log_->count_containing("finalizing unit payload"), 0u);
}

// A generated cow that was killed keeps a deleted row: it is pruned on the worker and never
// comes back. A cow whose row lives comes from its row, not from the generator.
TEST_F(Chunk_Generation_Test, StoredGeneratedCowsDecideOverTheGenerator) {
  std::vector<Cow*> cows = generated->cows();
  u64 killed = static_cast<u64>(cows[0]->entity.id);
  u64 hurt = static_cast<u64>(cows[1]->entity.id);
  for (auto [id, cow, health, deleted] : {std::tuple{killed, cows[0], 100, true}, std::tuple{hurt, cows[1], 37, false}}) {
    sql(tprint("INSERT INTO entities (id, entity_type, owner_id, x, y, health, simulation_unit_id, deleted) VALUES "
               "(%, (SELECT id FROM entity_types WHERE name = 'Cow'), NULL, %, %, %, %, %)",
               id, cow->entity.p.x, cow->entity.p.y, health, warming->id, deleted ? "true" : "false"));
  }
  Chunk* chunk = generate();
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->generation_state, ChunkGenerationState::READY);
  EXPECT_EQ(log_->count_containing(tprint("generated.entities pruned persisted candidates chunk=% pruned=2",
                                          static_cast<vec2l>(key))),
            1u);
  EXPECT_EQ(get_entity_raw(killed), nullptr);
  EXPECT_EQ(column("entities", killed, "deleted"), "true");
  Entity* stored = get_entity_raw(hurt);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->health, 37);
  EXPECT_EQ(find_entity_in_storage(warming->entities, hurt), stored);
}

// What players left in the chunk comes back over the generated state: their block, their
// creature and their stack, and a generated tree they cut down stays gone.
TEST_F(Chunk_Generation_Test, StoredPlayerObjectsComeBackOnHydration) {
  world_tile wall = generated->free_grass_tile();
  Block* tree = generated->first_tree();
  ASSERT_NE(tree, nullptr);
  Block named = *tree;
  assign_generated_block_id(game_simulation.runtime.persistent_id_allocator, named);
  u64 tree_id = named.id;
  constexpr u64 WALL = 9001, QUORL = 9002, STACK = 9003, EXCHANGE = 9004, BID = 9005;
  sql(tprint("INSERT INTO blocks (id, block_type, owner_id, x, y, health, state, build_progress, generated) VALUES "
             "(%, (SELECT id FROM block_types WHERE name = 'Wall'), %, %, %, 100, 0, 1, false)",
             WALL, OWNER, wall.x, wall.y));
  sql(tprint("INSERT INTO blocks (id, block_type, x, y, health, state, build_progress, generated, deleted) VALUES "
             "(%, (SELECT id FROM block_types WHERE name = 'Tree'), %, %, 0, 2, 0, true, true)",
             tree_id, tree->pos.x, tree->pos.y));
  sql(tprint("INSERT INTO entities (id, entity_type, owner_id, x, y, health, simulation_unit_id) VALUES "
             "(%, (SELECT id FROM entity_types WHERE name = 'Quorl'), %, %, %, 90, %)",
             QUORL, OWNER, wall.x * 32 + 48, wall.y * 32 + 16, warming->id));
  sql(tprint("INSERT INTO item_stacks (id, item_type, count, state, owner_id, simulation_unit_id, revision) VALUES "
             "(%, (SELECT id FROM item_types WHERE name = 'Log'), 6, 0, %, %, 1)",
             STACK, OWNER, warming->id));
  sql(tprint("INSERT INTO item_slots (stack_id, owner_kind, owner_key, x, y, state) VALUES (%, 1, %, %, %, 4)", STACK,
             warming->id, wall.x + 1, wall.y));

  world_tile market = generated->free_grass_area(&type_info_Exchange);
  store_exchange_with_bid(EXCHANGE, market, BID);

  Chunk* chunk = generate();
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->generation_state, ChunkGenerationState::READY);
  EXPECT_FALSE(chunk->hydration_failed);
  Exchange* exchange = get_exchange_globally_raw(EXCHANGE);
  ASSERT_NE(exchange, nullptr);
  BidOrder* bid = get_best_bid(get_orderbook(exchange, ITEM_TYPE::LOG));
  ASSERT_NE(bid, nullptr);
  EXPECT_EQ(bid->id, BID);
  EXPECT_EQ(bid->order.price, 12);
  Block* block = get_block_from_chunk_raw(static_cast<vec2l>(wall), WALL);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->owner_id, OWNER);
  EXPECT_EQ(get_block_from_chunk_raw(tree->pos, tree_id), nullptr);
  Entity* quorl = get_entity_raw(QUORL);
  ASSERT_NE(quorl, nullptr);
  EXPECT_EQ(quorl->health, 90);
  EXPECT_EQ(static_cast<u64>(quorl->owner_id), OWNER);
  s64 stacks = 0;
  for (s64 i = 0; i < warming->item_pool.stacks.count; i++) {
    const ItemStack& stack = warming->item_pool.stacks[i];
    if (stack.id == STACK && stack.count == 6) stacks++;
  }
  EXPECT_EQ(stacks, 1);
  deinit_exchange_authoritative_runtime(exchange);  // the fixture's reset frees blocks, not markets
}

// A stack in a quorl's hands is read with the quorl, wherever its slot's row last put it: the
// quorl's row and the slot's row are written apart, so a quorl that carried it across the chunk's
// edge may be stored on one side and the slot on the other. A held stack whose carrier has no
// row at all is set aside, and the chunk loads without it.
TEST_F(Chunk_Generation_Test, AHeldStackComesWithItsCarrierWhereverItsSlotLies) {
  constexpr u64 QUORL = 9301, STACK = 9302;
  const s64 edge = key.x * 32 + 31;  // the chunk's last column; the next one is another chunk's
  const s64 row = key.y * 32 + 7;
  struct Case {
    const char* name;
    s64 quorl_x;  // tile column of the quorl's row; no row when < 0
    s64 slot_x;
    bool quorl_here, stack_here;
    s64 quarantined;
  };
  const Case cases[] = {
      {"quorl stored here, slot across the edge", edge, edge + 1, true, true, 0},
      {"quorl stored across the edge, slot here", edge + 1, edge, false, false, 0},
      {"quorl and slot here", edge, edge, true, true, 0},
      {"carrier without a row", -1, edge, false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (HasFatalFailure()) return;
    if (c.quorl_x >= 0) {
      sql(tprint("INSERT INTO entities (id, entity_type, owner_id, x, y, health, simulation_unit_id) VALUES "
                 "(%, (SELECT id FROM entity_types WHERE name = 'Quorl'), %, %, %, 90, %)",
                 QUORL, OWNER, c.quorl_x * 32 + 16, row * 32 + 16, warming->id));
    }
    sql(tprint("INSERT INTO item_stacks (id, item_type, count, state, owner_id, simulation_unit_id, revision) VALUES "
               "(%, (SELECT id FROM item_types WHERE name = 'ItemWheat'), 4, 0, %, %, 3)",
               STACK, OWNER, warming->id));
    sql(tprint("INSERT INTO item_slots (stack_id, owner_kind, owner_key, x, y, slot_index, state) "
               "VALUES (%, 3, %, %, %, 0, 4)",
               STACK, QUORL, c.slot_x, row));
    const s64 quarantined = server_database.items_quarantined;
    Chunk* chunk = generate();
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(chunk->generation_state, ChunkGenerationState::READY);
    EXPECT_FALSE(chunk->hydration_failed);
    EXPECT_EQ(server_database.items_quarantined - quarantined, c.quarantined);
    EXPECT_EQ(log_->count_containing("durable hydration failed"), 0u);
    Entity* quorl = get_entity_raw(QUORL);
    ASSERT_EQ(quorl != nullptr, c.quorl_here);
    ASSERT_EQ(get_item_raw(STACK) != nullptr, c.stack_here);
    if (!c.stack_here) continue;
    const ItemSlot* slot = get_item_slot(STACK);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->owner, make_entity_owner(QUORL));
    EXPECT_EQ(slot->pool_id, warming->id);
    s64 held = 0;
    for (const ItemSlot& in_hands : quorl->item_slots.slots) held += in_hands.stack_id == STACK ? 1 : 0;
    EXPECT_EQ(held, 1);
  }
}

// Each way an item fails leaves its chunk EMPTY and failed, with its own line, and nothing of
// the chunk's creatures in the unit.
TEST_F(Chunk_Generation_Test, FailedChunksAreLeftEmptyAndFailed) {
  struct Case {
    const char* name;
    std::function<void(Chunk_Generation_Test&)> before_queue;
    std::function<void(Chunk_Generation_Test&)> after_queue;
    const char* line;
  };
  auto nothing = [](Chunk_Generation_Test&) {};
  const std::vector<Case> cases = {
      {"a prefetch read fails", [](Chunk_Generation_Test& t) { t.sql("ALTER TABLE item_slots RENAME TO item_slots_gone"); },
       nothing, "gen-complete: chunk % hydration prefetch failed; abandoning its SimulationUnits"},
      {"the unit lost its authority", nothing, [](Chunk_Generation_Test& t) { t.warming->authoritative = false; },
       "gen-complete: chunk % lost its warming unit"},
      {"a stored block does not fit",
       [](Chunk_Generation_Test& t) {
         // A player's wall stored where generation puts a tree: the row cannot load.
         Block* tree = t.generated->first_tree();
         t.sql(tprint("INSERT INTO blocks (id, block_type, owner_id, x, y, health, state, build_progress, generated) "
                      "VALUES (9100, (SELECT id FROM block_types WHERE name = 'Wall'), %, %, %, 100, 0, 1, false)",
                      OWNER, tree->pos.x, tree->pos.y));
       },
       nothing, "gen-complete: chunk % durable hydration failed; allocation remains hidden"},
      {"an exchange's market cannot be read",
       [](Chunk_Generation_Test& t) {
         t.store_exchange_with_bid(9200, t.generated->free_grass_area(&type_info_Exchange), 9201);
         t.sql("ALTER TABLE transactions RENAME TO transactions_gone");
       },
       nothing, "gen-complete: chunk % durable hydration failed; allocation remains hidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (HasFatalFailure()) return;
    c.before_queue(*this);
    Chunk* chunk = ensure_server_chunk_generation(static_cast<vec2l>(key));
    ASSERT_NE(chunk, nullptr);
    c.after_queue(*this);
    ASSERT_TRUE(integrate_until_idle());
    EXPECT_EQ(chunk->generation_state, ChunkGenerationState::EMPTY);
    EXPECT_TRUE(chunk->hydration_failed);
    EXPECT_EQ(simulation_unit_chunk_progress(warming).failed, 1);
    EXPECT_EQ(log_->count_containing(tprint(c.line, static_cast<vec2l>(key))), 1u);
    EXPECT_EQ(find_entity_in_storage(warming->entities, static_cast<u64>(generated->cows()[0]->entity.id)), nullptr);
  }
  // Without a connection a worker fails the item before reading anything.
  Server_Chunk_Work item;
  EntityStorage storage;
  item.work.entities_to_copy = &storage;
  prepare_generated_chunk_work_for_target(&item, nullptr);
  EXPECT_TRUE(item.hydration.required_prefetch_failed);
  release_chunk_hydration_results(item.hydration);
  EXPECT_FALSE(item.hydration.required_prefetch_failed);
}

// The stop waits only for the items the workers hold, releases every other one, and closes
// every worker connection; a restarted group starts empty and works.
TEST_F(Chunk_Generation_Test, StopReleasesEveryItemAndConnection) {
  // Counted before the stop: the workers' connections start leaving the view as soon as it ends.
  const s64 with_workers = connections();
  stop_server_chunk_generation();
  ASSERT_TRUE(connections_settle_at(with_workers - WORKERS, true)) << with_workers << " before the stop";
  s64 without_workers = connections();
  ASSERT_TRUE(start_server_chunk_generation(url(), 1));
  EXPECT_TRUE(connections_settle_at(without_workers + 1));
  SimulationUnit* big = create_simulation_unit(0, 1, {-5, -5}, 4, false);
  ASSERT_NE(big, nullptr);
  add_unit_row(big->id, -5, -5, 4);
  for (s64 y = 0; y < 4; y++) {
    for (s64 x = 0; x < 4; x++) ASSERT_NE(ensure_server_chunk_generation({-5 + x, -5 + y}), nullptr);
  }
  EXPECT_EQ(server_chunk_generation_in_flight(), 16);
  stop_server_chunk_generation();
  EXPECT_EQ(server_chunk_generation_in_flight(), 0);
  EXPECT_FALSE(server_chunk_generation_started());
  EXPECT_TRUE(connections_settle_at(without_workers)) << connections() << " connections";
  EXPECT_EQ(ensure_server_chunk_generation(static_cast<vec2l>(key)), nullptr);
  stop_server_chunk_generation();  // a second stop finds nothing to do

  ASSERT_TRUE(start_server_chunk_generation(url(), WORKERS));
  EXPECT_EQ(server_chunk_generation_in_flight(), 0);
  Chunk* chunk = generate();
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->generation_state, ChunkGenerationState::READY);
}

}  // namespace
