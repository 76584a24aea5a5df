// Stockpiles: the rectangle rules, the tile rules and tile choice, the haul transaction, and the
// hauling phase, whose indexed form must queue exactly what the straightforward form queues.
#include <gtest/gtest.h>

#include "game/simulation/tasks/stockpile_hauling.h"
#include "game/simulation/tasks/stockpiles.h"
#include "game/simulation/stockpile_hauling_reference.h"
#include "game/simulation/stockpile_world.h"
#include "game/simulation/task_fixture.h"

namespace {

// Builds small worlds by hand and checks what the stockpile code decides about them, mostly
// through tables whose row names appear in a failure message. Tests on the fixture put stockpiles,
// stacks and pending hauls into the world, call a lookup, the haul transaction or a whole hauling
// phase, and then read back the returned tile, the queued hauls, the stack flags or the change
// journals. Players, tasks, units and the world are global state, so a test that needs a second
// world must call rebuild() first and then add its players again. Rectangles have an exclusive end
// throughout: (0, 0) to (4, 4) covers tiles 0 to 3 on both axes.
constexpr u64 ALICE = 1;
constexpr u64 BOB = 2;
constexpr u64 NOBODY = 77;  // owns stacks but is no player

world_tile t(s64 x, s64 y) { return make_world_tile(x, y); }

// Fills in the fields without checking them, so the tables can also hold rectangles that
// stockpile_valid must reject.
Stockpile rect(u64 id, u64 owner, world_tile start, world_tile end) {
  Stockpile s;
  s.id = id;
  s.owner_id = owner;
  s.start = start;
  s.end = end;
  return s;
}

// Four one-chunk units over tiles [0, 64) on both axes, players Alice and Bob.
class Stockpile_Test : public Task_Test {
 protected:
  void SetUp() override {
    Task_Test::SetUp();
    make_units();
    add_hauling_player(ALICE);
    add_hauling_player(BOB);
  }
  void TearDown() override {
    // The player table is global and would otherwise carry Alice and Bob into the next test.
    authoritative_players.clear();
    Task_Test::TearDown();
  }
  static void make_units() {
    // The pairs are chunk coordinates, so {1, 0} starts at tile x = 32. With four units, a stack
    // at (40, 40) and a stockpile at the origin belong to different units, and hauling has to work
    // across them.
    for (vec2l min : {vec2l{0, 0}, vec2l{1, 0}, vec2l{0, 1}, vec2l{1, 1}}) make_unit_with_chunks(min, 1);
  }
  // An empty world again, ids from the start, for a second run over the same fixture.
  void rebuild() {
    // Players are cleared here but not added again, so the caller must do that before it expects a
    // haul. next_stack is not rewound either: stacks made through stack() after a rebuild continue
    // with higher ids.
    authoritative_players.clear();
    deinit_task_manager(&task_manager);
    shutdown_simulation_units();
    reset_world();
    configure_standalone_persistent_id_allocator(game_simulation.runtime.persistent_id_allocator);
    init_task_manager(&task_manager);
    make_units();
  }
  // The id the next call of stack() will use. Right after such a call, next_stack - 1 is the id of
  // the stack just made, which several tests use to queue a haul for it. Starting at 5000 keeps
  // stack ids apart from the small stockpile ids.
  u64 next_stack = 5000;
  ItemStack* stack(u64 owner, const Type_Info* kind, s64 count, world_tile tile, ITEM_STATE state = ITEM_STATE::NONE) {
    return add_loose_stack(next_stack++, owner, kind, count, tile, state);
  }
  // Looks through the journals of all units and then the host's, and returns the last match, so a
  // later change to the same object hides an earlier one. The result is null when nothing was
  // recorded. It points into the journal itself, so read it before the journal changes.
  static const CommittedWorldChange* journalled(CommittedWorldObjectKind kind, u64 id) {
    const CommittedWorldChange* found = nullptr;
    auto scan = [&](const CommittedChangeJournal& journal) {
      for (const CommittedWorldChange& change : journal.changes) {
        if (change.kind == kind && change.id == id) found = &change;
      }
    };
    for_each_simulation_unit([&](SimulationUnit& unit) { scan(unit.committed_changes); });
    scan(game_simulation.authoritative_host.committed_changes);
    return found;
  }
};

// A valid stockpile has a nonzero id and owner, a start below its end on both axes, and all its
// tiles in one chunk. Overlap is decided by the tiles alone: the pairs below belong to different
// owners and still count as overlapping.
TEST(Stockpile_Rectangle, Rules) {
  struct Row {
    const char* name;
    Stockpile stockpile;
    bool valid;
  };
  // Because the end is exclusive, the chunk rule applies to the last tile, end - 1. An end of 32
  // gives last tile 31, still in chunk 0, while 33 gives tile 32 in chunk 1. On the negative side
  // -32 is the first tile of chunk -1 and -33 already belongs to chunk -2.
  const Row rows[] = {
      {"one whole chunk, end on the chunk border", rect(1, 1, t(0, 0), t(32, 32)), true},
      {"one tile into the next chunk", rect(1, 1, t(0, 0), t(33, 32)), false},
      {"a whole negative chunk, end exclusive at 0", rect(1, 1, t(-32, -32), t(0, 0)), true},
      {"one tile into the chunk before", rect(1, 1, t(-33, -32), t(0, 0)), false},
      {"start equals end on x", rect(1, 1, t(4, 4), t(4, 8)), false},
      {"start equals end on y", rect(1, 1, t(4, 4), t(8, 4)), false},
      {"end before start", rect(1, 1, t(8, 8), t(4, 4)), false},
      {"a single tile", rect(1, 1, t(31, 31), t(32, 32)), true},
      {"id 0", rect(0, 1, t(0, 0), t(2, 2)), false},
      {"owner 0", rect(1, 0, t(0, 0), t(2, 2)), false},
  };
  for (const Row& row : rows) EXPECT_EQ(stockpile_valid(row.stockpile), row.valid) << row.name;

  const Stockpile a = rect(1, 1, t(0, 0), t(4, 4));
  struct Pair {
    const char* name;
    Stockpile b;
    bool overlap;
  };
  const Pair pairs[] = {
      {"touching edge to edge on x", rect(2, 2, t(4, 0), t(8, 4)), false},
      {"touching edge to edge on y", rect(2, 2, t(0, 4), t(4, 8)), false},
      {"touching only at a corner", rect(2, 2, t(4, 4), t(8, 8)), false},
      {"sharing one tile", rect(2, 2, t(3, 3), t(8, 8)), true},
      {"inside", rect(2, 2, t(1, 1), t(2, 2)), true},
  };
  for (const Pair& pair : pairs) {
    // Asked both ways round, since the answer must not depend on which stockpile comes first.
    EXPECT_EQ(stockpiles_overlap(&a, &pair.b), pair.overlap) << pair.name;
    EXPECT_EQ(stockpiles_overlap(&pair.b, &a), pair.overlap) << pair.name;
  }
  EXPECT_FALSE(stockpiles_overlap(&a, nullptr));
  EXPECT_TRUE(stockpile_contains(a, t(3, 3)));
  EXPECT_FALSE(stockpile_contains(a, t(4, 3))) << "end is exclusive";
  EXPECT_FALSE(stockpile_contains(a, t(-1, 0)));
}

// A tile is unavailable when it lies outside the rectangle, when a live, nonempty stack lies on
// it, or when an unfinished haul of the same stockpile targets it. The owner of the goods does not
// matter: Bob's logs block a tile of Alice's stockpile.
TEST_F(Stockpile_Test, TileAvailability) {
  Stockpile* pile = add_stored_stockpile(10, ALICE, t(0, 0), t(8, 8));
  Stockpile* other = add_stored_stockpile(11, ALICE, t(10, 0), t(12, 2));
  stack(ALICE, &type_info_Berry, 3, t(1, 0));
  stack(BOB, &type_info_Log, 3, t(2, 0), ITEM_STATE::RESERVED);
  stack(ALICE, &type_info_Log, 3, t(3, 0), ITEM_STATE::DESTROYED);
  stack(ALICE, &type_info_Log, 0, t(4, 0));
  stockpile_add_haul_task_unpublished(stack(ALICE, &type_info_Log, 1, t(20, 20))->id, 10, t(5, 0), ALICE);
  // Reuses the log stack made on the line before. These checks depend on a haul's target,
  // stockpile and state, so one stack can serve all three hauls.
  StockpileHaulTask* done = stockpile_add_haul_task_unpublished(next_stack - 1, 10, t(6, 0), ALICE);
  done->task.state = TASK_STATE::COMPLETED;
  // Tile (7, 0) lies inside stockpile 10 but the haul names stockpile 11, so the stockpile id
  // alone keeps it from blocking the tile.
  stockpile_add_haul_task_unpublished(next_stack - 1, 11, t(7, 0), ALICE);
  struct Row {
    const char* name;
    world_tile tile;
    bool unavailable;
  };
  const Row rows[] = {
      {"a free tile", t(0, 0), false},
      {"goods lie on it", t(1, 0), true},
      {"a reserved stack still occupies it", t(2, 0), true},
      {"a destroyed stack does not", t(3, 0), false},
      {"an empty stack does not", t(4, 0), false},
      {"a queued haul targets it", t(5, 0), true},
      {"only a completed haul targeted it", t(6, 0), false},
      {"a haul of another stockpile targets the same tile", t(7, 0), false},
      {"outside the rectangle", t(8, 0), true},
  };
  for (const Row& row : rows) EXPECT_EQ(stockpile_tile_unavailable(pile, row.tile), row.unavailable) << row.name;
  // Without a stockpile the answer is "unavailable", so a caller with a null pointer is never
  // offered a tile.
  EXPECT_TRUE(stockpile_tile_unavailable(nullptr, t(0, 0)));
  EXPECT_FALSE(stockpile_tile_unavailable(other, t(10, 0)));
}

TEST_F(Stockpile_Test, NextTileMergesBeforeTheFirstFreeTile) {
  add_stored_stockpile(10, ALICE, t(0, 0), t(8, 8));
  stack(ALICE, &type_info_Berry, 10, t(3, 4));
  stack(ALICE, &type_info_Berry, 10, t(5, 5), ITEM_STATE::RESERVED);
  stack(BOB, &type_info_Log, 10, t(2, 2));
  // This count leaves room for exactly five more. Adding 5 reaches INT64_MAX and merges; adding 6
  // would pass it by one, so that bread must go to a free tile.
  stack(ALICE, &type_info_Bread, INT64_MAX - 5, t(1, 1));
  struct Row {
    const char* name;
    u64 owner;
    const Type_Info* kind;
    s64 count;
    world_tile expected;
  };
  const Row rows[] = {
      {"berries join the berries at (3, 4) although (0, 0) is free", ALICE, &type_info_Berry, 5, t(3, 4)},
      {"logs go to the first free tile in row order", ALICE, &type_info_Log, 5, t(0, 0)},
      {"another owner's goods are no match", BOB, &type_info_Berry, 5, t(0, 0)},
      {"bread that would overflow the stack there goes to a free tile", ALICE, &type_info_Bread, 6, t(0, 0)},
      {"bread that still fits merges", ALICE, &type_info_Bread, 5, t(1, 1)},
  };
  for (const Row& row : rows) {
    // The incoming stack is a local value that is never placed in the world; the search gets its
    // owner, kind and count from here.
    ItemStack incoming{};
    incoming.owner_id = row.owner;
    incoming.item_type = row.kind;
    incoming.count = row.count;
    Stockpile_Tile tile = get_next_stockpile_tile(10, &incoming);
    EXPECT_TRUE(tile.found) << row.name;
    EXPECT_EQ(tile.tile, row.expected) << row.name;
  }
  ItemStack berries{};
  berries.owner_id = ALICE;
  berries.item_type = &type_info_Berry;
  berries.count = 5;
  // While a haul to (3, 4) is pending the next berries go elsewhere.
  stockpile_add_haul_task_unpublished(next_stack - 1, 10, t(3, 4), ALICE);
  // The haul blocks (3, 4) by its target, although the stack it carries is the bread. The berries
  // at (5, 5) have the right owner and kind but are reserved, so they are no merge target either,
  // and the search falls back to the first free tile.
  EXPECT_EQ(get_next_stockpile_tile(10, &berries).tile, t(0, 0));
  EXPECT_FALSE(get_next_stockpile_tile(99, &berries).found) << "no such stockpile";
  EXPECT_FALSE(get_next_stockpile_tile(10, nullptr).found);
}

TEST_F(Stockpile_Test, BestStockpileIsNearestThenLowerId) {
  ItemStack logs{};
  logs.owner_id = ALICE;
  logs.item_type = &type_info_Log;
  logs.count = 1;
  // Stockpile 30 is added before 20, so the tie below cannot be won by insertion order. From (10,
  // 10) both are 10 tiles away; from (12, 10) the distances are 8 and 12. Bob's stockpile is
  // nearer in both cases but is skipped because it is not Alice's.
  add_stored_stockpile(30, ALICE, t(20, 10), t(21, 11));
  add_stored_stockpile(20, ALICE, t(0, 10), t(1, 11));
  add_stored_stockpile(25, BOB, t(10, 11), t(11, 12));
  EXPECT_EQ(find_best_stockpile_for_owner(ALICE, t(10, 10), &logs)->id, 20u) << "equal distance: the lower id";
  EXPECT_EQ(find_best_stockpile_for_owner(ALICE, t(12, 10), &logs)->id, 30u) << "nearer";
  logs.owner_id = 3;
  EXPECT_EQ(find_best_stockpile_for_owner(3, t(12, 10), &logs), nullptr) << "an owner without stockpiles";
  logs.owner_id = BOB;
  EXPECT_EQ(find_best_stockpile_for_owner(BOB, t(0, 0), &logs)->id, 25u);
}

TEST_F(Stockpile_Test, HaulingReservesTheStackAndQueuesAHaul) {
  add_stored_stockpile(10, ALICE, t(0, 0), t(8, 8));
  stack(ALICE, &type_info_Berry, 10, t(3, 4));
  ItemStack* loose = stack(ALICE, &type_info_Berry, 5, t(40, 40));
  // The berries at (3, 4) already lie in their owner's stockpile, so the loose stack is the one
  // haul counted.
  EXPECT_EQ(schedule_stockpile_hauling(), 1);
  ASSERT_EQ(queued_hauls().size(), 1u);
  const Queued_Haul queued = queued_hauls()[0];
  auto* haul = task_as<StockpileHaulTask>(get_task(queued.task));
  ASSERT_NE(haul, nullptr);
  EXPECT_EQ(static_cast<u64>(haul->itemid), loose->id);
  EXPECT_EQ(static_cast<u64>(haul->stockpileid), 10u);
  EXPECT_EQ(haul->task.location, t(3, 4)) << "merged with the berries already there";
  EXPECT_EQ(haul->source_location, t(40, 40));
  EXPECT_EQ(haul->haul_state, HAUL_STATE::START);
  EXPECT_EQ(haul->task.state, TASK_STATE::QUEUED);
  EXPECT_EQ(static_cast<u64>(haul->task.owner_id), ALICE);
  EXPECT_EQ(static_cast<u64>(haul->task.parent_id), 0u);
  EXPECT_EQ(haul->task.revision, 1u);
  EXPECT_TRUE(has_flag(loose->state, ITEM_STATE::RESERVED));
  EXPECT_EQ(loose->revision, 2u);
  // Both halves of the transaction must be journalled: the stack as an update carrying its new
  // revision, and the task tree as a creation at revision 1.
  const CommittedWorldChange* item = journalled(CommittedWorldObjectKind::ITEM, loose->id);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->operation, CommittedWorldOperation::UPDATE);
  EXPECT_EQ(item->revision, 2u);
  const CommittedWorldChange* tree = journalled(CommittedWorldObjectKind::TASK_TREE, queued.task);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->operation, CommittedWorldOperation::CREATE);
  EXPECT_EQ(tree->revision, 1u);
  EXPECT_EQ(schedule_stockpile_hauling(), 0) << "a reserved stack is not scheduled twice";
}

TEST_F(Stockpile_Test, WhichStacksAreHauled) {
  struct Row {
    const char* name;
    u64 stack_owner;
    world_tile stack_tile;
    s64 hauls;
    u64 stockpile;  // where the haul goes, when there is one
  };
  // Alice has stockpiles 10 near the origin and 12 far off; Bob has 11.
  const Row rows[] = {
      {"a loose stack of Alice goes to her nearest stockpile", ALICE, t(20, 20), 1, 10},
      {"an owner who is no player is never hauled", NOBODY, t(20, 20), 0, 0},
      {"goods in a far stockpile of their owner stay there", ALICE, t(45, 45), 0, 0},
      {"Alice's goods in Bob's stockpile go to Alice's best one", ALICE, t(30, 5), 1, 10},
      {"a stack of an owner without stockpiles stays", 3, t(20, 20), 0, 0},
  };
  for (const Row& row : rows) {
    // Each row needs a fresh world, or stacks and hauls of earlier rows would be counted too. The
    // players have to follow because rebuild() removes them.
    rebuild();
    add_hauling_player(ALICE);
    add_hauling_player(BOB);
    // Owner 3 is a player without a stockpile, so the last row tests the missing stockpile and
    // not, as with NOBODY, the missing player.
    add_hauling_player(3);
    add_stored_stockpile(10, ALICE, t(0, 0), t(4, 4));
    add_stored_stockpile(11, BOB, t(28, 0), t(32, 8));
    add_stored_stockpile(12, ALICE, t(44, 44), t(48, 48));
    stack(row.stack_owner, &type_info_Log, 4, row.stack_tile);
    EXPECT_EQ(schedule_stockpile_hauling(), row.hauls) << row.name;
    std::vector<Queued_Haul> hauls = queued_hauls();
    ASSERT_EQ(static_cast<s64>(hauls.size()), row.hauls) << row.name;
    // hauls[0] exists only in rows that expect a haul.
    if (row.hauls) {
      EXPECT_EQ(hauls[0].stockpile, row.stockpile) << row.name;
    }
  }
}

TEST_F(Stockpile_Test, PendingHaulSendsTheNextStackElsewhere) {
  add_stored_stockpile(10, ALICE, t(0, 0), t(8, 8));
  stack(ALICE, &type_info_Berry, 10, t(3, 4));
  const u64 first = stack(ALICE, &type_info_Berry, 5, t(20, 20))->id;
  const u64 second = stack(ALICE, &type_info_Berry, 5, t(21, 20))->id;
  // One phase handles both stacks. The first haul targets (3, 4) to merge and thereby makes that
  // tile pending, so the second stack, handled later in the same phase, has to take the free tile
  // (0, 0).
  EXPECT_EQ(schedule_stockpile_hauling(), 2);
  std::vector<Queued_Haul> hauls = queued_hauls();
  ASSERT_EQ(hauls.size(), 2u);
  EXPECT_EQ(hauls[0].stack, first);
  EXPECT_EQ(hauls[0].tile, t(3, 4));
  EXPECT_EQ(hauls[1].stack, second);
  EXPECT_EQ(hauls[1].tile, t(0, 0));
}

// A refused transaction must return null and leave the stack's state as it was. Unlike the tile
// search, the caller names the tile here, so the transaction has to check the tile, the
// stockpile's owner and the stack itself.
TEST_F(Stockpile_Test, TransactionRefusals) {
  Stockpile* pile = add_stored_stockpile(10, ALICE, t(0, 0), t(8, 8));
  Stockpile* bobs = add_stored_stockpile(11, BOB, t(20, 0), t(22, 2));
  stack(ALICE, &type_info_Log, 2, t(1, 0));
  stack(ALICE, &type_info_Berry, 2, t(2, 0));
  stockpile_add_haul_task_unpublished(stack(ALICE, &type_info_Log, 1, t(30, 30))->id, 10, t(3, 0), ALICE);
  const Player* alice = get_player(ALICE);
  struct Row {
    const char* name;
    ITEM_STATE state;
    s64 count;
    const Stockpile* stockpile;
    world_tile tile;
    bool queued;
  };
  // The last three rows aim at (4, 0), which is free, so the refusal can come only from the
  // stack's state or count.
  const Row rows[] = {
      {"a free tile", ITEM_STATE::NONE, 4, pile, t(0, 0), true},
      {"a tile holding the same kind merges", ITEM_STATE::NONE, 4, pile, t(1, 0), true},
      {"a tile holding another kind", ITEM_STATE::NONE, 4, pile, t(2, 0), false},
      {"a tile a pending haul targets", ITEM_STATE::NONE, 4, pile, t(3, 0), false},
      {"outside the stockpile", ITEM_STATE::NONE, 4, pile, t(9, 0), false},
      {"someone else's stockpile", ITEM_STATE::NONE, 4, bobs, t(20, 0), false},
      {"a reserved stack", ITEM_STATE::RESERVED, 4, pile, t(4, 0), false},
      {"a destroyed stack", ITEM_STATE::DESTROYED, 4, pile, t(4, 0), false},
      {"an empty stack", ITEM_STATE::NONE, 0, pile, t(4, 0), false},
  };
  for (const Row& row : rows) {
    ItemStack* loose = stack(ALICE, &type_info_Log, row.count, t(40, 40), row.state);
    // Compared with the old state and not with NONE, because some rows start out reserved or
    // destroyed.
    const ITEM_STATE before = loose->state;
    StockpileHaulTask* task = schedule_stockpile_haul_transaction(alice, loose, row.stockpile, row.tile);
    EXPECT_EQ(task != nullptr, row.queued) << row.name;
    if (!row.queued) {
      EXPECT_EQ(loose->state, before) << row.name;
    }
    if (task) {
      // Leaves the tile for the next row.
      task->task.state = TASK_STATE::CANCELLED;
      // Writing the task's state directly does not release its stack, so the reservation is
      // removed by hand.
      loose->state = ITEM_STATE::NONE;
    }
  }
  EXPECT_EQ(schedule_stockpile_haul_transaction(nullptr, stack(ALICE, &type_info_Log, 1, t(40, 41)), pile, t(5, 5)),
            nullptr);
}

TEST_F(Stockpile_Test, IndexedPhaseQueuesWhatTheStraightforwardPhaseQueues) {
  struct Row {
    const char* name;
    u32 seed;
    Hauling_World_Shape shape;
  };
  const Row rows[] = {
      {"a few stockpiles, many stacks", 1, {64, 3, 6, 150, 10}},
      {"many small stockpiles", 2, {64, 4, 40, 200, 30}},
      {"more goods than room", 3, {64, 2, 3, 300, 5}},
      {"one player, no pending hauls", 4, {64, 1, 8, 100, 0}},
      {"many hauls already pending", 5, {64, 3, 10, 150, 80}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Two ticks with every third haul cancelled in between (its stack freed), so the second
    // tick finds tiles that became free again.
    auto run = [&](s64 (*phase)(), std::vector<s64>* counts) {
      // Both phases start from the same seed, shape and first id, so a difference in the hauls
      // comes from the phase and not from the world.
      rebuild();
      u64 next_id = 1'000'000;
      build_random_hauling_world(row.seed, row.shape, &next_id);
      counts->push_back(phase());
      s64 n = 0;
      for (StockpileHaulTask& haul : task_manager.tasks->_stockpilehaultask) {
        // The state is tested first, so n counts queued hauls alone. With seven of them, numbers
        // 0, 3 and 6 are cancelled. Hauls that were pending before the first phase count as well.
        if (haul.task.state != TASK_STATE::QUEUED || n++ % 3 != 0) continue;
        haul.task.state = TASK_STATE::CANCELLED;
        if (ItemStack* s = get_item_raw(static_cast<u64>(haul.itemid))) s->state = s->state & ~ITEM_STATE::RESERVED;
      }
      counts->push_back(phase());
      std::vector<Queued_Haul> hauls = queued_hauls();
      return hauls;
    };
    std::vector<s64> reference_counts, indexed_counts;
    // The results are copied out as values, so they survive the rebuild() that starts the second
    // run.
    const std::vector<Queued_Haul> reference = run(schedule_stockpile_hauling_reference, &reference_counts);
    const std::vector<Queued_Haul> indexed = run(schedule_stockpile_hauling, &indexed_counts);
    EXPECT_EQ(indexed_counts, reference_counts);
    // Two phases that haul nothing would agree trivially, so both ticks must have produced work.
    EXPECT_GT(reference_counts[0], 0) << "the fixture hauls something";
    EXPECT_GT(reference_counts[1], 0) << "the second tick hauls something";
    ASSERT_EQ(indexed.size(), reference.size());
    // Compared position by position, so the same hauls in a different order fail as well. The size
    // check above keeps the index in range for both lists.
    for (size_t i = 0; i < indexed.size(); i++) {
      EXPECT_TRUE(indexed[i] == reference[i]) << "haul " << i << ": stack " << indexed[i].stack << " vs "
                                              << reference[i].stack << ", stockpile " << indexed[i].stockpile
                                              << " vs " << reference[i].stockpile;
    }
  }
}

// The two stockpiles lie in different units, so lookup by id and the final reset have to reach
// beyond one unit. Lookup by tile also matches the owner: Bob finds nothing at a tile inside
// Alice's stockpile.
TEST_F(Stockpile_Test, LookupsAndReset) {
  add_stored_stockpile(10, ALICE, t(0, 0), t(4, 4));
  add_stored_stockpile(11, BOB, t(40, 40), t(42, 42));
  EXPECT_EQ(get_stockpile(11)->owner_id, BOB);
  EXPECT_EQ(get_stockpile(0), nullptr);
  EXPECT_EQ(get_stockpile_unit(get_stockpile(11)), get_simulation_unit(t(40, 40)));
  EXPECT_EQ(find_stockpile_containing(ALICE, t(3, 3))->id, 10u);
  EXPECT_EQ(find_stockpile_containing(BOB, t(3, 3)), nullptr);
  deinit_authoritative_stockpiles();
  EXPECT_EQ(get_stockpile(10), nullptr);
  EXPECT_EQ(get_stockpile(11), nullptr);
}

}  // namespace
