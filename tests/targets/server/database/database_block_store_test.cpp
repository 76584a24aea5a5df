// The block store against the real database: the rows each kind of write leaves (player rows,
// overrides, tombstones), the write modes of the pipelined writer, refused and failed writes,
// the requeue of a rolled-back batch, and the chunk reads that bring rows back into the world.
#include <functional>
#include <string>
#include <vector>

#include "game/block/block_world.h"
#include "game/world/world_ports.h"
#include "game/simulation/changes/block_kind_data.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/persistent_ids.h"
#include "support/log_capture.h"
#include "targets/server/database/database_block_injectors.h"
#include "targets/server/database/database_blocks.h"
#include "targets/server/database/database_frame_flush.h"
#include "targets/server/database/database_persistence_marks.h"
#include "task_store_fixture.h"

namespace {

// The bit that marks an id as one generation can recreate. OR-ing it onto a small number leaves
// that number in the low bits, so GENERATED | 33 is still recognisable and sorts after player ids
// such as 1032, which the expectations built with ORDER BY id rely on.
constexpr u64 GENERATED = PERSISTENT_ID_GENERATED_BIT;

// Fixture that puts blocks on three sides of the store: loose records built by block(), live
// blocks in a loaded chunk made by live(), and stored rows read through row() or handed over as
// prefetched results. A test moves a block between these sides and compares them, using forget()
// when memory must be emptied before a read.
class Block_Store_Test : public Task_Store_Test {
 protected:
  // The base SetUp can skip or fail, and that leaves only the base function, so the check after it
  // keeps the seeding from running without a usable database.
  void SetUp() override {
    Task_Store_Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db_seed_block_types(db()).ok);
    // Dirty and saved marks are kept by block id, apart from the Block records. Ids such as 1040
    // recur in several tests, so the marks are cleared before and after each one.
    reset_server_persistence_state(db());
    // A block is written only while this node owns the unit holding its chunk; the rows here lie
    // in chunks -17..14 around the origin, so store-only units of this node hold them (the
    // fixture's own unit, chunk 0, 0, lies inside the last).
    for (const char* unit : {"9901, -17, -17", "9902, -1, -17", "9903, -17, -1", "9904, -1, -1"}) {
      // Each literal fills id, min_x and min_y at once, and the second placeholder takes the node.
      // A size of 16 makes a unit starting at -17 cover chunks -17..-2 and one starting at -1
      // cover -1..14. The bush at tile (-33, -64), in chunk (-2, -2), therefore falls in unit
      // 9901.
      sql(tprint("INSERT INTO simulation_units (id, min_x, min_y, size, owner_node_id, ready) VALUES (%, 16, '%', true)",
                 unit, NODE));
    }
  }
  // A test that starts the pipeline leaves it running. It is drained and shut down here, before
  // the marks are reset and the base teardown runs, so no batch is outstanding when the base
  // fixture takes its state down.
  void TearDown() override {
    if (db().async_active) {
      db_async_drain(db());
      db_async_shutdown(db());
    }
    reset_server_persistence_state(db());
    Task_Store_Test::TearDown();
  }

 public:
  // The helpers from here on are public because the row tables call them through a
  // Block_Store_Test reference from inside a derived test class, where protected members of the
  // base would not be accessible.
  template <typename Kind>
  static Kind block(u64 id, u64 owner, vec2l pos) {
    // Value initialisation keeps the defaults the kind declares, which the expected rows depend
    // on: health 100, material 64 for a Tree and 4 for an IronOre. The record is returned by value
    // and is not part of the world, so the caller's local must outlive any use of its block
    // pointer.
    Kind record{};
    record.block.id = id;
    record.block.owner_id = owner;
    record.block.pos = pos;
    return record;
  }
  // A block of the kind stored in the chunk that holds pos.
  template <typename Kind>
  Block* live(u64 id, u64 owner, vec2l pos) {
    // The right shift rounds towards negative infinity, so tile -33 gives chunk -2 where a
    // division by 32 would give -1. The check is an EXPECT because ASSERT cannot be used in a
    // function that returns a value; callers test the returned pointer instead.
    EXPECT_TRUE(insert_block_into_world_storage(get_chunk(chunk_key{vec2l{pos.x >> 5, pos.y >> 5}}),
                                                block<Kind>(id, owner, pos)))
        << "block " << id;
    // The record passed to the insert was a temporary, so the stored block is looked up again by
    // tile and id. The pointer refers to world storage and must not be used after forget().
    return get_block_from_chunk_raw(pos, id);
  }
  // The stored row as one line, NULLs spelled out; "" when there is none.
  std::string row(u64 id) {
    // COALESCE matters because concat_ws leaves NULL arguments out, which would shift the later
    // columns. It prints booleans as t and f. The JSON comes back in the database's own key order,
    // shorter keys first, so "amount" stands before "material" although the writer puts "material"
    // first.
    return sql(tprint(
        "SELECT concat_ws(' ', t.name, COALESCE(b.owner_id::text, 'NULL'), b.x, b.y, b.health, b.state, "
        "b.build_progress, COALESCE(b.needed_materials::text, 'NULL'), COALESCE(b.data::text, 'NULL'), b.generated, "
        "b.deleted, COALESCE(b.generator_version::text, 'NULL')) FROM blocks b JOIN block_types t ON t.id = "
        "b.block_type WHERE b.id = %",
        id));
  }
  std::string count_rows() { return sql("SELECT count(*) FROM blocks"); }

  // A null result together with true lets the read run its own query. With a null result and false
  // there is nothing to read from, and the call answers false. The same holds for apply_chunk().
  bool read_chunk(vec2l key = {0, 0}) { return db_read_blocks_for_chunk(db(), key, nullptr, true); }
  bool apply_chunk(vec2l key = {0, 0}) { return db_apply_generated_block_overrides_for_chunk(db(), key, nullptr, true); }
  // Leaves memory as a node that never held the block.
  static void forget(Block* block) {
    // The assertions end only this function, not the test that called it. The id is copied first
    // because the block lives in world storage and must not be read once it has been removed.
    ASSERT_NE(block, nullptr);
    u64 id = block->id;
    ASSERT_TRUE(remove_block_from_world(block->pos, id));
    // Without this step the marks of the removed block would outlive it, and a later check that a
    // read marks its block as saved could pass on the old mark.
    remove_block_persistence_state(id);
  }
  // A binary result of the statement, as a worker's prefetch would hand it over.
  PGresult* prefetch(const std::string& statement) {
    // The final 1 asks libpq for binary results, which is why the statements cast their columns to
    // fixed types. The result is returned even if the check fails, and nothing here clears it: it
    // has to be passed on to a chunk read or apply, which takes over its release.
    PGresult* result = db_pq_exec_params(db(), statement, 0, nullptr, nullptr, nullptr, nullptr, 1);
    EXPECT_EQ(PQresultStatus(result), PGRES_TUPLES_OK) << PQresultErrorMessage(result);
    return result;
  }
  // A player row with the given JSON texts, as another writer (or a damaged store) might give it.
  static std::string player_row_sql(u64 id, const char* kind, vec2l pos, const char* materials, const char* data) {
    // Materials and data are pasted in as SQL expressions, not as values, so a caller writes NULL
    // for a null column and puts its own quotes around text, as in "'[{'" for the broken text [{.
    // The int8 and float4 casts fix the width of each binary field.
    return tprint("SELECT %::int8 AS id, (SELECT id FROM block_types WHERE name = '%') AS block_type, "
                  "%::int8 AS owner_id, %::int8 AS x, %::int8 AS y, 100::int8 AS health, 0::int8 AS state, "
                  "0.5::float4 AS build_progress, %::text AS needed_materials, %::text AS data",
                  id, kind, OWNER, pos.x, pos.y, materials, data);
  }
  PGresult* player_row(u64 id, const char* kind, vec2l pos, const char* materials, const char* data) {
    return prefetch(player_row_sql(id, kind, pos, materials, data));
  }
};

// Each way of writing a row leaves exactly the row the readers expect: player rows carry their
// owner and no generator version, generated rows no owner and version 1.
TEST_F(Block_Store_Test, RowsAsWritten) {
  struct Row {
    const char* name;
    u64 id;
    // The fixture is passed in so that the lambdas need no capture. A failed ASSERT inside one
    // returns from that lambda alone, and the loop then still compares the row and clears the
    // table.
    std::function<void(Block_Store_Test&, u64)> write;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"a player tree mid-build: materials with an amount and a named kind, in slot order", 1001,
       [](Block_Store_Test& f, u64 id) {
         Tree tree = block<Tree>(id, OWNER, {3, 4});
         tree.block.health = 80;
         tree.block.state = BLOCK_STATE::BUILDING;
         tree.block.build_progress = 0.25f;
         tree.block.needed_materials[0] = {type_of<Log>(), 3};
         tree.block.needed_materials[2] = {nullptr, 5};         // no kind
         tree.block.needed_materials[3] = {type_of<Axe>(), 0};  // nothing needed
         // A negative amount is kept: the writer drops a slot when it has no kind or when its
         // amount is zero, not when the amount is below zero. Of the four slots set here, slots 0
         // and 5 reach the row.
         tree.block.needed_materials[5] = {type_of<Pickaxe>(), -1};
         tree.material = 12;
         tree.economic_producer_id = 8;
         // In the results of these writers, ok tells whether the call failed, and value is true
         // when nothing was sent, either because the block was skipped or because it was only
         // marked dirty. A write that went out therefore reads as ok with value false.
         Db_Result<bool> written = db_upsert_block(f.db(), &tree.block);
         EXPECT_TRUE(written.ok && !written.value) << written.error;
       },
       "Tree 7 3 4 80 4 0.25 [{\"amount\": 3, \"material\": \"Log\"}, {\"amount\": -1, \"material\": \"Pickaxe\"}] "
       "{\"material\": 12, \"economic_producer_id\": 8} f f NULL"},
      {"a generated bush changed on negative tiles: an override", GENERATED | 5,
       [](Block_Store_Test& f, u64 id) {
         Bush bush = block<Bush>(id, 0, {-33, -64});
         bush.block.health = -3;
         bush.bushstate = BUSH_STATE::GROWN;
         bush.growthprogress = 0.5f;
         Db_Result<bool> written = db_upsert_generated_block_override(f.db(), &bush.block);
         EXPECT_TRUE(written.ok && !written.value) << written.error;
       },
       "Bush NULL -33 -64 -3 0 0 [] {\"material\": 64, \"bushstate\": \"GROWN\", \"growthprogress\": 0.5} t f 1"},
      {"a destroyed generated tree: its override becomes the tombstone", GENERATED | 6,
       [](Block_Store_Test& f, u64 id) {
         Tree tree = block<Tree>(id, 0, {10, 11});
         tree.block.health = 40;
         // The override has to be in the table first, so that the tombstone below meets an
         // existing row. The stored row then shows the later health 0 and state 2 in place of the
         // 40 written here, and the count of one shows that no second row was added.
         ASSERT_TRUE(db_upsert_generated_block_override(f.db(), &tree.block).ok);
         tree.block.health = 0;
         tree.block.state = BLOCK_STATE::DESTROYED;
         Db_Result<bool> written = db_tombstone_generated_block(f.db(), &tree.block);
         EXPECT_TRUE(written.ok && !written.value) << written.error;
       },
       "Tree NULL 10 11 0 2 0 [] {\"material\": 64, \"economic_producer_id\": 0} t t 1"},
      {"a player wall written twice: the last write wins", 1002,
       [](Block_Store_Test& f, u64 id) {
         Wall wall = block<Wall>(id, OWNER, {1, 1});
         ASSERT_TRUE(db_upsert_block(f.db(), &wall.block).ok);
         // Owner, tile and health all change while the id stays, so the second write must find the
         // row by id alone. Owner 8 has to be an existing user, since the foreign key on owner_id
         // refuses others.
         wall.block.owner_id = 8;
         wall.block.pos = {2, 1};
         wall.block.health = 9;
         ASSERT_TRUE(db_upsert_block(f.db(), &wall.block).ok);
       },
       "Wall 8 2 1 9 0 0 [] {} f f NULL"},
      {"a generated ore tombstoned without an override first", GENERATED | 7,
       [](Block_Store_Test& f, u64 id) {
         IronOre ore = block<IronOre>(id, 0, {0, 31});
         // The block is still at its defaults, and the row keeps health 100 and state 0. Outside
         // the pipeline the tombstone writes the block as it stands and adds the deleted flag; it
         // does not set the destroyed state by itself.
         ASSERT_TRUE(db_tombstone_generated_block(f.db(), &ore.block).ok);
       },
       "IronOre NULL 0 31 100 0 0 [] {\"material\": 4, \"economic_producer_id\": 0} t t 1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    r.write(*this, r.id);
    EXPECT_EQ(row(r.id), r.expected);
    EXPECT_EQ(count_rows(), "1") << "one row per block";
    // Each case starts from an empty table, which makes the count of one in the check above
    // meaningful for every row.
    sql("DELETE FROM blocks");
  }
}

// A generated block without bit 62 cannot be recreated by generation, so neither an override
// nor a tombstone is kept for it.
TEST_F(Block_Store_Test, GeneratedWritesSkipNonDeterministicIds) {
  Tree tree = block<Tree>(1010, 0, {5, 6});
  struct Row {
    const char* name;
    // The two-parameter pointer type selects the overloads that write a single row directly, not
    // the ones that also take a Db_Block_Rows to gather into.
    Db_Result<bool> (*write)(DatabaseState&, Block*);
    const char* line;
  };
  const Row rows[] = {
      {"override", db_upsert_generated_block_override,
       "[Database] upsert.blocks.generated skipped non-deterministic id=1010 type=Tree pos=(5, 6)"},
      {"tombstone", db_tombstone_generated_block,
       "[Database] upsert.blocks.generated tombstone skipped non-deterministic id=1010 type=Tree pos=(5, 6)"},
  };
  for (const Row& r : rows) {
    Captured_Log log(VERBOSE);
    Db_Result<bool> written = r.write(db(), &tree.block);
    // A skip is reported as success with value true, so a caller that looks at ok alone cannot
    // tell it from a write. The capture is created inside the loop, so each count covers just its
    // own call.
    EXPECT_TRUE(written.ok && written.value) << r.name;
    EXPECT_EQ(log.count_containing(r.line), 1u) << r.name << "\n" << testing::PrintToString(log.texts());
  }
  EXPECT_EQ(count_rows(), "0");
}

// Both writes go out at once because the pipeline has not been started, and each leaves one line.
// The two lines share the id, so the words "override" and "tombstone" keep the counts apart;
// health and state are checked in the override's line.
TEST_F(Block_Store_Test, WrittenGeneratedRowsAreLogged) {
  Tree tree = block<Tree>(GENERATED | 11, 0, {5, 6});
  tree.block.health = 70;
  Captured_Log log(VERBOSE);
  ASSERT_TRUE(db_upsert_generated_block_override(db(), &tree.block).ok);
  ASSERT_TRUE(db_tombstone_generated_block(db(), &tree.block).ok);
  u64 id = GENERATED | 11;
  EXPECT_EQ(log.count_containing(tprint("upsert.blocks.generated override id=% type=Tree pos=(5, 6) health=70 state=0", id)), 1u);
  EXPECT_EQ(log.count_containing(tprint("upsert.blocks.generated tombstone id=% type=Tree pos=(5, 6)", id)), 1u);
}

// A kind the registry does not hold, and a statement the database refuses: nothing is written
// and the caller learns why.
TEST_F(Block_Store_Test, RefusedAndFailedWrites) {
  // Block type ids are looked up in the DatabaseState that the seeding filled. This second state
  // is connected but was not seeded, so it knows no kind and the write is refused before a row is
  // made.
  DatabaseState unseeded;
  ASSERT_TRUE(db_connect(unseeded, url()).ok);
  Flag flag = block<Flag>(1020, OWNER, {1, 2});
  Tree orphan = block<Tree>(1021, 999, {1, 3});  // no such user
  orphan.block.needed_materials[0] = {type_of<Log>(), 2};
  {
    Captured_Log log;
    Db_Result<bool> written = db_upsert_block(unseeded, &flag.block);
    EXPECT_FALSE(written.ok);
    EXPECT_EQ(written.error, "upsert.blocks: unknown block_type Flag (not seeded)");
    EXPECT_EQ(log.count_containing("[Error] [Database] upsert.blocks: unknown block_type Flag (not seeded)"), 1u);
  }
  {
    Captured_Log log;
    // With the pipeline inactive the statement's result is available within the call, so the
    // foreign key error comes back in the result. In a pipelined batch the same mistake lets the
    // call succeed and shows up only when the results are read.
    Db_Result<bool> written = db_upsert_block(db(), &orphan.block);
    EXPECT_FALSE(written.ok);
    EXPECT_NE(written.error.find("blocks_owner_id_fkey"), std::string::npos) << written.error;
    // This is the text as it is sent, with "material" first and tab indentation, not the form the
    // database gives back. The log line reports its length, 44 bytes here and 47 for the data
    // below, beside the hex preview.
    std::string materials = "[\n\t{\n\t\t\"material\": \"Log\",\n\t\t\"amount\": 2\n\t}\n]";
    std::string data = "{\n\t\"material\": 64,\n\t\"economic_producer_id\": 0\n}";
    EXPECT_EQ(log.count_containing(tprint("[Error] [Database] upsert.blocks context id=1021 type=Tree owner=999 "
                                          "pos=(1, 3) generated=false deleted=false needed_materials_len=% "
                                          "needed_materials_hex=% data_len=% data_hex=%",
                                          materials.size(), db_hex_preview(materials, 64), data.size(),
                                          db_hex_preview(data, 64))),
              1u)
        << testing::PrintToString(log.texts());
  }
  // The fixture's teardown knows only its own state, so this extra connection is closed by the
  // test.
  db_disconnect(unseeded);
  EXPECT_EQ(count_rows(), "0");
}

// Outside the pipeline a write is final at once; between frame flushes it only marks the block
// dirty (once however often), and a deleted one gains DESTROYED for the pending destroys; inside
// the flush it joins the batch and lands with its sync.
TEST_F(Block_Store_Test, WriteModes) {
  Wall kept = block<Wall>(1030, OWNER, {1, 1});
  ASSERT_TRUE(db_upsert_block(db(), &kept.block).ok);
  Wall removed = block<Wall>(1031, OWNER, {2, 1});
  ASSERT_TRUE(db_upsert_block(db(), &removed.block).ok);
  ASSERT_TRUE(db_delete_block(db(), 1031).ok);
  ASSERT_TRUE(db_delete_block(db(), 5555).ok) << "a row that is not there is no failure";
  EXPECT_EQ(sql("SELECT string_agg(id::text, ',' ORDER BY id) FROM blocks"), "1030") << "pipeline inactive: at once";

  // From here on the same calls behave differently: what a write does depends on async_active and
  // async_flushing, not on which function is called.
  ASSERT_TRUE(db_async_start(db()));
  Door door = block<Door>(1032, OWNER, {3, 1});
  Tree tree = block<Tree>(GENERATED | 33, 0, {4, 1});
  for (int i = 0; i < 2; i++) {
    Db_Result<bool> written = db_upsert_block(db(), &door.block);
    // Here value true means the write was put off: the block is marked dirty and a later flush has
    // to write it.
    EXPECT_TRUE(written.ok && written.value);
  }
  Db_Result<bool> tombstone = db_tombstone_generated_block(db(), &tree.block);
  EXPECT_TRUE(tombstone.ok && tombstone.value);
  // Only the tombstone touches the block in memory. A deferred upsert leaves the state alone,
  // since the flush can read the current values from the block itself.
  EXPECT_EQ(door.block.state, BLOCK_STATE::NONE);
  EXPECT_EQ(tree.block.state, BLOCK_STATE::DESTROYED) << "left to the pending destroys";
  EXPECT_TRUE(block_persistence_is_dirty(&door.block));
  EXPECT_TRUE(block_persistence_is_dirty(&tree.block));
  // The queue keeps the order in which blocks were first marked. The door was written twice but
  // appears once, ahead of the tree.
  EXPECT_EQ(db().dirty_blocks, (std::vector<u64>{1032, GENERATED | 33})) << "each queued once";
  EXPECT_EQ(db().async_sent_since_sync, 0) << "nothing was sent";

  // Setting the flag by hand stands in for a frame flush, so the writers send into the open batch
  // and answer with value false instead of marking the block again.
  db().async_flushing = true;
  Db_Result<bool> flushed = db_upsert_block(db(), &door.block);
  EXPECT_TRUE(flushed.ok && !flushed.value);
  ASSERT_TRUE(db_tombstone_generated_block(db(), &tree.block).ok);
  db().async_flushing = false;
  ASSERT_TRUE(db_delete_block(db(), 1030).ok) << "a delete joins the batch even outside the flush";
  // The three are the door's upsert, the tree's tombstone and the delete of 1030.
  EXPECT_EQ(db().async_sent_since_sync, 3);
  // The one row counted is 1030, whose delete is still waiting in the batch; neither of the two
  // new rows is visible yet.
  EXPECT_EQ(count_rows(), "1") << "nothing lands before the sync";
  ASSERT_TRUE(db_async_sync_frame(db()));
  ASSERT_TRUE(db_async_drain(db()));
  // Joining the boolean to text with || spells it out as true or false, unlike the t and f that
  // concat_ws gives in row(). Row 1030 is missing from the list because its delete landed with the
  // batch.
  EXPECT_EQ(sql("SELECT string_agg(id::text || ':' || deleted, ',' ORDER BY id) FROM blocks"),
            tprint("1032:false,%:true", GENERATED | 33));
}

// Two writes share one batch and the second breaks the foreign key on the owner. The whole batch
// rolls back, so the good row is lost as well, and the requeue rule has to mark both blocks dirty
// or the good write would not be repeated.
TEST_F(Block_Store_Test, RolledBackBatchMarksTheBlockDirtyAgain) {
  // The rules have to be installed before the writes are sent, as they tell a rolled-back batch
  // how to bring a block's write back. The log line checked below confirms that a rule was found
  // for both statements.
  db_install_block_requeue_rules(db());
  // The blocks must stand in the world here, unlike in the tests that write loose records: the
  // requeue finds a block by its id, and it answers false when no live block has that id.
  Block* good = live<Wall>(1040, OWNER, {1, 1});
  Block* broken = live<Wall>(1041, 999, {2, 1});  // no such user: the batch fails
  ASSERT_NE(good, nullptr);
  ASSERT_NE(broken, nullptr);
  ASSERT_TRUE(db_async_start(db()));
  Captured_Log log;
  db().async_flushing = true;
  ASSERT_TRUE(db_upsert_block(db(), good).ok);
  // The call still succeeds, because the pipelined statement has merely been sent. The refusal is
  // seen when the drain collects the results.
  ASSERT_TRUE(db_upsert_block(db(), broken).ok);
  db().async_flushing = false;
  ASSERT_TRUE(db_async_sync_frame(db()));
  ASSERT_TRUE(db_async_drain(db()));
  EXPECT_EQ(log.count_containing("db pipeline batch rolled back id=1 statements=2 requeued=2 retry_unavailable=0"), 1u)
      << testing::PrintToString(log.texts());
  EXPECT_EQ(count_rows(), "0");
  EXPECT_TRUE(block_persistence_is_dirty(good)) << "the good write is made again at the next flush";
  EXPECT_EQ(db().dirty_blocks, (std::vector<u64>{1040, 1041}));
  EXPECT_FALSE(db_requeue_block(&db(), 4242)) << "no live block: nothing left to write";
}

// Every kind is written from memory, forgotten, and read back through the chunk read: every
// stored column comes back, the kind's own members included, and the block is saved and clean.
// The same rows as above, gathered during one frame into row batches: each kind of write leaves
// the row the single-row path leaves, an override and then a tombstone of one block in one frame
// leave the tombstone, the last of two writes wins, and a gathered delete removes the row.
TEST_F(Block_Store_Test, GatheredRowsKeepEveryRowRule) {
  // The row for the delete case is inserted directly, before the pipeline starts, so that it is
  // already in the table when the gathered delete is applied.
  sql(tprint("INSERT INTO blocks (id, block_type, owner_id, x, y, health, state, build_progress) VALUES (1003, "
             "(SELECT id FROM block_types WHERE name = 'Door'), %, 5, 5, 100, 0, 0)",
             OWNER));
  struct Row {
    const char* name;
    u64 id;
    std::function<void(Block_Store_Test&, u64, Db_Block_Rows*)> write;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"a player tree mid-build", 1001,
       [](Block_Store_Test& f, u64 id, Db_Block_Rows* gathered) {
         Tree tree = block<Tree>(id, OWNER, {3, 4});
         tree.block.health = 80;
         tree.block.state = BLOCK_STATE::BUILDING;
         tree.block.build_progress = 0.25f;
         tree.block.needed_materials[0] = {type_of<Log>(), 3};
         tree.block.needed_materials[5] = {type_of<Pickaxe>(), -1};
         tree.material = 12;
         tree.economic_producer_id = 8;
         // The player path is called with both flags false, and the stored row ends in "f f NULL":
         // not generated, not deleted and with no generator version.
         Db_Result<bool> written = db_upsert_block_row(f.db(), &tree.block, false, false, gathered);
         EXPECT_TRUE(written.ok && !written.value) << written.error;
       },
       "Tree 7 3 4 80 4 0.25 [{\"amount\": 3, \"material\": \"Log\"}, {\"amount\": -1, \"material\": \"Pickaxe\"}] "
       "{\"material\": 12, \"economic_producer_id\": 8} f f NULL"},
      {"a generated bush override on negative tiles", GENERATED | 5,
       [](Block_Store_Test& f, u64 id, Db_Block_Rows* gathered) {
         Bush bush = block<Bush>(id, 0, {-33, -64});
         bush.block.health = -3;
         bush.bushstate = BUSH_STATE::GROWN;
         bush.growthprogress = 0.5f;
         Db_Result<bool> written = db_upsert_generated_block_override(f.db(), &bush.block, gathered);
         EXPECT_TRUE(written.ok && !written.value) << written.error;
       },
       "Bush NULL -33 -64 -3 0 0 [] {\"material\": 64, \"bushstate\": \"GROWN\", \"growthprogress\": 0.5} t f 1"},
      {"override then tombstone of one tree in one frame: the tombstone", GENERATED | 6,
       [](Block_Store_Test& f, u64 id, Db_Block_Rows* gathered) {
         Tree tree = block<Tree>(id, 0, {10, 11});
         tree.block.health = 40;
         ASSERT_TRUE(db_upsert_generated_block_override(f.db(), &tree.block, gathered).ok);
         tree.block.health = 0;
         tree.block.state = BLOCK_STATE::DESTROYED;
         Db_Result<bool> written = db_tombstone_generated_block(f.db(), &tree.block, gathered);
         EXPECT_TRUE(written.ok && !written.value) << written.error;
       },
       "Tree NULL 10 11 0 2 0 [] {\"material\": 64, \"economic_producer_id\": 0} t t 1"},
      {"a player wall written twice in one frame: the last write wins", 1002,
       [](Block_Store_Test& f, u64 id, Db_Block_Rows* gathered) {
         Wall wall = block<Wall>(id, OWNER, {1, 1});
         ASSERT_TRUE(db_upsert_block_row(f.db(), &wall.block, false, false, gathered).ok);
         wall.block.owner_id = 8;
         wall.block.pos = {2, 1};
         wall.block.health = 9;
         ASSERT_TRUE(db_upsert_block_row(f.db(), &wall.block, false, false, gathered).ok);
       },
       "Wall 8 2 1 9 0 0 [] {} f f NULL"},
      {"a generated ore tombstoned without an override first", GENERATED | 7,
       [](Block_Store_Test& f, u64 id, Db_Block_Rows* gathered) {
         IronOre ore = block<IronOre>(id, 0, {0, 31});
         ASSERT_TRUE(db_tombstone_generated_block(f.db(), &ore.block, gathered).ok);
       },
       "IronOre NULL 0 31 100 0 0 [] {\"material\": 4, \"economic_producer_id\": 0} t t 1"},
      {"a generated block without bit 62 gathers nothing", 1004,
       [](Block_Store_Test& f, u64 id, Db_Block_Rows* gathered) {
         Bush bush = block<Bush>(id, 0, {6, 6});
         Db_Result<bool> written = db_upsert_generated_block_override(f.db(), &bush.block, gathered);
         // The skipped block adds nothing to the gathered rows, so it also causes no send and
         // leaves the statement count below unchanged.
         EXPECT_TRUE(written.ok && written.value);
       },
       ""},
      {"a player door's row deleted", 1003,
       [](Block_Store_Test& f, u64 id, Db_Block_Rows* gathered) {
         Db_Result<bool> written = db_delete_block(f.db(), id, gathered);
         EXPECT_TRUE(written.ok && !written.value);
       },
       ""},
      {"a player bed written and then deleted in the same frame", 1005,
       [](Block_Store_Test& f, u64 id, Db_Block_Rows* gathered) {
         Bed bed = block<Bed>(id, OWNER, {7, 7});
         ASSERT_TRUE(db_upsert_block_row(f.db(), &bed.block, false, false, gathered).ok);
         ASSERT_TRUE(db_delete_block(f.db(), id, gathered).ok);
       },
       ""},
  };
  ASSERT_TRUE(db_async_start(db()));
  Db_Block_Rows gathered;
  db_block_rows_begin(gathered);
  // Without this flag the writers would only mark the blocks dirty and gather nothing.
  db().async_flushing = true;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    r.write(*this, r.id, &gathered);
  }
  // A send makes one statement for the gathered writes and one for the deletes. The tree's
  // tombstone sends three writes (1), the wall's second write sends the tombstone and the first
  // wall (2), and the bed's delete sends wall, ore and bed plus the delete of 1003 (4). Sending
  // before a repeated id keeps the writes of one block in order.
  EXPECT_EQ(db().async_sent_since_sync, 4) << "each second write of a block sent what was gathered before it";
  ASSERT_TRUE(db_block_rows_send(db(), gathered));
  db().async_flushing = false;
  // The bed's delete was all that was still gathered, so the last send adds a single statement.
  EXPECT_EQ(db().async_sent_since_sync, 5) << "then the rest";
  ASSERT_TRUE(db_async_sync_frame(db()));
  ASSERT_TRUE(db_async_drain(db()));
  for (const Row& r : rows) EXPECT_EQ(row(r.id), r.expected) << r.name;
  // The five are the player tree, the bush, the tombstoned tree, the wall and the tombstoned ore.
  // Tombstones count, since they stay in the table as rows with the deleted flag.
  EXPECT_EQ(count_rows(), "5");
}

// A rolled-back batch of gathered rows requeues every block in it by the block rule and sends its
// delete again as it was; the next flush then writes every block.
TEST_F(Block_Store_Test, GatheredRolledBackBatchRequeuesEveryBlock) {
  db_install_block_requeue_rules(db());
  Block* good = live<Wall>(1040, OWNER, {1, 1});
  Block* broken = live<Wall>(1041, 999, {2, 1});  // no such user: the batch fails
  Block* tree = live<Tree>(GENERATED | 42, 0, {3, 1});
  ASSERT_TRUE(good && broken && tree);
  // Row 1045 has no live block, so its delete could not be rebuilt from memory after a rollback.
  // It has to be kept and sent again in the form it was first given.
  sql(tprint("INSERT INTO blocks (id, block_type, owner_id, x, y, health, state, build_progress) VALUES (1045, "
             "(SELECT id FROM block_types WHERE name = 'Door'), %, 5, 5, 100, 0, 0)",
             OWNER));
  ASSERT_TRUE(db_async_start(db()));
  Db_Block_Rows rows;
  db_block_rows_begin(rows);
  Captured_Log log;
  db().async_flushing = true;
  ASSERT_TRUE(db_upsert_block_row(db(), good, false, false, &rows).ok);
  ASSERT_TRUE(db_upsert_generated_block_override(db(), tree, &rows).ok);
  ASSERT_TRUE(db_upsert_block_row(db(), broken, false, false, &rows).ok);
  ASSERT_TRUE(db_delete_block(db(), 1045, &rows).ok);
  ASSERT_TRUE(db_block_rows_send(db(), rows));
  db().async_flushing = false;
  ASSERT_TRUE(db_async_sync_frame(db()));
  ASSERT_TRUE(db_async_drain(db()));
  // The log counts statements, not blocks: the three upserts travel in one and the delete in the
  // other. Requeuing the first statement must therefore bring back all three of its blocks, as the
  // dirty list below shows.
  EXPECT_EQ(log.count_containing("db pipeline batch rolled back id=1 statements=2 requeued=2 retry_unavailable=0"), 1u)
      << testing::PrintToString(log.texts());
  EXPECT_EQ(sql("SELECT string_agg(id::text, ',') FROM blocks"), "1045") << "nothing of the batch took effect";
  // The blocks return in the order they were gathered. The deleted id 1045 is absent, since a
  // delete is repeated as a statement and leaves no block to mark.
  EXPECT_EQ(db().dirty_blocks, (std::vector<u64>{1040, GENERATED | 42, 1041}));

  // Correcting the owner in memory is enough, because a requeued block is written from its live
  // values at the next flush. Repeating the old statement would break the foreign key again.
  broken->owner_id = OWNER;
  db_flush_frame(db(), false);
  ASSERT_TRUE(db_async_drain(db()));
  EXPECT_EQ(sql("SELECT string_agg(id::text || ':' || generated, ',' ORDER BY id) FROM blocks"),
            tprint("1040:false,1041:false,%:true", GENERATED | 42))
      << "the delete went again and the flush wrote every requeued block";
  // The mark is cleared once the block has been written by a flush that landed, so the next flush
  // has nothing to do for it.
  EXPECT_FALSE(block_persistence_is_dirty(good));
}

TEST_F(Block_Store_Test, PlayerBlocksComeBackAsWritten) {
  struct Row {
    const char* name;
    // Each maker returns a block that stands in chunk (0, 0). It must be a live one, because the
    // loop takes it out of the world with forget() before reading the chunk again.
    std::function<Block*(Block_Store_Test&)> make;
  };
  const std::vector<Row> rows = {
      {"a tree mid-build with needed materials",
       [](Block_Store_Test& f) {
         Block* b = f.live<Tree>(2001, OWNER, {3, 4});
         // The cast relies on Block being the first member of the kind, so both share one address.
         // It is valid only while the block really is of that kind; nothing checks it at run time.
         Tree* tree = reinterpret_cast<Tree*>(b);
         b->health = -7;
         b->state = BLOCK_STATE::BUILDING;
         // A fraction with no short decimal form, compared exactly after the read, so rounding
         // anywhere between memory, column and memory would show.
         b->build_progress = 0.123456789f;
         b->needed_materials[0] = {type_of<Log>(), 3};
         b->needed_materials[1] = {type_of<Axe>(), 1};
         tree->material = 12;
         tree->economic_producer_id = 8;
         return b;
       }},
      {"a workshop with an order, of another owner, in the chunk's last tiles",
       [](Block_Store_Test& f) {
         Block* b = f.live<Workshop>(2002, 8, {30, 30});
         Workshop* w = reinterpret_cast<Workshop*>(b);
         w->type = WORKSHOP_TYPE::BAKERY;
         w->craft_progress = 0.5f;
         CraftOrder order;
         order.id = 3001;
         order.type = CRAFT_ORDER_TYPE::INFINITE;
         order.item_type = type_of<Bread>();
         order.amount = 2;
         // array_add needs an allocator to grow the array. One that the block already has is left
         // in place, so the array is not switched to another allocator.
         if (!w->orders.allocator.allocate) w->orders.allocator = heap_allocator();
         array_add(w->orders, order);
         return b;
       }},
      {"a grown bush", [](Block_Store_Test& f) {
         Block* b = f.live<Bush>(2003, OWNER, {0, 0});
         reinterpret_cast<Bush*>(b)->bushstate = BUSH_STATE::GROWN;
         return b;
       }},
      {"a bed: who sleeps in it is not stored", [](Block_Store_Test& f) {
         Block* b = f.live<Bed>(2004, OWNER, {31, 0});
         reinterpret_cast<Bed*>(b)->sleeping_quorl_id = 77;
         return b;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Block* written = row.make(*this);
    ASSERT_NE(written, nullptr);
    // Everything needed for the comparison is copied now, as the pointer is dead after forget().
    // The copy takes just the common Block part; the kind's own members are kept as JSON text in
    // the next line.
    Block expected = *written;
    std::string data = block_specialization_to_json(written);
    std::string materials = block_needed_materials_to_json(written);
    ASSERT_TRUE(db_upsert_block(db(), written).ok);
    forget(written);

    Captured_Log log;
    ASSERT_TRUE(read_chunk());
    // A row that loads cleanly must not log at the default level, so a column that was replaced by
    // a default could not go unnoticed.
    EXPECT_EQ(log.lines().size(), 0u) << testing::PrintToString(log.texts());
    Block* read = get_block_from_chunk_raw(expected.pos, expected.id);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->block_type, expected.block_type);
    EXPECT_EQ(read->owner_id, expected.owner_id);
    EXPECT_EQ(read->health, expected.health);
    EXPECT_EQ(read->state, expected.state);
    EXPECT_EQ(read->build_progress, expected.build_progress);
    // The revision is not among the stored columns compared here; a block read from the store
    // starts at 1.
    EXPECT_EQ(read->revision, 1u);
    EXPECT_EQ(read->footprint, expected.footprint);
    EXPECT_EQ(block_needed_materials_to_json(read), materials);
    // Comparing the JSON of both blocks covers the kind's stored members without naming them, the
    // workshop's orders included.
    EXPECT_EQ(block_specialization_to_json(read), data);
    // The saved mark tells that a row exists, and the missing dirty mark keeps the next flush from
    // writing back what has just been read.
    EXPECT_TRUE(block_persistence_is_saved(read));
    EXPECT_FALSE(block_persistence_is_dirty(read));
    if (read->block_type == type_of<Bed>()) {
      // The sleeper was set to 77 before the write. It is not part of the JSON, so the block comes
      // back with 0 and the data comparison above still holds.
      EXPECT_EQ(reinterpret_cast<Bed*>(read)->sleeping_quorl_id, 0u);
    }
    forget(read);
    sql("DELETE FROM blocks");
  }
}

// Bounds are inclusive tile ranges of the chunk, negative chunks included; generated and deleted
// rows are not player rows.
TEST_F(Block_Store_Test, ChunkReadTakesExactlyTheChunksPlayerRows) {
  // The chunk has to be in memory before the read, since a read into a chunk that is not loaded
  // answers false and adds no blocks.
  ASSERT_NE(grass_unit({-1, -2}, 1), nullptr);
  struct Row {
    u64 id;
    vec2l pos;
    bool generated;
    bool in_chunk;
  };
  // Chunk (-1, -2) spans tiles x -32..-1 and y -64..-33. The first two rows stand on its opposite
  // corners, the next four lie one tile beyond each of its sides (x 0, y -32, x -33, y -65), and
  // the last is well inside but generated.
  const Row rows[] = {
      {3001, {-32, -64}, false, true},  {3002, {-1, -33}, false, true},   {3003, {0, -33}, false, false},
      {3004, {-1, -32}, false, false},  {3005, {-33, -40}, false, false}, {3006, {-1, -65}, false, false},
      {GENERATED | 3007, {-10, -40}, true, false},
  };
  for (const Row& row : rows) {
    Wall wall = block<Wall>(row.id, row.generated ? 0 : OWNER, row.pos);
    Db_Result<bool> written = row.generated ? db_upsert_generated_block_override(db(), &wall.block)
                                            : db_upsert_block(db(), &wall.block);
    ASSERT_TRUE(written.ok) << written.error;
  }
  ASSERT_TRUE(read_chunk({-1, -2}));
  for (const Row& row : rows) {
    EXPECT_EQ(get_block_raw(row.id) != nullptr, row.in_chunk) << "block " << row.id << " at " << row.pos.x << ","
                                                              << row.pos.y;
  }
}

TEST_F(Block_Store_Test, PlayerRowsThatDoNotLoadCleanly) {
  // The kind exists in the table but has no type in the program, so its id cannot be turned into a
  // kind when a row is read.
  sql("INSERT INTO block_types (id, name) VALUES (99, 'Castle')");
  Block* standing = live<Wall>(4000, OWNER, {5, 5});
  ASSERT_NE(standing, nullptr);
  struct Row {
    const char* name;
    std::string select;
    u64 id;
    bool loads;
    std::string warning;
  };
  const std::vector<Row> rows = {
      {"a kind the registry does not know",
       "SELECT 4001::int8 AS id, 99::int8 AS block_type, 7::int8 AS owner_id, 1::int8 AS x, 1::int8 AS y, 1::int8 AS "
       "health, 0::int8 AS state, 0::float4 AS build_progress, NULL::text AS needed_materials, NULL::text AS data",
       4001, false,
       "[Warning] [Database] read.blocks: block 4001 at (1, 1) has unknown block_type id=99 (not in registry); "
       "skipping."},
      {"a row on a block already standing there", player_row_sql(4002, "Door", {5, 5}, "NULL", "NULL"), 4002, false,
       "[Warning] [Database] read.blocks: block 4002 type=Door at (5, 5) overlaps existing block 4000 type=Wall; "
       "skipping."},
      {"needed materials that do not parse: loads without them", player_row_sql(4004, "Wall", {6, 6}, "'[{'", "NULL"),
       4004, true,
       "[Warning] [Database] read.blocks: malformed needed_materials JSON for block 4004 at (6, 6); using none."},
      {"data that is not JSON: loads with the kind's defaults",
       player_row_sql(4005, "Tree", {7, 7}, "''", "'{\"material\": 3'"), 4005, true,
       "[Warning] [Database] read.blocks: malformed data JSON for block 4005 at (7, 7); specialization dropped."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A good row beside the bad one still loads.
    std::string good = player_row_sql(4100, "Flag", {9, 9}, "'[{\"material\": \"Log\", \"amount\": 1}]'", "'{}'");
    Captured_Log log;
    // The read fails only for a row that did not load; a column replaced by defaults is warned about.
    EXPECT_EQ(db_read_blocks_for_chunk(db(), {0, 0}, prefetch(row.select + " UNION ALL " + good), false), row.loads);
    EXPECT_EQ(log.count_containing(row.warning), 1u) << testing::PrintToString(log.texts());
    Block* read = get_block_raw(row.id);
    EXPECT_EQ(read != nullptr, row.loads);
    if (read) {
      EXPECT_EQ(block_needed_materials_to_json(read), "[]");
      if (read->block_type == type_of<Tree>()) {
        // The broken text did contain "material": 3, yet the tree keeps its default of 64. Data
        // that fails to parse is dropped as a whole, not applied up to the error.
        EXPECT_EQ(reinterpret_cast<Tree*>(read)->material, 64);
      }
      EXPECT_TRUE(block_persistence_is_saved(read));
      forget(read);
    }
    Block* beside = get_block_raw(4100);
    ASSERT_NE(beside, nullptr);
    EXPECT_EQ(beside->needed_materials[0].material, type_of<Log>());
    EXPECT_TRUE(block_persistence_is_saved(beside));
    // The good row uses id 4100 and tile (9, 9) in each case, so it must leave the world before
    // the next one.
    forget(beside);
  }
  EXPECT_EQ(get_block_raw(4000), standing) << "the standing block is untouched";
}

// A workshop of two by two tiles whose row sits in the chunk's last column: its footprint would
// leave the chunk, and no block stands on its tile to name.
TEST_F(Block_Store_Test, PlayerRowWhoseFootprintLeavesTheChunk) {
  // The port is a global function pointer. The replacement has no captures, so it converts to that
  // type, and the old pointer is put back right after the read, before an assertion could end the
  // test with the replacement still installed.
  const Block* (*saved)(const Type_Info*) = world_ports().block_cdo;
  world_ports().block_cdo = [](const Type_Info* kind) -> const Block* {
    // Being static, the default block is built once and outlives the call, which matters because a
    // pointer to it is returned.
    static const Block workshop = [] {
      Block b{};
      b.block_type = type_of<Workshop>();
      b.footprint = {2, 2};
      return b;
    }();
    return kind == type_of<Workshop>() ? &workshop : nullptr;
  };
  // Two tiles wide, a workshop at x 31 would cover 31 and 32, and 32 belongs to the next chunk. At
  // x 30 it covers 30 and 31, the last two columns of this one.
  std::string rows = player_row_sql(4300, "Workshop", {31, 8}, "NULL", "NULL") + " UNION ALL " +
                     player_row_sql(4301, "Workshop", {30, 8}, "NULL", "NULL");
  Captured_Log log;
  bool all = db_read_blocks_for_chunk(db(), {0, 0}, prefetch(rows), false);
  world_ports().block_cdo = saved;
  EXPECT_FALSE(all);
  // The refusal uses the overlap message, but there is no blocking block to name, so the message
  // carries id 0 and an empty type.
  EXPECT_EQ(log.count_containing("[Warning] [Database] read.blocks: block 4300 type=Workshop at (31, 8) overlaps "
                                 "existing block 0 type=; skipping."),
            1u)
      << testing::PrintToString(log.texts());
  EXPECT_EQ(get_block_raw(4300), nullptr);
  Block* fits = get_block_raw(4301);
  ASSERT_NE(fits, nullptr) << "one column further in, it fits";
  EXPECT_EQ(fits->footprint, (vec2l{2, 2}));
  EXPECT_EQ(get_block_from_pos_raw({31, 9}), fits) << "its whole footprint is taken";
}

TEST_F(Block_Store_Test, ReadsWithoutRowsOrChunk) {
  // A row is stored first, so a false answer below cannot be put down to an empty table. In the
  // case of the unloaded chunk, tile 1285 does lie in chunk 40 (1280..1311), so the missing chunk
  // is the sole reason to refuse the row.
  Flag flag = block<Flag>(4200, OWNER, {9, 9});
  ASSERT_TRUE(db_upsert_block(db(), &flag.block).ok);
  EXPECT_FALSE(db_read_blocks_for_chunk(db(), {0, 0}, nullptr, false)) << "no rows and no query";
  EXPECT_FALSE(db_apply_generated_block_overrides_for_chunk(db(), {0, 0}, nullptr, false));
  EXPECT_EQ(get_block_raw(4200), nullptr);
  // A chunk that is not loaded: the handed-over result is released all the same (the sanitizer
  // build would report it otherwise).
  EXPECT_FALSE(db_read_blocks_for_chunk(db(), {40, 40}, player_row(4201, "Wall", {1285, 1285}, "NULL", "NULL"), true));
  EXPECT_FALSE(db_apply_generated_block_overrides_for_chunk(db(), {40, 40}, prefetch("SELECT 1"), true));
  {
    Captured_Log log;
    EXPECT_FALSE(db_read_blocks_for_chunk(db(), {0, 0}, prefetch("SELECT 1 AS id"), false)) << "not a block result";
  }
  // This comes last because nothing in the test can read rows afterwards. Both functions now run
  // their own query, get an error back from the database, and must each answer false with one log
  // line.
  sql("DROP TABLE blocks CASCADE");
  Captured_Log log;
  EXPECT_FALSE(read_chunk());
  EXPECT_FALSE(apply_chunk());
  EXPECT_EQ(log.count_containing("read.blocks failed"), 1u) << testing::PrintToString(log.texts());
  EXPECT_EQ(log.count_containing("apply.blocks.generated failed"), 1u);
}

// Generated rows over a freshly generated chunk: overrides change what they replicate and
// nothing else, tombstones remove their block, and what no longer fits the generated world is
// skipped.
TEST_F(Block_Store_Test, GeneratedRowsOverAGeneratedChunk) {
  Block* tree = live<Tree>(GENERATED | 1, 0, {5, 5});
  Block* bush = live<Bush>(GENERATED | 2, 0, {6, 5});
  Block* bed = live<Bed>(GENERATED | 3, 0, {7, 5});
  Block* ore = live<IronOre>(GENERATED | 4, 0, {8, 5});
  ASSERT_TRUE(tree && bush && bed && ore);
  // These values differ from the ones stored below. If they are still in memory after the apply,
  // the override left them alone.
  reinterpret_cast<Tree*>(tree)->economic_producer_id = 9;
  reinterpret_cast<Bed*>(bed)->sleeping_quorl_id = 55;
  tree->revision = 6;

  // The changes are made on copies, so the live blocks stay as generation made them and the apply
  // has something to patch.
  Tree changed_tree = *reinterpret_cast<Tree*>(tree);
  changed_tree.material = 12;
  changed_tree.economic_producer_id = 1;
  changed_tree.block.health = 50;
  changed_tree.block.needed_materials[0] = {type_of<Log>(), 2};
  changed_tree.block.revision = 1;
  ASSERT_TRUE(db_upsert_generated_block_override(db(), &changed_tree.block).ok);
  ASSERT_TRUE(db_tombstone_generated_block(db(), bush).ok);
  Bed changed_bed = *reinterpret_cast<Bed*>(bed);
  changed_bed.block.health = 3;
  changed_bed.sleeping_quorl_id = 1;
  ASSERT_TRUE(db_upsert_generated_block_override(db(), &changed_bed.block).ok);
  IronOre moved = *reinterpret_cast<IronOre*>(ore);
  // The row keeps the live ore's id but names tile (9, 5) while the ore stands at (8, 5). An
  // override must agree with the live block on both, otherwise it is skipped with a warning.
  moved.block.pos = {9, 5};  // generation now puts this id elsewhere
  moved.material = 1;
  ASSERT_TRUE(db_upsert_generated_block_override(db(), &moved.block).ok);

  Captured_Log log(VERBOSE);
  // One skipped row is enough for the answer to be false, although the other rows of the chunk
  // were applied.
  EXPECT_FALSE(apply_chunk()) << "the moved ore is skipped";
  EXPECT_EQ(log.count_containing(tprint("[Warning] [Database] apply.blocks.generated: override for IronOre block id=% "
                                        "at (9, 5) did not match current worldgen; skipping.",
                                        GENERATED | 4)),
            1u)
      << testing::PrintToString(log.texts());
  EXPECT_EQ(log.count_containing(tprint("apply.blocks.generated patched id=% type=Tree pos=(5, 5) health=50 state=0",
                                        GENERATED | 1)),
            1u);

  Tree* patched = reinterpret_cast<Tree*>(get_block_raw(GENERATED | 1));
  // Patching keeps the block at its address, so pointers taken before the apply, such as bed and
  // ore used below, still refer to the live blocks.
  ASSERT_EQ(&patched->block, tree) << "patched in place";
  EXPECT_EQ(patched->material, 12);
  EXPECT_EQ(patched->economic_producer_id, 9u) << "an override never changes the producer";
  EXPECT_EQ(patched->block.health, 50);
  EXPECT_EQ(patched->block.owner_id, 0u);
  EXPECT_EQ(patched->block.needed_materials[0].material, type_of<Log>());
  EXPECT_EQ(patched->block.revision, 6u) << "revision is not replicated";
  EXPECT_FALSE(block_persistence_is_saved(&patched->block)) << "a patched block is not marked saved";
  EXPECT_EQ(get_block_raw(GENERATED | 2), nullptr) << "the tombstoned bush is gone";
  EXPECT_EQ(bed->health, 3);
  EXPECT_EQ(reinterpret_cast<Bed*>(bed)->sleeping_quorl_id, 55u) << "who sleeps in a bed is never replicated";
  EXPECT_EQ(reinterpret_cast<IronOre*>(ore)->material, 4) << "the skipped ore is unchanged";

  // Applied again over the same world: the tombstone finds nothing to remove.
  log.clear();
  // The answer is false again: the ore still does not match, and the tombstone has no block left.
  // The tree's override gives the same values a second time, so applying it twice changes nothing.
  EXPECT_FALSE(apply_chunk());
  EXPECT_EQ(get_block_raw(GENERATED | 1)->health, 50);
}

// Generated rows go first, so a player block built where a generated block was destroyed loads;
// while the generated block stands, it does not.
TEST_F(Block_Store_Test, TombstonesFreeTheTileForPlayerBlocks) {
  Block* tree = live<Tree>(GENERATED | 20, 0, {4, 4});
  ASSERT_NE(tree, nullptr);
  Wall wall = block<Wall>(5000, OWNER, {4, 4});
  // The store accepts the wall although a tree stands on its tile in memory. Overlap is judged
  // when a row is read into the chunk, not when it is written.
  ASSERT_TRUE(db_upsert_block(db(), &wall.block).ok);
  {
    Captured_Log log;
    EXPECT_FALSE(read_chunk()) << "the generated tree still stands";
    EXPECT_EQ(get_block_raw(5000), nullptr);
  }
  // The tombstone changes the table alone; the tree remains in the world until apply_chunk()
  // removes it, which is why the apply must come before the second read.
  ASSERT_TRUE(db_tombstone_generated_block(db(), tree).ok);
  EXPECT_TRUE(apply_chunk());
  EXPECT_EQ(get_block_raw(GENERATED | 20), nullptr);
  EXPECT_TRUE(read_chunk());
  ASSERT_NE(get_block_raw(5000), nullptr);
}

TEST_F(Block_Store_Test, WorkshopOverrideTakesTheStoredOrders) {
  Block* b = live<Workshop>(GENERATED | 30, 0, {10, 10});
  ASSERT_NE(b, nullptr);
  Workshop* w = reinterpret_cast<Workshop*>(b);
  w->orders.allocator = heap_allocator();
  CraftOrder held;
  held.id = 1;
  held.item_type = type_of<Axe>();
  held.amount = 1;
  array_add(w->orders, held);
  // The count is set by hand to match the one order added above, since the array itself does not
  // maintain it. The apply then has to take away 1 and add 2, giving 2.
  game_simulation.runtime.craftorder_count = 1;
  Workshop stored{};
  // Copying the common part gives the stored workshop the same id and tile as the live one,
  // without which the override would be skipped.
  stored.block = w->block;
  stored.type = WORKSHOP_TYPE::WOODWORK;
  stored.orders.allocator = heap_allocator();
  CraftOrder wanted;
  wanted.id = 2;
  wanted.item_type = type_of<Pickaxe>();
  wanted.amount = 4;
  array_add(stored.orders, wanted);
  array_add(stored.orders, wanted);
  // The two entries are copies of one order, so the second gets its own id to tell them apart
  // after the read.
  stored.orders[1].id = 3;
  ASSERT_TRUE(db_upsert_generated_block_override(db(), &stored.block).ok);
  // The orders have already been written to the row by now, and this array belongs to the test,
  // not to the live workshop, so it is released here.
  array_free(stored.orders);

  ASSERT_TRUE(apply_chunk());
  EXPECT_EQ(w->type, WORKSHOP_TYPE::WOODWORK);
  ASSERT_EQ(w->orders.count, 2);
  EXPECT_EQ(w->orders[0].item_type, type_of<Pickaxe>());
  EXPECT_EQ(w->orders[1].id, 3u);
  EXPECT_EQ(game_simulation.runtime.craftorder_count, 2u) << "the held order left the count, the stored ones joined";
}

TEST_F(Block_Store_Test, GeneratedRowsThatAreSkippedOrApplyWithDefaults) {
  sql("INSERT INTO block_types (id, name) VALUES (99, 'Castle')");
  Block* tree = live<Tree>(GENERATED | 40, 0, {2, 2});
  ASSERT_NE(tree, nullptr);
  struct Row {
    const char* name;
    std::string select;
    std::string warning;
    s32 tree_health;  // afterwards (100 before)
    bool applied;     // what the apply answers: false when a row was skipped
  };
  // Builds the row an apply expects for the live tree, with health 60 to show whether it was
  // applied. There is no owner column here, and the deleted flag arrives as the word true or false
  // in text, even though the result is binary.
  const auto tree_row = [](const char* materials, const char* data, const char* deleted) {
    return tprint("SELECT %::int8 AS id, (SELECT id FROM block_types WHERE name = 'Tree') AS block_type, 2::int8 AS x, "
                  "2::int8 AS y, 60::int8 AS health, 0::int8 AS state, 0::float4 AS build_progress, %::text AS "
                  "needed_materials, %::text AS data, '%'::text AS deleted",
                  GENERATED | 40, materials, data, deleted);
  };
  const std::vector<Row> rows = {
      {"a tombstone whose block generation did not make",
       tprint("SELECT %::int8 AS id, (SELECT id FROM block_types WHERE name = 'Bush') AS block_type, 3::int8 AS x, "
              "3::int8 AS y, 0::int8 AS health, 2::int8 AS state, 0::float4 AS build_progress, '[]'::text AS "
              "needed_materials, '{}'::text AS data, 'true'::text AS deleted",
              GENERATED | 41),
       "", 100, false},
      {"a kind the registry does not know",
       "SELECT 5::int8 AS id, 99::int8 AS block_type, 3::int8 AS x, 3::int8 AS y, 0::int8 AS health, 0::int8 AS "
       "state, 0::float4 AS build_progress, NULL::text AS needed_materials, NULL::text AS data, 'false'::text AS "
       "deleted",
       "[Warning] [Database] apply.blocks.generated: block 5 at (3, 3) has unknown block_type id=99 (not in "
       "registry); skipping.",
       100, false},
      {"needed materials that do not parse: applied without them", tree_row("'x'", "NULL", "false"),
       tprint("[Warning] [Database] apply.blocks.generated: malformed needed_materials JSON for block % at (2, 2); "
              "using none.",
              GENERATED | 40),
       60, true},
      {"data that is not JSON: applied with the block's own members", tree_row("NULL", "'{'", "false"),
       tprint("[Warning] [Database] apply.blocks.generated: malformed data JSON for block % at (2, 2); "
              "specialization dropped.",
              GENERATED | 40),
       60, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The same tree serves all cases, so the 60 left by an applied row must be undone or a skipped
    // row after it could not be told apart.
    tree->health = 100;
    Captured_Log log;
    EXPECT_EQ(db_apply_generated_block_overrides_for_chunk(db(), {0, 0}, prefetch(row.select), false), row.applied);
    if (!row.warning.empty()) {
      EXPECT_EQ(log.count_containing(row.warning), 1u) << testing::PrintToString(log.texts());
    }
    EXPECT_EQ(tree->health, row.tree_health);
    // Neither a NULL nor a broken data column touches the kind's own members, so the material
    // stays at 64 even in the cases where health changes.
    EXPECT_EQ(reinterpret_cast<Tree*>(tree)->material, 64);
  }
}

TEST_F(Block_Store_Test, InjectorBuildsFromDefaultsDataAndColumns) {
  Chunk* chunk = get_chunk(chunk_key{vec2l{0, 0}});
  struct Row {
    const char* name;
    Db_Kind kind;
    vec2l pos;
    std::string data;
    s64 material;
    u64 producer;
  };
  const Row rows[] = {
      {"a tree with no data keeps its declared defaults", type_of<Tree>(), {1, 1}, "", 64, 0},
      {"an iron ore with no data", type_of<IronOre>(), {2, 1}, "", 4, 0},
      {"a tree with its members", type_of<Tree>(), {3, 1}, R"({"material": 7, "economic_producer_id": 5})", 7, 5},
      {"a tree whose data has the wrong shape keeps its defaults", type_of<Tree>(), {4, 1}, R"({"material": "x"})", 64,
       0},
  };
  // The rows take the ids that follow this one, so after the four injections id holds the last of
  // them, which the allocator check below builds on.
  u64 id = persistent_id_from_parts(0, 700);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Db_Block_Row r;
    r.kind = row.kind;
    r.id = ++id;
    r.owner_id = OWNER;
    r.pos = row.pos;
    r.health = 33;
    r.state = BLOCK_STATE::BUILDING;
    r.data = row.data;
    Captured_Log log;
    db_inject_block(chunk, r);
    Block* b = get_block_from_chunk_raw(row.pos, id);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->block_type, row.kind);
    EXPECT_EQ(b->health, 33);
    EXPECT_EQ(b->state, BLOCK_STATE::BUILDING);
    EXPECT_EQ(b->revision, 1u);
    EXPECT_EQ(b->footprint, (vec2l{1, 1}));
    const s64 material = row.kind == type_of<Tree>() ? reinterpret_cast<Tree*>(b)->material
                                                     : reinterpret_cast<IronOre*>(b)->material;
    const u64 producer = row.kind == type_of<Tree>() ? reinterpret_cast<Tree*>(b)->economic_producer_id
                                                     : reinterpret_cast<IronOre*>(b)->economic_producer_id;
    EXPECT_EQ(material, row.material);
    EXPECT_EQ(producer, row.producer);
    EXPECT_FALSE(block_persistence_is_saved(b)) << "the injector leaves persistence to its caller";
  }
  // The allocator must step past each injected id, or it would later hand out an id that a loaded
  // block already has. The check itself uses up id + 1, so the next free id is id + 2.
  EXPECT_EQ(allocate_persistent_id(game_simulation.runtime.persistent_id_allocator), id + 1)
      << "the allocator moved past the injected ids";

  // An occupied tile stores nothing and leaves the allocator where it was.
  Db_Block_Row refused;
  refused.kind = type_of<Wall>();
  // Had this refused block moved the allocator, the next id would follow 900. It is id + 2
  // instead, counting on from the check above.
  refused.id = persistent_id_from_parts(0, 900);
  refused.pos = {1, 1};
  db_inject_block(chunk, refused);
  EXPECT_EQ(get_block_raw(refused.id), nullptr);
  EXPECT_EQ(allocate_persistent_id(game_simulation.runtime.persistent_id_allocator), id + 2);
  refused.kind = type_of<Empty>();
  // The tile is free this time, so the kind is the only thing that can cause the refusal.
  refused.pos = {9, 9};
  db_inject_block(chunk, refused);
  EXPECT_EQ(get_block_raw(refused.id), nullptr) << "a kind outside the blocks";
}

TEST_F(Block_Store_Test, ReplicatedCopyNeedsTheSameIdAndTile) {
  Tree stored = block<Tree>(1, 0, {1, 1});
  stored.economic_producer_id = 4;
  stored.block.revision = 9;
  struct Row {
    const char* name;
    u64 id;
    vec2l pos;
    bool copied;
  };
  const Row rows[] = {
      {"same id and tile", 1, {1, 1}, true},
      {"another tile", 1, {1, 2}, false},
      {"another id", 2, {1, 1}, false},
  };
  for (const Row& row : rows) {
    // A fresh target for each case keeps the fields copied in the first one from showing up in the
    // others.
    Tree target = stored;
    Tree candidate = block<Tree>(row.id, 0, row.pos);
    candidate.material = 3;
    candidate.economic_producer_id = 8;
    candidate.block.health = 5;
    EXPECT_EQ(copy_replicated_block_fields(&target, candidate), row.copied) << row.name;
    EXPECT_EQ(target.material, row.copied ? 3 : 64) << row.name;
    EXPECT_EQ(target.block.health, row.copied ? 5 : 100) << row.name;
    // Producer and revision stay at the target's 4 and 9 even in the case that matches; the copy
    // leaves both out while it takes over material and health.
    EXPECT_EQ(target.economic_producer_id, 4u) << row.name;
    EXPECT_EQ(target.block.revision, 9u) << row.name;
  }
}

TEST(Block_Needed_Materials, WrittenFromTheSlotsThatNeedSomething) {
  Block none{};
  Block some{};
  some.needed_materials[1] = {type_of<Log>(), 4};
  some.needed_materials[2] = {type_of<Empty>(), 9};  // no item kind
  some.needed_materials[7] = {type_of<Flour>(), 1};
  Block only_zero{};
  only_zero.needed_materials[0] = {type_of<Log>(), 0};
  struct Row {
    const char* name;
    const Block* block;
    std::string expected;
  };
  const Row rows[] = {
      {"no slot in use", &none, "[]"},
      {"amounts of zero are left out", &only_zero, "[]"},
      {"slots in order, tab-indented, skipping a slot without a kind", &some,
       "[\n\t{\n\t\t\"material\": \"Log\",\n\t\t\"amount\": 4\n\t},\n\t{\n\t\t\"material\": \"Flour\",\n\t\t\"amount\": "
       "1\n\t}\n]"},
  };
  for (const Row& row : rows) EXPECT_EQ(block_needed_materials_to_json(row.block), row.expected) << row.name;
}

TEST(Block_Needed_Materials, ReadBackIntoTheEightSlots) {
  std::string ten = "[";
  // The separator is put before each element but the first, which keeps the text valid JSON. The
  // amounts run from 1 to 10, so the values in the slots show which eight elements were kept.
  for (int i = 0; i < 10; i++) ten += tprint("%{\"material\": \"Log\", \"amount\": %}", i ? ", " : "", i + 1);
  ten += "]";
  struct Row {
    const char* name;
    std::string text;
    bool ok;
    // An entry with a null kind is still a filled slot: an unknown material keeps its place and
    // amount rather than moving the later ones forward.
    std::vector<std::pair<const Type_Info*, s32>> slots;  // the leading slots; the rest empty
  };
  const std::vector<Row> rows = {
      {"empty text (a NULL column)", "", true, {}},
      {"an empty array", "[]", true, {}},
      {"two rows, an unknown key ignored", R"([{"material": "Axe", "amount": 2, "x": 1}, {"amount": 5, "material": "Bread"}])",
       true, {{type_of<Axe>(), 2}, {type_of<Bread>(), 5}}},
      {"an unknown material keeps its amount with no kind", R"([{"material": "Mithril", "amount": 3}])", true,
       {{nullptr, 3}}},
      {"ten rows: the first eight", ten, true,
       {{type_of<Log>(), 1}, {type_of<Log>(), 2}, {type_of<Log>(), 3}, {type_of<Log>(), 4}, {type_of<Log>(), 5},
        {type_of<Log>(), 6}, {type_of<Log>(), 7}, {type_of<Log>(), 8}}},
      {"not JSON", "[{\"material\": ", false, {}},
      {"an object instead of an array", R"({"material": "Log", "amount": 1})", false, {}},
      {"trailing text", R"([] x)", false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Captured_Log log;  // failures log the parser's line; keep them out of the test output
    Db_Needed_Materials read = block_needed_materials_from_json(row.text);
    EXPECT_EQ(read.ok, row.ok);
    for (size_t i = 0; i < 8; i++) {
      // Slots beyond the listed ones are compared with a null kind and amount 0. For the texts
      // that fail, the list is empty, so all eight slots must be empty as well as ok being false.
      std::pair<const Type_Info*, s32> expected = i < row.slots.size() ? row.slots[i] : std::pair<const Type_Info*, s32>{};
      EXPECT_EQ(read.slots[i].material, expected.first) << "slot " << i;
      EXPECT_EQ(read.slots[i].amount, expected.second) << "slot " << i;
    }
  }
}

}  // namespace
