// The real server on 127.0.0.1 against a test client: a chunk subscription is refused before
// the login, served once the chunk runs here (its snapshot once however often it is asked for,
// then its changes until the client unsubscribes), and limited per player.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/server_process/server_process.h"
#include "generated/rpc_client_send.h"
#include "networking/packet/packet.h"
#include "support/database_fixture.h"
#include "support/test_client/test_client.h"

namespace chunk_subscription_process_test {

constexpr double START_SECONDS = 60;  // a sanitizer build starts slowly
using Bytes = std::vector<u8>;

// The chunk keys of the CHUNK_SUSPENDED calls among the messages (others skipped).
std::vector<std::string> suspended_keys(const std::vector<Bytes>& messages) {
  std::vector<std::string> keys;
  for (const Bytes& m : messages) {
    if (server_call_id(m) != RPC_SERVER_ID::CHUNK_SUSPENDED || m.size() < 16) continue;
    s64 xy[2];
    std::memcpy(xy, m.data() + m.size() - 16, 16);
    keys.push_back(std::to_string(xy[0]) + "," + std::to_string(xy[1]));
  }
  return keys;
}

// How often the text appears in the output.
s64 occurrences(const std::string& output, const std::string& text) {
  s64 count = 0;
  for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + text.size())) count++;
  return count;
}

class Chunk_Subscription_Process : public Database_Test {};

TEST_F(Chunk_Subscription_Process, SubscriptionsNeedALoginAndAreServedHere) {
  std::vector<std::string> env = server_env(database_url());
  Server_Process server(env, {});
  ASSERT_TRUE(server.wait_for_file("server.ready", START_SECONDS)) << server.output();
  Test_Client a;
  ASSERT_TRUE(a.connect(server_game_port(env))) << server.output();
  a.send_hello();
  a.next_message();
  // Before a login the call is refused by the session gate: ERROR(SESSION_STATE, RPC).
  a.send(pack_rpc_subscribe_chunk({0, 0}));
  EXPECT_EQ(a.next_message(), (Bytes{1, 2, 12}));
  a.send_login("ann", "pw");
  ASSERT_TRUE(a.pump_until([&] {
    for (const Bytes& m : a.pending())
      if (server_call_id(m) == RPC_SERVER_ID::PLAYER_LOGIN) return true;
    return false;
  }, 30)) << server.output();
  const size_t before = a.pending().size();

  // The world's first chunk: reset, then (once it runs here) reset again with its snapshot.
  // After the second reset the chunk's records arrive, then the end of its snapshot, which
  // names the chunk.
  auto is_end = [](const Bytes& m) { return !m.empty() && m[0] == u8(PACKET_TYPE::CHUNK_SNAPSHOT_END); };
  a.send(pack_rpc_subscribe_chunk({0, 0}));
  ASSERT_TRUE(a.pump_until([&] { return std::any_of(a.pending().begin(), a.pending().end(), is_end); }, 30))
      << server.output();
  EXPECT_EQ(suspended_keys({a.pending().begin() + s64(before), a.pending().end()}),
            (std::vector<std::string>{"0,0", "0,0"}));
  size_t last_reset = 0, upserts = 0, end_at = 0;
  for (size_t i = before; i < a.pending().size(); i++) {
    const Bytes& m = a.pending()[i];
    if (server_call_id(m) == RPC_SERVER_ID::CHUNK_SUSPENDED) last_reset = i;
    if (m.size() > 1 && m[0] == u8(PACKET_TYPE::REPLICATION) && m[1] == u8(REPLICATION_TYPE::UPSERT) && last_reset && !end_at)
      upserts++;
    if (is_end(m) && !end_at) end_at = i;
  }
  EXPECT_GT(end_at, last_reset);
  EXPECT_GT(upserts, 0u) << "a generated chunk holds trees, rocks or creatures";
  const Bytes& end = a.pending()[end_at];
  ASSERT_GE(end.size(), 17u);
  s64 end_key[2];
  std::memcpy(end_key, end.data() + 1, 16);
  EXPECT_EQ(end_key[0], 0);
  EXPECT_EQ(end_key[1], 0);

  // Subscribing the held chunk again, two hundred times at once, sends no second snapshot: no
  // reset and no end in the next second and a half (its changes below still come).
  auto count_kind = [&](size_t from, u8 type, u8 replication_type) {
    size_t n = 0;
    for (size_t i = from; i < a.pending().size(); i++) {
      const Bytes& m = a.pending()[i];
      n += m.size() > 1 && m[0] == type && (replication_type == 0 || m[1] == replication_type);
    }
    return n;
  };
  const size_t flood = a.pending().size();
  for (int i = 0; i < 200; i++) a.send(pack_rpc_subscribe_chunk({0, 0}));
  a.pump_for(1.5);
  EXPECT_TRUE(suspended_keys({a.pending().begin() + s64(flood), a.pending().end()}).empty());
  EXPECT_EQ(count_kind(flood, u8(PACKET_TYPE::CHUNK_SNAPSHOT_END), 0), 0u);
  EXPECT_FALSE(a.disconnected());

  // The chunk's creatures wander: their changes follow as UPDATEs; after UNSUBSCRIBE_CHUNK none.
  auto updates_since = [&](size_t from) {
    size_t n = 0;
    for (size_t i = from; i < a.pending().size(); i++) {
      const Bytes& m = a.pending()[i];
      n += m.size() > 1 && m[0] == u8(PACKET_TYPE::REPLICATION) && m[1] == u8(REPLICATION_TYPE::UPDATE);
    }
    return n;
  };
  const size_t after_end = a.pending().size();
  EXPECT_TRUE(a.pump_until([&] { return updates_since(after_end) > 0; }, 10)) << "no change of the chunk arrived";
  // About ten batches a second while subscribed; the same window after the call holds none.
  const size_t subscribed_window = a.pending().size();
  a.pump_for(2.0);
  EXPECT_GT(updates_since(subscribed_window), 0u);
  a.send(pack_rpc_unsubscribe_chunk({0, 0}));
  a.pump_for(0.5);  // what was on its way before the call
  const size_t after_unsubscribe = a.pending().size();
  a.pump_for(2.0);
  EXPECT_EQ(updates_since(after_unsubscribe), 0u);

  // More than the per-player limit is refused aloud, and the connection stays: sent in rounds
  // the message budget allows. The world's first chunk is held again first, so the 1,025th
  // subscription is the 1,024th of the rounds, (2023, 1000); the chunk held keeps streaming.
  const size_t resubscribed = a.pending().size();
  a.send(pack_rpc_subscribe_chunk({0, 0}));
  ASSERT_TRUE(a.pump_until([&] { return std::any_of(a.pending().begin() + s64(resubscribed), a.pending().end(), is_end); },
                           10));
  for (s64 round = 0; round < 6; round++) {
    for (s64 i = 0; i < 180; i++) a.send(pack_rpc_subscribe_chunk({1000 + round * 180 + i, 1000}));
    a.pump_for(0.8);
  }
  EXPECT_TRUE(server.wait_for_output("reason=limit refused_total=", 30)) << server.output();
  const std::string ann = sql("SELECT id FROM users WHERE username = 'ann'");
  EXPECT_EQ(occurrences(server.output(),
                        "chunk.subscription refused player=" + ann + " key=(2023, 1000) reason=limit refused_total=1."),
            1)
      << server.output();
  EXPECT_EQ(occurrences(server.output(), "key=(2022, 1000) reason=limit"), 0);
  // The 57 refusals (1,080 subscriptions less the 1,023 that fit) are warned at 1, 2, 3, 4, 8,
  // 16 and 32 only.
  EXPECT_TRUE(a.pump_until([&] { return occurrences(server.output(), "refused_total=32.") == 1; }, 10));
  a.pump_for(0.5);
  EXPECT_EQ(occurrences(server.output(), "reason=limit refused_total="), 7) << server.output();
  const size_t after_limit = a.pending().size();
  EXPECT_TRUE(a.pump_until([&] { return updates_since(after_limit) > 0; }, 10)) << "the held chunk went quiet";
  std::vector<std::string> resets = suspended_keys({a.pending().begin() + s64(resubscribed), a.pending().end()});
  EXPECT_EQ(std::count(resets.begin(), resets.end(), "0,0"), 2) << "the held chunk's own reset and snapshot only";
  EXPECT_FALSE(a.disconnected());
}

}  // namespace chunk_subscription_process_test
