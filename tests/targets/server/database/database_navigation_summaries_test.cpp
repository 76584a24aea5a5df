// Chunk navigation summary rows and the per-tick refresh that writes them, against the real
// database: the fences of the upsert, one barrier per tick with dirty chunks, one statement per
// changed chunk, nothing for unchanged ones, and failing closed when the store refuses a row.
#include "targets/server/database/database_navigation_summaries.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/assert.h"
#include "game/world/chunk.h"
#include "game/navigation/navigation_cache.h"
#include "game/simulation/world/chunk_navigation_refresh.h"
#include "game/simulation/simulation_cluster_port.h"
#include "game/simulation/simulation_gate.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/world/simulation_units.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "support/log_capture.h"
#include "targets/server/database/captured_log_text.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/migrated_database_test.h"

namespace {

// SetUp writes these three values as literals in its SQL, so a change here has to be made there
// too, or the default fence no longer matches the stored rows.
constexpr u64 UNIT_ID = 2001;
constexpr u64 TOKEN = 77;
const std::string NODE_ID = "node-a";

// The whole mask gets one byte value, so a test can tell which mask was stored by reading byte 0
// alone.
ChunkNavigationSummary summary_with(u64 revision, u8 fill) {
  ChunkNavigationSummary summary{};
  summary.revision = revision;
  std::memset(summary.walkability_mask, fill, sizeof(summary.walkability_mask));
  return summary;
}

// Gives the tests unit 2001, owned by node-a at epoch 3. With its corner at -1 and size 2 it
// covers chunks -1 and 0 on both axes, so chunk 1 is the first one outside. Node-b holds a live
// lease of its own, so a write under its name is refused over ownership and not over a dead lease.
class Navigation_Summary_Rows_Test : public Migrated_Database_Test {
 protected:
  void SetUp() override {
    Migrated_Database_Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sql("INSERT INTO game_nodes (node_id, lease_token, simulation_ready, lease_expires_at) "
        "VALUES ('node-a', 77, true, clock_timestamp() + interval '1 hour'), "
        "('node-b', 88, true, clock_timestamp() + interval '1 hour')");
    sql("INSERT INTO simulation_units (id, min_x, min_y, size, owner_node_id, authority_epoch, ready) "
        "VALUES (2001, -1, -1, 2, 'node-a', 3, true)");
  }
  // The defaults form a fence that holds. A test overrides just the part it wants to break, which
  // ties a refusal to that part.
  Db_Result<bool> upsert(s64 x, s64 y, const ChunkNavigationSummary& summary, u64 epoch = 3,
                         std::string_view node = NODE_ID, u64 token = TOKEN, u64 unit = UNIT_ID) {
    return db_upsert_chunk_navigation_summary(db, make_chunk_key(x, y), summary, unit, epoch, node, token);
  }
  // Gives revision, epoch and first mask byte in decimal, so revision 5 at epoch 3 filled with
  // 0x0f reads "5:3:15". A chunk without a row gives an empty string.
  std::string stored(s64 x, s64 y) {
    return sql(tprint("SELECT revision || ':' || authority_epoch || ':' || get_byte(walkability_mask, 0) "
                      "FROM chunk_navigation_summaries WHERE chunk_x = % AND chunk_y = %",
                      x, y));
  }
};

TEST_F(Navigation_Summary_Rows_Test, FencedUpsert) {
  ASSERT_TRUE(upsert(0, 0, summary_with(5, 0x0f)).value);
  struct Row {
    const char* name;
    s64 x;
    u64 revision;
    u8 fill;
    u64 epoch;
    const char* node;
    u64 token;
    bool value;
    const char* after;  // chunk (x, 0)'s row afterwards, "" for none
  };
  // The cases run in order against one table, so each starts from the row the previous ones left.
  // Revision 6 is accepted in the fourth case, which is why the later refusals for chunk 0 expect
  // "6:3:255". Those use revision 9, so the revision rule cannot be what stops them.
  const Row rows[] = {
      {"the same revision and mask again", 0, 5, 0x0f, 3, "node-a", TOKEN, true, "5:3:15"},
      {"the same revision with another mask", 0, 5, 0xff, 3, "node-a", TOKEN, false, "5:3:15"},
      {"an older revision", 0, 4, 0xff, 3, "node-a", TOKEN, false, "5:3:15"},
      {"a newer revision", 0, 6, 0xff, 3, "node-a", TOKEN, true, "6:3:255"},
      {"a stale epoch", 0, 9, 0x01, 2, "node-a", TOKEN, false, "6:3:255"},
      {"another node's lease", 0, 9, 0x01, 3, "node-b", 88, false, "6:3:255"},
      {"a wrong token", 0, 9, 0x01, 3, "node-a", 78, false, "6:3:255"},
      {"a chunk outside the unit", 1, 1, 0x01, 3, "node-a", TOKEN, false, ""},
      {"a chunk at the unit's lowest corner", -1, 1, 0x01, 3, "node-a", TOKEN, true, "1:3:1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Db_Result<bool> result = upsert(row.x, 0, summary_with(row.revision, row.fill), row.epoch, row.node, row.token);
    // A refused write is not an error: the call still succeeds and reports the refusal through a
    // false value.
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.value, row.value);
    EXPECT_EQ(stored(row.x, 0), row.after);
  }
}

TEST_F(Navigation_Summary_Rows_Test, EpochMovedByPlacementAndLostLease) {
  ASSERT_TRUE(upsert(0, 0, summary_with(5, 0x0f)).value);
  sql("UPDATE simulation_units SET authority_epoch = 4 WHERE id = 2001");
  // The stored row moves to epoch 4 along with its unit and keeps revision 5. The revision rule
  // therefore still applies after the move, and a different mask needs revision 6.
  sql("UPDATE chunk_navigation_summaries SET authority_epoch = 4");
  EXPECT_FALSE(upsert(0, 0, summary_with(6, 0x01), 3).value) << "epoch 3 is gone";
  EXPECT_FALSE(upsert(0, 0, summary_with(5, 0x01), 4).value) << "same revision, other mask";
  EXPECT_TRUE(upsert(0, 0, summary_with(6, 0x01), 4).value);
  EXPECT_EQ(stored(0, 0), "6:4:1");
  // Epoch 4 and revision 7 would pass on their own, so the expired lease is the one reason left
  // for the refusal below.
  sql("UPDATE game_nodes SET lease_expires_at = clock_timestamp() - interval '1 second' WHERE node_id = 'node-a'");
  EXPECT_FALSE(upsert(0, 0, summary_with(7, 0x02), 4).value) << "an expired lease writes nothing";
}

// Arguments that can never form a fence are reported as errors, unlike a well-formed fence that
// does not match the stored rows. The revision ~0ull stands for a negative one because it reads as
// -1 in a signed 64-bit integer.
TEST_F(Navigation_Summary_Rows_Test, InvalidFenceArguments) {
  struct Row {
    const char* name;
    u64 unit;
    u64 epoch;
    const char* node;
    u64 token;
    u64 revision;
  };
  const Row rows[] = {
      {"unit 0", 0, 3, "node-a", TOKEN, 1},       {"epoch 0", UNIT_ID, 0, "node-a", TOKEN, 1},
      {"no node id", UNIT_ID, 3, "", TOKEN, 1},   {"token 0", UNIT_ID, 3, "node-a", 0, 1},
      {"revision 0", UNIT_ID, 3, "node-a", TOKEN, 0}, {"negative revision", UNIT_ID, 3, "node-a", TOKEN, ~0ull},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Db_Result<bool> result = upsert(0, 0, summary_with(row.revision, 0), row.epoch, row.node, row.token, row.unit);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "invalid chunk navigation summary fence");
  }
  EXPECT_EQ(sql("SELECT count(*) FROM chunk_navigation_summaries"), "0");
}

// Loading stored summaries into the chunk navigation cache: node-a's unit 2001 is ready at
// epoch 3, node-b's unit 2002 warms at epoch 1.
class Navigation_Summary_Load_Test : public Navigation_Summary_Rows_Test {
 protected:
  void SetUp() override {
    Navigation_Summary_Rows_Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The navigation cache is shared by the whole process, so it is emptied both before and after
    // each test to keep entries from leaking between them.
    reset_chunk_navigation_summaries();
    sql("INSERT INTO simulation_units (id, min_x, min_y, size, owner_node_id, authority_epoch, ready) "
        "VALUES (2002, 1, -1, 2, 'node-b', 1, false)");
    store(-1, -1, 2001, 3, 5, 0x11);
    store(0, -1, 2001, 3, 6, 0x22);
    store(0, 0, 2001, 2, 7, 0x33);  // left behind at an older epoch
    // Unit 2002 starts at x = 1 with size 2, so this chunk lies just past the edge of unit 2001.
    store(1, -1, 2002, 1, 1, 0x44);
  }
  void TearDown() override {
    reset_chunk_navigation_summaries();
    Navigation_Summary_Rows_Test::TearDown();
  }
  // Inserts directly and so passes by the fences of the upsert, which lets a test set up a row at
  // an old epoch. The fill becomes two hex digits, hence three chars with the terminator, and
  // repeating them 128 times makes a mask of 128 bytes.
  void store(s64 x, s64 y, u64 unit, u64 epoch, u64 revision, u8 fill) {
    char byte[3];
    std::snprintf(byte, sizeof byte, "%02x", fill);
    sql(tprint("INSERT INTO chunk_navigation_summaries VALUES (%, %, %, %, %, decode(repeat('%', 128), 'hex'))", x,
               y, unit, epoch, revision, byte));
  }
  // A unit of 0 with epoch 0 asks for all units at once. The corner set here does not limit that
  // mode: min_x is then 1, yet the rows at x = -1 are still loaded.
  Db_Result<s64> load(u64 unit, u64 epoch) {
    SimulationUnitPlacement placement;
    placement.id = unit;
    placement.authority_epoch = epoch;
    placement.min_x = unit == 2001 ? -1 : 1;
    placement.min_y = -1;
    placement.size = 2;
    return db_read_chunk_navigation_summaries_for_simulation_unit(db, placement);
  }
  // Each cached chunk as "x,y:unit:epoch:owner:revision:first mask byte:available".
  std::string cached() {
    std::string out;
    // The scanned area takes in both units and chunk (2, 1), where one test plants a stale entry.
    // The fixed order, row by row, lets the result be compared as one string.
    for (s64 y = -1; y <= 1; y++) {
      for (s64 x = -1; x <= 2; x++) {
        const ChunkNavigationCacheEntry* e = chunk_navigation_cache.find(make_chunk_key(x, y));
        if (!e) continue;
        out += tprint("%,%:%:%:%:%:%:% ", x, y, e->unit_id, e->authority_epoch, navigation_owner_id(*e),
                      e->summary.revision, e->summary.walkability_mask[0], e->available);
      }
    }
    return out;
  }
};

TEST_F(Navigation_Summary_Load_Test, OneUnitAtItsEpochIsNotYetAvailable) {
  // A cached entry of the unit's previous epoch gives way.
  ASSERT_TRUE(apply_chunk_navigation_summary(make_chunk_key(-1, -1), 2001, 2, summary_with(9, 0), "node-a", true));
  Db_Result<s64> loaded = load(2001, 3);
  ASSERT_TRUE(loaded.ok) << loaded.error;
  // Unit 2001 has three stored rows, and the one at (0, 0) still carries epoch 2, which leaves
  // two.
  EXPECT_EQ(loaded.value, 2);
  EXPECT_EQ(cached(), "-1,-1:2001:3:node-a:5:17:false 0,-1:2001:3:node-a:6:34:false ")
      << "the summary left at epoch 2 is not loaded";
  // A row with epoch 2 does exist, so matching the row is not enough: the unit itself must be at
  // the requested epoch.
  EXPECT_EQ(load(2001, 2).value, 0) << "the unit is no longer at epoch 2";
  Db_Result<s64> warming = load(2002, 1);
  EXPECT_TRUE(warming.ok) << warming.error;
  EXPECT_EQ(warming.value, 1) << "a warming owner's unit loads for its hydration";
}

TEST_F(Navigation_Summary_Load_Test, AllModeReplacesTheCacheWithEveryReadyUnitOfAReadyNode) {
  // Unit 9 has no row in the database, so this entry can disappear only if the load clears what
  // was cached before.
  ASSERT_TRUE(apply_chunk_navigation_summary(make_chunk_key(2, 1), 9, 1, summary_with(1, 0), "node-c", true));
  Db_Result<s64> loaded = load(0, 0);
  ASSERT_TRUE(loaded.ok) << loaded.error;
  EXPECT_EQ(loaded.value, 2);
  // The same two chunks come out available here, while loading the single unit left them
  // unavailable.
  EXPECT_EQ(cached(), "-1,-1:2001:3:node-a:5:17:true 0,-1:2001:3:node-a:6:34:true ")
      << "the stale entry is gone and the unit that is not ready is left out";
  sql("UPDATE game_nodes SET simulation_ready = false WHERE node_id = 'node-a'");
  EXPECT_EQ(load(0, 0).value, 0);
  EXPECT_EQ(cached(), "") << "an owner that is not ready contributes nothing";
}

TEST_F(Navigation_Summary_Load_Test, RowsOutsideTheirFencesEndTheLoad) {
  EXPECT_EQ(load(2001, 0).error, "invalid SimulationUnit navigation hydration fence");
  // The schema lets an empty node id through; the load does not.
  sql("INSERT INTO game_nodes (node_id, lease_token, simulation_ready, lease_expires_at) "
      "VALUES ('', 5, true, clock_timestamp() + interval '1 hour')");
  // Unit 2002 is made ready so that the load of all units reaches it. Its new owner has a live
  // lease and is ready as well, which leaves the empty node id as the reason for the error.
  sql("UPDATE simulation_units SET owner_node_id = '', ready = true WHERE id = 2002");
  Db_Result<s64> all = load(0, 0);
  EXPECT_FALSE(all.ok);
  EXPECT_EQ(all.error, "chunk navigation summary row violates its SimulationUnit bounds");
  EXPECT_EQ(cached(), "") << "a failed load of every unit leaves the cache empty";
  Db_Result<s64> unit = load(2002, 1);
  EXPECT_FALSE(unit.ok);
  EXPECT_EQ(unit.error, "chunk navigation summary row violates its SimulationUnit bounds");
}

// The refresh over a unit of four grass chunks, with the writer in its pipeline mode.
class Navigation_Refresh_Test : public Navigation_Summary_Rows_Test {
 protected:
  struct Broadcast {
    chunk_key key;
    u64 unit_id, epoch, revision;
  };
  // The port functions installed in SetUp are lambdas without captures, so they reach the test's
  // state through statics. Statics outlive a single test, so SetUp has to set the counters, the
  // flag and the broadcast list again each time.
  static inline DatabaseState* active_db = nullptr;
  static inline s64 barriers = 0;
  static inline s64 statements = 0;
  static inline bool live = false;
  static inline std::vector<Broadcast> broadcasts;
  static inline Chunk_Navigation_Store_Port real_port;

  void SetUp() override {
    Navigation_Summary_Rows_Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    saved_hook_ = get_assert_hook();
    reset_world();
    install_simulation_unit_navigation_ports();
    // Id, epoch, corner and size repeat the row that the base fixture stored. The refresh takes
    // its fence from this unit in memory, so a difference would make the database refuse the
    // writes.
    unit_ = create_simulation_unit(UNIT_ID, 3, {-1, -1}, 2, true);
    ASSERT_NE(unit_, nullptr);
    for (s64 y = -1; y <= 0; y++) {
      for (s64 x = -1; x <= 0; x++) {
        Chunk* chunk = init_chunk(make_chunk_key(x, y));
        chunk->generation_state = ChunkGenerationState::READY;
        for (TILE_TYPE& tile : chunk->tiles) tile = TILE_TYPE::GRASS;
        ASSERT_TRUE(assign_chunk_to_simulation_unit(chunk, unit_));
      }
    }
    active_db = &db;
    barriers = statements = 0;
    live = false;
    broadcasts.clear();
    install_database_chunk_navigation_store(&db, [] () -> const std::string& { return NODE_ID; }, [] { return TOKEN; });
    // The copy must be taken after the database store is installed and before the function is
    // replaced. Taken later, it would hold the counting wrapper, which would then call itself
    // without end.
    real_port = chunk_navigation_store_port;
    chunk_navigation_store_port.upsert_chunk_navigation_summary = [](chunk_key key, const ChunkNavigationSummary& s,
                                                                     u64 unit, u64 epoch) {
      statements++;
      return real_port.upsert_chunk_navigation_summary(key, s, unit, epoch);
    };
    // These replacements have to come after reset_world, which puts the default ports back. They
    // forward to the real database functions, so the tests count calls without changing what
    // happens.
    simulation_tick_port.db_async_active = [] { return active_db->async_active; };
    simulation_tick_port.db_sync_barrier_begin = [](std::string_view reason) {
      EXPECT_EQ(reason, "chunk navigation refresh");
      barriers++;
      return db_sync_barrier_begin(*active_db, reason);
    };
    simulation_tick_port.db_async_start = [] { return db_async_start(*active_db); };
    // The flag is read at the time of the call, so a test can turn the node live after SetUp.
    simulation_cluster_port.self_database_live = [] { return live; };
    simulation_cluster_port.broadcast_chunk_navigation_changed = [](chunk_key key, u64 unit, u64 epoch, u64 revision) {
      broadcasts.push_back({key, unit, epoch, revision});
    };
    // The refresh has to start from a running pipeline, since the tests check that it ends the
    // pipeline once per tick and starts it again.
    ASSERT_TRUE(db_async_start(db));
  }
  void TearDown() override {
    // active_db is still null when SetUp stopped early, and in that case there is no pipeline to
    // end.
    if (active_db) db_sync_barrier_begin(db, "test end");
    install_database_chunk_navigation_store(nullptr, nullptr, nullptr);
    reset_world();
    set_assert_hook(saved_hook_);
    active_db = nullptr;
    Navigation_Summary_Rows_Test::TearDown();
  }
  // Clears what is shared across the process: chunks, units, cached summaries, ports and the gate.
  // Without the gate, a test that fails closed would leave the next one paused from its start.
  static void reset_world() {
    reset_tilemap_simulation_unit_storage();
    reset_tilemap_chunk_storage();
    reset_chunk_navigation_summaries();
    simulation_tick_port = default_simulation_tick_port();
    simulation_cluster_port = default_simulation_cluster_port();
    single_node_gate = {};
  }
  static s64 dirty_count() {
    s64 count = 0;
    for (const Chunk& chunk : tilemap.chunk_storage) count += chunk.navigation_dirty ? 1 : 0;
    return count;
  }
  static void mark_all_dirty() {
    for (Chunk& chunk : tilemap.chunk_storage) chunk.navigation_dirty = true;
  }
  std::string rows() { return sql("SELECT count(*) FROM chunk_navigation_summaries"); }

  SimulationUnit* unit_ = nullptr;
  Assert_Hook saved_hook_ = nullptr;
};

TEST_F(Navigation_Refresh_Test, OneBarrierPerTickAndOneStatementPerChangedChunk) {
  // Nothing marks the chunks here: all four are already dirty once SetUp is done.
  EXPECT_EQ(refresh_dirty_chunk_navigation_summaries(), 4);
  EXPECT_EQ(barriers, 1);
  EXPECT_EQ(statements, 4);
  EXPECT_EQ(rows(), "4");
  // All tiles are grass, so the eight bits of the first mask byte are set, which gives 255. The
  // first stored revision is 1.
  EXPECT_EQ(stored(0, 0), "1:3:255");
  EXPECT_EQ(dirty_count(), 0);
  EXPECT_TRUE(db.async_active) << "the pipeline is resumed after the barrier";

  // A tick without dirty chunks touches nothing.
  EXPECT_EQ(refresh_dirty_chunk_navigation_summaries(), 0);
  EXPECT_EQ(barriers, 1);
  EXPECT_EQ(statements, 4);

  // Dirty but unchanged: cleaned without a write.
  mark_all_dirty();
  EXPECT_EQ(refresh_dirty_chunk_navigation_summaries(), 0);
  EXPECT_EQ(statements, 4);
  EXPECT_EQ(dirty_count(), 0);

  // One changed chunk: one statement, the next revision.
  Chunk* changed = get_chunk(make_chunk_key(0, 0));
  // Water at tile 0 clears the lowest bit of the first mask byte, so 255 becomes 254.
  changed->tiles[0] = TILE_TYPE::WATER;
  mark_all_dirty();
  EXPECT_EQ(refresh_dirty_chunk_navigation_summaries(), 1);
  EXPECT_EQ(statements, 5);
  // One barrier each for the first tick, the tick with dirty but unchanged chunks, and this one.
  // The barrier depends on dirty chunks and not on whether anything is written, so the count rises
  // to 3 while the statements go from 4 to 5.
  EXPECT_EQ(barriers, 3);
  EXPECT_EQ(stored(0, 0), "2:3:254");
  EXPECT_TRUE(broadcasts.empty()) << "a node not listed live announces nothing";
  EXPECT_FALSE(single_node_gate.failed_closed);
}

TEST_F(Navigation_Refresh_Test, AnnouncementsNeedALiveNodeAndAReadyUnit) {
  live = true;
  EXPECT_EQ(refresh_dirty_chunk_navigation_summaries(), 4);
  ASSERT_EQ(broadcasts.size(), 4u);
  EXPECT_EQ(broadcasts[0].unit_id, UNIT_ID);
  EXPECT_EQ(broadcasts[0].epoch, 3u);
  EXPECT_EQ(broadcasts[0].revision, 1u);

  broadcasts.clear();
  // Only the unit in memory changes. Its database row stays ready, so the missing broadcast comes
  // from the flag checked in this process.
  unit_->ready = false;
  get_chunk(make_chunk_key(-1, -1))->tiles[5] = TILE_TYPE::WATER;
  get_chunk(make_chunk_key(-1, -1))->navigation_dirty = true;
  EXPECT_EQ(refresh_dirty_chunk_navigation_summaries(), 1) << "an unready unit's summary is still stored";
  EXPECT_TRUE(broadcasts.empty());
}

TEST_F(Navigation_Refresh_Test, ChunksThatCannotBeComputedStayDirty) {
  get_chunk(make_chunk_key(0, 0))->generation_state = ChunkGenerationState::GENERATING_TILES;
  // The chunk still being generated is passed over without stopping the walk, and the other three
  // are stored.
  EXPECT_EQ(refresh_dirty_chunk_navigation_summaries(), 3);
  EXPECT_EQ(dirty_count(), 1);
  get_chunk(make_chunk_key(0, 0))->generation_state = ChunkGenerationState::READY;
  EXPECT_EQ(refresh_dirty_chunk_navigation_summaries(), 1);
  // Three statements in the first refresh and one in the second: the skipped chunk cost none while
  // it was not ready.
  EXPECT_EQ(statements, 4) << "stored once when ready";
  EXPECT_EQ(dirty_count(), 0);
}

TEST_F(Navigation_Refresh_Test, MovedStoredEpochFailsClosed) {
  // The database moves to epoch 4 while the unit in memory stays at 3, so the first upsert comes
  // back refused.
  sql("UPDATE simulation_units SET authority_epoch = 4 WHERE id = 2001");
  Captured_Log log;
  EXPECT_EQ(refresh_dirty_chunk_navigation_summaries(), 0);
  EXPECT_EQ(statements, 1) << "the walk stops at the first refused row";
  EXPECT_EQ(dirty_count(), 4) << "the refused chunk and every later one stay dirty";
  EXPECT_TRUE(single_node_gate.failed_closed);
  EXPECT_EQ(lines_containing(log, "Simulation paused after ambiguous chunk navigation summary commit: authority fence "
                                  "changed. Restart this node to reload PostgreSQL topology.")
                .size(),
            1u)
      << log_dump(log);
  // The pipeline is started again even when the refresh stops early.
  EXPECT_TRUE(db.async_active);

  // Already failed closed: a second refusal logs nothing new.
  log.clear();
  // The four chunks are still dirty, so this call has work to do and meets the same moved epoch.
  // The log was cleared just before, so the count below covers this second attempt alone.
  EXPECT_EQ(refresh_dirty_chunk_navigation_summaries(), 0);
  EXPECT_EQ(log.count_containing("Simulation paused"), 0u);
  EXPECT_EQ(rows(), "0");
}

}  // namespace
