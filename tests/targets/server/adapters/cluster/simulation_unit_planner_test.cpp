// The control node's placement plan: one table of placements, live nodes and worker counts with
// the plan, the owners afterwards and the request raised when no plan exists (a forced split of
// an own unit, root growth); every false answer leaves the owners as given. Then the split
// request that reaches a peer owner over 127.0.0.1, with the workers taken from its node record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/format.h"
#include "engine/memory.h"
#include "engine/socket/socket.h"
#include "game/simulation/simulation_cluster_port.h"
#include "game/simulation/world/simulation_units.h"
#include "support/node_peer_fixture.h"
#include "targets/server/adapters/cluster/node_discovery.h"
#include "targets/server/adapters/cluster/node_transport.h"
#include "targets/server/adapters/cluster/node_under_test.h"
#include "targets/server/adapters/cluster/server_nodes.h"
#include "targets/server/adapters/cluster/simulation_unit_authority.h"
#include "targets/server/adapters/cluster/simulation_unit_planner.h"
#include "targets/server/runtime_state.h"

namespace simulation_unit_planner_test {

using Need = Simulation_Unit_Plan_Need;

// A ready unit at epoch 1.
SimulationUnitPlacement unit(u64 id, const char* owner, s64 min_x, s64 min_y, s64 size, u64 cost) {
  // A square is named by its low corner: side 2 at (-1, -1) covers -1 and 0 on both axes, so the
  // side-1 units at (-1, -1), (0, -1), (-1, 0) and (0, 0) in the table are its four quarters. On
  // that grid a side-2 square at (0, 0) does not fit, which one row relies on.
  SimulationUnitPlacement p;
  p.id = id;
  p.owner_node_id = owner;
  p.authority_epoch = 1;
  p.ready = true;
  p.min_x = min_x;
  p.min_y = min_y;
  p.size = size;
  p.tick_cost_us = cost;
  return p;
}

// Works on a copy, so the const placements shared by several rows keep their ready flag and epoch
// while one row gets the variant that must be refused.
SimulationUnitPlacement with(SimulationUnitPlacement p, bool ready, u64 epoch) {
  p.ready = ready;
  p.authority_epoch = epoch;
  return p;
}

std::vector<std::string> owners_of(const std::vector<SimulationUnitPlacement>& placements) {
  std::vector<std::string> owners;
  for (const SimulationUnitPlacement& p : placements) owners.push_back(p.owner_node_id);
  return owners;
}

// The planner answers through these two globals as well as through its return value, and they
// outlive the call. Without this reset a request raised by one row would still be standing when
// the next row is checked.
void reset_requests() {
  server_forced_simulation_unit_split = 0;
  server_simulation_root_growth_requested = false;
}

class Simulation_Unit_Planner : public ::testing::Test {
 protected:
  void SetUp() override {
    server_node_table_reset();  // no record but the ones a test makes
    // The rows depend on "a" being the local node: a split of a unit owned by "a" sets the forced
    // id, while a split of a unit owned by "b" leaves it at 0.
    set_server_node_id("a");
    reset_requests();
  }
  void TearDown() override {
    reset_requests();
    clear_server_node_id();
    reset_temporary_storage();
  }
};

TEST_F(Simulation_Unit_Planner, PlansMovesAndRequestsFollowTheTable) {
  // Three size-1 units of node "a"; an orphan of the departed node "gone" that a sound plan
  // would move, so that a false answer shows the owners left alone.
  const std::vector<SimulationUnitPlacement> with_orphan = {unit(1, "a", -1, -1, 1, 10), unit(2, "gone", 0, -1, 1, 5)};
  // split_unit and forced_split are separate because the plan names the unit to split whoever owns
  // it, while the global is set only for a unit of this node. The row with the peer's root of size
  // 4 therefore expects 7 and 0.
  struct Case {
    const char* name;
    std::vector<std::string> live;
    std::vector<s64> workers;
    std::vector<SimulationUnitPlacement> placements;
    bool planned;
    bool changed;
    std::vector<std::string> owners;  // afterwards; empty: as given
    Need need;
    u64 split_unit;          // the unit the plan names for a split
    u64 forced_split;        // server_forced_simulation_unit_split afterwards
  };
  // The two ids stand on either side of the length limit: 64 bytes are accepted and 65 make the
  // whole plan fail.
  const std::string id_64(64, 'b');
  const std::string id_65(65, 'b');
  // In the row about workers, "a" scores 100 / 4 = 25 and "b" 50 / 1 = 50, so the orphan goes to
  // "a"; with one worker each it goes to "b". In the overload rows "a" carries 3000 + 3000 us.
  // Unit 1 can move while "b" carries 10, giving 3000 and 3010, but not while "b" carries 3000, so
  // the side-2 unit is split instead. Units of equal cost are taken by lowest id, nodes of equal
  // score by their position in the live list, as the pair of rows with "b" and "c" swapped shows.
  const std::vector<Case> cases = {
      {"one node, one unit", {"a"}, {1}, {unit(1, "a", -1, -1, 1, 100)}, true, false, {}, Need::NONE, 0, 0},
      {"two nodes, our root of size 2: split here", {"a", "b"}, {1, 1}, {unit(1, "a", -1, -1, 2, 10)}, false, false,
       {}, Need::SPLIT, 1, 1},
      {"two nodes, the peer's root of size 4: split asked of the peer", {"a", "b"}, {1, 1},
       {unit(7, "b", -1, -1, 4, 10)}, false, false, {}, Need::SPLIT, 7, 0},
      {"two nodes, one unit of size 1: the root grows", {"a", "b"}, {1, 1}, {unit(1, "a", -1, -1, 1, 10)}, false,
       false, {}, Need::ROOT_GROWTH, 0, 0},
      {"an empty node takes the donor's costliest unit", {"a", "b"}, {1, 1},
       {unit(1, "a", -1, -1, 1, 10), unit(2, "a", 0, -1, 1, 20), unit(3, "a", -1, 0, 1, 20)}, true, true,
       {"a", "b", "a"}, Need::NONE, 0, 0},
      {"an empty node takes an orphan before a donor's unit", {"a", "b"}, {1, 1},
       {unit(1, "a", -1, -1, 1, 10), unit(2, "a", 0, -1, 1, 900), unit(3, "gone", -1, 0, 1, 1)}, true, true,
       {"a", "a", "b"}, Need::NONE, 0, 0},
      {"an orphan goes to the least loaded node, which has units", {"a", "b"}, {1, 1},
       {unit(1, "a", -1, -1, 1, 100), unit(2, "b", 0, -1, 1, 50), unit(3, "gone", -1, 0, 1, 10)}, true, true,
       {"a", "b", "b"}, Need::NONE, 0, 0},
      {"the score divides the cost by the workers", {"a", "b"}, {4, 1},
       {unit(1, "a", -1, -1, 1, 100), unit(2, "b", 0, -1, 1, 50), unit(3, "", -1, 0, 1, 10)}, true, true,
       {"a", "b", "a"}, Need::NONE, 0, 0},
      {"equal scores: the earlier node", {"a", "b", "c"}, {1, 1, 1},
       {unit(1, "a", -1, -1, 1, 100), unit(2, "b", 0, -1, 1, 50), unit(3, "c", -1, 0, 1, 50),
        unit(4, "gone", 0, 0, 1, 10)},
       true, true, {"a", "b", "c", "b"}, Need::NONE, 0, 0},
      {"equal scores in the other order: the earlier node", {"a", "c", "b"}, {1, 1, 1},
       {unit(1, "a", -1, -1, 1, 100), unit(2, "b", 0, -1, 1, 50), unit(3, "c", -1, 0, 1, 50),
        unit(4, "gone", 0, 0, 1, 10)},
       true, true, {"a", "b", "c", "c"}, Need::NONE, 0, 0},
      {"3334 us at size 2 blocks", {"a"}, {1}, {unit(1, "a", -1, -1, 2, 3334)}, false, false, {}, Need::SPLIT, 1, 1},
      {"3333 us at size 2 does not block", {"a"}, {1}, {unit(1, "a", -1, -1, 2, 3333)}, true, false, {}, Need::NONE, 0,
       0},
      {"a heavy single chunk never blocks", {"a"}, {1}, {unit(1, "a", -1, -1, 1, 90000)}, true, false, {}, Need::NONE,
       0, 0},
      {"an overloaded node hands its heaviest fitting unit on, lowest id first", {"a", "b"}, {1, 1},
       {unit(1, "a", -1, -1, 1, 3000), unit(2, "a", 0, -1, 1, 3000), unit(3, "b", -1, 0, 1, 10)}, true, true,
       {"b", "a", "b"}, Need::NONE, 0, 0},
      {"an overloaded node whose units fit nowhere splits its largest", {"a", "b"}, {1, 1},
       {unit(1, "a", -1, -1, 2, 3000), unit(2, "a", 1, -1, 1, 3000), unit(3, "b", 1, 0, 1, 3000)}, false, false, {},
       Need::SPLIT, 1, 1},
      {"a 64-byte id is valid", {"a", id_64}, {1, 1}, with_orphan, true, true, {"a", id_64}, Need::NONE, 0, 0},
      {"a repeated id", {"a", "a"}, {1, 1}, with_orphan, false, false, {}, Need::NONE, 0, 0},
      {"an empty id", {"a", ""}, {1, 1}, with_orphan, false, false, {}, Need::NONE, 0, 0},
      {"a 65-byte id", {"a", id_65}, {1, 1}, with_orphan, false, false, {}, Need::NONE, 0, 0},
      {"an id with a space", {"a", "b c"}, {1, 1}, with_orphan, false, false, {}, Need::NONE, 0, 0},
      {"a node without a record", {"a", "b"}, {1, 0}, with_orphan, false, false, {}, Need::NONE, 0, 0},
      {"no live node", {}, {}, with_orphan, false, false, {}, Need::NONE, 0, 0},
      {"no placement", {"a"}, {1}, {}, false, false, {}, Need::NONE, 0, 0},
      {"a placement that is not ready", {"a"}, {1}, {with_orphan[0], with(with_orphan[1], false, 1)}, false, false, {},
       Need::NONE, 0, 0},
      {"a placement at epoch 0", {"a"}, {1}, {with_orphan[0], with(with_orphan[1], true, 0)}, false, false, {},
       Need::NONE, 0, 0},
      {"a square off its grid", {"a"}, {1}, {with_orphan[1], unit(3, "a", 0, 0, 2, 10)}, false, false, {}, Need::NONE,
       0, 0},
      {"a size that is no power of two", {"a"}, {1}, {with_orphan[1], unit(3, "a", -1, -1, 3, 10)}, false, false, {},
       Need::NONE, 0, 0},
  };
  for (const Case& c : cases) {
    // Both passes must give the same plan and the same owners. The flag decides only whether the
    // two request globals may be raised, so a dry run leaves them clear even when a split is
    // needed.
    for (bool request : {false, true}) {
      SCOPED_TRACE(tprint("% (requests %)", c.name, request ? "raised" : "not raised"));
      reset_requests();
      std::vector<SimulationUnitPlacement> placements = c.placements;
      // The planner writes new owners into the vector it is given, so each run gets its own copy
      // and the row keeps the original for comparison.
      const Simulation_Unit_Plan plan = server_plan_simulation_unit_placement(placements, c.live, c.workers, request);
      EXPECT_EQ(plan.planned, c.planned);
      EXPECT_EQ(plan.changed, c.changed);
      EXPECT_EQ(plan.need, c.need);
      EXPECT_EQ(plan.split_unit_id, c.split_unit);
      // An empty owners list stands for the input's own owners. This is what proves that a refused
      // plan is not half applied: the orphan in those rows must still belong to "gone".
      EXPECT_EQ(owners_of(placements), c.owners.empty() ? owners_of(c.placements) : c.owners);
      EXPECT_EQ(server_forced_simulation_unit_split, request ? c.forced_split : 0);
      EXPECT_EQ(server_simulation_root_growth_requested, request && c.need == Need::ROOT_GROWTH);
      // The same input plans the same way again.
      std::vector<SimulationUnitPlacement> again = c.placements;
      // Planned without requests, so this second run cannot disturb the globals, and from the
      // original placements, since the first copy may already carry new owners.
      EXPECT_EQ(server_plan_simulation_unit_placement(again, c.live, c.workers, false).planned, c.planned);
      EXPECT_EQ(owners_of(again), owners_of(placements));
    }
  }
}

constexpr u8 HELLO = 1;
constexpr u8 NODE_RPC = 4;
constexpr u16 SPLIT_REQUEST_CALL = 15;

// Handed to the fake peer as its step, so that waiting on the fake also drives the real node in
// the same process; otherwise neither end would see the other's bytes.
void planner_node_step() { server_nodes_update_traffic(seconds_since_init()); }

// The fields start at offsets 3, 11 and 19, none of them a multiple of 8, so the value is copied
// out rather than read through a u64 pointer. The caller must have checked that eight bytes follow
// the offset.
u64 planner_read_u64(const Node_Peer_Bytes& message, size_t at) {
  u64 value = 0;
  std::memcpy(&value, message.data() + at, sizeof value);
  return value;
}

// Node "a" in this process, a fake "b" with 3 workers dialing it: the peer's root of size 2 is
// its to split, so the request travels to "b" with the unit's epoch and the topology revision;
// a stale record of "b" gets nothing.
class Simulation_Unit_Planner_Peer : public Simulation_Unit_Planner {
 protected:
  void SetUp() override {
    Simulation_Unit_Planner::SetUp();
    // Saved ahead of the assertions below, because TearDown also runs after a failed SetUp and
    // writes this value back.
    saved_revision_ = simulation_topology_revision;
    ASSERT_TRUE(socket_initialize());
    ASSERT_TRUE(node_under_test_start("a", &port_));
  }
  // Undoes SetUp in reverse: the node stops while sockets still work, and the base fixture clears
  // the node id last.
  void TearDown() override {
    node_under_test_stop();
    socket_shutdown();
    simulation_topology_revision = saved_revision_;
    Simulation_Unit_Planner::TearDown();
  }
  u16 port_ = 0;
  u64 saved_revision_ = 0;
};

TEST_F(Simulation_Unit_Planner_Peer, APeerOwnersSplitRequestReachesItWhileItsRecordIsFresh) {
  simulation_topology_revision = 9;
  const u16 port = port_;
  {
    // The enclosing block ends the fake's life before TearDown stops the node and shuts the
    // sockets down.
    Node_Peer_Fixture fake(planner_node_step);
    ASSERT_TRUE(fake.connect(port, server_cluster_secret()));
    ASSERT_TRUE(fake.pump_until([&] { return fake.received_of_type(HELLO) == 1; }));
    ASSERT_TRUE(fake.send(node_peer_hello(NODE_PROTOCOL_VERSION, "b", "127.0.0.1", u16(port + 1), 3)));
    ServerNode* b = nullptr;
    // The record appears some steps after the HELLO is sent, so the lambda looks it up anew on
    // each try and leaves the pointer in b for the changes below.
    ASSERT_TRUE(fake.pump_until([&] { return (b = server_node_find_by_id("b")) && b->connected && !b->stale; }));
    const std::vector<std::string> live = {"a", "b"};
    // The counts follow the order of the live list: the first comes from this node's own setting,
    // the second is the 3 that "b" announced in its HELLO.
    EXPECT_EQ(server_planner_node_workers(live), (std::vector<s64>{server_node_simulation_worker_count(), 3}));

    // Sent in order on one channel: had the stale record's request gone out, it would come first.
    b->stale = true;
    std::vector<SimulationUnitPlacement> stale_root = {with(unit(5, "b", -1, -1, 2, 10), true, 4)};
    // The need is SPLIT even though nothing is sent: the plan does not depend on whether the owner
    // can be reached. Unit 5 at epoch 4 differs from the later request in both values, so a stray
    // message would be recognized.
    EXPECT_EQ(server_plan_simulation_unit_placement(stale_root, live, true).need, Need::SPLIT);
    b->stale = false;
    std::vector<SimulationUnitPlacement> root = {with(unit(6, "b", -1, -1, 2, 10), true, 7)};
    const Simulation_Unit_Plan plan = server_plan_simulation_unit_placement(root, live, true);
    EXPECT_FALSE(plan.planned);
    EXPECT_EQ(owners_of(root), std::vector<std::string>{"b"});
    EXPECT_EQ(server_forced_simulation_unit_split, 0u) << "not this node's unit";

    // Returns a pointer into the fake's list of received messages, so it is looked up again after
    // pumping instead of being kept while more messages may arrive.
    auto first_split_request = [&]() -> const Node_Peer_Bytes* {
      for (const Node_Peer_Bytes& m : fake.received()) {
        // A split request has 27 bytes: one type byte, a two-byte call number with the low byte
        // first, and three u64 values. The size is tested first, which keeps the indexing in
        // bounds.
        if (m.size() == 27 && m[0] == NODE_RPC && (m[1] | m[2] << 8) == SPLIT_REQUEST_CALL) return &m;
      }
      return nullptr;
    };
    ASSERT_TRUE(fake.pump_until([&] { return first_split_request() != nullptr; }));
    const Node_Peer_Bytes* request = first_split_request();
    // Unit id, epoch and topology revision, in that order. The values 6, 7 and 9 all differ, so
    // two swapped fields would fail here.
    EXPECT_EQ(planner_read_u64(*request, 3), 6u);
    EXPECT_EQ(planner_read_u64(*request, 11), 7u);
    EXPECT_EQ(planner_read_u64(*request, 19), 9u);
  }
}

}  // namespace simulation_unit_planner_test
