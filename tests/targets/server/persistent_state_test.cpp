// The persistent-state load against the real database: the stored clock (a negative one loads
// as 0), every account applied as a player, a missing clock row that stops the load before any
// account, tasks that find their owners once the accounts are loaded, and the clock's
// write-back with its schedule; the world reset that keeps the players until a reload.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/timing.h"
#include "game/domain/players.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/world/chunk.h"
#include "support/log_capture.h"
#include "targets/server/adapters/cluster/simulation_unit_authority.h"
#include "targets/server/adapters/players/player_store.h"
#include "targets/server/database/captured_log_text.h"
#include "targets/server/database/database_world_clock.h"
#include "targets/server/database/postgres_backend/database_startup_caches.h"
#include "targets/server/database/task_store_fixture.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/persistent_state.h"
#include "targets/server/runtime_state.h"
#include "targets/server/server_accounts.h"

namespace {

// Builds on the task store fixture and adds the state that the load, the reset and the clock's
// write-back touch. The clock, the lease, the node flags, the player table and the repair queue
// are process globals, so values left by one test would leak into the next: SetUp empties the
// players and the queue, TearDown puts the clock, flags and lease back.
class Persistent_State_Test : public Task_Store_Test {
 protected:
  void SetUp() override {
    Task_Store_Test::SetUp();
    // A skip or a failed ASSERT in the base SetUp returns from that function alone, so it has to
    // be checked here before this class builds on it.
    if (IsSkipped() || HasFatalFailure()) return;
    saved_clock_ = game_simulation.world_clock;
    authoritative_players.clear();  // the load must bring every player
    reset_player_timetable_persistence_retries();
    ASSERT_TRUE(db_connect(server_database, url()).ok);
  }
  void TearDown() override {
    db_reset_runtime_caches(server_database);
    db_disconnect(server_database);
    game_simulation.world_clock = saved_clock_;
    server_runtime_state = Server_Runtime_State{};
    server_persistence_ready = false;
    server_simulation_units_ready = false;  // the reset's flag
    server_game_node_lease_token = 0;
    server_game_node_lease_deadline = 0;
    self_database_live = false;
    server_control_node_cached = false;
    clear_server_node_id();
    reset_player_timetable_persistence_retries();
    // The base goes last, in the reverse order of SetUp, because this class was set up on top of
    // it.
    Task_Store_Test::TearDown();
  }
  // Reads the row and not game_simulation, so an expectation on it sees what reached the database.
  f64 stored_clock() { return db_read_world_clock(db()).value; }

  WorldClock saved_clock_{};
};

// 24 slots: 23 of WORK, then one EAT. The odd one at the end lets a test check index 0 and index
// 23 and so notice a list that was cut short or filled from its first entry.
constexpr const char* WORK_ALL_DAY =
    R"({"schema_version": 1, "slots": ["WORK","WORK","WORK","WORK","WORK","WORK","WORK","WORK","WORK","WORK","WORK",
    "WORK","WORK","WORK","WORK","WORK","WORK","WORK","WORK","WORK","WORK","WORK","WORK","EAT"]})";

TEST_F(Persistent_State_Test, LoadsTheStoredClockAndEveryAccount) {
  // 7 has no stored timetable, 8 a usable one and a colour, 9 one with an hour of NONE.
  sql(tprint("UPDATE users SET colour = -8388608, timetable = '%' WHERE id = 8", WORK_ALL_DAY));
  sql("INSERT INTO users (id, username, password, firstname, lastname, email, timetable) VALUES "
      "(9, 'third', 'pw', '', '', '', '{\"schema_version\": 1, \"slots\": [\"NONE\"]}')");
  struct Row {
    const char* name;
    f64 stored;
    f64 loaded;
  };
  // -5.0 is raised to 0, while 172800.25 is 2 * 86400 seconds plus a quarter and must come back
  // with its fraction.
  const Row rows[] = {
      {"a negative clock starts the world at 0", -5.0, 0.0},
      {"a clock two days in", 172800.25, 172800.25},
  };
  // 0 means that no load has been seen yet. This works as long as a loaded timetable has a
  // revision other than 0; otherwise the second pass would record again instead of comparing.
  u64 revision_after_first_load = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sql(tprint("UPDATE world_clock SET elapsed_game_seconds = % WHERE id = 1", row.stored));
    // Neither 123 nor a rate of 0 is an expected result, so the load has to write both fields for
    // the checks below to hold.
    game_simulation.world_clock = {123.0, 0.0};
    // Opened anew in each pass, so the counts of 1 below are per load and not a total over both.
    Captured_Log log;
    ASSERT_TRUE(load_persistent_server_state(false)) << log_dump(log);
    EXPECT_EQ(game_simulation.world_clock.elapsed_game_seconds, row.loaded);
    EXPECT_EQ(game_simulation.world_clock.rate_multiplier, 1.0) << "the rate is not stored";
    // The schema seeds the world owner (0) beside the three.
    EXPECT_EQ(log.count_containing("Loaded 4 account records from the database."), 1u) << log_dump(log);
    EXPECT_EQ(log.count_containing("Loaded player account id=8 username='other' packed_colour=0xFF800000"), 1u);
    EXPECT_EQ(log.count_containing("CONTENT WARNING: missing timetable for user id=7;"), 1u);
    EXPECT_EQ(log.count_containing("CONTENT WARNING: invalid/unsupported timetable for user id=9;"), 1u);

    Player* owner = get_player(OWNER);
    Player* other = get_player(8);
    Player* third = get_player(9);
    // Stops here on a missing player, since the lines below dereference all three.
    ASSERT_TRUE(owner && other && third);
    EXPECT_EQ(other->username.view(), "other");
    EXPECT_EQ(third->password.view(), "pw");
    // The stored -8388608 is 0xFF800000 as an unsigned 32-bit number. Its highest byte is x, so FF
    // gives 1.0, 80 gives 128 / 255 = 0.50196 for y, and 00 gives 0 for z.
    EXPECT_EQ(other->colour.x, 1.0f);
    EXPECT_NEAR(other->colour.y, 0.50196f, 1e-5f);
    EXPECT_EQ(other->colour.z, 0.0f);
    EXPECT_EQ(owner->colour.x, 1.0f) << "colour -1 is white";
    EXPECT_EQ(other->timetable.slots[0], QUORL_TIMETABLE_ACTIVITY::WORK);
    EXPECT_EQ(other->timetable.slots[23], QUORL_TIMETABLE_ACTIVITY::EAT);
    EXPECT_EQ(owner->timetable.slots[0], QUORL_TIMETABLE_ACTIVITY::SLEEP) << "the default schedule";
    EXPECT_EQ(third->timetable.slots[0], QUORL_TIMETABLE_ACTIVITY::SLEEP) << "the default replaces an unusable one";
    EXPECT_FALSE(other->logged_in);
    if (revision_after_first_load == 0) {
      revision_after_first_load = other->timetable_revision;
    } else {
      // The second pass loads an unchanged timetable, which must not count as a new revision.
      EXPECT_EQ(other->timetable_revision, revision_after_first_load) << "the same account applied twice";
    }
    // The two that fell back to the default are written back, each queued once over both loads.
    const std::vector<u64>& repairs = player_timetable_persistence_retries();
    // Counting, unlike a plain search, also fails on a duplicate. The queue is not emptied between
    // the passes, so the second load meets the entries of the first.
    EXPECT_EQ(std::count(repairs.begin(), repairs.end(), 7u), 1);
    EXPECT_EQ(std::count(repairs.begin(), repairs.end(), 9u), 1);
    EXPECT_EQ(std::count(repairs.begin(), repairs.end(), 8u), 0);
  }
}

// SetUp left the player table empty, so a missing owner at the end shows that no account was
// applied before the load gave up.
TEST_F(Persistent_State_Test, AMissingClockRowStopsTheLoadBeforeAnyAccount) {
  sql("DELETE FROM world_clock");
  Captured_Log log;
  EXPECT_FALSE(load_persistent_server_state(false));
  EXPECT_EQ(log.count_containing("Failed to load world clock: read.world_clock expected 1 row, got 0"), 1u)
      << log_dump(log);
  EXPECT_EQ(log.count_containing("account records"), 0u);
  EXPECT_EQ(get_player(OWNER), nullptr);
}

TEST_F(Persistent_State_Test, StoredTasksFindTheirOwnersOnceTheAccountsAreLoaded) {
  // The table is empty after SetUp, so the owner is put in by hand while the task is created and
  // saved.
  authoritative_players.set(OWNER, make_default_player(OWNER));
  BuildTask* build = root(BuildTask{}, tile(6, 6));
  // Taken while the task is alive: the manager is torn down below, and from then on the id is what
  // the test works with.
  const u64 id = task_id_of(build->task);
  save(&build->task);
  deinit_task_manager(&task_manager);
  init_task_manager(&task_manager);
  task_persistence_states.clear();
  // With the manager, the persistence states and the players gone, what remains of the task is its
  // stored row.
  authoritative_players.clear();

  {
    Captured_Log log;
    Db_Result<s64> read = db_read_tasks(db(), true);
    ASSERT_TRUE(read.ok) << read.error;
    // A task without an owner is skipped and not an error: the read succeeds with a count of 0.
    // The row stays stored, as the second read finds it.
    EXPECT_EQ(read.value, 0);
    EXPECT_EQ(log.count_containing(tprint("read.tasks: task % type=BuildTask has missing owner 7; skipping.", id)), 1u)
        << log_dump(log);
  }
  ASSERT_TRUE(load_persistent_server_state(false));
  // Opened after the load, so it holds the lines of the second task read alone.
  Captured_Log log;
  Db_Result<s64> read = db_read_tasks(db(), true);
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(read.value, 1);
  EXPECT_EQ(log.count_containing("missing owner"), 0u) << log_dump(log);
  EXPECT_NE(get_task(id), nullptr);
}

TEST_F(Persistent_State_Test, TheClockIsWrittenBackEveryThirtySecondsUnderThisNodesLease) {
  set_server_node_id(NODE);
  server_game_node_lease_token = LEASE;
  // The deadline is on the seconds_since_init() clock; a minute ahead keeps the lease from running
  // out during the test.
  server_game_node_lease_deadline = seconds_since_init() + 60;
  game_simulation.world_clock = {5000.25, 1.0};
  server_runtime_state.t = 100;
  {
    // A node not yet admitted as the control node does not try: no refused write, no line.
    Captured_Log log;
    EXPECT_FALSE(persist_world_clock());
    EXPECT_EQ(log.lines().size(), 0u) << log_dump(log);
  }
  self_database_live = true;
  server_control_node_cached = true;
  ASSERT_TRUE(persist_world_clock());
  EXPECT_EQ(stored_clock(), 5000.25);
  // A successful write stamps the server time t, here 100, and the schedule below counts from that
  // stamp.
  EXPECT_EQ(server_runtime_state.server_last_world_clock_persist, 100.0);

  // The token no longer matches the lease the write above went through with. The node flags stay
  // set, so this attempt reaches the database and its refusal is logged, unlike the silent return
  // at the start.
  server_game_node_lease_token = LEASE + 1;
  game_simulation.world_clock.elapsed_game_seconds = 6000;
  server_runtime_state.t = 110;
  {
    Captured_Log log;
    EXPECT_FALSE(persist_world_clock());
    EXPECT_EQ(log.count_containing("World-clock persistence failed: "), 1u) << log_dump(log);
  }
  EXPECT_EQ(stored_clock(), 5000.25) << "a stale lease writes nothing";
  EXPECT_EQ(server_runtime_state.server_last_world_clock_persist, 100.0) << "so the next frame tries again";

  server_game_node_lease_token = LEASE;
  server_persistence_ready = true;
  struct Row {
    f64 t;
    f64 stored;
  };
  // The last stamp is 100, as the refused try at 110 left it alone. At 129.5 only 29.5 seconds
  // have passed and the row keeps 5000.25; at 130.0 the full 30 are reached and 6000 is written.
  for (const Row& row : {Row{129.5, 5000.25}, Row{130.0, 6000.0}, Row{140.0, 6000.0}}) {
    SCOPED_TRACE(row.t);
    server_runtime_state.t = row.t;
    update_world_clock_persistence();
    EXPECT_EQ(stored_clock(), row.stored);
  }
}

TEST_F(Persistent_State_Test, AWorldResetKeepsThePlayersUntilTheReloadReplacesThem) {
  ASSERT_TRUE(load_persistent_server_state(false));
  get_player(OWNER)->logged_in = true;
  authoritative_players.set(99, make_default_player(99));  // a player the store does not hold
  const u64 task = task_id_of(root(BuildTask{}, tile(6, 6))->task);
  // The chunk must exist beforehand, or its absence after the reset would prove nothing.
  ASSERT_NE(get_chunk(make_chunk_key(0, 0)), nullptr);
  server_runtime_state.pending_player_starts = {{OWNER, 0, 0, 0}, {8, 0, 0, 0}};

  reset_world_state();
  EXPECT_TRUE(server_runtime_state.pending_player_starts.empty()) << "starts still owed are dropped";
  EXPECT_EQ(get_chunk(make_chunk_key(0, 0)), nullptr) << "the tile map is empty";
  EXPECT_EQ(tilemap.next_chunk_generation_serial, 1u);
  EXPECT_EQ(get_simulation_unit(unit_id), nullptr);
  EXPECT_EQ(get_task(task), nullptr);
  ASSERT_NE(get_player(99), nullptr) << "players survive the reset";
  EXPECT_FALSE(get_player(OWNER)->logged_in);

  // Passing true makes the load empty the player table first, so player 99, who has no row, is
  // gone afterwards.
  ASSERT_TRUE(load_persistent_server_state(true));
  EXPECT_EQ(get_player(99), nullptr) << "the reload empties the table first";
  EXPECT_NE(get_player(OWNER), nullptr);
  EXPECT_NE(get_player(8), nullptr);
}

// A login finds its player by name through the index, which follows a renamed account and
// names nobody once the table lost the player.
TEST_F(Persistent_State_Test, PlayersAreFoundByTheirExactNames) {
  ASSERT_TRUE(load_persistent_server_state(false));
  ASSERT_NE(server_player_by_name("other"), nullptr);
  EXPECT_EQ(u64(server_player_by_name("other")->id), 8u);
  EXPECT_EQ(server_player_by_name("Other"), nullptr) << "names differing in case are other names";
  EXPECT_EQ(server_player_by_name("nobody"), nullptr);
  sql("UPDATE users SET username = 'renamed' WHERE id = 8");
  // The player keeps id 8 and changes only the name, so the index has to drop the old name as well
  // as learn the new one.
  ASSERT_TRUE(load_persistent_server_state(false));
  EXPECT_EQ(server_player_by_name("other"), nullptr);
  ASSERT_NE(server_player_by_name("renamed"), nullptr);
  EXPECT_EQ(u64(server_player_by_name("renamed")->id), 8u);
  // Removes the player straight from the table, with no load in between, so a name still held by
  // the index must not lead to a player that is gone.
  authoritative_players.remove(8);
  EXPECT_EQ(server_player_by_name("renamed"), nullptr);
}

}  // namespace
