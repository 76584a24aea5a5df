/*
 * Checks how a server node leases ranges of persistent ids from the database. Initialization finds
 * or registers the node, which fixes its prefix, then advances its stored counter by one whole
 * range and hands that range to the in-memory allocator. Ids are then drawn from memory by
 * combining prefix and counter. The tests follow the stored counter across restarts and up to both
 * limits, counter space and prefixes.
 */
#include "targets/server/database/postgres_backend/database_persistent_ids.h"

#include <gtest/gtest.h>

#include "targets/server/database/migrated_database_test.h"
#include "support/log_capture.h"
#include "targets/server/database/captured_log_text.h"
#include "targets/server/database/migrations/database_migrations.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace {

// A lease covers 2^30 counters, and an id is prefix * 2^50 + counter. Node 2 with counter 1
// therefore gets 2 * 2^50 + 1.
constexpr u64 TWO_30 = u64(1) << 30;
constexpr u64 TWO_50 = u64(1) << 50;

class Persistent_Ids_Test : public Migrated_Database_Test {};

}  // namespace

TEST_F(Persistent_Ids_Test, FirstNodeGetsPrefixOneAndEachStartLeasesTheNextRange) {
  Captured_Log log;
  Persistent_Id_Allocator first;
  Db_Result<bool> r = db_initialize_persistent_id_allocator(db, "", first);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(first.node_id, "single-node");
  EXPECT_EQ(first.node_prefix, 1);
  EXPECT_EQ(first.range_end, s64(TWO_30));
  EXPECT_EQ(allocate_persistent_id(first), TWO_50 + 1);

  // The first allocator used a single id, yet the restart begins at 2^30 + 1. The unused rest of a
  // lease is given up, so ids cannot repeat after a restart.
  Persistent_Id_Allocator restarted;
  ASSERT_TRUE(db_initialize_persistent_id_allocator(db, "single-node", restarted).ok);
  EXPECT_EQ(restarted.node_prefix, 1);
  EXPECT_EQ(restarted.next_counter_raw.load(), s64(TWO_30 + 1));
  EXPECT_EQ(restarted.range_end, s64(2 * TWO_30));
  EXPECT_EQ(sql("SELECT next_counter FROM game_id_counters WHERE node_id = 'single-node'"),
            std::to_string(2 * TWO_30 + 1));

  EXPECT_EQ(log.count_containing("[Info] [Database] Persistent ID allocator ready node=single-node prefix=1 "
                      "counters=1..1073741824 capacity=1073741824."),
            1u)
      << log_dump(log);
  EXPECT_EQ(log.count_containing("[Info] [Database] Persistent ID allocator ready node=single-node prefix=1 "
                      "counters=1073741825..2147483648 capacity=1073741824."),
            1u)
      << log_dump(log);

  Persistent_Id_Allocator other;
  ASSERT_TRUE(db_initialize_persistent_id_allocator(db, "node-b", other).ok);
  EXPECT_EQ(other.node_prefix, 2);
  EXPECT_EQ(allocate_persistent_id(other), 2 * TWO_50 + 1);
}

TEST_F(Persistent_Ids_Test, TheLastLeaseEndsBelowTheGuardAndTheNextStartIsRefused) {
  sql("INSERT INTO game_nodes (node_id) VALUES ('n')");
  // The stored counter before the 1048575th start.
  sql("INSERT INTO game_id_counters VALUES ('n', 1125897759358977)");
  Persistent_Id_Allocator last;
  ASSERT_TRUE(db_initialize_persistent_id_allocator(db, "n", last).ok);
  EXPECT_EQ(last.range_end, 1125898833100800);

  Persistent_Id_Allocator refused;
  // Recognizable old values reveal whether a refused start overwrites part of an allocator already
  // in use.
  ASSERT_TRUE(configure_persistent_id_allocator(refused, "previous", 3, 10, 20));
  Db_Result<bool> r = db_initialize_persistent_id_allocator(db, "n", refused);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "persistent ID counter space exhausted for node n");
  EXPECT_EQ(refused.node_id, "previous");  // left as it was
  EXPECT_EQ(refused.range_end, 20);
  EXPECT_EQ(sql("SELECT next_counter FROM game_id_counters WHERE node_id = 'n'"), "1125898833100801");
}

TEST_F(Persistent_Ids_Test, NoNewNodeOnceAllPrefixesAreTaken) {
  // After setval the next value would be 4096, past the sequence's maximum. Prefixes up to 4095
  // keep ids below 2^62, within a signed 64-bit column.
  sql("SELECT setval('game_node_id_prefix_seq', 4095)");
  Persistent_Id_Allocator a;
  Db_Result<bool> r = db_initialize_persistent_id_allocator(db, "node-4096", a);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.error.starts_with("insert.game_nodes failed: ERROR:  nextval: reached maximum value")) << r.error;
  EXPECT_FALSE(a.initialized);
}

TEST_F(Persistent_Ids_Test, NodeIdTravelsAsAParameter) {
  Persistent_Id_Allocator a;
  // Pasted into the SQL text, the quote would end the literal and the rest would run as
  // statements.
  const char* hostile = "x'); DROP TABLE game_id_counters; --";
  ASSERT_TRUE(db_initialize_persistent_id_allocator(db, hostile, a).ok);
  // The doubled quote is SQL's escape for one quote. A count of 1 shows the table still exists and
  // the name was stored unchanged.
  EXPECT_EQ(sql("SELECT count(*) FROM game_id_counters WHERE node_id = 'x''); DROP TABLE game_id_counters; --'"), "1");
}
