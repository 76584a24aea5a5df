// The simulation unit rows against a real store: the placement read and its parser, the
// authority reads by chunk, unit and creature (owners without a lease, abandoned units, squares
// at the ends of the s64 range) and the topology revision read.
#include "targets/server/database/topology/database_simulation_unit_placement.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "engine/format.h"
#include "targets/server/database/migrated_database_test.h"
#include "targets/server/database/topology/database_game_nodes.h"

namespace {

// Writes units, nodes and creatures with SQL and checks what the placement, authority and revision
// reads make of them. The describe overloads turn a result into one string, so a table row can
// hold its expected answer as a literal and a single comparison covers the listed fields.
// Placement tests start from a world without units, while the authority tests share a seeded set
// that reaches both ends of the s64 range. A refused or missing row has to come back as an error
// or an empty answer, never as a half-filled value.
constexpr s64 END = std::numeric_limits<s64>::max();
constexpr s64 START = std::numeric_limits<s64>::min();

// The order is id, owner, epoch, ready, minimum corner, side and cost. A unit without an owner
// shows two colons in a row, as in "3::5:false:-1,1:2:0".
std::string describe(const SimulationUnitPlacement& p) {
  return tprint("%:%:%:%:%,%:%:%", p.id, p.owner_node_id, p.authority_epoch, p.ready, p.min_x, p.min_y, p.size,
                p.tick_cost_us);
}

// parsed_ok is false both when no row matched and when a row was refused. The brackets keep the
// two apart: "none[]" is an absent row, and a text inside them is an error.
std::string describe(const Db_Simulation_Unit_Authority& a) {
  if (!a.parsed_ok) return tprint("none[%]", a.error);
  return tprint("%:%:%:%:%", a.unit_id, a.owner_node_id, a.authority_epoch, a.lease_token, a.lease_active);
}

class Placement_Rows : public Migrated_Database_Test {};

TEST_F(Placement_Rows, TheSeededWorldHasNoUnitAndRevisionOne) {
  Db_List_Result<SimulationUnitPlacement> placements = db_read_simulation_unit_placements(db);
  EXPECT_TRUE(placements.ok) << placements.error;
  EXPECT_TRUE(placements.rows.empty());
  Db_Result<u64> revision = db_read_world_topology_revision(db);
  EXPECT_TRUE(revision.ok) << revision.error;
  EXPECT_EQ(revision.value, 1u);
  // Without its single row the table has no revision to give, and the read reports that as an
  // error instead of returning 0 as if it were a revision.
  sql("DELETE FROM world_topology");
  EXPECT_EQ(db_read_world_topology_revision(db).error, "world_topology singleton is missing");
}

TEST_F(Placement_Rows, TheRevisionReadWaitsForATopologyChangeInProgress) {
  // Another session holds the topology lock and has raised the revision, not yet committed.
  sql("BEGIN");
  // A transaction-level advisory lock cannot be released early. It is held until the COMMIT below,
  // which also makes the new revision visible.
  sql(tprint("SELECT pg_advisory_xact_lock(%, %)", DB_TOPOLOGY_LOCK_KEY_1, DB_TOPOLOGY_LOCK_KEY_2));
  sql("UPDATE world_topology SET topology_revision = 2");
  // Both threads touch this flag while the reader runs, so it is atomic. The plain revision result
  // is read only after join, which orders the reader's write before it.
  std::atomic<bool> finished = false;
  Db_Result<u64> revision;
  std::thread reader([&] {
    revision = db_read_world_topology_revision(db);
    finished = true;
  });
  // The wait gives a read that ignores the lock time to finish. A slow machine cannot make the
  // check fail wrongly, because a read that does wait stays unfinished until the COMMIT.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // This must not become an ASSERT: returning here would destroy a thread that is still joinable,
  // and that terminates the program.
  EXPECT_FALSE(finished) << "the read waits for the lock";
  sql("COMMIT");
  reader.join();
  EXPECT_TRUE(revision.ok) << revision.error;
  EXPECT_EQ(revision.value, 2u) << "never the revision the change replaced";
}

TEST_F(Placement_Rows, ThePlacementReadListsEveryUnitInOrder) {
  sql("INSERT INTO game_nodes(node_id) VALUES ('a')");
  // The rows go in from id 4 down to 1, so a list in insertion order would not match the ascending
  // one expected below.
  sql("INSERT INTO simulation_units(id, min_x, min_y, size, owner_node_id, authority_epoch, ready, tick_cost_us) "
      "VALUES (4, 1, 1, 2, 'a', 2, true, 15), (3, -1, 1, 2, NULL, 5, false, 0), (2, 1, -1, 2, 'a', 1, false, 0), "
      "(1, -1, -1, 2, 'a', 7, true, 12)");
  Db_List_Result<SimulationUnitPlacement> placements = db_read_simulation_unit_placements(db);
  ASSERT_TRUE(placements.ok) << placements.error;
  std::string listed;
  for (const SimulationUnitPlacement& p : placements.rows) listed += describe(p) + " ";
  EXPECT_EQ(listed, "1:a:7:true:-1,-1:2:12 2:a:1:false:1,-1:2:0 3::5:false:-1,1:2:0 4:a:2:true:1,1:2:15 ");

  // A square the schema allows but the parser does not: its area would not fit s64.
  sql("INSERT INTO simulation_units(id, min_x, min_y, size) VALUES (9, 4294967295, 4294967295, 4294967296)");
  // One bad row fails the whole read. The four valid placements are dropped too, so a caller never
  // works with an incomplete world.
  placements = db_read_simulation_unit_placements(db);
  EXPECT_FALSE(placements.ok);
  EXPECT_TRUE(placements.rows.empty());
  EXPECT_EQ(placements.error, "invalid SimulationUnit placement row");
}

TEST_F(Placement_Rows, TheParserRefusesRowsThatAreNotAlignedSquares) {
  struct Row {
    const char* name;
    const char* values;  // id, owner, epoch, ready, min_x, min_y, size, cost
    bool ok;
  };
  // Squares sit on a grid that starts at -1, so minimum + 1 must be a multiple of the side: -1
  // fits side 2, and 0 does not. Side 3 at (2, 2) meets that rule and fails only because it is no
  // power of two. A side of 2^31 gives an area of 2^62, which fits s64, while 2^32 gives 2^64. The
  // end of a square must fit as well: 9223372036854775806 + 1 is the last end allowed.
  const Row rows[] = {
      {"a valid root", "'5', 'a', '2', '1', '-1', '-1', '2', '9'", true},
      {"no owner", "'5', '', '2', '0', '0', '0', '1', '0'", true},
      {"the largest side", "'5', 'a', '1', '0', '2147483647', '-1', '2147483648', '0'", true},
      {"the last chunk of the range", "'5', 'a', '1', '0', '9223372036854775806', '0', '1', '0'", true},
      {"size 3", "'5', 'a', '1', '0', '2', '2', '3', '0'", false},
      {"misaligned minimum", "'5', 'a', '1', '0', '0', '-1', '2', '0'", false},
      {"size 0", "'5', 'a', '1', '0', '0', '0', '0', '0'", false},
      {"a side whose square overflows", "'5', 'a', '1', '0', '4294967295', '-1', '4294967296', '0'", false},
      {"past the end of the range", "'5', 'a', '1', '0', '9223372036854775807', '0', '1', '0'", false},
      {"id 0", "'0', 'a', '1', '0', '0', '0', '1', '0'", false},
      {"epoch 0", "'5', 'a', '0', '0', '0', '0', '1', '0'", false},
      {"ready 2", "'5', 'a', '1', '2', '0', '0', '1', '0'", false},
      {"negative cost", "'5', 'a', '1', '0', '0', '0', '1', '-1'", false},
      {"trailing text", "'5x', 'a', '1', '0', '0', '0', '1', '0'", false},
  };
  for (const Row& row : rows) {
    // The column aliases matter because the parser looks its fields up by name. The string built
    // by tprint lives until the end of the whole expression, so the pointer from c_str() stays
    // valid during PQexec.
    PGresult* result = PQexec(connection(), tprint("SELECT v.* FROM (VALUES (%)) AS v(simulation_unit_id, owner_node_id, "
                                                   "authority_epoch, ready, min_x, min_y, size, tick_cost_us)",
                                                   row.values)
                                                 .c_str());
    ASSERT_EQ(PQresultStatus(result), PGRES_TUPLES_OK) << row.name;
    Db_Parsed_Simulation_Unit_Placement parsed = db_parse_simulation_unit_placement(result, 0);
    PQclear(result);
    EXPECT_EQ(parsed.ok, row.ok) << row.name;
    if (!row.ok) {
      // A refused row must leave the placement at its defaults, so that fields read before the bad
      // one do not leak out.
      EXPECT_EQ(describe(parsed.placement), describe(SimulationUnitPlacement{})) << row.name;
    }
  }
  PGresult* missing = PQexec(connection(), "SELECT '5' AS simulation_unit_id");
  EXPECT_FALSE(db_parse_simulation_unit_placement(missing, 0).ok) << "missing columns";
  PQclear(missing);
}

class Authority_Rows : public Migrated_Database_Test {
 protected:
  void SetUp() override {
    Migrated_Database_Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // a's lease runs for an hour, far longer than a test takes. b keeps its token and its ready
    // flag although its lease is over, so only the expiry time tells that it is gone.
    sql("INSERT INTO game_nodes(node_id, lease_token, simulation_ready, lease_expires_at) VALUES "
        "('a', 7, true, clock_timestamp() + interval '1 hour'), "
        "('b', 9, true, clock_timestamp() - interval '1 second')");
    // The bootstrapped root of a world that has not grown, an abandoned unit, a unit whose owner's
    // lease has expired, and two squares at the ends of the s64 range.
    sql(tprint("INSERT INTO simulation_units(id, min_x, min_y, size, owner_node_id, authority_epoch, ready) VALUES "
               "(100, -1, -1, 2, 'a', 2, true), (101, 3, 3, 4, NULL, 4, false), (102, 7, -1, 1, 'b', 3, true), "
               "(103, %, %, 2, 'a', 5, false), (104, %, %, 1, 'a', 6, true)",
               END - 2, END - 2, START, START));
  }
};

TEST_F(Authority_Rows, TheSmallestUnitContainingAChunkAnswers) {
  struct Row {
    const char* name;
    s64 x, y;
    const char* expected;
  };
  // A unit covers minimum to minimum + side - 1. The root spans -1 to 0, so chunk (1, 0) is
  // outside it, and unit 101 spans 3 to 6. Unit 103 ends at END - 1, which leaves END itself in no
  // square. The last field needs more than a live lease: unit 103 belongs to a, whose lease is
  // live, but the unit is not ready and answers false.
  const Row rows[] = {
      {"the root's lowest chunk", -1, -1, "100:a:2:7:true"},
      {"the root's highest chunk", 0, 0, "100:a:2:7:true"},
      {"beside the root before growth", 1, 0, "none[]"},
      {"an abandoned unit", 6, 6, "101::4:0:false"},
      {"an owner whose lease expired", 7, -1, "102:b:3:9:false"},
      {"the largest key", END, END, "none[]"},
      {"the last chunk of a square at the end", END - 1, END - 1, "103:a:5:7:false"},
      {"the smallest key", START, START, "104:a:6:7:true"},
      {"one past the smallest square", START + 1, START, "none[]"},
      {"mixed ends", END - 1, START, "none[]"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(describe(db_read_simulation_unit_authority(db, make_chunk_key(row.x, row.y))), row.expected) << row.name;
  }
}

TEST_F(Authority_Rows, UnitAndCreatureReads) {
  sql("INSERT INTO entity_types(id, name) VALUES (1, 'Quorl')");
  // Creature 500 stands at pixel (0, 0), inside the root's square, but its row names unit 102. The
  // expected answer is 102, so the read follows the stored unit and not the position.
  sql("INSERT INTO entities(id, entity_type, x, y, health, deleted, simulation_unit_id) VALUES "
      "(500, 1, 0, 0, 10, false, 102), (501, 1, 0, 0, 10, true, 100), (502, 1, 0, 0, 10, false, NULL)");
  struct Row {
    const char* name;
    Db_Simulation_Unit_Authority read;
    const char* expected;
  };
  // Passing a u64 selects the read by unit id, while a chunk key selects the one by position.
  const Row rows[] = {
      {"a unit", db_read_simulation_unit_authority(db, u64{100}), "100:a:2:7:true"},
      {"a unit without owner", db_read_simulation_unit_authority(db, u64{101}), "101::4:0:false"},
      {"a missing unit", db_read_simulation_unit_authority(db, u64{999}), "none[]"},
      {"a creature", db_read_entity_simulation_unit_authority(db, 500), "102:b:3:9:false"},
      {"a deleted creature", db_read_entity_simulation_unit_authority(db, 501), "none[]"},
      {"a creature in no unit", db_read_entity_simulation_unit_authority(db, 502), "none[]"},
      {"a missing creature", db_read_entity_simulation_unit_authority(db, 503), "none[]"},
  };
  for (const Row& row : rows) EXPECT_EQ(describe(row.read), row.expected) << row.name;
}

TEST_F(Authority_Rows, RowsThatDoNotParseAreErrors) {
  // The schema lets an id below 1 through; the reads do not.
  sql("INSERT INTO entity_types(id, name) VALUES (1, 'Quorl')");
  // The square spans chunks 15 to 22 on both axes. It contains (16, 16) and stays clear of the
  // fixture's units.
  sql("INSERT INTO simulation_units(id, min_x, min_y, size) VALUES (-5, 15, 15, 8)");
  sql("INSERT INTO entities(id, entity_type, x, y, health, simulation_unit_id) VALUES (600, 1, 0, 0, 1, -5)");
  EXPECT_EQ(describe(db_read_simulation_unit_authority(db, make_chunk_key(16, 16))),
            "none[invalid SimulationUnit authority row]");
  // The cast turns -5 into 2^64 - 5, which must reach the signed column as -5 again. The parse
  // error, and not "none[]", shows that the row was found.
  EXPECT_EQ(describe(db_read_simulation_unit_authority(db, static_cast<u64>(-5))),
            "none[invalid SimulationUnit authority row]");
  EXPECT_EQ(describe(db_read_entity_simulation_unit_authority(db, 600)), "none[invalid entity authority row]");
}

}  // namespace
