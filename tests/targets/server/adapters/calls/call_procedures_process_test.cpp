// The real server on 127.0.0.1 against a test client: a refused exchange call is answered at
// once with its tile and id, a refused block placement still logs its queued line, a stockpile
// over two chunks is refused by the area router without a word to the client, and a call cut
// one byte short is malformed and closes the connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/server_process/server_process.h"
#include "generated/rpc_client_send.h"
#include "networking/packet/packet.h"
#include "support/database_fixture.h"
#include "support/test_client/test_client.h"

namespace call_procedures_process_test {

constexpr double START_SECONDS = 60;  // a sanitizer build starts slowly
using Bytes = std::vector<u8>;

Bytes bytes_of(const Packet& packet) { return {packet.buffer, packet.buffer + packet.writehead}; }

class Call_Procedures_Process : public Database_Test {};

TEST_F(Call_Procedures_Process, RefusalsReachTheCallerAsEachCallSays) {
  std::vector<std::string> env = server_env(database_url());
  Server_Process server(env, {});
  ASSERT_TRUE(server.wait_for_file("server.ready", START_SECONDS)) << server.output();
  Test_Client a;
  ASSERT_TRUE(a.connect(server_game_port(env))) << server.output();
  a.send_hello();
  a.next_message();
  a.send_login("ann", "pw");
  u64 id = 0;  // the player's id, from its PLAYER_LOGIN (the last eight bytes)
  ASSERT_TRUE(a.pump_until([&] {
    for (const Bytes& m : a.pending()) {
      if (server_call_id(m) != RPC_SERVER_ID::PLAYER_LOGIN || m.size() < 8) continue;
      std::memcpy(&id, m.data() + m.size() - 8, 8);
      return true;
    }
    return false;
  }, 30)) << server.output();

  // A tile far from every unit of this node: the queue refuses whatever names it.
  const vec2l far{100000, 100000};
  auto answers = [&] {
    return static_cast<size_t>(std::count_if(a.pending().begin(), a.pending().end(), [](const Bytes& m) {
      return server_call_id(m) == RPC_SERVER_ID::EXCHANGE_ACTION_RESULT;
    }));
  };
  a.send(pack_rpc_exchange_deposit(far, 77, ITEM_TYPE::BERRY, 3));
  ASSERT_TRUE(a.pump_until([&] { return answers() == 1; }, 10)) << server.output();
  const Bytes refused = bytes_of(pack_rpc_exchange_action_result(far, 77, EXCHANGE_ACTION_RESULT::INVALID_REQUEST));
  EXPECT_EQ(std::count(a.pending().begin(), a.pending().end(), refused), 1);

  a.send(pack_rpc_place_block(far, BLOCK_TYPE::BED, WORKSHOP_TYPE::NONE));
  EXPECT_TRUE(server.wait_for_output(
      "[Server PlaceBlock] authenticated and queued: owner=" + std::to_string(id) + ", tile=(100000, 100000), block=BED, workshop=NONE", 10))
      << server.output();
  a.send(pack_rpc_spawn_stockpile({31, 1}, {32, 1}));
  EXPECT_TRUE(server.wait_for_output(
      "Stockpile command rejected because its atomic footprint crosses chunks actor=" + std::to_string(id) +
          " start=(31, 1) end=(32, 1).",
      10))
      << server.output();
  a.pump_for(0.5);
  EXPECT_EQ(answers(), 1u) << "neither refusal answers the client";
  EXPECT_FALSE(a.disconnected());

  // One byte short: ERROR MALFORMED_REQUEST for an RPC, then the close.
  Bytes short_deposit = bytes_of(pack_rpc_exchange_deposit({3, 4}, 78, ITEM_TYPE::BERRY, 3));
  short_deposit.pop_back();
  const size_t before = a.pending().size();
  a.send_bytes(short_deposit);
  ASSERT_TRUE(a.pump_until([&] { return a.disconnected(); }, 10)) << server.output();
  ASSERT_GT(a.pending().size(), before);
  EXPECT_EQ(a.pending()[before], (Bytes{u8(PACKET_TYPE::ERROR), u8(ERROR_CODE::MALFORMED_REQUEST), u8(PACKET_TYPE::RPC)}));
  EXPECT_EQ(a.disconnect_code(), u32(DISCONNECT_CODE::MALFORMED_MESSAGE));
}

}  // namespace call_procedures_process_test
