// The world clock row: the seeded value, full-precision round trips, the control-node fence and
// the missing row.
#include "targets/server/database/database_world_clock.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "targets/server/database/captured_log_text.h"
#include "targets/server/database/migrated_database_test.h"

namespace {

// The fixture gives each test two live nodes with unexpired leases. Only node-a starts out ready,
// so it may write the clock until a test makes node-b ready as well.
class World_Clock_Rows_Test : public Migrated_Database_Test {
 protected:
  void SetUp() override {
    Migrated_Database_Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // node-b has the lower id prefix once both are ready.
    sql("INSERT INTO game_nodes (node_id, id_prefix, lease_token, simulation_ready, lease_expires_at) VALUES "
        "('node-a', 20, 77, true, clock_timestamp() + interval '1 hour'), "
        "('node-b', 10, 88, false, clock_timestamp() + interval '1 hour')");
  }
};

TEST_F(World_Clock_Rows_Test, SeededReadAndControlNodeWrites) {
  Db_Result<f64> seeded = db_read_world_clock(db);
  ASSERT_TRUE(seeded.ok) << seeded.error;
  EXPECT_EQ(seeded.value, 21600.0);

  // The value is about 259200.100000001. Doubles of this size lie about 3e-11 apart, so the 1e-9
  // survives in memory and a write or read that rounds to fewer digits fails the exact comparison
  // below.
  const f64 awkward = 86400.0 * 3 + 0.1 + 1e-9;
  Db_Result<bool> written = db_upsert_world_clock(db, awkward, "node-a", 77);
  ASSERT_TRUE(written.ok) << written.error;
  EXPECT_TRUE(written.value) << "node-a is the only ready node";
  EXPECT_EQ(db_read_world_clock(db).value, awkward) << "read back at full double precision";

  struct Row {
    const char* name;
    const char* node;
    u64 token;
    bool value;
  };
  // From here node-b is the control node, since its prefix 10 is below 20, and node-a's lease no
  // longer lets it write although its token is still right.
  sql("UPDATE game_nodes SET simulation_ready = true WHERE node_id = 'node-b'");
  const Row rows[] = {
      {"a ready node with a higher id prefix", "node-a", 77, false},
      {"the control node with a wrong token", "node-b", 87, false},
      {"the control node", "node-b", 88, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Losing the fence is an answer, not a failure: ok stays true and value says whether the row
    // was updated.
    Db_Result<bool> result = db_upsert_world_clock(db, 5.0, row.node, row.token);
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.value, row.value);
  }
  EXPECT_EQ(db_read_world_clock(db).value, 5.0);

  // An empty node id or token 0 is an error instead, with ok false.
  for (auto [node, token] : {std::pair<const char*, u64>{"", 88}, {"node-b", 0}}) {
    Db_Result<bool> refused = db_upsert_world_clock(db, 6.0, node, token);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "world clock update requires a game-node lease");
  }
}

TEST_F(World_Clock_Rows_Test, MissingRowFailsTheRead) {
  sql("DELETE FROM world_clock");
  Captured_Log log;
  Db_Result<f64> read = db_read_world_clock(db);
  EXPECT_FALSE(read.ok);
  EXPECT_EQ(read.error, "read.world_clock expected 1 row, got 0");
  EXPECT_EQ(lines_containing(log, "read.world_clock expected 1 row, got 0").size(), 1u) << log_dump(log);
  // Node-a is still the only ready node here, so the false comes from the missing row and not from
  // the fence.
  EXPECT_FALSE(db_upsert_world_clock(db, 1.0, "node-a", 77).value) << "the row is never inserted";
}

}  // namespace
