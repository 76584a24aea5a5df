// The node table's identity merging: the start-up scenarios through the table's own calls, the
// refused descriptions with their exact lines and an unchanged table, the full table, and the
// start-up self-check running clean.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/assert.h"
#include "engine/socket/socket.h"
#include "support/log_capture.h"
#include "targets/server/adapters/cluster/server_nodes.h"

namespace {

// All endpoints share this port, so they differ by host alone, and the expected log lines can
// spell it out.
constexpr u16 NODE_TABLE_TEST_PORT = 3891;

Cluster_Endpoint node_table_endpoint(const std::string& host) { return Cluster_Endpoint{host, NODE_TABLE_TEST_PORT}; }

// Scratch connections: the table only keeps their addresses and sets their user data.
struct Node_Table_Peers {
  // Records hold the addresses of these objects, so they must stay in place while a row runs.
  Socket_Peer first{};
  Socket_Peer second{};
};

// A connection attached to a record, as the transport leaves it after CONNECT.
void node_table_attach(ServerNode* node, Socket_Peer* peer, bool outgoing) {
  // The link runs both ways: the record points to the connection and the connection's user data
  // points back. The rows check both ends, because a merge has to move them together.
  node->peer = peer;
  node->peer_outgoing = outgoing;
  peer->data = node;
}

// A freed record stays in the vector as an empty slot, so it is recognised by its content: no id,
// no host and no connection.
bool node_table_free(const ServerNode* node) { return node->id.empty() && node->advertise.host.empty() && !node->peer; }

std::string node_table_snapshot() {
  std::string out;
  for (const ServerNode& node : server_node_state.nodes)
    out += node.id + "@" + node.advertise.host + ":" + std::to_string(node.advertise.port) +
           (node.peer ? "+peer" : "") + ";";
  return out;
}

// The captured log must equal lines exactly and in order; an empty list means that the row may log
// nothing.
struct Node_Table_Case {
  const char* name;
  std::function<void(Node_Table_Peers&)> run;
  std::vector<std::string> lines;
};

TEST(Node_Table, MergesDescriptionsAndRefusesContradictions) {
  const Node_Table_Case cases[] = {
      {"seed_connection_names_store_node_and_frees_slot",
       [](Node_Table_Peers& peers) {
         // A record known only by its endpoint, with an empty id, as for a configured seed whose
         // name is not yet known.
         ServerNode* provisional = server_node_get_or_add("", node_table_endpoint("e1.test"));
         ASSERT_NE(provisional, nullptr);
         node_table_attach(provisional, &peers.first, true);
         provisional->last_connect_attempt = 7;
         // This one is known only by its id. Nothing links the two records yet, which is why the
         // table holds two.
         ServerNode* node1 = server_node_get_or_add("node1", Cluster_Endpoint{});
         ASSERT_NE(node1, nullptr);
         node1->database_live = true;
         node1->last_connect_attempt = 3;
         ASSERT_EQ(server_node_state.nodes.size(), 2u);

         // The connection now states both id and endpoint, which ties the records together. The
         // record with the id survives and takes over endpoint, connection, direction and attempt
         // time 7 in place of its own 3, while its database_live stays as it was.
         EXPECT_EQ(server_node_identify_peer(&peers.first, "node1", node_table_endpoint("e1.test")), node1);
         EXPECT_TRUE(cluster_endpoint_equal(node1->advertise, node_table_endpoint("e1.test")));
         EXPECT_EQ(node1->peer, &peers.first);
         EXPECT_TRUE(node1->peer_outgoing);
         EXPECT_EQ(node1->last_connect_attempt, 7);
         EXPECT_TRUE(node1->database_live);
         EXPECT_EQ(peers.first.data, node1);
         EXPECT_EQ(server_node_find_by_endpoint(node_table_endpoint("e1.test")), node1);
         EXPECT_EQ(server_node_find_by_peer(&peers.first), node1);
         // The emptied record keeps its slot, so pointers to other records remain valid.
         EXPECT_TRUE(node_table_free(provisional));

         EXPECT_EQ(server_node_get_or_add("node1", node_table_endpoint("e1.test")), node1);
         // A new node takes the freed slot rather than a third one. It must start from defaults,
         // stale and with attempt time 0, and not inherit the 7 of the record that lived there
         // before.
         EXPECT_EQ(server_node_get_or_add("reused", node_table_endpoint("r.test")), provisional);
         EXPECT_EQ(provisional->id, "reused");
         EXPECT_TRUE(provisional->stale);
         EXPECT_EQ(provisional->last_connect_attempt, 0);
         EXPECT_EQ(server_node_state.nodes.size(), 2u);
       },
       {}},
      {"seed_record_named_by_its_endpoint",
       [](Node_Table_Peers&) {
         ServerNode* provisional = server_node_get_or_add("", node_table_endpoint("e2.test"));
         // The endpoint matches a record without an id, so that record gets the name and no second
         // one is made.
         EXPECT_EQ(server_node_get_or_add("node2", node_table_endpoint("e2.test")), provisional);
         EXPECT_EQ(provisional->id, "node2");
         EXPECT_EQ(server_node_get_or_add("node2", Cluster_Endpoint{}), provisional);
         EXPECT_EQ(server_node_find_by_id("node2"), provisional);
         EXPECT_EQ(server_node_state.nodes.size(), 1u);
       },
       {}},
      {"store_node_learns_its_endpoint",
       [](Node_Table_Peers&) {
         ServerNode* node3 = server_node_get_or_add("node3", Cluster_Endpoint{});
         // The opposite direction: the id matches a record without an endpoint, which is filled
         // in.
         EXPECT_EQ(server_node_get_or_add("node3", node_table_endpoint("e3.test")), node3);
         EXPECT_TRUE(cluster_endpoint_equal(node3->advertise, node_table_endpoint("e3.test")));
         EXPECT_EQ(server_node_state.nodes.size(), 1u);
       },
       {}},
      {"numeric_seed_connection_merges_into_store_node",
       [](Node_Table_Peers& peers) {
         ServerNode* node4 = server_node_get_or_add("node4", Cluster_Endpoint{});
         node4->database_live = true;
         // The seed was dialled by a numeric address, while the node advertises e4.test. The
         // endpoints do not match, so only the connection itself can link this record to node4.
         ServerNode* provisional = server_node_get_or_add("", node_table_endpoint("127.0.0.4"));
         node_table_attach(provisional, &peers.first, true);
         EXPECT_EQ(server_node_identify_peer(&peers.first, "node4", node_table_endpoint("e4.test")), node4);
         EXPECT_TRUE(cluster_endpoint_equal(node4->advertise, node_table_endpoint("e4.test")));
         EXPECT_TRUE(node4->database_live);
         EXPECT_EQ(node4->peer, &peers.first);
         EXPECT_TRUE(node4->peer_outgoing);
         EXPECT_EQ(peers.first.data, node4);
         EXPECT_TRUE(node_table_free(provisional));
         // The dialled address is not kept as an alias; after the merge only the advertised
         // endpoint finds the node.
         EXPECT_EQ(server_node_find_by_endpoint(node_table_endpoint("127.0.0.4")), nullptr);
       },
       {}},
      {"connection_record_named_in_place",
       [](Node_Table_Peers& peers) {
         ServerNode* provisional = server_node_get_or_add("", node_table_endpoint("127.0.0.5"));
         node_table_attach(provisional, &peers.first, false);
         // No other record carries the id node5, so there is nothing to merge into. The
         // connection's own record takes the name, and the advertised endpoint replaces the
         // numeric one.
         EXPECT_EQ(server_node_identify_peer(&peers.first, "node5", node_table_endpoint("e5.test")), provisional);
         EXPECT_EQ(provisional->id, "node5");
         EXPECT_TRUE(cluster_endpoint_equal(provisional->advertise, node_table_endpoint("e5.test")));
         EXPECT_EQ(provisional->peer, &peers.first);
         EXPECT_EQ(server_node_state.nodes.size(), 1u);
       },
       {}},
      {"second_connection_to_live_node_keeps_first",
       [](Node_Table_Peers& peers) {
         // Every value that the merge could overwrite differs between the two records: direction,
         // connected state and last_seen, 9 against 2. The checks can therefore tell which side
         // won.
         ServerNode* node6 = server_node_get_or_add("node6", node_table_endpoint("e6.test"));
         node_table_attach(node6, &peers.first, false);
         node6->connected = true;
         node6->stale = false;
         node6->database_live = true;
         node6->last_seen = 9;
         ServerNode* provisional = server_node_get_or_add("", node_table_endpoint("seed6.test"));
         node_table_attach(provisional, &peers.second, true);
         provisional->last_seen = 2;
         // The call succeeds and names node6, yet the record keeps its first connection; a
         // duplicate must not replace a link that works.
         EXPECT_EQ(server_node_identify_peer(&peers.second, "node6", node_table_endpoint("e6.test")), node6);
         EXPECT_EQ(node6->peer, &peers.first);
         EXPECT_FALSE(node6->peer_outgoing);
         EXPECT_TRUE(node6->connected);
         EXPECT_FALSE(node6->stale);
         EXPECT_TRUE(node6->database_live);
         EXPECT_EQ(node6->last_seen, 9);
         EXPECT_EQ(peers.first.data, node6);
         // The second connection's user data must move to node6 as well, since the record it
         // pointed to has just been freed. Two connections now point to node6, which itself points
         // back only to the first.
         EXPECT_EQ(peers.second.data, node6);
         EXPECT_TRUE(node_table_free(provisional));
       },
       {}},
      {"identity_conflict_leaves_table",
       [](Node_Table_Peers&) {
         server_node_get_or_add("node7", node_table_endpoint("e7.test"));
         const std::string before = node_table_snapshot();
         // A known id does not move to another host on a mere claim: the call returns null and the
         // old endpoint stays.
         EXPECT_EQ(server_node_get_or_add("node7", node_table_endpoint("other.test")), nullptr);
         EXPECT_EQ(node_table_snapshot(), before);
       },
       {"[Warning] [Network] node.discovery identity_conflict node=node7 existing_endpoint=e7.test:3891 "
        "claimed_endpoint=other.test:3891.\n"}},
      {"endpoint_conflict_known_and_new_id_leave_table",
       [](Node_Table_Peers&) {
         server_node_get_or_add("node8", node_table_endpoint("e8.test"));
         server_node_get_or_add("node9", Cluster_Endpoint{});
         const std::string before = node_table_snapshot();
         // node9 exists without an endpoint, node10 does not exist at all. Both claims on node8's
         // endpoint are refused, and the refusal must not leave an empty record behind for node10.
         EXPECT_EQ(server_node_get_or_add("node9", node_table_endpoint("e8.test")), nullptr);
         EXPECT_EQ(server_node_get_or_add("node10", node_table_endpoint("e8.test")), nullptr);
         EXPECT_EQ(node_table_snapshot(), before);
         // The endpoint alone still names its owner.
         EXPECT_EQ(server_node_get_or_add("", node_table_endpoint("e8.test")), server_node_find_by_id("node8"));
       },
       {"[Warning] [Network] node.discovery endpoint_conflict endpoint=e8.test:3891 existing_node=node8 "
        "claimed_node=node9.\n",
        "[Warning] [Network] node.discovery endpoint_conflict endpoint=e8.test:3891 existing_node=node8 "
        "claimed_node=node10.\n"}},
      {"connection_claims_another_id",
       [](Node_Table_Peers& peers) {
         ServerNode* node11 = server_node_get_or_add("node11", node_table_endpoint("e11.test"));
         node_table_attach(node11, &peers.first, false);
         const std::string before = node_table_snapshot();
         // The connection already belongs to a named record, so it cannot take a second name.
         // Neither node12 nor its endpoint enters the table, and the connection stays with node11.
         EXPECT_EQ(server_node_identify_peer(&peers.first, "node12", node_table_endpoint("e12.test")), nullptr);
         EXPECT_EQ(node_table_snapshot(), before);
         EXPECT_EQ(peers.first.data, node11);
       },
       {"[Warning] [Network] node.discovery peer_identity_conflict existing_node=node11 claimed_node=node12 "
        "endpoint=e12.test:3891.\n"}},
      {"connection_of_a_second_record_with_the_same_id",
       [](Node_Table_Peers& peers) {
         // Two records with one id cannot come from the table's own calls; the check still holds.
         server_node_state.nodes.emplace_back().id = "node13";
         // The reference is taken after the last insertion, because a growing vector would move
         // its elements and leave an earlier reference dangling.
         ServerNode& second = server_node_state.nodes.emplace_back();
         second.id = "node13";
         node_table_attach(&second, &peers.first, false);
         EXPECT_EQ(server_node_identify_peer(&peers.first, "node13", node_table_endpoint("e13.test")), nullptr);
         // The refusal leaves the connection on the record it came with instead of picking one of
         // the two.
         EXPECT_EQ(peers.first.data, &second);
       },
       {"[Warning] [Network] node.discovery duplicate_identity node=node13 endpoint=e13.test:3891.\n"}},
      {"record_129_refused_while_128_in_use",
       [](Node_Table_Peers&) {
         ServerNode* first = server_node_get_or_add("n0", Cluster_Endpoint{});
         // With n0 already added, 1 to 127 bring the count to exactly 128. The next new id, n129,
         // must then be refused.
         for (s64 i = 1; i < NODE_RECORD_CAPACITY; i++)
           ASSERT_NE(server_node_get_or_add("n" + std::to_string(i), Cluster_Endpoint{}), nullptr) << i;
         ASSERT_EQ(static_cast<s64>(server_node_state.nodes.size()), NODE_RECORD_CAPACITY);
         EXPECT_EQ(&server_node_state.nodes[0], first);  // records never moved
         EXPECT_EQ(server_node_get_or_add("n129", node_table_endpoint("e129.test")), nullptr);
         EXPECT_EQ(static_cast<s64>(server_node_state.nodes.size()), NODE_RECORD_CAPACITY);
         EXPECT_EQ(server_node_find_by_endpoint(node_table_endpoint("e129.test")), nullptr);
         // A freed record makes room again, in its own slot.
         server_node_state.nodes[5] = ServerNode{};
         // The description has no id, so it matches nothing and needs a slot. The only free one is
         // index 5; the vector does not grow past its capacity.
         EXPECT_EQ(server_node_get_or_add("", node_table_endpoint("e130.test")), &server_node_state.nodes[5]);
       },
       {"[Error] [Network] node.discovery capacity_exhausted records=128 capacity=128 id=n129 "
        "endpoint=e129.test:3891.\n"}},
  };
  for (const Node_Table_Case& row : cases) {
    SCOPED_TRACE(row.name);
    // The table is global, so each row starts from an empty one. This also drops records that
    // still hold addresses from the previous row's peers, which no longer exist.
    server_node_table_reset();
    Node_Table_Peers peers;
    {
      Captured_Log log;
      row.run(peers);
      // Compared inside the block, while the capture still exists and holds this row's lines only.
      // An ASSERT that fails within a row leaves just its lambda, so this comparison runs even
      // then.
      EXPECT_EQ(log.texts(), row.lines);
    }
  }
  server_node_table_reset();
}

// The hook is a plain function and cannot capture a local, so the reports go into a global. The
// test clears it before use.
std::vector<std::string> node_table_assert_reports;
bool node_table_collect_assert(std::string_view message, bool) {
  // The text is copied into a string, since the view need not outlive the call.
  node_table_assert_reports.emplace_back(message);
  return true;
}

TEST(Node_Table, StartupSelfCheckRunsCleanAndLeavesNoRecords) {
  server_node_table_reset();
  // A record is in the table beforehand, so the empty table at the end shows that the check clears
  // what it finds as well as what it adds itself.
  server_node_get_or_add("left-over", node_table_endpoint("left.test"));
  node_table_assert_reports.clear();
  const Assert_Hook saved = get_assert_hook();
  // With the hook in place a failed assertion inside the check is collected and reported by this
  // test. The earlier hook comes back right after the block, before the expectations run.
  set_assert_hook(node_table_collect_assert);
  {
    Captured_Log log;
    server_validate_node_identity_merge();
    EXPECT_TRUE(log.texts().empty());
  }
  set_assert_hook(saved);
  // The streamed part is evaluated only when the expectation fails, and then the list has at least
  // one entry, so front() is valid.
  EXPECT_TRUE(node_table_assert_reports.empty()) << node_table_assert_reports.front();
  EXPECT_TRUE(server_node_state.nodes.empty());
  // Capacity 0 means that the storage itself was given up; clear() alone would empty the table but
  // keep its memory.
  EXPECT_EQ(server_node_state.nodes.capacity(), 0u);
  // The table fills again after the check, with room for every record reserved.
  EXPECT_NE(server_node_get_or_add("after", node_table_endpoint("after.test")), nullptr);
  // Space for all records is reserved with the first one, so later additions do not reallocate.
  // The pointers kept in connections and returned to callers depend on that.
  EXPECT_GE(static_cast<s64>(server_node_state.nodes.capacity()), NODE_RECORD_CAPACITY);
  server_node_table_reset();
}

}  // namespace
