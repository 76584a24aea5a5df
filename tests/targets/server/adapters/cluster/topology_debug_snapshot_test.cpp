// The topology picture clients draw, built from a real store: its exact bytes, and every store
// state that must produce no message at all.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/socket/socket.h"
#include "support/database_fixture.h"
#include "targets/server/adapters/cluster/topology_debug_snapshot.h"
#include "targets/server/adapters/replication/replication_audience.h"
#include "targets/server/database/migrations/database_migrations.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/runtime_state.h"
#include "targets/server/server_ports.h"

namespace {

// Each test writes a store state through sql(), calls server_make_topology_debug_snapshot() and
// checks either the packet bytes or ok being false. The fixture prepares what that call depends
// on: the server_database connection, a migrated schema, a replaced player-count port, one node
// row and revision 7. Connection, port, send context and this count are process-wide, so SetUp
// sets the count afresh and TearDown puts the port and send context back. The last test also needs
// a second connection and a thread, to commit a change while the snapshot is being built.
u64 snapshot_logged_in = 0;

class Topology_Snapshot_Test : public Database_Test {
 protected:
  // A skip or fatal failure in the base SetUp returns from that function alone, so it is checked
  // here before connecting. Migrations must run before the INSERT and UPDATE, which need their
  // tables.
  void SetUp() override {
    Database_Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db_connect(server_database, database_url()).ok);
    ASSERT_TRUE(run_migrations(server_database).ok);
    snapshot_logged_in = 1;
    // The lambda reads the variable at each call, so a test can change the player count after
    // setup.
    server_parts_port.logged_in_player_count = [] { return snapshot_logged_in; };
    sql("INSERT INTO game_nodes (node_id) VALUES ('single-node')");
    sql("UPDATE world_topology SET topology_revision = 7");
  }
  void TearDown() override {
    server_parts_port = default_server_parts_port();
    // A test may have left captured pointing at its own local vector, which is gone by now;
    // clearing the context drops that dangling pointer.
    replication_send_context = {};
    db_disconnect(server_database);
    Database_Test::TearDown();
  }
  // The root of a fresh world: size 2 at chunk (-1, -1), ready, 250 µs a tick.
  void store_root(const std::string& owner = "single-node") {
    sql("INSERT INTO simulation_units (id, min_x, min_y, size, owner_node_id, authority_epoch, ready, tick_cost_us) "
        "VALUES (5, -1, -1, 2, '" + owner + "', 3, true, 250)");
  }
  // Sums the counters of every label plus the overflow counter. The total is useful only as a
  // difference between two moments, since setup has already added to it.
  static s64 round_trips() {
    s64 total = server_database.round_trips.overflow;
    for (const Db_Round_Trip_Label& label : server_database.round_trips.labels) total += label.count + label.statements;
    return total;
  }
  static std::vector<u8> bytes(const Packet& packet) {
    return std::vector<u8>(packet.buffer, packet.buffer + packet.writehead);
  }
};

// Appends the value's in-memory bytes. Callers name T explicitly because it sets the field width:
// put<u64>(expected, 7) adds 8 bytes, while a deduced int would add 4.
template <typename T>
void put(std::vector<u8>& out, T value) {
  u8 raw[sizeof value];
  std::memcpy(raw, &value, sizeof value);
  out.insert(out.end(), raw, raw + sizeof value);
}

// The header takes 1 + 8 + 8 = 17 bytes. The unit takes 8 + 8 + 1 for id, epoch and ready, 32 for
// position, size and tick cost, 8 for the owner length and 11 for its text: 68, so 85 in all.
TEST_F(Topology_Snapshot_Test, OneRootIsEightyFiveBytesInTheMessageLayout) {
  store_root();
  Topology_Debug_Snapshot snapshot = server_make_topology_debug_snapshot();
  ASSERT_TRUE(snapshot.ok);

  std::vector<u8> expected;
  put<u8>(expected, 10);    // TOPOLOGY_SNAPSHOT
  put<u64>(expected, 7);    // revision
  put<s64>(expected, 1);    // count
  put<u64>(expected, 5);    // unit id
  put<u64>(expected, 3);    // authority epoch
  put<u8>(expected, 1);     // ready
  put<s64>(expected, -1);   // min x
  put<s64>(expected, -1);   // min y
  put<s64>(expected, 2);    // size
  put<u64>(expected, 250);  // tick cost
  put<s64>(expected, 11);   // owner id, last
  for (char c : std::string("single-node")) expected.push_back(u8(c));
  ASSERT_EQ(expected.size(), 85u);
  EXPECT_EQ(bytes(snapshot.packet), expected);

  // The login's send carries the same bytes to its peer, and nothing without one.
  std::vector<std::vector<u8>> captured;
  replication_send_context.captured = &captured;
  Socket_Peer peer{};
  server_send_topology_debug_snapshot(&peer);
  server_send_topology_debug_snapshot(nullptr);
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0], expected);
}

TEST_F(Topology_Snapshot_Test, NoMessageWithoutAPlayerAndNoStatementEither) {
  store_root();
  // Taken after the root is stored, so a difference later comes from the snapshot calls.
  s64 before = round_trips();
  snapshot_logged_in = 0;
  EXPECT_FALSE(server_make_topology_debug_snapshot().ok);
  EXPECT_EQ(round_trips(), before) << "no store statement while nobody is logged in";

  snapshot_logged_in = 2;
  EXPECT_TRUE(server_make_topology_debug_snapshot().ok);
  EXPECT_GT(round_trips(), before) << "the count above can see statements";
}

TEST_F(Topology_Snapshot_Test, AnUnfitStoreGivesNoMessage) {
  struct Case {
    const char* name;
    std::string store;  // SQL that makes the store unfit
  };
  const std::string long_owner(65, 'n');
  // Each store breaks one limit, by one where it is a maximum: 4097 units against 4096, 65 owner
  // bytes against 64. The many units have size 1 and sit at x = i, so they do not overlap.
  const Case cases[] = {
      {"4097 units",
       "INSERT INTO simulation_units (id, min_x, min_y, size, owner_node_id, authority_epoch) "
       "SELECT i, i, 0, 1, 'single-node', 1 FROM generate_series(1, 4097) i"},
      {"a unit of size 3",
       "ALTER TABLE simulation_units DROP CONSTRAINT simulation_units_size_check; "
       "INSERT INTO simulation_units (id, min_x, min_y, size, owner_node_id, authority_epoch) "
       "VALUES (5, -1, -1, 3, 'single-node', 1)"},
      {"an owner id of 65 bytes",
       "INSERT INTO game_nodes (node_id) VALUES ('" + long_owner + "'); "
       "INSERT INTO simulation_units (id, min_x, min_y, size, owner_node_id, authority_epoch) "
       "VALUES (5, -1, -1, 2, '" + long_owner + "', 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's units, so a refusal comes from the current case and the reused
    // ids do not collide.
    sql("DELETE FROM simulation_units");
    sql(c.store);
    EXPECT_FALSE(server_make_topology_debug_snapshot().ok);
  }
  // The limits themselves are allowed: 4096 units, an owner id of 64 bytes.
  sql("DELETE FROM simulation_units");
  sql("INSERT INTO game_nodes (node_id) VALUES ('" + std::string(64, 'n') + "')");
  sql("INSERT INTO simulation_units (id, min_x, min_y, size, owner_node_id, authority_epoch) "
      "SELECT i, i, 0, 1, '" + std::string(64, 'n') + "', 1 FROM generate_series(1, 4096) i");
  Topology_Debug_Snapshot largest = server_make_topology_debug_snapshot();
  ASSERT_TRUE(largest.ok);
  // The 17-byte header is followed by 121 bytes a unit, the 16 being min x and min y: 17 + 4096 *
  // 121 = 495633.
  EXPECT_EQ(largest.packet.writehead, 17 + 4096 * (8 + 8 + 1 + 16 + 8 + 8 + 8 + 64));
}

// The unit read waits on a table lock while a placement commits a new revision; the picture
// would mix two topologies, so there is none.
TEST_F(Topology_Snapshot_Test, APlacementCommittedBetweenTheRevisionReadsGivesNoMessage) {
  store_root();
  const int backend = PQbackendPID(server_database.connection);
  PGconn* placer = PQconnectdb(database_url().c_str());
  ASSERT_EQ(PQstatus(placer), CONNECTION_OK);
  PQclear(PQexec(placer, "BEGIN"));
  // This mode conflicts even with a plain SELECT, so the unit read blocks until the placer's
  // transaction ends. world_topology is not locked, so the first revision read still gets through
  // and sees 7.
  PGresult* locked = PQexec(placer, "LOCK TABLE simulation_units IN ACCESS EXCLUSIVE MODE");
  ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK) << PQerrorMessage(placer);
  PQclear(locked);

  bool saw_wait = false;
  // The main thread will be blocked inside the snapshot call, so the waiting and the commit need a
  // thread of their own. The loop gives up after 1000 tries, about 5 seconds of sleep, and commits
  // anyway, which releases the lock instead of hanging the test.
  std::thread commit([&] {
    // Poll (bounded) until the snapshot's unit read waits on the lock, then commit the placement.
    const std::string waiting = "SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(backend) +
                                " AND wait_event_type = 'Lock'";
    for (int i = 0; i < 1000 && !saw_wait; i++) {
      saw_wait = sql(waiting) == "1";
      if (!saw_wait) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    PQclear(PQexec(placer, "UPDATE simulation_units SET authority_epoch = 4, ready = false"));
    PQclear(PQexec(placer, "UPDATE world_topology SET topology_revision = 8"));
    PQclear(PQexec(placer, "COMMIT"));
  });
  Topology_Debug_Snapshot snapshot = server_make_topology_debug_snapshot();
  // Joining comes before any assertion: a failed ASSERT returns at once, and destroying a joinable
  // thread would terminate the process. The join also makes the plain bool saw_wait readable here
  // without a race.
  commit.join();
  PQfinish(placer);

  ASSERT_TRUE(saw_wait) << "the unit read never waited, so the placement did not fall between the reads";
  EXPECT_FALSE(snapshot.ok);
  EXPECT_TRUE(server_make_topology_debug_snapshot().ok) << "the next attempt sees one revision";
}

}  // namespace
