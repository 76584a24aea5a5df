// The item runtime over real pools: spawn, attach, split, reserve, consume, drop and migrate,
// each with its refusals, its rollback and the journal entries it leaves.
#include <thread>

#include "game/simulation/item_runtime_fixture.h"

namespace {

using Op = CommittedWorldOperation;

// Tiles 0..63 belong to `home`; 128..191 to a unit that is not ready; 1000 to no unit.
TEST_F(Item_Runtime_Test, SpawnRefusalsTakeNoIdAndAMergeStillDoes) {
  // The position counts chunks and the second argument is the side length in chunks. A chunk is 32
  // tiles wide, so {0, 0} with 2 covers tiles 0..63 and {4, 0} starts at tile 4 * 32 = 128.
  SimulationUnit* home = grass_unit({0, 0}, 2);
  grass_unit({4, 0}, 2, false);
  struct Row {
    const char* name;
    world_tile pos;
    s64 count;
    ItemSpawnError error;
    u64 ids_taken;
  };
  // The rows share one world and run in order: the last one merges only because the row before it
  // left a stack on tile (3, 3).
  const Row rows[] = {
      {"count 0", tile(3, 3), 0, ItemSpawnError::INVALID_COUNT, 0},
      {"negative count", tile(3, 3), -5, ItemSpawnError::INVALID_COUNT, 0},
      {"unit not ready", tile(130, 3), 4, ItemSpawnError::MISSING_SIMULATION_UNIT, 0},
      {"no unit", tile(1000, 3), 4, ItemSpawnError::MISSING_SIMULATION_UNIT, 0},
      {"new stack", tile(3, 3), 4, ItemSpawnError::NONE, 1},
      {"merge into it", tile(3, 3), 6, ItemSpawnError::NONE, 1},
  };
  for (const Row& row : rows) {
    // next_id() takes an id itself, hence the + 1 below. A refused spawn gives n and then n + 1, a
    // difference of 1. A spawn that takes an id gives n and then n + 2, a difference of 2, and
    // this holds for the merge too, although its new id ends up on no stack.
    const u64 before = next_id();
    ItemSpawnResult r = spawn_item_in_world(&type_info_Log, row.count, 7, row.pos);
    EXPECT_EQ(r.error, row.error) << row.name;
    EXPECT_EQ(r.ok, row.error == ItemSpawnError::NONE) << row.name;
    EXPECT_EQ(next_id() - before, row.ids_taken + 1) << row.name;
  }
  // The two good rows leave a single stack of 4 + 6 = 10 logs. The stack starts at revision 1, so
  // one merge brings it to 2.
  ASSERT_EQ(home->item_pool.stacks.count, 1);
  const ItemStack& stack = home->item_pool.stacks[0];
  EXPECT_EQ(stack.count, 10);
  EXPECT_EQ(stack.revision, 2u) << "the merge advanced it";
  EXPECT_EQ(stack.owner_id, 7u);
  EXPECT_TRUE(journal(home).empty()) << "spawning records nothing; the caller does";
}

// Merging needs the same kind, tile and owner. A spawn result also carries the revision it saw,
// and it can be recorded only while the stack is still at that revision.
TEST_F(Item_Runtime_Test, SpawnTwiceGivesCreateThenUpdateOfTheFirstStack) {
  SimulationUnit* home = grass_unit({0, 0}, 2);
  ItemSpawnResult first = spawn_item_in_world(&type_info_Berry, 3, 9, tile(0, 0));
  ItemSpawnResult second = spawn_item_in_world(&type_info_Berry, 2, 9, tile(0, 0));
  ItemSpawnResult other_owner = spawn_item_in_world(&type_info_Berry, 2, 8, tile(0, 0));
  ASSERT_TRUE(first.ok && second.ok && other_owner.ok);
  EXPECT_EQ(first.operation, ItemSpawnOperation::CREATE);
  EXPECT_EQ(second.operation, ItemSpawnOperation::UPDATE);
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(get_item(first.id)->count, 5);
  EXPECT_EQ(other_owner.operation, ItemSpawnOperation::CREATE) << "another player's berries stay apart";
  // The second spawn moved the stack from revision 1 to 2, so the first result no longer matches.
  // Only the second result reaches the journal, which therefore shows an UPDATE at revision 2 and
  // no CREATE. The stack of player 8 was not recorded and leaves no entry.
  ASSERT_TRUE(record_item_spawn_committed_change(first) == false) << "the first result's revision is stale";
  ASSERT_TRUE(record_item_spawn_committed_change(second));
  EXPECT_EQ(journal(home), (std::vector<Journal_Entry>{{Op::UPDATE, first.id, 2}}));
}

// West covers tiles 0..63 and east 64..127, so tile 70 is a real tile that belongs to the other
// unit. That case has an error of its own, apart from a tile that no unit owns.
TEST_F(Item_Runtime_Test, AttachRefusesAUnitThatDoesNotOwnTheTile) {
  SimulationUnit* west = grass_unit({0, 0}, 2);
  SimulationUnit* east = grass_unit({2, 0}, 2);
  struct Row {
    const char* name;
    SimulationUnit* unit;
    world_tile pos;
    ItemSpawnError error;
  };
  const Row rows[] = {
      {"no unit given", nullptr, tile(3, 3), ItemSpawnError::MISSING_SIMULATION_UNIT},
      {"tile of no unit", west, tile(1000, 3), ItemSpawnError::MISSING_SIMULATION_UNIT},
      {"tile of the east unit", west, tile(70, 3), ItemSpawnError::SIMULATION_UNIT_MISMATCH},
      {"own tile", east, tile(70, 3), ItemSpawnError::NONE},
  };
  // Each row makes a fresh stack, since id 0 asks for a new id. Three of the four are refused and
  // must not leave anything in a pool, which the counts after the loop confirm.
  for (const Row& row : rows) {
    ItemSpawnResult r = attach_item_to_world(row.unit, create_item_stack(&type_info_Log, 2, 0, 7), row.pos);
    EXPECT_EQ(r.error, row.error) << row.name;
  }
  EXPECT_EQ(west->item_pool.stacks.count, 0);
  EXPECT_EQ(east->item_pool.stacks.count, 1);
}

TEST_F(Item_Runtime_Test, CreateItemStackTakesOrRemembersTheId) {
  const u64 before = next_id();
  ItemStack fresh = create_item_stack(&type_info_Gold, 0, 0, 4);
  EXPECT_EQ(fresh.id, before + 1);
  EXPECT_EQ(fresh.count, 0) << "the count is not checked";
  EXPECT_EQ(fresh.revision, 1u);
  EXPECT_EQ(fresh.state, ITEM_STATE::NONE);
  // Here the allocator has reached before + 1. Passing before + 50 makes it jump ahead, so the
  // next id lies beyond the given one and a loaded stack can't share its id with a new stack.
  ItemStack given = create_item_stack(&type_info_Gold, 3, before + 50, 4);
  EXPECT_EQ(given.id, before + 50);
  EXPECT_GT(next_id(), before + 50) << "a remembered id is never handed out again";
}

// Source: 10 logs of player 7 on tile (3, 3). Targets: the ground at (5, 5), where `lying`
// (if set) puts 4 logs of the same player first, or a cow.
TEST_F(Item_Runtime_Test, SplitCases) {
  // One split attempt and its outcome. On refused rows operation and received are placeholders,
  // because the failure branch reads neither.
  struct Row {
    const char* name;
    s64 amount;
    bool reserved;
    bool destroyed;
    bool allow_reserved;
    bool lying;
    bool to_cow;
    bool ok;
    ItemSpawnOperation operation;
    s64 received;  // count of the receiving stack afterwards
  };
  // A split must take at least 1 and leave at least 1: of 10 logs, 9 can go but 10 can't. Moving a
  // whole stack is not a split.
  const Row rows[] = {
      {"whole count", 10, false, false, false, false, false, false, {}, 0},
      {"more than the count", 11, false, false, false, false, false, false, {}, 0},
      {"zero", 0, false, false, false, false, false, false, {}, 0},
      {"negative", -2, false, false, false, false, false, false, {}, 0},
      {"destroyed source", 3, false, true, false, false, false, false, {}, 0},
      {"reserved source", 3, true, false, false, false, false, false, {}, 0},
      {"reserved source allowed", 3, true, false, true, false, false, true, ItemSpawnOperation::CREATE, 3},
      {"all but one", 9, false, false, false, false, false, true, ItemSpawnOperation::CREATE, 9},
      {"onto a stack lying there", 3, false, false, false, true, false, true, ItemSpawnOperation::UPDATE, 7},
      {"to a cow", 2, false, false, false, false, true, true, ItemSpawnOperation::CREATE, 2},
  };
  // Each row builds its own world and ends with restart(), so pointers and ids from one row mean
  // nothing in the next.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimulationUnit* unit = grass_unit({0, 0}, 2);
    add_cow(unit, 40, centre(6, 6));
    const u64 source = ground(&type_info_Log, 10, 7, tile(3, 3));
    const u64 lying = row.lying ? ground(&type_info_Log, 4, 7, tile(5, 5)) : 0;
    ItemStack* s = get_item_raw(source);
    // The flags are set directly, not through reserve_item_stack, so the source is still at
    // revision 1. The checks below count from there: 1 after a refusal, 2 after a split.
    if (row.reserved) s->state = s->state | ITEM_STATE::RESERVED;
    if (row.destroyed) s->state = s->state | ITEM_STATE::DESTROYED;
    clear_journal(unit);
    const ItemOwner to = row.to_cow ? make_entity_owner(40) : make_simulation_unit_owner(unit->id);
    Item_Split_Result r = split_item_stack_to(source, row.amount, to, tile(5, 5), row.allow_reserved);
    EXPECT_EQ(r.ok, row.ok);
    // A destroyed stack does not count as live, so that row expects 0. For 3 logs onto 4 lying
    // there the sum stays 14: 7 remain in the source and 7 are in the receiver.
    EXPECT_EQ(live_items(&type_info_Log), (row.destroyed ? 0 : 10) + (row.lying ? 4 : 0)) << "no item made or lost";
    if (!row.ok) {
      EXPECT_EQ(r.id, 0u);
      EXPECT_EQ(get_item_raw(source)->count, 10);
      EXPECT_EQ(get_item_raw(source)->revision, 1u);
      EXPECT_TRUE(journal(unit).empty());
    } else {
      // A merge answers with the id of the stack that was already there, not with the id of a new
      // one.
      if (row.lying) {
        EXPECT_EQ(r.id, lying);
      }
      const ItemStack* received = get_item_raw(r.id);
      ASSERT_NE(received, nullptr);
      EXPECT_EQ(received->count, row.received);
      EXPECT_EQ(get_item_raw(source)->count, 10 - row.amount);
      EXPECT_EQ(get_item_raw(source)->revision, 2u);
      ItemOwner holder;
      ASSERT_TRUE(get_item_owner(r.id, &holder));
      EXPECT_EQ(holder, to);
      // The receiving stack is journalled before the source. A new receiver is at revision 1, a
      // merged one at 2. Because of this order a failure to record the source comes after the
      // receiver's entry is made, which is the case the two rollback tests below set up.
      const Op first = row.operation == ItemSpawnOperation::CREATE ? Op::CREATE : Op::UPDATE;
      EXPECT_EQ(journal(unit), (std::vector<Journal_Entry>{{first, r.id, received->revision}, {Op::UPDATE, source, 2}}));
    }
    restart();
  }
}

// A worker splits a stack of another unit onto its own ground: the new stack is made and
// journalled, then the source's UPDATE cannot be recorded from that worker. The split must not
// leave the items twice: the new stack goes, with a DESTROY beside its CREATE.
TEST_F(Item_Runtime_Test, SplitThatCannotRecordItsSourceTakesTheNewStackBack) {
  SimulationUnit* west = grass_unit({0, 0}, 2);
  grass_unit({2, 0}, 2);
  const u64 source = ground(&type_info_Log, 10, 7, tile(70, 3));
  Item_Split_Result r;
  // simulation_unit_worker marks the thread as west's worker only for the length of the split. The
  // join has to come before the checks, since the thread writes r.
  std::thread worker([&] {
    simulation_unit_worker = west;
    r = split_item_stack_to(source, 4, make_simulation_unit_owner(west->id), tile(3, 3), false);
    simulation_unit_worker = nullptr;
  });
  worker.join();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.id, 0u);
  // The pool and the unit's slots both have to be empty: a stack removed from just one of them
  // would leave the two disagreeing.
  EXPECT_EQ(west->item_pool.stacks.count, 0) << "the new stack was removed";
  EXPECT_EQ(west->world_item_slots.slots.count, 0);
  EXPECT_EQ(get_item_raw(source)->count, 10);
  EXPECT_EQ(get_item_raw(source)->revision, 1u);
  // Two records of the same stack read back as one entry, and the later DESTROY is the one that
  // shows.
  const std::vector<Journal_Entry> entries = journal(west);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].operation, Op::DESTROY) << "the journalled CREATE is cancelled";
  EXPECT_TRUE(validate_item_pool(west->id));
}

// The same for a split whose part merged into a stack lying on the worker's own ground.
TEST_F(Item_Runtime_Test, SplitThatCannotRecordItsSourceTakesTheMergedAmountBack) {
  SimulationUnit* west = grass_unit({0, 0}, 2);
  grass_unit({2, 0}, 2);
  const u64 source = ground(&type_info_Log, 10, 7, tile(70, 3));
  const u64 lying = ground(&type_info_Log, 5, 7, tile(3, 3));
  Item_Split_Result r;
  std::thread worker([&] {
    simulation_unit_worker = west;
    r = split_item_stack_to(source, 4, make_simulation_unit_owner(west->id), tile(3, 3), false);
    simulation_unit_worker = nullptr;
  });
  worker.join();
  EXPECT_FALSE(r.ok);
  // The merge made 5 + 4 = 9 and the rollback returns it to 5, while the source is at 10 again, so
  // 15 logs are still live.
  EXPECT_EQ(get_item_raw(lying)->count, 5);
  EXPECT_EQ(get_item_raw(source)->count, 10);
  EXPECT_EQ(live_items(&type_info_Log), 15);
  // The merge's UPDATE was journalled, so the restored stack is journalled again, newer.
  const std::vector<Journal_Entry> entries = journal(west);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], (Journal_Entry{Op::UPDATE, lying, get_item_raw(lying)->revision}));
  // The revision goes from 1 to 2 with the merge and to 3 with the rollback. It never goes back to
  // 1, or the restored count would look older than the merged count already journalled.
  EXPECT_EQ(get_item_raw(lying)->revision, 3u);
}

// Reserving a stack that is already reserved is not refused. It advances the revision again, 1 to
// 2 to 3, and the journal shows one UPDATE with the last revision.
TEST_F(Item_Runtime_Test, ReserveAdvancesEachTimeAndAssertsWhenItCannotRecord) {
  SimulationUnit* west = grass_unit({0, 0}, 2);
  grass_unit({2, 0}, 2);
  const u64 id = ground(&type_info_Axe, 1, 7, tile(3, 3));
  EXPECT_EQ(reserve_item_stack(get_item_raw(id), "tool reservation"), id);
  EXPECT_EQ(reserve_item_stack(get_item_raw(id), "tool reservation"), id);
  EXPECT_TRUE(has_flag(get_item_raw(id)->state, ITEM_STATE::RESERVED));
  EXPECT_EQ(get_item_raw(id)->revision, 3u);
  EXPECT_EQ(journal(west), (std::vector<Journal_Entry>{{Op::UPDATE, id, 3}}));
  EXPECT_TRUE(Collected_Asserts::take().empty());

  // Tile 70 is east's, so west's worker can't record the change. The function returns no error for
  // this; the failure shows only as an assert that starts with the label the caller passed and
  // ends with the stack id.
  const u64 foreign = ground(&type_info_Axe, 1, 7, tile(70, 3));
  std::thread worker([&] {
    simulation_unit_worker = west;
    reserve_item_stack(get_item_raw(foreign), "owned item reservation");
    simulation_unit_worker = nullptr;
  });
  worker.join();
  EXPECT_EQ(Collected_Asserts::take(),
            std::vector<std::string>{tprint("owned item reservation publication failed stack=%", foreign)});
}

// The unit's ground holds, in slot order, stacks on separate tiles (so none merge).
TEST_F(Item_Runtime_Test, ConsumeCases) {
  struct Stack {
    const Type_Info* kind;
    s64 count;
    bool destroyed;
  };
  // A stack that is used up keeps its old count and only gains the DESTROYED flag. This is why the
  // rows expect, for example, {10, true} and not {0, true}.
  struct After {
    s64 count;
    bool destroyed;
  };
  struct Change {
    Op operation;
    s64 previous_count;
  };
  struct Row {
    const char* name;
    std::vector<Stack> stacks;
    s64 amount;
    s64 taken;
    std::vector<After> after;
    std::vector<Change> changes;
  };
  const Type_Info* log = &type_info_Log;
  const Type_Info* gold = &type_info_Gold;
  // Stacks are drained in slot order until the amount is met. For 16 logs the first stack gives
  // all 10 and is destroyed, then the second gives 6 and keeps 4. If the storage holds less,
  // everything is taken and the return value says how much: 3 + 2 = 5 of 9.
  const Row rows[] = {
      {"16 from 10 and 10", {{log, 10, false}, {log, 10, false}}, 16, 16,
       {{10, true}, {4, false}}, {{Op::DESTROY, 10}, {Op::UPDATE, 10}}},
      {"exactly one stack", {{log, 6, false}}, 6, 6, {{6, true}}, {{Op::DESTROY, 6}}},
      {"less than a stack", {{log, 6, false}}, 2, 2, {{4, false}}, {{Op::UPDATE, 6}}},
      {"more than held", {{log, 3, false}, {log, 2, false}}, 9, 5, {{3, true}, {2, true}},
       {{Op::DESTROY, 3}, {Op::DESTROY, 2}}},
      {"other kinds and destroyed stacks passed over", {{gold, 5, false}, {log, 5, true}, {log, 4, false}}, 3, 3,
       {{5, false}, {5, true}, {1, false}}, {{Op::UPDATE, 4}}},
      {"amount 0", {{log, 5, false}}, 0, 0, {{5, false}}, {}},
      {"negative amount", {{log, 5, false}}, -1, 0, {{5, false}}, {}},
      {"empty storage", {}, 4, 0, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimulationUnit* unit = grass_unit({0, 0}, 2);
    std::vector<u64> ids;
    for (size_t i = 0; i < row.stacks.size(); i++) {
      ids.push_back(ground(row.stacks[i].kind, row.stacks[i].count, 7, tile(s64(i), 1)));
      // Marked by hand after it was placed, so the destroyed stack still sits in its slot and the
      // walk really has to pass over it.
      if (row.stacks[i].destroyed) get_item_raw(ids.back())->state = ITEM_STATE::DESTROYED;
    }
    clear_journal(unit);
    Array<ItemConsumptionChange> changes;
    EXPECT_EQ(consume_items_of_type_in_storage(&unit->world_item_slots, log, row.amount, &changes), row.taken);
    for (size_t i = 0; i < row.after.size(); i++) {
      const ItemStack* s = get_item_raw(ids[i]);
      EXPECT_EQ(s->count, row.after[i].count) << "stack " << i;
      EXPECT_EQ(has_flag(s->state, ITEM_STATE::DESTROYED), row.after[i].destroyed) << "stack " << i;
    }
    // There is one change for each stack touched and none for those passed over. Each holds the
    // count and revision from before the change, while the stack itself is already at the new
    // ones.
    ASSERT_EQ(size_t(changes.count), row.changes.size());
    for (size_t i = 0; i < row.changes.size(); i++) {
      EXPECT_EQ(changes[s64(i)].operation, row.changes[i].operation);
      EXPECT_EQ(changes[s64(i)].previous_count, row.changes[i].previous_count);
      EXPECT_EQ(changes[s64(i)].previous_revision, 1u);
      EXPECT_EQ(get_item_raw(changes[s64(i)].id)->revision, 2u) << "a touched stack advances";
    }
    EXPECT_TRUE(journal(unit).empty()) << "the caller records";
    // The array belongs to the test, so it is freed here for each row.
    array_free(changes);
    restart();
  }
  // A null storage counts as an empty one and gives 0.
  EXPECT_EQ(consume_items_of_type_in_storage(nullptr, &type_info_Log, 3, nullptr), 0);
}

// A cow at (6, 6) carries a reserved stack; the fallback tile is (0, 0), a real tile.
TEST_F(Item_Runtime_Test, DropCases) {
  struct Row {
    const char* name;
    ENTITY_STATE state;
    bool ok;
    world_tile landed;
  };
  // A present cow drops the stack on its own tile. For a frozen or destroyed cow its position is
  // not used and the stack goes to the fallback tile, which still counts as success.
  const Row rows[] = {
      {"present cow", ENTITY_STATE::NONE, true, tile(6, 6)},
      {"frozen cow", ENTITY_STATE::NONE | ENTITY_STATE::FROZEN, true, tile(0, 0)},
      {"destroyed cow", ENTITY_STATE::NONE | ENTITY_STATE::DESTROYED, true, tile(0, 0)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimulationUnit* unit = grass_unit({0, 0}, 2);
    Entity* cow = add_cow(unit, 40, centre(6, 6));
    const u64 id = held(&type_info_Log, 3, 7, make_entity_owner(40), tile(6, 6));
    // Logs already lying where it lands stay a stack of their own.
    const u64 lying = ground(&type_info_Log, 2, 7, row.landed);
    get_item_raw(id)->state = ITEM_STATE::RESERVED;
    cow->lifecycle_state = row.state;
    clear_journal(unit);
    EXPECT_EQ(drop_entity_stack_to_world(id, tile(0, 0)), row.ok);
    ItemOwner owner;
    ASSERT_TRUE(get_item_owner(id, &owner));
    EXPECT_EQ(owner, make_simulation_unit_owner(unit->id));
    world_tile pos;
    ASSERT_TRUE(get_item_pos(id, &pos));
    EXPECT_EQ(pos, row.landed);
    EXPECT_EQ(get_item_raw(id)->state, ITEM_STATE::NONE) << "no longer reserved";
    EXPECT_EQ(get_item_raw(id)->count, 3);
    EXPECT_EQ(get_item_raw(lying)->count, 2);
    // Clearing the reservation, changing the owner and moving to the tile count as one change: a
    // single MOVE, and the revision goes from 1 to 2.
    EXPECT_EQ(journal(unit), (std::vector<Journal_Entry>{{Op::MOVE, id, 2}}));
    restart();
  }
}

TEST_F(Item_Runtime_Test, DropRefusals) {
  SimulationUnit* unit = grass_unit({0, 0}, 2);
  // Two cows keep the reasons for refusal apart. Cow 40 is present, so only the stack's own state
  // can refuse that drop. Cow 41 is frozen, which forces the fallback tile, and tile 1000 has no
  // unit.
  add_cow(unit, 40, centre(6, 6));
  add_cow(unit, 41, centre(6, 6));
  const u64 on_ground = ground(&type_info_Log, 3, 7, tile(2, 2));
  const u64 destroyed = held(&type_info_Log, 3, 7, make_entity_owner(40), tile(6, 6));
  get_item_raw(destroyed)->state = ITEM_STATE::DESTROYED;
  const u64 nowhere = held(&type_info_Log, 3, 7, make_entity_owner(41), tile(6, 6));
  get_entity_raw(41)->lifecycle_state = ENTITY_STATE::NONE | ENTITY_STATE::FROZEN;
  clear_journal(unit);
  EXPECT_FALSE(drop_entity_stack_to_world(on_ground, tile(0, 0))) << "not held by an entity";
  EXPECT_FALSE(drop_entity_stack_to_world(destroyed, tile(0, 0))) << "destroyed stack";
  EXPECT_FALSE(drop_entity_stack_to_world(nowhere, tile(1000, 0))) << "fallback tile of no unit";
  EXPECT_FALSE(drop_entity_stack_to_world(999999, tile(0, 0))) << "unknown stack";
  ItemOwner owner;
  ASSERT_TRUE(get_item_owner(nowhere, &owner));
  // A refused drop leaves the stack with its carrier, so no stack ends up without an owner.
  EXPECT_EQ(owner, make_entity_owner(41));
  EXPECT_TRUE(journal(unit).empty());
}

// The entity destroy step drops what the entity carried through the item runtime.
TEST_F(Item_Runtime_Test, FinalizingADestroyedCarrierPutsItsStacksOnItsTile) {
  // The two stacks are of different kinds, so they can share the tile without merging and both ids
  // can be looked up afterwards.
  SimulationUnit* unit = grass_unit({0, 0}, 2);
  Entity* cow = add_cow(unit, 40, centre(9, 4));
  const u64 a = held(&type_info_Log, 3, 7, make_entity_owner(40), tile(9, 4));
  const u64 b = held(&type_info_Berry, 2, 7, make_entity_owner(40), tile(9, 4));
  cow->lifecycle_state = ENTITY_STATE::NONE | ENTITY_STATE::DESTROYED;
  ASSERT_TRUE(finalize_entity_destroy_state(40));
  for (u64 id : {a, b}) {
    ItemOwner owner;
    world_tile pos;
    ASSERT_TRUE(get_item_owner(id, &owner) && get_item_pos(id, &pos));
    EXPECT_EQ(owner, make_simulation_unit_owner(unit->id));
    EXPECT_EQ(pos, tile(9, 4));
  }
  // The stacks had to change owner before the cow was removed, because their owner was the entity
  // id that no longer resolves here. The cow pointer must not be used after this step.
  EXPECT_EQ(get_entity_raw(40), nullptr);
}

// West owns tiles 0..63, east 64..127; tile 1000 has no unit.
TEST_F(Item_Runtime_Test, MigrateHandsStacksToTheUnitOwningTheirTile) {
  SimulationUnit* west = grass_unit({0, 0}, 2);
  SimulationUnit* east = grass_unit({2, 0}, 2);
  // Naming west as owner puts the stacks into west's pool even where the tile is east's or
  // nobody's. That is the mismatch migration has to settle; ground() would have placed the log on
  // tile 70 with east at once.
  const ItemOwner west_ground = make_simulation_unit_owner(west->id);
  const u64 stays = held(&type_info_Log, 1, 7, west_ground, tile(3, 3));
  const u64 goes_a = held(&type_info_Log, 2, 7, west_ground, tile(70, 3));
  // This stack stays and sits between two that leave, so the pass must cope with stacks being
  // taken out while it walks and still reach the last one.
  const u64 nowhere = held(&type_info_Log, 3, 7, west_ground, tile(1000, 3));
  const u64 goes_b = held(&type_info_Gold, 4, 7, west_ground, tile(100, 9));
  clear_journal(west);

  migrate_items_out(nullptr);
  migrate_items_out(west);
  struct Row {
    u64 id;
    SimulationUnit* unit;
    world_tile pos;
  };
  for (const Row& row : {Row{stays, west, tile(3, 3)}, Row{goes_a, east, tile(70, 3)}, Row{nowhere, west, tile(1000, 3)},
                         Row{goes_b, east, tile(100, 9)}}) {
    ItemOwner owner;
    world_tile pos;
    ASSERT_TRUE(get_item_owner(row.id, &owner) && get_item_pos(row.id, &pos));
    EXPECT_EQ(owner, make_simulation_unit_owner(row.unit->id)) << row.id;
    EXPECT_EQ(pos, row.pos) << row.id;
  }
  // West keeps the stack on its own tile and the one on tile 1000, as there is no unit to hand
  // that one to. East receives the other two.
  EXPECT_EQ(west->item_pool.stacks.count, 2);
  EXPECT_EQ(east->item_pool.stacks.count, 2);
  EXPECT_TRUE(journal(west).empty());
  // Only the receiving unit journals the move. Each stack is one MOVE at revision 2, in the order
  // in which they lay in west.
  EXPECT_EQ(journal(east), (std::vector<Journal_Entry>{{Op::MOVE, goes_a, 2}, {Op::MOVE, goes_b, 2}}));
  EXPECT_TRUE(validate_item_pool(west->id) && validate_item_pool(east->id));

  // Everything now lies in its own unit: a second pass changes nothing.
  clear_journal(east);
  // The stack on tile 1000 is looked at again and again left where it is. A pass that advanced
  // revisions without moving anything would fill the journal each time.
  migrate_items_out(west);
  migrate_items_out(east);
  EXPECT_TRUE(journal(west).empty() && journal(east).empty());
  EXPECT_EQ(get_item_raw(goes_a)->revision, 2u);
}

// A worker may not merge into a stack on another unit's ground.
TEST_F(Item_Runtime_Test, AWorkerCannotMergeIntoAnotherUnitsGround) {
  SimulationUnit* west = grass_unit({0, 0}, 2);
  SimulationUnit* east = grass_unit({2, 0}, 2);
  const u64 lying = ground(&type_info_Log, 5, 7, tile(70, 3));
  ItemSpawnResult r;
  std::thread worker([&] {
    simulation_unit_worker = west;
    ItemStack stack = create_item_stack(&type_info_Log, 2, 0, 7);
    // Kind, owner and tile all match the stack lying there, so apart from the worker's unit
    // nothing stands against a merge to 5 + 2 = 7.
    r = attach_item_stack_mutation(&stack, make_simulation_unit_owner(east->id), tile(70, 3), 0, true);
    simulation_unit_worker = nullptr;
  });
  worker.join();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(get_item_raw(lying)->count, 5);
}

// On the worker of the stack's own unit a spawned stack is journalled before re-indexing.
TEST_F(Item_Runtime_Test, AWorkerRecordsTheStackItSpawned) {
  SimulationUnit* west = grass_unit({0, 0}, 2);
  ItemSpawnResult r;
  bool recorded = false;
  std::thread worker([&] {
    simulation_unit_worker = west;
    r = spawn_item_in_world(&type_info_Log, 2, 7, tile(4, 4));
    // Recorded on the same worker right after the spawn, while simulation_unit_worker still names
    // west and the stack is still at the revision in r. Nothing merged in between, so the entry is
    // a CREATE at revision 1.
    recorded = record_item_spawn_committed_change(r);
    simulation_unit_worker = nullptr;
  });
  worker.join();
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(recorded);
  EXPECT_EQ(journal(west), (std::vector<Journal_Entry>{{Op::CREATE, r.id, 1}}));
}

}  // namespace
