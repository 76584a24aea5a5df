// The real server on 127.0.0.1 against test clients: a block is stored and holds back the
// blocked player's global message, the sender gets its echo, and after a restart the block is
// loaded again while the history starts empty.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "support/server_process/server_process.h"
#include "generated/rpc_client_send.h"
#include "networking/packet/packet.h"
#include "support/database_fixture.h"
#include "support/test_client/test_client.h"

namespace chat_process_test {

constexpr double START_SECONDS = 60;  // a sanitizer build starts slowly
using Bytes = std::vector<u8>;

size_t count_calls(const Test_Client& client, RPC_SERVER_ID id) {
  return size_t(std::count_if(client.pending().begin(), client.pending().end(),
                              [&](const Bytes& m) { return server_call_id(m) == id; }));
}

const Bytes* first_call(const Test_Client& client, RPC_SERVER_ID id) {
  for (const Bytes& m : client.pending())
    if (server_call_id(m) == id) return &m;
  return nullptr;
}

// The player id of the client's LOGIN_REPLY; 0 when the login did not finish.
u64 log_in(Test_Client& client, u16 port, std::string_view name) {
  if (!client.connect(port)) return 0;
  client.send_hello();
  client.next_message();
  client.send_login(name, "pw");
  if (!client.pump_until([&] { return count_calls(client, RPC_SERVER_ID::PLAYER_LOGIN) > 0; }, 30)) return 0;
  for (const Bytes& m : client.pending()) {
    if (m.size() == 18 && m[0] == u8(PACKET_TYPE::LOGIN_REPLY) && m[1] == u8(LOGIN_RESULT::OK)) {
      u64 id = 0;
      std::memcpy(&id, m.data() + 2, 8);
      return id;
    }
  }
  return 0;
}

// A counted u64 list after the call id: CHAT_BLOCK_SNAPSHOT's ids, or CHAT_HISTORY_SNAPSHOT's
// count alone.
s64 leading_count(const Bytes& m) {
  s64 count = -1;
  if (m.size() >= 11) std::memcpy(&count, m.data() + 3, 8);
  return count;
}

class Chat_Process : public Database_Test {};

TEST_F(Chat_Process, BlockHoldsBackGlobalMessagesAndOutlivesARestart) {
  std::vector<std::string> env = server_env(database_url());
  u64 ann_id = 0;
  {
    Server_Process server(env, {});
    ASSERT_TRUE(server.wait_for_file("server.ready", START_SECONDS)) << server.output();
    EXPECT_TRUE(server.wait_for_output("Loaded 0 player block records from the database.", 1)) << server.output();
    Test_Client ann, bob;
    ann_id = log_in(ann, server_game_port(env), "ann");
    ASSERT_NE(ann_id, 0u) << server.output();
    ASSERT_NE(log_in(bob, server_game_port(env), "bob"), 0u) << server.output();
    const std::vector<Test_Client*> both{&ann, &bob};

    bob.send(pack_rpc_set_player_blocked(ann_id, true));
    ASSERT_TRUE(pump_clients_until(
        both, [&] { return count_calls(bob, RPC_SERVER_ID::CHAT_ACTION_RESULT) > 0; }, 10));
    EXPECT_EQ(count_calls(bob, RPC_SERVER_ID::CHAT_BLOCK_UPDATE), 1u);
    const Bytes* blocked = first_call(bob, RPC_SERVER_ID::CHAT_ACTION_RESULT);
    EXPECT_EQ(*blocked,
              (Bytes{u8(PACKET_TYPE::RPC_EVENT), u8(RPC_SERVER_ID::CHAT_ACTION_RESULT), 0, u8(CHAT_ACTION::BLOCK),
                     u8(ann_id), u8(ann_id >> 8), u8(ann_id >> 16), u8(ann_id >> 24), u8(ann_id >> 32),
                     u8(ann_id >> 40), u8(ann_id >> 48), u8(ann_id >> 56), u8(CHAT_RESULT::OK)}));

    const std::string hello = "hello";
    ann.send(pack_rpc_send_global_chat(string_view_of(hello)));
    ASSERT_TRUE(pump_clients_until(
        both, [&] { return count_calls(ann, RPC_SERVER_ID::CHAT_ACTION_RESULT) > 0; }, 10));
    EXPECT_EQ(count_calls(ann, RPC_SERVER_ID::CHAT_MESSAGE), 1u) << "the sender's echo";
    pump_clients_until(
        both, [] { return false; }, 0.5);
    EXPECT_EQ(count_calls(bob, RPC_SERVER_ID::CHAT_MESSAGE), 0u) << "Bob blocks Ann";
    // A clean stop gives up the node's lease, so the restart may take it at once.
    server.signal(SIGTERM);
    ASSERT_EQ(server.wait_exit(30), 0) << server.output();
  }
  EXPECT_EQ(sql("SELECT count(*) FROM player_blocks"), "1");

  Server_Process restarted(env, {});
  ASSERT_TRUE(restarted.wait_for_file("server.ready", START_SECONDS)) << restarted.output();
  EXPECT_TRUE(restarted.wait_for_output("Loaded 1 player block records from the database.", 1)) << restarted.output();
  Test_Client bob;
  ASSERT_NE(log_in(bob, server_game_port(env), "bob"), 0u) << restarted.output();
  const Bytes* history = first_call(bob, RPC_SERVER_ID::CHAT_HISTORY_SNAPSHOT);
  const Bytes* blocks = first_call(bob, RPC_SERVER_ID::CHAT_BLOCK_SNAPSHOT);
  ASSERT_TRUE(history && blocks);
  EXPECT_EQ(leading_count(*history), 0) << "the history lives in the node's memory only";
  ASSERT_EQ(leading_count(*blocks), 1);
  u64 listed = 0;
  std::memcpy(&listed, blocks->data() + 11, 8);
  EXPECT_EQ(listed, ann_id);
}

}  // namespace chat_process_test
