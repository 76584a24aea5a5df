// Item stack and slot rows on the real database: every kind of holder written and read back
// through the chunk read, field by field; the stack row's revision fence; the three write modes;
// the delete; the rows the chunk read refuses; a rolled-back batch that marks its stacks dirty
// again; row batches; and a tool written here that the durable claim can take.
#include <type_traits>

#include "game/block/block_getters.h"
#include "game/block/block_kinds.h"
#include "game/block/block_world.h"
#include "game/simulation/changes/persistence_state.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/tasks/stockpiles.h"
#include "targets/server/database/database_frame_flush.h"
#include "targets/server/database/database_items.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/database_stockpiles.h"
#include "targets/server/database/tasks/database_task_claim.h"
#include "captured_log_text.h"
#include "task_store_fixture.h"

namespace {

class Item_Store_Test : public Task_Store_Test {
 protected:
  void SetUp() override {
    Task_Store_Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    reset_server_persistence_state(db());
  }
  void TearDown() override {
    // An exchange's custody is freed by the economy's runtime, which these tests do not run.
    for (u64 id : exchanges_) {
      Exchange* exchange = get_exchange_globally_raw(id);
      if (!exchange) continue;
      clear_item_slot_storage(&exchange->item_slots);
      array_free(exchange->item_slots.slots);
    }
    reset_server_persistence_state(db());
    deinit_authoritative_stockpiles();
    stockpile_store_port = default_stockpile_store_port();
    Task_Store_Test::TearDown();
  }

  template <typename Kind>
  Kind* block(u64 id, vec2l pos) {
    Kind record{};
    init_block(record.block, id, OWNER, pos);
    record.block.block_type = type_of<Kind>();
    BlockSpawnResult placed = attach_block_to_world(get_chunk(world_tile_chunk(world_tile{pos})), record);
    EXPECT_TRUE(placed.ok) << "block " << id;
    if constexpr (std::is_same_v<Kind, Exchange>) exchanges_.push_back(id);
    return static_cast<Kind*>(static_cast<void*>(get_block_raw(id)));
  }

  // A stack in memory only, held by `holder` at `pos`.
  ItemStack* make(u64 id, const Type_Info* kind, s64 count, ItemOwner holder, world_tile pos, u64 owner = OWNER) {
    ItemStack stack = create_item_stack(kind, count, id, owner);
    ItemSpawnResult r = attach_item_stack_mutation(&stack, holder, pos, 0, true);
    EXPECT_TRUE(r.ok && r.id == id) << "stack " << id;
    return get_item_raw(id);
  }
  // Takes the stack out of memory, as if this node had never loaded it.
  void forget(u64 id) {
    ASSERT_TRUE(remove_item_from_owner(id)) << "stack " << id;
    remove_item_persistence_state(id);
  }
  Db_Result<bool> upsert(u64 id) { return db_upsert_item(db(), get_item_raw(id)); }

  // The stack's two rows as text, "" when it has no stack row.
  std::string rows(u64 id) {
    return sql(tprint("SELECT s.owner_id || ' ' || s.item_type || ' ' || s.count || ' ' || s.state || ' ' || "
                      "COALESCE(s.simulation_unit_id::text, 'null') || ' ' || s.revision || ' ' || s.finance_sequence "
                      "|| ' | ' || COALESCE(sl.owner_kind || ' ' || sl.owner_key || ' ' || sl.x || ' ' || sl.y || ' ' "
                      "|| sl.slot_index || ' ' || sl.state, 'no slot') "
                      "FROM item_stacks s LEFT JOIN item_slots sl ON sl.stack_id = s.id WHERE s.id = %",
                      id));
  }
  s64 item_type_id(const Type_Info* kind) { return db_item_type_id(db(), kind); }

  // A stored row written straight into the tables (in the fixture's unit unless told).
  void insert_row(u64 id, s64 item_type, s64 count, s64 state, u64 stack_unit, s64 owner_kind, u64 owner_key,
                  world_tile pos) {
    sql(tprint("INSERT INTO item_stacks (id, item_type, count, state, owner_id, simulation_unit_id) "
               "VALUES (%, %, %, %, %, %)",
               id, item_type, count, state, OWNER, stack_unit));
    sql(tprint("INSERT INTO item_slots (stack_id, owner_kind, owner_key, x, y, state) VALUES (%, %, %, %, %, 4)", id,
               owner_kind, owner_key, pos.x, pos.y));
  }
  bool read_chunk() { return db_read_items_for_chunk(db(), make_chunk_key(0, 0), nullptr, true); }

  std::vector<u64> exchanges_;

  u64 dirty_count(u64 id) {
    u64 n = 0;
    for (u64 queued : db().dirty_items) n += queued == id;
    return n;
  }
};

bool same_slot(const ItemSlot& a, const ItemSlot& b) {
  return a.owner == b.owner && world_tile_equal(a.pos, b.pos) && a.index == b.index && a.stack_id == b.stack_id &&
         a.state == b.state && a.pool_id == b.pool_id;
}

TEST_F(Item_Store_Test, StacksOfEveryHolderReadBackFieldByField) {
  Quorl* carrier = quorl(900);
  Workshop* workshop = block<Workshop>(910, {12, 3});
  Exchange* exchange = block<Exchange>(920, {20, 3});
  // The stockpile's own row too, through the store the server installs.
  install_database_stockpile_store(
      &db(), []() -> const std::string& { return NODE; }, []() -> u64 { return LEASE; });
  Stockpile* pile = create_stockpile_in_world(OWNER, tile(4, 10), tile(8, 14));
  ASSERT_NE(pile, nullptr);
  struct Row {
    const char* name;
    u64 id;
    const Type_Info* kind;
    s64 count;
    ItemOwner holder;
    world_tile pos;
    ITEM_STATE state;
    u64 revision;
    u64 finance_sequence;
    u64 owner;
  };
  const Row cases[] = {
      {"on the ground", 1001, &type_info_Axe, 1, make_simulation_unit_owner(unit_id), tile(3, 4), ITEM_STATE::NONE, 1, 0,
       OWNER},
      {"reserved in a stockpile", 1002, &type_info_Log, 17, make_simulation_unit_owner(unit_id), tile(5, 11),
       ITEM_STATE::RESERVED, 6, 0, OWNER},
      {"in a quorl's inventory", 1003, &type_info_Bread, 3, make_entity_owner(900), tile(2, 2), ITEM_STATE::NONE, 4, 0,
       OWNER},
      {"in a workshop", 1004, &type_info_Flour, 9, make_workshop_owner(910), tile(12, 3), ITEM_STATE::NONE, 2, 0, 8},
      {"in an exchange's custody", 1005, &type_info_Gold, 1234567890123, make_exchange_owner(920), tile(20, 3),
       ITEM_STATE::RESERVED, 9, 41, 8},
      {"on the chunk's last tile", 1006, &type_info_Berry, 2, make_simulation_unit_owner(unit_id), tile(31, 31),
       ITEM_STATE::NONE, 1, 0, 0},
  };
  std::vector<ItemStack> written_stacks;
  std::vector<ItemSlot> written_slots;
  for (const Row& row : cases) {
    SCOPED_TRACE(row.name);
    ItemStack* stack = make(row.id, row.kind, row.count, row.holder, row.pos, row.owner);
    ASSERT_NE(stack, nullptr);
    stack->state = row.state;
    stack->revision = row.revision;
    stack->finance_sequence = row.finance_sequence;
    Db_Result<bool> written = upsert(row.id);
    ASSERT_TRUE(written.ok && written.value) << written.error;
    const ItemSlot* slot = get_item_slot(row.id);
    EXPECT_EQ(rows(row.id), tprint("% % % % % % % | % % % % % %", row.owner, item_type_id(row.kind), row.count,
                                   static_cast<s64>(row.state), unit_id, row.revision, row.finance_sequence,
                                   static_cast<s64>(row.holder.kind), row.holder.key, row.pos.x, row.pos.y,
                                   slot->index, static_cast<s64>(slot->state)));
    written_stacks.push_back(*stack);
    written_slots.push_back(*slot);
  }
  for (const Row& row : cases) forget(row.id);
  ASSERT_EQ(carrier->entity.item_slots.slots.count, 0);

  EXPECT_TRUE(read_chunk());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const ItemStack* stack = get_item_raw(cases[i].id);
    ASSERT_NE(stack, nullptr) << "read back";
    const ItemStack& want = written_stacks[i];
    EXPECT_EQ(stack->item_type, want.item_type);
    EXPECT_EQ(stack->count, want.count);
    EXPECT_EQ(stack->owner_id, want.owner_id);
    EXPECT_EQ(stack->state, want.state);
    EXPECT_EQ(stack->revision, want.revision);
    EXPECT_EQ(stack->finance_sequence, want.finance_sequence);
    const ItemSlot* slot = get_item_slot(cases[i].id);
    ASSERT_NE(slot, nullptr);
    EXPECT_TRUE(same_slot(*slot, written_slots[i]))
        << tprint("slot % % index % state % pool %", slot->owner, slot->pos, slot->index, slot->state, slot->pool_id);
    EXPECT_TRUE(item_persistence_is_saved(stack) && !item_persistence_is_dirty(stack)) << "loaded saved and clean";
  }
  EXPECT_TRUE(validate_item_pool(unit_id));
  EXPECT_EQ(carrier->entity.item_slots.slots.count, 1) << "the quorl carries its bread again";
  EXPECT_EQ(workshop->item_slots.slots.count, 1);
  EXPECT_EQ(exchange->item_slots.slots.count, 1);
  ASSERT_NE(get_item_slot(1002), nullptr);
  EXPECT_EQ(find_stockpile_containing(OWNER, get_item_slot(1002)->pos), pile);
  EXPECT_TRUE(db().dirty_items.empty()) << "a load queues nothing";
}

// The stack row takes a write only with a higher revision, or the same revision and a finance
// sequence that is not lower; the slot row always takes the write.
TEST_F(Item_Store_Test, TheStackRowNeverGoesBackInTimeButTheSlotFollows) {
  struct Row {
    const char* name;
    u64 revision;
    u64 finance_sequence;
    bool stack_changes;
  };
  const Row cases[] = {
      {"higher revision", 6, 0, true},
      {"same revision, higher finance sequence", 5, 4, true},
      {"same revision and finance sequence", 5, 3, true},
      {"same revision, lower finance sequence", 5, 2, false},
      {"lower revision", 4, 9, false},
  };
  u64 id = 2000;
  for (const Row& row : cases) {
    SCOPED_TRACE(row.name);
    ++id;
    ItemStack* stack = make(id, &type_info_Log, 10, make_simulation_unit_owner(unit_id), spare_tile());
    stack->revision = 5;
    stack->finance_sequence = 3;
    ASSERT_TRUE(upsert(id).ok);
    const std::string before = rows(id);
    world_tile moved = spare_tile();
    ASSERT_TRUE(move_item_between_owners(id, make_simulation_unit_owner(unit_id), moved));
    stack = get_item_raw(id);
    stack->count = 4;
    stack->revision = row.revision;
    stack->finance_sequence = row.finance_sequence;
    Db_Result<bool> written = upsert(id);
    ASSERT_TRUE(written.ok && written.value) << "a fenced-off stack write still succeeds: " << written.error;
    EXPECT_EQ(sql(tprint("SELECT count || ' ' || revision || ' ' || finance_sequence FROM item_stacks WHERE id = %",
                         id)),
              row.stack_changes ? tprint("4 % %", row.revision, row.finance_sequence) : std::string("10 5 3"))
        << "before: " << before;
    EXPECT_EQ(sql(tprint("SELECT x || ',' || y FROM item_slots WHERE stack_id = %", id)),
              tprint("%,%", moved.x, moved.y));
  }
}

// Outside the pipeline the rows are written at once; inside the frame flush they go into the
// frame batch and land with its sync; while the pipeline runs outside the flush nothing is sent
// and the stack waits, dirty and queued once, for the next flush.
TEST_F(Item_Store_Test, EachWriteModeWritesNowInTheBatchOrAtTheNextFlush) {
  struct Row {
    const char* name;
    bool active;
    bool flushing;
    bool row_before_sync;
    bool row_after_sync;
    bool dirty;
  };
  const Row cases[] = {
      {"pipeline inactive: synchronous", false, false, true, true, false},
      {"pipeline active in the flush: in the frame batch", true, true, false, true, false},
      {"pipeline active outside the flush: marked dirty", true, false, false, false, true},
  };
  u64 id = 3000;
  for (const Row& row : cases) {
    SCOPED_TRACE(row.name);
    ++id;
    make(id, &type_info_Axe, 1, make_simulation_unit_owner(unit_id), spare_tile());
    if (row.active) {
      ASSERT_TRUE(db_async_start(db()));
    }
    db().async_flushing = row.flushing;
    for (int twice = 0; twice < 2; ++twice) {
      Db_Result<bool> written = upsert(id);
      ASSERT_TRUE(written.ok && written.value) << written.error;
    }
    db().async_flushing = false;
    // The test's own connection sees only what was committed.
    EXPECT_EQ(sql(tprint("SELECT count(*) FROM item_stacks WHERE id = %", id)), row.row_before_sync ? "1" : "0");
    if (row.active) {
      ASSERT_TRUE(db_sync_barrier_begin(db(), "check"));
    }
    EXPECT_EQ(sql(tprint("SELECT count(*) FROM item_slots WHERE stack_id = %", id)), row.row_after_sync ? "1" : "0");
    EXPECT_EQ(item_persistence_is_dirty(get_item_raw(id)), row.dirty);
    EXPECT_EQ(dirty_count(id), row.dirty ? 1u : 0u) << "queued once however often it was written";
  }
}

TEST_F(Item_Store_Test, RefusedUpsertsNameWhyAndWriteNothing) {
  ItemStack* destroyed = make(4001, &type_info_Log, 2, make_simulation_unit_owner(unit_id), spare_tile());
  destroyed->state = ITEM_STATE::DESTROYED;
  ItemStack* unknown = make(4002, &type_info_Log, 2, make_simulation_unit_owner(unit_id), spare_tile());
  unknown->item_type = &type_info_Quorl;
  struct Row {
    const char* name;
    const ItemStack* stack;
    std::string error;
  };
  const Row cases[] = {
      {"null stack", nullptr, "upsert.item_stacks: null stack"},
      {"destroyed stack has no slot", destroyed, "upsert.item_stacks: missing slot stack=4001"},
      {"kind not in the registry", unknown, "upsert.item_stacks: unknown item_type Quorl (not seeded)"},
  };
  for (const Row& row : cases) {
    SCOPED_TRACE(row.name);
    Captured_Log log;
    Db_Result<bool> written = db_upsert_item(db(), row.stack);
    EXPECT_FALSE(written.ok);
    EXPECT_EQ(written.error, row.error);
    EXPECT_EQ(log.count_containing(row.error), 1u) << log_dump(log);
  }
  EXPECT_EQ(table_text("item_stacks"), "");
  unknown->item_type = &type_info_Log;
}

TEST_F(Item_Store_Test, DeletingAStackRemovesItsSlotRow) {
  for (bool active : {false, true}) {
    SCOPED_TRACE(active ? "pipeline active" : "synchronous");
    u64 id = active ? 5002 : 5001;
    make(id, &type_info_Log, 2, make_simulation_unit_owner(unit_id), spare_tile());
    ASSERT_TRUE(upsert(id).ok);
    if (active) {
      ASSERT_TRUE(db_async_start(db()));
    }
    Db_Result<bool> deleted = db_delete_item(db(), id);
    ASSERT_TRUE(deleted.ok && deleted.value) << deleted.error;
    if (active) {
      ASSERT_TRUE(db_sync_barrier_begin(db(), "check"));
    }
    EXPECT_EQ(rows(id), "");
    EXPECT_EQ(sql(tprint("SELECT count(*) FROM item_slots WHERE stack_id = %", id)), "0");
  }
  ASSERT_TRUE(db_delete_item(db(), 5999).ok) << "a stack never stored deletes nothing and succeeds";
}

// Only slots inside the chunk's tiles are read, destroyed stacks never; a reserved one is.
TEST_F(Item_Store_Test, TheChunkReadTakesItsTilesAndLiveStacksOnly) {
  const s64 log_type = item_type_id(&type_info_Log);
  struct Row {
    const char* name;
    world_tile pos;
    s64 state;
    bool loaded;
  };
  const Row cases[] = {
      {"first tile", tile(0, 0), 0, true},
      {"last tile x = 31", tile(31, 5), 0, true},
      {"last tile y = 31", tile(5, 31), 0, true},
      {"next chunk x = 32", tile(32, 5), 0, false},
      {"previous chunk y = -1", tile(5, -1), 0, false},
      {"reserved", tile(6, 6), 2, true},
      {"destroyed", tile(7, 7), 1, false},
      {"destroyed and reserved", tile(8, 8), 3, false},
  };
  u64 id = 6000;
  for (const Row& row : cases) insert_row(++id, log_type, 5, row.state, unit_id, 1, unit_id, row.pos);
  Captured_Log log;
  EXPECT_TRUE(read_chunk()) << log_dump(log);
  id = 6000;
  for (const Row& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(get_item_raw(++id) != nullptr, row.loaded);
  }
  EXPECT_EQ(log.count_containing("quarantined"), 0u) << log_dump(log);
}

// Each row alone in the chunk: a row that contradicts the world is set aside with its Error line
// and counted, and the chunk still loads; a row still naming another unit is taken over (and
// written again); a valid row shows the set-up reads.
TEST_F(Item_Store_Test, RowsThatContradictTheWorldAreQuarantinedAndTheChunkStillLoads) {
  add_unit_row(77, 4, 4, 1);
  sql("INSERT INTO item_types (id, name) VALUES (999, 'Mystery')");
  quorl(900);
  block<Workshop>(910, {12, 3});
  Workshop* gone = block<Workshop>(911, {14, 3});
  gone->block.state = BLOCK_STATE::DESTROYED;
  block<Exchange>(920, {20, 3});
  const s64 log_type = item_type_id(&type_info_Log);
  struct Row {
    const char* name;
    s64 item_type;
    s64 count;
    u64 stack_unit;
    s64 owner_kind;
    u64 owner_key;
    std::string line;  // the quarantine's line; "" when the row loads
    bool rewritten;    // loaded and marked dirty for the store
  };
  const Row cases[] = {
      {"valid ground row", log_type, 5, unit_id, 1, unit_id, "", false},
      {"valid row in a quorl's hands", log_type, 5, unit_id, 3, 900, "", false},
      {"stack row of another unit", log_type, 5, 77, 1, unit_id, "", true},
      {"unit slot of another unit", log_type, 5, unit_id, 1, 77, "", true},
      {"count 0", log_type, 0, unit_id, 1, unit_id, "read.items: stack 7001 at (3, 3) has revision 1 and count 0.",
       false},
      {"kind unknown here", 999, 5, unit_id, 1, unit_id, "read.items: stack 7001 at (3, 3) has unknown item_type id=999.",
       false},
      {"missing workshop", log_type, 5, unit_id, 2, 912, "read.items: stack 7001 references missing workshop owner=912 at (3, 3).",
       false},
      {"destroyed workshop", log_type, 5, unit_id, 2, 911,
       "read.items: stack 7001 references missing workshop owner=911 at (3, 3).", false},
      {"missing exchange", log_type, 5, unit_id, 4, 921, "read.items: stack 7001 references missing exchange owner=921 at (3, 3).",
       false},
      {"missing entity", log_type, 5, unit_id, 3, 901, "read.items: stack 7001 references missing entity owner=901 at (3, 3).",
       false},
      {"unsupported owner kind", log_type, 5, unit_id, 9, 5,
       "read.items: stack 7001 has unsupported owner kind=9 key=5 at (3, 3).", false},
  };
  for (const Row& row : cases) {
    SCOPED_TRACE(row.name);
    sql("DELETE FROM item_stacks");
    insert_row(7001, row.item_type, row.count, 0, row.stack_unit, row.owner_kind, row.owner_key, tile(3, 3));
    const s64 quarantined = db().items_quarantined;
    Captured_Log log;
    EXPECT_TRUE(read_chunk()) << log_dump(log);
    const bool loads = row.line.empty();
    EXPECT_EQ(get_item_raw(7001) != nullptr, loads);
    EXPECT_EQ(db().items_quarantined, quarantined + (loads ? 0 : 1));
    EXPECT_EQ(dirty_count(7001), row.rewritten ? 1u : 0u);
    if (!loads) {
      const std::vector<std::string> said = lines_containing(log, row.line + " Row quarantined; the chunk loads without it.");
      ASSERT_EQ(said.size(), 1u) << log_dump(log);
      EXPECT_NE(said[0].find("Error"), std::string::npos) << said[0];
    } else {
      EXPECT_EQ(log.count_containing("quarantined"), 0u) << log_dump(log);
      EXPECT_EQ(get_item_slot(7001)->owner.key, row.owner_kind == 1 ? unit_id : row.owner_key);
      EXPECT_EQ(get_item_slot(7001)->pool_id, unit_id);
    }
    if (get_item_raw(7001)) forget(7001);
    db().dirty_items.clear();
  }
}

TEST_F(Item_Store_Test, TheChunkReadNeedsAUnitAndAResultAndFreesWhatItIsGiven) {
  EXPECT_FALSE(db_read_items_for_chunk(db(), make_chunk_key(40, 40), nullptr, true)) << "no such chunk";
  EXPECT_FALSE(db_read_items_for_chunk(db(), make_chunk_key(0, 0), nullptr, false)) << "no result, no query";
  // A prefetched result is used instead of a query (and freed: the sanitizer build checks that).
  insert_row(8001, item_type_id(&type_info_Log), 5, 0, unit_id, 1, unit_id, tile(1, 1));
  PGresult* prefetched = PQexecParams(db().connection, "SELECT 1 AS id", 0, nullptr, nullptr, nullptr, nullptr, 1);
  Captured_Log log;
  EXPECT_FALSE(db_read_items_for_chunk(db(), make_chunk_key(0, 0), prefetched, true)) << "columns missing";
  EXPECT_EQ(get_item_raw(8001), nullptr) << "the query did not run behind the given result";
}

// A failing statement rolls its frame batch back: the stacks written in it are marked dirty
// again (a stack that no longer exists is not), so the next flush writes their rows.
TEST_F(Item_Store_Test, ARolledBackBatchMarksItsStacksDirtyAgain) {
  db_install_item_requeue_rules(db());
  // A revision beyond the int8 range makes its stack's statement break the revision check.
  make(9001, &type_info_Log, 3, make_simulation_unit_owner(unit_id), spare_tile());
  make(9002, &type_info_Log, 4, make_simulation_unit_owner(unit_id), spare_tile());
  make(9003, &type_info_Log, 2, make_simulation_unit_owner(unit_id), spare_tile());
  get_item_raw(9003)->revision = u64(1) << 63;
  ASSERT_TRUE(db_async_start(db()));
  db().async_flushing = true;
  for (u64 id : {9001, 9002, 9003}) {
    ASSERT_TRUE(upsert(id).ok);
    item_persistence_mark_saved(get_item_raw(id));
  }
  db().async_flushing = false;
  forget(9002);  // gone by the time the rollback asks for it
  Captured_Log log;
  ASSERT_TRUE(db_sync_barrier_begin(db(), "check"));
  EXPECT_EQ(log.count_containing("db pipeline batch rolled back id=1 statements=6 requeued=4 retry_unavailable=2"),
            1u)
      << log_dump(log);
  EXPECT_EQ(table_text("item_stacks"), "");
  EXPECT_TRUE(item_persistence_is_dirty(get_item_raw(9001)));
  EXPECT_EQ(db().dirty_items, (std::vector<u64>{9001, 9003})) << "a stack and its slot queue it once";
  ASSERT_TRUE(db_sync_barrier_end(db()));

  // The next flush writes the stack that can be written.
  db().async_flushing = true;
  ASSERT_TRUE(upsert(9001).ok);
  db().async_flushing = false;
  ASSERT_TRUE(db_sync_barrier_begin(db(), "check"));
  EXPECT_NE(rows(9001), "");
}

// Many stacks of a frame as two statements; a second write of a stack in the same frame sends
// the gathered rows first, so the newer row wins; the slot rows never precede their stacks.
TEST_F(Item_Store_Test, RowBatchesWriteAFramesStacksWithTheirSlots) {
  std::vector<u64> ids;
  for (u64 id = 10001; id <= 10040; ++id) {
    make(id, &type_info_Log, static_cast<s64>(id - 10000), make_simulation_unit_owner(unit_id), spare_tile());
    ids.push_back(id);
  }
  ASSERT_TRUE(db_async_start(db()));
  db().async_flushing = true;
  Db_Item_Rows batch;
  db_item_rows_begin(batch);
  for (u64 id : ids) ASSERT_TRUE(db_item_rows_add(db(), batch, get_item_raw(id)).ok);
  get_item_raw(10001)->count = 99;
  get_item_raw(10001)->revision = 2;
  ASSERT_TRUE(db_item_rows_add(db(), batch, get_item_raw(10001)).ok);
  ASSERT_TRUE(db_item_rows_send(db(), batch));
  db().async_flushing = false;
  ASSERT_TRUE(db_sync_barrier_begin(db(), "check"));
  EXPECT_EQ(sql("SELECT count(*) FROM item_stacks s JOIN item_slots sl ON sl.stack_id = s.id"), "40");
  EXPECT_EQ(sql("SELECT count || ' ' || revision FROM item_stacks WHERE id = 10001"), "99 2");
  for (u64 id : {10002ull, 10040ull}) {
    const ItemSlot* slot = get_item_slot(id);
    EXPECT_EQ(rows(id), tprint("% % % 0 % 1 0 | 1 % % % % 4", OWNER, item_type_id(&type_info_Log), id - 10000, unit_id,
                               unit_id, slot->pos.x, slot->pos.y, slot->index));
  }
}

// A whole row batch rolled back: every stack in it is written again.
TEST_F(Item_Store_Test, ARolledBackRowBatchMarksEveryStackDirtyAgain) {
  db_install_item_requeue_rules(db());
  // A revision beyond the int8 range makes the stack statement break the revision check.
  for (u64 id = 11001; id <= 11004; ++id) make(id, &type_info_Log, 2, make_simulation_unit_owner(unit_id), spare_tile());
  get_item_raw(11004)->revision = u64(1) << 63;
  ASSERT_TRUE(db_async_start(db()));
  db().async_flushing = true;
  Db_Item_Rows batch;
  db_item_rows_begin(batch);
  for (u64 id = 11001; id <= 11004; ++id) {
    ASSERT_TRUE(db_item_rows_add(db(), batch, get_item_raw(id)).ok);
    item_persistence_mark_saved(get_item_raw(id));
  }
  ASSERT_TRUE(db_item_rows_send(db(), batch));
  db().async_flushing = false;
  ASSERT_TRUE(db_sync_barrier_begin(db(), "check"));
  EXPECT_EQ(table_text("item_stacks"), "");
  EXPECT_EQ(db().dirty_items, (std::vector<u64>{11001, 11002, 11003, 11004}));
}

// A stack written outside the flush while the pipeline runs is only marked; the next frame flush
// writes each dirty live stack once, and leaves a destroyed one dirty for its pending destroy.
TEST_F(Item_Store_Test, TheFrameFlushWritesTheDeferredStacks) {
  struct Row {
    const char* name;
    u64 id;
    int writes;
    bool destroyed;
    bool stored;
  };
  const Row cases[] = {
      {"written once", 12001, 1, false, true},
      {"written three times", 12002, 3, false, true},
      {"destroyed after its write", 12003, 1, true, false},
  };
  ASSERT_TRUE(db_async_start(db()));
  for (const Row& row : cases) {
    make(row.id, &type_info_Log, 2, make_simulation_unit_owner(unit_id), spare_tile());
    for (int i = 0; i < row.writes; ++i) ASSERT_TRUE(upsert(row.id).ok);
    if (row.destroyed) get_item_raw(row.id)->state = ITEM_STATE::DESTROYED;
  }
  EXPECT_EQ(db().dirty_items, (std::vector<u64>{12001, 12002, 12003}));
  db_flush_frame(db(), false);
  EXPECT_TRUE(db().dirty_items.empty());
  ASSERT_TRUE(db_sync_barrier_begin(db(), "check"));
  for (const Row& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(rows(row.id) != "", row.stored);
    EXPECT_EQ(item_persistence_is_saved(get_item_raw(row.id)), row.stored);
    EXPECT_EQ(item_persistence_is_dirty(get_item_raw(row.id)), !row.stored);
  }
}

// A tool written by this store is exactly what the durable claim reads and reserves.
TEST_F(Item_Store_Test, AToolWrittenHereIsClaimable) {
  Quorl* q = quorl(950);
  ItemStack* axe = make(951, &type_info_Axe, 1, make_simulation_unit_owner(unit_id), tile(3, 3));
  ASSERT_TRUE(db_upsert_item(db(), axe).ok);
  Task* cut = &root(WoodCutTask{}, tile(6, 6))->task;
  cut->claimed_tool_id = item_id{951};
  Db_Result<u64> claimed = db_claim_task_assignment(db(), cut, q, unit);
  ASSERT_TRUE(claimed.ok) << claimed.error;
  EXPECT_EQ(claimed.value, 2u);
  EXPECT_EQ(column("item_stacks", 951, "state"), "2") << "reserved by the claim";
  EXPECT_EQ(column("item_stacks", 951, "revision"), "2");
  EXPECT_TRUE(fail_closed_calls.empty());
}

}  // namespace
