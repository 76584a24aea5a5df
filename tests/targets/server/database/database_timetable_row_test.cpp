// The timetable column of an account row on the real database: the descriptor-written JSON with
// 24 named slots, read back by the account read, the refusal of an unusable timetable, and the
// write queued on a running pipelined writer; and one account's saved camera read back, kept
// inside the world.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "engine/format.h"
#include "game/domain/players.h"
#include "migrated_database_test.h"
#include "targets/server/database/accounts/database_account_writes.h"
#include "targets/server/database/database_accounts.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/topology/database_node_authority.h"

namespace database_timetable_row_test {

class Timetable_Row_Test : public Migrated_Database_Test {
 protected:
  void SetUp() override {
    Migrated_Database_Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sql("INSERT INTO users (id, username, password, firstname, lastname, email) VALUES (5, 'five', '', '', '', '')");
    // A node's writes of a player's row need its live lease.
    sql("INSERT INTO game_nodes (node_id, lease_token, simulation_ready, lease_expires_at) "
        "VALUES ('node-a', 77, true, clock_timestamp() + interval '1 hour')");
    saved_authority_ = db_node_authority;
    db_node_authority.local_node_id = [] { return std::string_view("node-a"); };
    db_node_authority.game_node_lease_token = []() -> u64 { return 77; };
  }
  void TearDown() override {
    db_node_authority = saved_authority_;
    Migrated_Database_Test::TearDown();
  }
  Db_Node_Authority saved_authority_ = db_node_authority;
  static PlayerTimetable work_and_eat() {
    PlayerTimetable t = make_default_player(5).timetable;
    for (s32 h = 0; h < 24; h++) t.slots[h] = h % 3 == 0 ? QUORL_TIMETABLE_ACTIVITY::EAT : QUORL_TIMETABLE_ACTIVITY::WORK;
    t.slots[23] = QUORL_TIMETABLE_ACTIVITY::FREE_TIME;
    t.slots[0] = QUORL_TIMETABLE_ACTIVITY::SLEEP;
    return t;
  }
  PlayerTimetable stored_timetable(u64 id) {
    Db_List_Result<Account> accounts = db_read_accounts(db);
    EXPECT_TRUE(accounts.ok) << accounts.error;
    for (const Account& a : accounts.rows) {
      if (static_cast<u64>(a.id) != id) continue;
      EXPECT_FALSE(a.timetable_needs_repair);
      return a.timetable;
    }
    ADD_FAILURE() << "no account " << id;
    return {};
  }
};

TEST_F(Timetable_Row_Test, StoresNamedSlotsThatReadBack) {
  const PlayerTimetable t = work_and_eat();
  Db_Result<bool> written = db_update_player_timetable(db, 5, t);
  ASSERT_TRUE(written.ok) << written.error;
  EXPECT_TRUE(written.value);
  EXPECT_EQ(sql("SELECT timetable->>'schema_version' FROM users WHERE id = 5"), "1");
  EXPECT_EQ(sql("SELECT jsonb_array_length(timetable->'slots') FROM users WHERE id = 5"), "24");
  EXPECT_EQ(sql("SELECT string_agg(s, ',') FROM (SELECT jsonb_array_elements_text(timetable->'slots') s "
                "FROM users WHERE id = 5 LIMIT 4) x"),
            "SLEEP,WORK,WORK,EAT");
  EXPECT_EQ(sql("SELECT timetable->'slots'->>23 FROM users WHERE id = 5"), "FREE_TIME");
  const PlayerTimetable back = stored_timetable(5);
  EXPECT_EQ(back.schema_version, 1);
  for (s32 h = 0; h < 24; h++) EXPECT_EQ(back.slots[h], t.slots[h]) << "hour " << h;

  EXPECT_TRUE(db_update_player_timetable(db, 999, t).ok) << "an unknown player is not an error";
}

TEST_F(Timetable_Row_Test, RefusesAnUnusableTimetable) {
  PlayerTimetable none_slot = work_and_eat();
  none_slot.slots[7] = QUORL_TIMETABLE_ACTIVITY::NONE;
  PlayerTimetable version_two = work_and_eat();
  version_two.schema_version = 2;
  for (const PlayerTimetable& bad : {none_slot, version_two}) {
    Db_Result<bool> refused = db_update_player_timetable(db, 5, bad);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "invalid player timetable");
  }
  EXPECT_EQ(sql("SELECT timetable IS NULL FROM users WHERE id = 5"), "t") << "nothing was sent";
}

TEST_F(Timetable_Row_Test, QueuesOnTheRunningWriter) {
  ASSERT_TRUE(db_async_start(db));
  Db_Result<bool> queued = db_update_player_timetable(db, 5, work_and_eat());
  ASSERT_TRUE(queued.ok) << queued.error;
  EXPECT_TRUE(db.async_active);
  EXPECT_EQ(sql("SELECT timetable IS NULL FROM users WHERE id = 5"), "t") << "only queued";
  ASSERT_TRUE(db_async_sync_frame(db));
  ASSERT_TRUE(db_sync_barrier_begin(db, "test"));
  EXPECT_EQ(sql("SELECT timetable->'slots'->>3 FROM users WHERE id = 5"), "EAT");
}

// A login reads the saved camera of one account as the store holds it now, whichever node wrote
// it: set by a node's camera write, never set, or no such account.
TEST_F(Timetable_Row_Test, OneAccountsSavedCameraReadsAsStored) {
  sql("INSERT INTO users (id, username, password, firstname, lastname, email) VALUES (6, 'six', '', '', '', '')");
  Db_Result<bool> written = db_update_player_camera_position(db, 5, vec2{972.5f, -512.0f});
  ASSERT_TRUE(written.ok && written.value) << written.error;
  struct Row {
    u64 id;
    bool found, set;
    vec2 pos;
  };
  const Row rows[] = {{5, true, true, {972.5f, -512.0f}}, {6, true, false, {0, 0}}, {99, false, false, {0, 0}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    Db_Result<Stored_Camera> camera = db_read_player_camera(db, row.id);
    ASSERT_TRUE(camera.ok) << camera.error;
    EXPECT_EQ(camera.value.found, row.found);
    EXPECT_EQ(camera.value.set, row.set);
    EXPECT_EQ(camera.value.pos.x, row.pos.x);
    EXPECT_EQ(camera.value.pos.y, row.pos.y);
  }
}

// A saved camera stays inside the world square (seeded as chunks -1..0 on each axis: pixels
// -1024 up to 1024): a coordinate beyond an edge is written, and read back, as the centre of
// the edge tile, so a login always finds a chunk to route by. A row written before the bounds
// were kept (straight into the table here) is kept inside when read; a grown world keeps more.
TEST_F(Timetable_Row_Test, ASavedCameraStaysInsideTheWorld) {
  const f32 inf = std::numeric_limits<f32>::infinity();
  const f32 nan = std::numeric_limits<f32>::quiet_NaN();
  struct Row {
    const char* name;
    vec2 saved;
    vec2 read;
    bool written_raw;  // put straight into the row, as an older server did
  };
  const Row rows[] = {
      {"inside", {100.25f, -300.5f}, {100.25f, -300.5f}, false},
      {"inside the edge tile's centre", {-1008.0f, 1008.0f}, {-1008.0f, 1008.0f}, false},
      {"west", {-5000.0f, 10.0f}, {-1008.0f, 10.0f}, false},
      {"east, on the bound", {1024.0f, 10.0f}, {1008.0f, 10.0f}, false},
      {"south", {10.0f, -1030.0f}, {10.0f, -1008.0f}, false},
      {"north", {10.0f, 4096.0f}, {10.0f, 1008.0f}, false},
      {"far north-east corner", {90000.0f, 90000.0f}, {1008.0f, 1008.0f}, false},
      {"far south-west corner", {-90000.0f, -90000.0f}, {-1008.0f, -1008.0f}, false},
      {"farther than a float's tiles", {3e38f, -3e38f}, {1008.0f, -1008.0f}, false},
      {"infinite", {inf, -inf}, {1008.0f, -1008.0f}, false},
      {"far out, stored before", {90000.0f, -90000.0f}, {1008.0f, -1008.0f}, true},
      {"not a number, stored before", {nan, nan}, {1008.0f, 1008.0f}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.written_raw) {
      sql(tprint("UPDATE users SET camera_x = '%'::float4, camera_y = '%'::float4, camera_position_set = true "
                 "WHERE id = 5",
                 std::isnan(row.saved.x) ? std::string("NaN") : std::to_string(row.saved.x),
                 std::isnan(row.saved.y) ? std::string("NaN") : std::to_string(row.saved.y)));
    } else {
      Db_Result<bool> written = db_update_player_camera_position(db, 5, row.saved);
      ASSERT_TRUE(written.ok && written.value) << written.error;
      EXPECT_EQ(std::stof(sql("SELECT camera_x FROM users WHERE id = 5")), row.read.x) << "kept inside as written";
      EXPECT_EQ(std::stof(sql("SELECT camera_y FROM users WHERE id = 5")), row.read.y) << "kept inside as written";
    }
    Db_Result<Stored_Camera> camera = db_read_player_camera(db, 5);
    ASSERT_TRUE(camera.ok) << camera.error;
    EXPECT_TRUE(camera.value.set);
    EXPECT_EQ(camera.value.pos.x, row.read.x);
    EXPECT_EQ(camera.value.pos.y, row.read.y);
  }
  // The world doubled toward positive coordinates: pixels -1024 up to 3072.
  sql("UPDATE world_topology SET size = 4");
  ASSERT_TRUE(db_update_player_camera_position(db, 5, vec2{90000.0f, -90000.0f}).ok);
  Db_Result<Stored_Camera> grown = db_read_player_camera(db, 5);
  ASSERT_TRUE(grown.ok) << grown.error;
  EXPECT_EQ(grown.value.pos.x, 3056.0f);
  EXPECT_EQ(grown.value.pos.y, -1008.0f);
}

}  // namespace database_timetable_row_test
