// Two real nodes, a (127.0.0.1) and b (127.0.0.2), sharing the test's database; the placement
// gives b one unit when it joins.
// A client on a subscribes to a chunk of b and is streamed it through a: its own node's reset,
// then b's reset, snapshot and snapshot end, then the chunk's changes, the same bytes in the same
// order as a client on b watching the same chunk receives.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "game/world/coordinates.h"
#include "generated/rpc_client_send.h"
#include "networking/messages.h"
#include "support/cluster_fixture.h"
#include "support/server_process/server_process.h"
#include "support/test_client/test_client.h"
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
  char password[crypto_pwhash_STRBYTES] = {};
  if (sodium_init() < 0 || crypto_pwhash_str_alg(password, "pw", 2, crypto_pwhash_OPSLIMIT_MIN,
                                                 crypto_pwhash_MEMLIMIT_MIN, crypto_pwhash_ALG_ARGON2ID13) != 0)
    return "SELECT 'password hashing failed'::int";
  const f32 chunk_pixels = f32(CHUNK_SIDE_TILES * LOD_TILE_PIXELS[0]);
  const std::string x = std::to_string(f32(chunk_x) * chunk_pixels + 100.0f);
  const std::string y = std::to_string(f32(chunk_y) * chunk_pixels + 100.0f);
  return "INSERT INTO users (id, username, password, firstname, lastname, email, camera_x, camera_y, "
         "camera_position_set) VALUES (" + std::to_string(account) + ", '" + name + "', '" + password +
         "', '', '', '', " + x + ", " + y + ", true)";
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
  cluster.add("a", "127.0.0.1");
  cluster.add("b", "127.0.0.2");
  // a first, so b starts on a world a has set up; the placement then gives b a unit.
  ASSERT_TRUE(cluster.start("a", {"b"}));
  ASSERT_TRUE(cluster.wait_for_output("a", ADMITTED, START_SECONDS)) << cluster.node("a").process->output();
  ASSERT_TRUE(cluster.start("b", {"a"}));
  ASSERT_TRUE(cluster.wait_for_output("b", ADMITTED, START_SECONDS)) << cluster.node("b").process->output();
  std::string b_square;
  const auto placed_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < 1200 && b_square.empty() && std::chrono::steady_clock::now() < placed_by; i++) {
    b_square = sql("SELECT coalesce(min(min_x || ' ' || min_y), '') FROM simulation_units WHERE owner_node_id = 'b' AND ready");
    if (b_square.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(b_square.empty()) << cluster.node("b").process->output();
  std::istringstream square(b_square);
  s64 x = 0, y = 0;
  ASSERT_TRUE(square >> x >> y);
  std::istringstream a_square(
      sql("SELECT min(min_x || ' ' || min_y) FROM simulation_units WHERE owner_node_id = 'a' AND ready"));
  s64 a_x = 0, a_y = 0;
  ASSERT_TRUE(a_square >> a_x >> a_y);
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

}  // namespace cluster_chunk_relay_test
