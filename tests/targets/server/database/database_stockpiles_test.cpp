// Stockpile rows against the real database: the fenced insert, the delete, the read of one
// unit's stockpiles, and stockpile creation and removal through the store (behind the barrier
// while the pipelined writer runs).
#include "targets/server/database/database_stockpiles.h"

#include <gtest/gtest.h>

#include "game/item/item_pool.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/inventory/item_storage_target.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/tasks/stockpile_hauling.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/tasks/stockpiles.h"
#include "game/model/task_manager.h"
#include "support/log_capture.h"
#include "targets/server/database/captured_log_text.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/migrated_database_test.h"
#include "targets/server/database/topology/database_node_authority.h"

namespace database_stockpiles_test {

namespace {

// Runs stockpile storage at three levels against a migrated database: direct row inserts and
// deletes, creation and removal through the store that the simulation calls, and loading a unit's
// rows back into the runtime. The fixture describes the same unit twice, as a database row and as
// a runtime SimulationUnit, with matching id, epoch and bounds, so a test can break one condition
// at a time. Node authority, the storage ports and the world are process-wide, so they are set up
// before each test and put back or reset afterwards. Tests that start the pipelined writer must
// pass a sync barrier before they trust what the table shows.
constexpr u64 UNIT_ID = 2001;
constexpr u64 EPOCH = 3;
constexpr u64 TOKEN = 77;
constexpr u64 ALICE = 11;
constexpr u64 BOB = 12;
const std::string NODE_ID = "node-a";

world_tile t(s64 x, s64 y) { return make_world_tile(x, y); }

// The end is exclusive on both axes: (0,0) to (4,4) covers tiles 0 to 3. A neighbour starting at x
// = 4 therefore only touches it, while one starting at (3,3) shares a tile.
Stockpile rect(u64 id, u64 owner, world_tile start, world_tile end) {
  Stockpile s;
  s.id = id;
  s.owner_id = owner;
  s.start = start;
  s.end = end;
  return s;
}

// Node A owns unit 2001 (chunks -1..0 on both axes, tiles -32..31) at epoch 3 with a live lease;
// node B is live too. Alice and Bob have accounts.
class Stockpile_Rows_Test : public Migrated_Database_Test {
 protected:
  void SetUp() override {
    Migrated_Database_Test::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that call, so it has to be
    // checked here before any SQL runs.
    if (IsSkipped() || HasFatalFailure()) return;
    sql("INSERT INTO game_nodes (node_id, lease_token, simulation_ready, lease_expires_at) "
        "VALUES ('node-a', 77, true, clock_timestamp() + interval '1 hour'), "
        "('node-b', 88, true, clock_timestamp() + interval '1 hour')");
    // Unit 2002 covers chunks 1 to 2 on x, tiles 32 to 95, and belongs to node B. It exists only
    // as a row, so a start tile such as (40,0) lies in a stored unit that this runtime does not
    // have.
    sql("INSERT INTO simulation_units (id, min_x, min_y, size, owner_node_id, authority_epoch, ready) "
        "VALUES (2001, -1, -1, 2, 'node-a', 3, true), (2002, 1, -1, 2, 'node-b', 1, true)");
    sql("INSERT INTO users (id, username, password, firstname, lastname, email) VALUES "
        "(11, 'alice', 'x', 'A', 'A', 'a@example.org'), (12, 'bob', 'x', 'B', 'B', 'b@example.org')");
    reset_world();
    saved_item_port_ = item_storage_port();
    install_item_storage_target();
    configure_standalone_persistent_id_allocator(game_simulation.runtime.persistent_id_allocator);
    // Must follow `reset_world()`, which clears unit storage, and has to agree with the row for
    // unit 2001 above, because inserts are fenced by the row while creation also works on this
    // runtime unit.
    unit = create_simulation_unit(UNIT_ID, EPOCH, {-1, -1}, 2, true);
    init_task_manager(&task_manager);
    // A delete is fenced by this node's authority.
    saved_authority_ = db_node_authority;
    // `db_delete_stockpile` takes no node or token argument, so these two hooks supply the
    // identity that matches the node-a row.
    db_node_authority.local_node_id = [] { return std::string_view(NODE_ID); };
    db_node_authority.game_node_lease_token = []() -> u64 { return TOKEN; };
  }
  void TearDown() override {
    db_node_authority = saved_authority_;
    deinit_task_manager(&task_manager);
    reset_world();
    stockpile_store_port = default_stockpile_store_port();
    item_storage_port() = saved_item_port_;
    Migrated_Database_Test::TearDown();
  }
  // Filled when the fixture is constructed, so TearDown has a valid authority to restore even if
  // SetUp returned early; googletest still calls TearDown then.
  Db_Node_Authority saved_authority_ = db_node_authority;
  // Clears process-wide state and can also run in the middle of a test. `unit` must be assigned
  // again afterwards, since the unit it pointed to belonged to the old storage.
  static void reset_world() {
    reset_tilemap_simulation_unit_storage();
    free_committed_change_journal(&game_simulation.authoritative_host.committed_changes);
    game_simulation.authoritative_host.initialized = false;
  }
  // The defaults form a fence that holds, so a test passes only the part it wants to break.
  Db_Result<u64> insert(const Stockpile& s, u64 epoch = EPOCH, std::string_view node = NODE_ID, u64 token = TOKEN,
                        u64 unit_id = UNIT_ID) {
    return db_insert_stockpile(db, s, unit_id, epoch, node, token);
  }
  // Gives owner and bounds as text, for example "11:0,0-4,4", or an empty string when no row has
  // that id.
  std::string stored(u64 id) {
    return sql(tprint("SELECT owner_id || ':' || start_x || ',' || start_y || '-' || end_x || ',' || end_y "
                      "FROM stockpiles WHERE id = %",
                      id));
  }
  // The store is handed the address of the fixture's `db`, so TearDown has to put the default
  // store back before the fixture goes away.
  void install_store() {
    install_database_stockpile_store(
        &db, []() -> const std::string& { return NODE_ID; }, []() -> u64 { return TOKEN; });
  }
  // Repeats the row of unit 2001 as the placement a loader would receive; tests copy it and change
  // one field.
  SimulationUnitPlacement placement() const {
    SimulationUnitPlacement p;
    p.id = UNIT_ID;
    p.owner_node_id = NODE_ID;
    p.authority_epoch = EPOCH;
    p.ready = true;
    p.min_x = -1;
    p.min_y = -1;
    p.size = 2;
    return p;
  }
  SimulationUnit* unit = nullptr;
  Item_Storage_Port saved_item_port_{};
};

// One message covers every refusal found by the insert statement itself: overlap, stale epoch,
// wrong node or token, expired lease, unit not ready. Arguments that fail a check beforehand get
// "invalid stockpile insert fence" instead.
constexpr const char* LOST_FENCE = "stockpile insert lost its SimulationUnit authority fence";

TEST_F(Stockpile_Rows_Test, FencedInsert) {
  Db_Result<u64> first = insert(rect(500, ALICE, t(0, 0), t(4, 4)));
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.value, 500u);
  EXPECT_EQ(stored(500), "11:0,0-4,4");
  struct Row {
    const char* name;
    Stockpile stockpile;
    u64 epoch;
    const char* node;
    u64 token;
    const char* error;  // "" when stored
  };
  // The rows run in order against one table, so 503 and 504 stay stored for the rows after them.
  // Bounds are refused in two ways: (30,0) to (33,2) has its last tile at x = 32, in the next
  // chunk, and is invalid as an argument, while (40,0) to (42,2) fits in one chunk but outside
  // unit 2001 and fails at the fence. The whole negative chunk passes because its exclusive end of
  // 0 makes -1 the last tile.
  const Row rows[] = {
      {"the identical stockpile again returns its id", rect(500, ALICE, t(0, 0), t(4, 4)), EPOCH, "node-a", TOKEN, ""},
      {"another id over the same tiles", rect(501, BOB, t(0, 0), t(4, 4)), EPOCH, "node-a", TOKEN, LOST_FENCE},
      {"another id sharing one tile", rect(502, BOB, t(3, 3), t(6, 6)), EPOCH, "node-a", TOKEN, LOST_FENCE},
      {"the same id with other bounds", rect(500, ALICE, t(0, 0), t(5, 5)), EPOCH, "node-a", TOKEN, LOST_FENCE},
      {"touching edge to edge", rect(503, BOB, t(4, 0), t(8, 4)), EPOCH, "node-a", TOKEN, ""},
      {"a whole negative chunk", rect(504, BOB, t(-32, -32), t(0, 0)), EPOCH, "node-a", TOKEN, ""},
      {"a stale epoch", rect(505, BOB, t(10, 10), t(12, 12)), 2, "node-a", TOKEN, LOST_FENCE},
      {"another node", rect(506, BOB, t(10, 10), t(12, 12)), EPOCH, "node-b", 88, LOST_FENCE},
      {"a wrong lease token", rect(507, BOB, t(10, 10), t(12, 12)), EPOCH, "node-a", 78, LOST_FENCE},
      {"a start tile outside the unit", rect(508, BOB, t(40, 0), t(42, 2)), EPOCH, "node-a", TOKEN, LOST_FENCE},
      {"into the next chunk", rect(509, BOB, t(30, 0), t(33, 2)), EPOCH, "node-a", TOKEN,
       "invalid stockpile insert fence"},
      {"one tile into the chunk before", rect(510, BOB, t(-33, -32), t(0, 0)), EPOCH, "node-a", TOKEN,
       "invalid stockpile insert fence"},
      {"id 0", rect(0, BOB, t(10, 10), t(12, 12)), EPOCH, "node-a", TOKEN, "invalid stockpile insert fence"},
      {"owner 0", rect(511, 0, t(10, 10), t(12, 12)), EPOCH, "node-a", TOKEN, "invalid stockpile insert fence"},
      {"epoch 0", rect(512, BOB, t(10, 10), t(12, 12)), 0, "node-a", TOKEN, "invalid stockpile insert fence"},
      {"no node id", rect(513, BOB, t(10, 10), t(12, 12)), EPOCH, "", TOKEN, "invalid stockpile insert fence"},
      {"token 0", rect(514, BOB, t(10, 10), t(12, 12)), EPOCH, "node-a", 0, "invalid stockpile insert fence"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Db_Result<u64> result = insert(row.stockpile, row.epoch, row.node, row.token);
    EXPECT_EQ(result.error, row.error);
    EXPECT_EQ(result.ok, std::string(row.error).empty());
    if (result.ok) {
      EXPECT_EQ(result.value, row.stockpile.id);
    } else if (row.stockpile.id != 500) {
      // Id 500 is left out because its row exists from the first insert; the check after the loop
      // proves that its bounds did not change.
      EXPECT_EQ(stored(row.stockpile.id), "");
    }
  }
  EXPECT_EQ(stored(500), "11:0,0-4,4") << "the refused rows left the first one alone";
  sql("UPDATE simulation_units SET ready = false WHERE id = 2001");
  EXPECT_EQ(insert(rect(520, BOB, t(20, 20), t(22, 22))).error, LOST_FENCE) << "a unit that is not ready";
  // Ready is restored first, so the expired lease is the single broken condition in the next
  // insert. Tiles 20 to 21 are free, which rules out an overlap as the cause.
  sql("UPDATE simulation_units SET ready = true WHERE id = 2001");
  sql("UPDATE game_nodes SET lease_expires_at = clock_timestamp() - interval '1 second' WHERE node_id = 'node-a'");
  EXPECT_EQ(insert(rect(521, BOB, t(20, 20), t(22, 22))).error, LOST_FENCE) << "an expired lease";
}

// The same delete call has two modes: without the pipelined writer the row is gone on return, with
// it the call only queues the delete. A successful result in the second mode therefore does not
// mean that the row has gone.
TEST_F(Stockpile_Rows_Test, DeleteSynchronousAndQueued) {
  ASSERT_TRUE(insert(rect(500, ALICE, t(0, 0), t(4, 4))).ok);
  ASSERT_TRUE(insert(rect(501, ALICE, t(8, 8), t(9, 9))).ok);
  Db_Result<bool> deleted = db_delete_stockpile(db, 500);
  EXPECT_TRUE(deleted.ok && deleted.value) << deleted.error;
  EXPECT_EQ(stored(500), "");
  Db_Result<bool> missing = db_delete_stockpile(db, 999);
  EXPECT_TRUE(missing.ok && missing.value) << "a missing row is no error";
  ASSERT_TRUE(db_async_start(db));
  Db_Result<bool> queued = db_delete_stockpile(db, 501);
  EXPECT_TRUE(queued.ok && queued.value);
  EXPECT_EQ(stored(501), "11:8,8-9,9") << "queued, not yet sent";
  // The frame sync sends the queued delete and the barrier waits for it to settle; without both,
  // the read below could still find the row.
  ASSERT_TRUE(db_async_sync_frame(db));
  ASSERT_TRUE(db_sync_barrier_begin(db, "test"));
  EXPECT_EQ(stored(501), "");
}

TEST_F(Stockpile_Rows_Test, CreateThroughTheStoreBehindTheBarrier) {
  install_store();
  ASSERT_TRUE(db_async_start(db));
  struct Row {
    const char* name;
    u64 owner;
    world_tile start;
    world_tile end;
    bool created;
  };
  // Order matters, because later rows are judged against the stockpiles created earlier. (-32,0)
  // to (0,4) is accepted since it meets Alice's chunk at x = 0 and Bob's own at y = 0 without
  // sharing a tile. (-10,4) to (-10,8) has zero width and so covers nothing. (40,0) lies in unit
  // 2002, which has no runtime unit here.
  const Row rows[] = {
      {"a whole chunk", ALICE, t(0, 0), t(32, 32), true},
      {"one tile into the next chunk", BOB, t(-32, 0), t(1, 4), false},
      {"a whole negative chunk", BOB, t(-32, -32), t(0, 0), true},
      {"start equals end", BOB, t(-10, 4), t(-10, 8), false},
      {"touching another player's stockpile edge to edge", BOB, t(-32, 0), t(0, 4), true},
      {"sharing one tile with another player's", BOB, t(-1, 3), t(1, 5), false},
      {"sharing one tile with one's own", ALICE, t(-4, -4), t(-1, -1), false},
      {"outside every unit here", ALICE, t(40, 0), t(42, 2), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Stockpile* made = create_stockpile_in_world(row.owner, row.start, row.end);
    EXPECT_EQ(made != nullptr, row.created);
    // Checked for refused rows too: a failed creation must not leave the writer stopped.
    EXPECT_TRUE(db.async_active) << "the pipeline is resumed after the barrier";
    if (!made) continue;
    // Creation has to agree in three places: the unit's own list, the database row and the unit's
    // change journal.
    EXPECT_EQ(unit->stockpiles.find(made->id), made);
    EXPECT_EQ(stored(made->id), tprint("%:%,%-%,%", row.owner, row.start.x, row.start.y, row.end.x, row.end.y));
    // The journal still holds changes from earlier rows, so the match is collected over all
    // entries and tied to this id, with revision 1 for a new object.
    bool journalled = false;
    for (const CommittedWorldChange& change : unit->committed_changes.changes) {
      journalled |= change.kind == CommittedWorldObjectKind::STOCKPILE && change.id == made->id &&
                    change.operation == CommittedWorldOperation::CREATE && change.revision == 1;
    }
    EXPECT_TRUE(journalled);
  }
  ASSERT_TRUE(db_sync_barrier_begin(db, "test"));
  // Three rows in the table expect a creation, so a count of 3 also shows that no refused
  // stockpile left a row behind.
  EXPECT_EQ(sql("SELECT count(*) FROM stockpiles"), "3");
}

TEST_F(Stockpile_Rows_Test, StoreRefusesWhatTheRuntimeDoesNotKnow) {
  // Another node stored a stockpile this runtime has not loaded; the store's overlap check is
  // what refuses the new one.
  sql("INSERT INTO stockpiles VALUES (900, 12, 0, 0, 4, 4)");
  install_store();
  Captured_Log log;
  // Read before the call because the create takes this value as the new id, and the expected log
  // line has to name it.
  const u64 next = static_cast<u64>(game_simulation.runtime.persistent_id_allocator.next_counter_raw.load());
  // The new bounds share tiles 2 and 3 on both axes with stored stockpile 900. The unit's runtime
  // list is empty, so the runtime finds no overlap and the insert is what fails.
  EXPECT_EQ(create_stockpile_in_world(ALICE, t(2, 2), t(6, 6)), nullptr);
  EXPECT_TRUE(unit->stockpiles.empty()) << "the refused stockpile does not stay in its unit";
  EXPECT_EQ(lines_containing(log, tprint("Could not persist stockpile %: %", next, LOST_FENCE)).size(), 1u)
      << log_dump(log);
  EXPECT_EQ(sql("SELECT count(*) FROM stockpiles"), "1");
}

// Puts up one obstacle at a time, first goods and then a haul, and shows that each alone blocks
// removal. The pipelined writer starts only for the removal that should succeed, so that one also
// goes through the barrier.
TEST_F(Stockpile_Rows_Test, RemoveOnlyAnEmptyStockpileWithoutPendingHauls) {
  install_store();
  Stockpile* made = create_stockpile_in_world(ALICE, t(0, 0), t(4, 4));
  ASSERT_NE(made, nullptr);
  const u64 id = made->id;
  ItemStack stack{};
  stack.id = 7000;
  stack.owner_id = ALICE;
  stack.item_type = &type_info_Log;
  stack.count = 3;
  ItemSlot slot{};
  slot.owner = ItemOwner{OWNER_KIND::SIMULATION_UNIT, UNIT_ID};
  // Tile (2,2) is inside the stockpile, whose tiles run from 0 to 3.
  slot.pos = t(2, 2);
  ASSERT_TRUE(item_pool_add(UNIT_ID, stack, slot));
  EXPECT_FALSE(remove_stockpile_from_world(id)) << "goods lie on a tile";
  ASSERT_TRUE(remove_item_from_owner(7000));
  stack.id = 7001;
  // Tile (20,20) is in the unit but outside the stockpile, so these goods block nothing themselves
  // and the refusal below can come only from the haul.
  slot.pos = t(20, 20);
  ASSERT_TRUE(item_pool_add(UNIT_ID, stack, slot));
  StockpileHaulTask* haul = stockpile_add_haul_task_unpublished(7001, id, t(1, 1), ALICE);
  ASSERT_NE(haul, nullptr);
  EXPECT_FALSE(remove_stockpile_from_world(id)) << "a haul to it is pending";
  // Neither refusal may touch the row: the checks have to come before the delete.
  EXPECT_NE(stored(id), "");
  // The haul task still exists; its completed state is what stops it from counting as pending.
  haul->task.state = TASK_STATE::COMPLETED;
  ASSERT_TRUE(db_async_start(db));
  EXPECT_TRUE(remove_stockpile_from_world(id));
  EXPECT_TRUE(db.async_active);
  EXPECT_EQ(get_stockpile(id), nullptr);
  ASSERT_TRUE(db_sync_barrier_begin(db, "test"));
  EXPECT_EQ(stored(id), "");
  EXPECT_FALSE(remove_stockpile_from_world(id)) << "already gone";
}

TEST_F(Stockpile_Rows_Test, ReadOneUnitsStockpiles) {
  // Values go by column position: id, owner, start x, start y, end x, end y.
  sql("INSERT INTO stockpiles VALUES (700, 11, -32, -32, -28, -28), (703, 12, 0, 0, 2, 2), "
      "(705, 11, 40, 0, 42, 2)");  // 705 starts in another unit
  // Builds an id from node part 0 and counter 1000, so that loading it has to push this runtime's
  // id counter past 1000.
  const u64 remembered = persistent_id_from_parts(0, 1000);
  sql(tprint("INSERT INTO stockpiles VALUES (%, 12, 10, 10, 12, 12)", remembered));
  Db_Result<bool> read = db_read_stockpiles_for_simulation_unit(db, placement());
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_TRUE(read.value);
  // The three are 700, 703 and the remembered id. 705 starts at x = 40, outside the unit's tiles
  // -32 to 31.
  EXPECT_EQ(unit->stockpiles.count(), 3);
  ASSERT_NE(unit->stockpiles.find(700), nullptr);
  EXPECT_EQ(unit->stockpiles.find(700)->end, t(-28, -28));
  EXPECT_EQ(unit->stockpiles.find(705), nullptr);
  EXPECT_GT(game_simulation.runtime.persistent_id_allocator.next_counter_raw.load(), 1000)
      << "a loaded id of this node is never handed out again";

  SimulationUnitPlacement absent = placement();
  // No runtime unit has id 4242, and the read reports that as an error instead of creating one.
  absent.id = 4242;
  EXPECT_EQ(db_read_stockpiles_for_simulation_unit(db, absent).error,
            "cannot hydrate stockpiles without a local SimulationUnit");
}

TEST_F(Stockpile_Rows_Test, ReadStopsAtTheFirstBadRow) {
  // Rows the constraints would refuse stand for a store written by an older or broken node.
  sql("DO $$ DECLARE c record; BEGIN FOR c IN SELECT conname FROM pg_constraint "
      "WHERE conrelid = 'stockpiles'::regclass AND contype = 'x' LOOP "
      "EXECUTE format('ALTER TABLE stockpiles DROP CONSTRAINT %I', c.conname); END LOOP; END $$");
  struct Row {
    const char* name;
    const char* rows;
    s64 loaded;
    const char* error;
  };
  // Rows load in id order and the first bad one ends the read. In the first case 601 shares tiles
  // 2 and 3 with 600, and 602 is not loaded although it overlaps nothing. In the second, 610 lies
  // in chunk (-1,-1) and loads, while 611 at (5,5) lies in chunk (0,0), which the smaller unit
  // holds.
  const Row rows[] = {
      {"two stored stockpiles overlap: the lower id loads",
       "(600, 11, 0, 0, 4, 4), (601, 12, 2, 2, 6, 6), (602, 12, 10, 10, 11, 11)", 1,
       "stockpile 601 overlaps resident geometry"},
      {"a smaller unit holds the chunk", "(610, 11, -32, -32, -31, -31), (611, 11, 5, 5, 6, 6)", 1,
       "stockpile 611 crosses SimulationUnit 2001 bounds"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both the runtime unit and the table are rebuilt for each case, since a failed read leaves
    // its earlier stockpiles loaded.
    reset_world();
    unit = create_simulation_unit(UNIT_ID, EPOCH, {-1, -1}, 2, true);
    // Only the "crosses" case needs the second unit, so the expected error text decides. It comes
    // after unit 2001 and takes chunk (0,0) from the area that unit spans.
    if (std::string(row.error).find("crosses") != std::string::npos) create_simulation_unit(3001, 1, {0, 0}, 1, true);
    sql("DELETE FROM stockpiles");
    sql(tprint("INSERT INTO stockpiles VALUES %", row.rows));
    Db_Result<bool> read = db_read_stockpiles_for_simulation_unit(db, placement());
    EXPECT_FALSE(read.ok);
    EXPECT_FALSE(read.value);
    EXPECT_EQ(read.error, row.error);
    // A failed read is not rolled back: the stockpile before the bad row stays in the unit, so a
    // caller must go by the result and not by what is loaded.
    EXPECT_EQ(unit->stockpiles.count(), row.loaded);
  }
}

}  // namespace

}  // namespace database_stockpiles_test
