// Real nodes a (127.0.0.1), b (127.0.0.2) and c (127.0.0.3) sharing the test's database; the
// placement gives each joining node its units.
// A client on a subscribes to a chunk of b and is streamed it through a: its own node's reset,
// then b's reset, snapshot and snapshot end, then the chunk's changes, the same bytes in the same
// order as a client on b watching the same chunk receives. When the chunk's unit moves on to c,
// its watchers on a and b are streamed it afresh from c, and nothing of b's old route follows.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/thread_group.h"
#include "game/world/coordinates.h"
#include "generated/rpc_client_send.h"
#include "networking/messages.h"
#include "support/cluster_fixture.h"
#include "support/server_process/server_process.h"
#include "support/test_client/test_client.h"
#include "targets/server/adapters/cluster/simulation_unit_planner.h"
#include "targets/server/database/migrated_database_test.h"

namespace cluster_chunk_relay_test {

using Bytes = std::vector<u8>;

constexpr double START_SECONDS = 60;  // a sanitizer build starts slowly
const std::string SECRET_HEX = "5eed10c5a7000102030405060708090a0b0c0d0e0f101112131415161718191c";
const std::string ADMITTED = "Game node admitted at exact simulation boundary tick=";

bool is_call(const Bytes& m, RPC_SERVER_ID id) { return server_call_id(m) == id; }
bool is_end(const Bytes& m) { return !m.empty() && m[0] == u8(PACKET_TYPE::CHUNK_SNAPSHOT_END); }
bool is_replication(const Bytes& m, REPLICATION_TYPE type) {
  return m.size() > 2 && m[0] == u8(PACKET_TYPE::REPLICATION) && m[1] == u8(type);
}
bool is_entity_update(const Bytes& m) {
  return is_replication(m, REPLICATION_TYPE::UPDATE) && m[2] == u8(OBJECT_TYPE::ENTITY);
}

// An account whose saved camera lies in the chunk: a login goes to the node owning the player's
// camera, so each player's camera lies in a unit of the node it logs in on.
std::string account_sql(const std::string& name, u64 account, s64 chunk_x, s64 chunk_y) {
  return cluster_player_account_sql(name, account, f32(chunk_x * CHUNK_IN_PIXELS + 100),
                                    f32(chunk_y * CHUNK_IN_PIXELS + 100));
}

// Logs in on the node and waits for the login's answer.
bool log_in(Test_Client& client, const Cluster_Node& node, const std::string& name) {
  if (!client.connect(server_game_port(node.env), 10.0, node.host)) return false;
  client.send_hello();
  client.send_login(name, "pw");
  return client.pump_until([&] {
    return std::any_of(client.pending().begin(), client.pending().end(),
                       [](const Bytes& m) { return is_call(m, RPC_SERVER_ID::PLAYER_LOGIN); });
  }, 30);
}

size_t first_end_after(const Test_Client& client, size_t from) {
  for (size_t i = from; i < client.pending().size(); i++)
    if (is_end(client.pending()[i])) return i;
  return client.pending().size();
}

class Cluster_Chunk_Relay : public Migrated_Database_Test {};

TEST_F(Cluster_Chunk_Relay, AClientOnOneNodeWatchesAChunkOfAnotherAsItsOwnClientsDo) {
  sql(cluster_unit_owners_sql({"a", "a", "a", "a"}));
  Cluster_Fixture cluster(database_url(), SECRET_HEX);
  // The routing and activation lines the test reads are verbose.
  cluster_log_verbose(cluster.add("a", "127.0.0.1"));
  cluster_log_verbose(cluster.add("b", "127.0.0.2"));
  // a first, so b starts on a world a has set up; the placement then gives b a unit.
  const Cluster_Pair_Start started =
      cluster_start_pair(cluster, [&](const std::string& statement) { return sql(statement); }, "a", "b", START_SECONDS);
  ASSERT_TRUE(started.failure.empty()) << started.failure;
  const s64 x = started.second_x, y = started.second_y, a_x = started.first_x, a_y = started.first_y;
  sql(account_sql("bea", 801, x, y));
  sql(account_sql("ann", 802, a_x, a_y));
  const std::string key = "(" + std::to_string(x) + ", " + std::to_string(y) + ")";

  Test_Client on_b;
  Test_Client on_a;
  ASSERT_TRUE(log_in(on_b, cluster.node("b"), "bea")) << cluster.node("b").process->output();
  ASSERT_TRUE(log_in(on_a, cluster.node("a"), "ann")) << cluster.node("a").process->output();
  // b's own client first, so it watches every tick the relayed client does.
  const size_t b_from = on_b.pending().size();
  on_b.send(pack_rpc_subscribe_chunk({x, y}));
  ASSERT_TRUE(on_b.pump_until([&] { return first_end_after(on_b, b_from) < on_b.pending().size(); }, 30))
      << cluster.node("b").process->output();
  const size_t a_from = on_a.pending().size();
  on_a.send(pack_rpc_subscribe_chunk({x, y}));
  bool ended = false;
  for (int i = 0; i < 300 && !ended; i++) {  // at most 30 s
    on_a.pump_for(0.05);
    on_b.pump_for(0.05);
    ended = first_end_after(on_a, a_from) < on_a.pending().size();
  }
  ASSERT_TRUE(ended) << cluster.node("a").process->output() << "\n---- b\n" << cluster.node("b").process->output();
  EXPECT_TRUE(cluster.wait_for_output("b", "chunk.subscription remote_active player=", 5));
  EXPECT_EQ(cluster.count_output("b", "key=" + key + " ingress=a."), 1) << cluster.node("b").process->output();
  EXPECT_TRUE(cluster.wait_for_output("a", "key=" + key + " authority=b state=SNAPSHOT_PENDING.", 5));
  EXPECT_TRUE(cluster.wait_for_output("a", "key=" + key + " authority=b.", 5)) << "active through b";

  // a's reset, b's reset, the snapshot's upserts, its end naming the chunk.
  const std::vector<Bytes> a_messages(on_a.pending().begin() + s64(a_from), on_a.pending().end());
  std::vector<size_t> resets;
  size_t upserts = 0;
  for (size_t i = 0; i < a_messages.size(); i++) {
    if (is_call(a_messages[i], RPC_SERVER_ID::CHUNK_SUSPENDED)) resets.push_back(i);
    if (resets.size() == 2 && is_replication(a_messages[i], REPLICATION_TYPE::UPSERT)) upserts++;
  }
  ASSERT_EQ(resets.size(), 2u);
  EXPECT_EQ(a_messages[resets[0]], a_messages[resets[1]]);
  EXPECT_GT(upserts, 0u) << "a generated chunk holds trees, rocks or creatures";
  ASSERT_TRUE(is_end(a_messages.back()));
  s64 end_key[2];
  std::memcpy(end_key, a_messages.back().data() + 1, 16);
  EXPECT_EQ(end_key[0], x);
  EXPECT_EQ(end_key[1], y);

  // Both watch the chunk's changes for a while.
  const size_t a_changes = on_a.pending().size();
  for (int i = 0; i < 30; i++) {
    on_a.pump_for(0.05);
    on_b.pump_for(0.05);
  }
  // Every creature update the relayed client got is byte for byte an entry of the local
  // client's batches, in the same order (the local client's come batched, the relayed one by one).
  Bytes b_entries;
  for (size_t i = b_from; i < on_b.pending().size(); i++) {
    const Bytes& m = on_b.pending()[i];
    if (is_entity_update(m)) b_entries.insert(b_entries.end(), m.begin() + 3, m.end());
  }
  size_t entries_found = 0;
  size_t at = 0;
  for (size_t i = a_changes; i < on_a.pending().size(); i++) {
    const Bytes& m = on_a.pending()[i];
    if (!is_entity_update(m)) continue;
    const Bytes entry(m.begin() + 3, m.end());
    auto found = std::search(b_entries.begin() + s64(at), b_entries.end(), entry.begin(), entry.end());
    ASSERT_NE(found, b_entries.end()) << "relayed entry " << entries_found << " not seen in order by b's client";
    at = size_t(found - b_entries.begin()) + entry.size();
    entries_found++;
  }
  EXPECT_GT(entries_found, 0u) << "the chunk's creatures wander";
  // The route held throughout: no further reset, no invalidation.
  size_t resets_now = 0;
  for (size_t i = a_from; i < on_a.pending().size(); i++)
    resets_now += is_call(on_a.pending()[i], RPC_SERVER_ID::CHUNK_SUSPENDED);
  EXPECT_EQ(resets_now, 2u);
  EXPECT_EQ(cluster.count_output("a", "chunk.subscription invalidated"), 0) << cluster.node("a").process->output();

  // Unsubscribing on a ends the remote subscription on b.
  on_a.send(pack_rpc_unsubscribe_chunk({x, y}));
  on_a.pump_for(1.0);
  const size_t after = on_a.pending().size();
  on_a.pump_for(1.0);
  size_t late = 0;
  for (size_t i = after; i < on_a.pending().size(); i++) late += is_entity_update(on_a.pending()[i]);
  EXPECT_EQ(late, 0u);

  std::map<std::string, int> codes = cluster.stop_all(30);
  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(codes[id], 0) << id << "\n" << cluster.node(id).process->output();
    EXPECT_EQ(cluster.count_output(id, "Dropping malformed node packet"), 0) << id;
  }
}

// What a CHUNK_SNAPSHOT_END names; owner empty when the message does not read.
struct Relay_End {
  s64 x = 0;
  s64 y = 0;
  u64 unit = 0;
  std::string owner;
};

Relay_End read_end(const Bytes& m) {
  Relay_End out;
  s64 count = 0;
  if (m.size() < 33) return out;  // type, key, unit, the owner's length
  std::memcpy(&out.x, m.data() + 1, 8);
  std::memcpy(&out.y, m.data() + 9, 8);
  std::memcpy(&out.unit, m.data() + 17, 8);
  std::memcpy(&count, m.data() + 25, 8);
  if (count < 0 || u64(count) != m.size() - 33) return {};
  out.owner.assign(reinterpret_cast<const char*>(m.data() + 33), size_t(count));
  return out;
}

// One client's stream of the chunk from its subscription on: where each reset and snapshot end
// lies, and the creature updates after the last end.
struct Relay_Stream {
  std::vector<size_t> resets;
  std::vector<size_t> ends;
  std::vector<Bytes> updates_after_last_end;
};

Relay_Stream relay_stream(const Test_Client& client, size_t from) {
  Relay_Stream out;
  for (size_t i = from; i < client.pending().size(); i++) {
    const Bytes& m = client.pending()[i];
    if (is_call(m, RPC_SERVER_ID::CHUNK_SUSPENDED)) out.resets.push_back(i);
    if (is_end(m)) {
      out.ends.push_back(i);
      out.updates_after_last_end.clear();
    }
    if (is_entity_update(m)) out.updates_after_last_end.push_back(m);
  }
  return out;
}

// The longest run two streams of the same source share from where the later one starts: the
// later stream's first message is looked up in the earlier one, and from there both must agree
// message for message as far as both reach. -1 when they disagree or share nothing.
s64 relay_shared_run(const std::vector<Bytes>& one, const std::vector<Bytes>& other) {
  for (int pass = 0; pass < 2; pass++) {
    const std::vector<Bytes>& earlier = pass == 0 ? one : other;
    const std::vector<Bytes>& later = pass == 0 ? other : one;
    if (later.empty()) return -1;
    auto at = std::find(earlier.begin(), earlier.end(), later.front());
    if (at == earlier.end()) continue;
    s64 shared = 0;
    for (size_t i = 0; at != earlier.end() && i < later.size(); ++at, i++) {
      if (*at != later[i]) return -1;
      shared++;
    }
    return shared;
  }
  return -1;
}

// The placement's picks follow from the costs the test pins: a node's capacity is its workers
// (its processors) times what one worker carries. b joins and takes the heaviest unit, the one
// of chunk (0, 0); a, still above its capacity with three units of 2/5 of it, hands b one more,
// the lowest id. When c joins, b has the highest load of the nodes with two units and gives c its
// heaviest, the unit of (0, 0) again.
TEST_F(Cluster_Chunk_Relay, WhenTheChunksUnitMovesToAThirdNodeItsWatchersAreStreamedItAfreshFromThere) {
  sql(cluster_unit_owners_sql({"a", "a", "a", "a"}));
  const s64 capacity = s64(std::max(1, processor_count())) * s64(worker_budget);
  sql("UPDATE simulation_units SET tick_cost_us = CASE WHEN min_x = 0 AND min_y = 0 THEN " +
      std::to_string(capacity * 9 / 20) + " ELSE " + std::to_string(capacity * 2 / 5) + " END");
  sql(cluster_keep_unit_costs_sql());
  const u64 moved_unit = std::stoull(sql("SELECT id FROM simulation_units WHERE min_x = 0 AND min_y = 0"));
  auto layout = [&] {
    return sql("SELECT string_agg(min_x || ',' || min_y || ':' || coalesce(owner_node_id, '-') || ':' || ready::int, "
               "' ' ORDER BY id) FROM simulation_units");
  };
  Cluster_Fixture cluster(database_url(), SECRET_HEX);
  // The activation lines the test reads are verbose.
  cluster_log_verbose(cluster.add("a", "127.0.0.1"));
  cluster_log_verbose(cluster.add("b", "127.0.0.2"));
  cluster_log_verbose(cluster.add("c", "127.0.0.3"));
  ASSERT_TRUE(cluster.start("a", {"b"}));
  ASSERT_TRUE(cluster.wait_for_output("a", ADMITTED, START_SECONDS)) << cluster.node("a").process->output();
  ASSERT_TRUE(cluster.start("b", {"a"}));
  ASSERT_TRUE(cluster.wait_for_output("b", ADMITTED, START_SECONDS)) << cluster.node("b").process->output();
  const std::string b_holds = "-1,-1:b:1 0,-1:a:1 -1,0:a:1 0,0:b:1";
  std::string seen;
  const auto placed_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < 1200 && seen != b_holds && std::chrono::steady_clock::now() < placed_by; i++) {
    seen = layout();
    if (seen != b_holds) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(seen, b_holds) << cluster.node("a").process->output();

  // ann's camera lies in a's unit, cat's in the chunk; both watch the chunk, cat on b itself.
  sql(account_sql("ann", 811, 0, -1));
  sql(account_sql("cat", 812, 0, 0));
  Test_Client on_a;
  Test_Client on_b;
  ASSERT_TRUE(log_in(on_a, cluster.node("a"), "ann")) << cluster.node("a").process->output();
  ASSERT_TRUE(log_in(on_b, cluster.node("b"), "cat")) << cluster.node("b").process->output();
  const std::vector<Test_Client*> clients = {&on_a, &on_b};
  const size_t a_from = on_a.pending().size();
  const size_t b_from = on_b.pending().size();
  on_b.send(pack_rpc_subscribe_chunk({0, 0}));
  on_a.send(pack_rpc_subscribe_chunk({0, 0}));
  ASSERT_TRUE(pump_clients_until(clients, [&] {
    return relay_stream(on_a, a_from).ends.size() == 1 && relay_stream(on_b, b_from).ends.size() == 1;
  }, 30)) << cluster.node("a").process->output() << "\n---- b\n" << cluster.node("b").process->output();
  EXPECT_EQ(read_end(on_a.pending()[relay_stream(on_a, a_from).ends[0]]).owner, "b");

  // c joins and is given the chunk's unit; both watchers are then streamed it from c.
  ASSERT_TRUE(cluster.start("c", {"a", "b"}));
  ASSERT_TRUE(pump_clients_until(clients, [&] {
    return relay_stream(on_a, a_from).ends.size() >= 2 && relay_stream(on_b, b_from).ends.size() >= 2;
  }, 60)) << cluster.node("c").process->output() << "\n---- a\n" << cluster.node("a").process->output();
  EXPECT_EQ(layout(), "-1,-1:b:1 0,-1:a:1 -1,0:a:1 0,0:c:1");
  // Both keep watching for a while.
  pump_clients_until(clients, [] { return false; }, 1.5);

  struct Watcher {
    const char* node;
    const char* player;
    const Test_Client& client;
    size_t from;
  };
  const Watcher watchers[] = {{"a", "811", on_a, a_from}, {"b", "812", on_b, b_from}};
  std::vector<std::vector<Bytes>> streamed;
  for (const Watcher& w : watchers) {
    SCOPED_TRACE(w.node);
    const Relay_Stream stream = relay_stream(w.client, w.from);
    // The first snapshot from b; then the node's own reset, c's reset, c's snapshot and its end:
    // no further reset or end, and no update of b's between c's reset and its end.
    ASSERT_EQ(stream.ends.size(), 2u);
    ASSERT_EQ(stream.resets.size(), 4u);
    const Relay_End first = read_end(w.client.pending()[stream.ends[0]]);
    const Relay_End second = read_end(w.client.pending()[stream.ends[1]]);
    EXPECT_EQ(first.owner, "b");
    EXPECT_EQ(second.owner, "c");
    EXPECT_EQ(second.unit, moved_unit);
    EXPECT_EQ(second.x, 0);
    EXPECT_EQ(second.y, 0);
    EXPECT_LT(stream.resets[1], stream.ends[0]);
    EXPECT_GT(stream.resets[2], stream.ends[0]);
    EXPECT_LT(stream.resets[3], stream.ends[1]);
    size_t upserts = 0;
    for (size_t i = stream.resets[3]; i < stream.ends[1]; i++) {
      const Bytes& m = w.client.pending()[i];
      upserts += is_replication(m, REPLICATION_TYPE::UPSERT);
      EXPECT_FALSE(is_replication(m, REPLICATION_TYPE::UPDATE)) << "message " << i << " inside c's snapshot";
    }
    EXPECT_GT(upserts, 0u) << "c's snapshot holds the chunk's trees, rocks or creatures";
    EXPECT_EQ(cluster.count_output(w.node, std::string("chunk.subscription active player=") + w.player +
                                               " key=(0, 0) authority=c."),
              1)
        << cluster.node(w.node).process->output();
    EXPECT_EQ(cluster.count_output("c", std::string("chunk.subscription remote_active player=") + w.player +
                                            " key=(0, 0) ingress=" + w.node + "."),
              1)
        << cluster.node("c").process->output();
    streamed.push_back(stream.updates_after_last_end);
  }
  // From the later of the two snapshots on, both watchers were sent the same updates in the same
  // order: whatever b still sent on its old routes reached neither.
  EXPECT_GE(relay_shared_run(streamed[0], streamed[1]), 3) << streamed[0].size() << " and " << streamed[1].size()
                                                           << " updates";

  std::map<std::string, int> codes = cluster.stop_all(30);
  for (const char* id : {"a", "b", "c"}) {
    EXPECT_EQ(codes[id], 0) << id << "\n" << cluster.node(id).process->output();
    EXPECT_EQ(cluster.count_output(id, "Dropping malformed node packet"), 0) << id;
  }
}

}  // namespace cluster_chunk_relay_test
