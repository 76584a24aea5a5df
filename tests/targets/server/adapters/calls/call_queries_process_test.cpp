// The real server on 127.0.0.1 against a test client: the player queries answer the caller in
// the order asked, the loan offer before the (empty) loan list, and an interest in an exchange
// that is not there answers nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/server_process/server_process.h"
#include "generated/records.h"
#include "generated/rpc_client_send.h"
#include "networking/packet/packet.h"
#include "support/database_fixture.h"
#include "support/test_client/test_client.h"

namespace call_queries_process_test {

constexpr double START_SECONDS = 60;  // a sanitizer build starts slowly
using Bytes = std::vector<u8>;
using Id = RPC_SERVER_ID;

// The answers of the calls under test among the messages from `from` on; the login's own sends,
// clock snapshots and replication are left aside.
std::vector<Id> answers_since(const std::vector<Bytes>& messages, size_t from) {
  const Id watched[] = {Id::ASK_ORDERS_SNAPSHOT,       Id::BID_ORDERS_SNAPSHOT, Id::ECONOMY_SNAPSHOT,
                        Id::EXCHANGE_ITEMS_SNAPSHOT,   Id::LOAN_OFFER_SNAPSHOT, Id::LOAN_SNAPSHOT,
                        Id::PLAYER_TIMETABLE_SNAPSHOT, Id::PLAYER_TRADES_SNAPSHOT, Id::TRANSACTIONS_SNAPSHOT};
  std::vector<Id> ids;
  for (size_t i = from; i < messages.size(); i++) {
    if (messages[i].empty() || messages[i][0] != u8(PACKET_TYPE::RPC_EVENT)) continue;
    const Id id = server_call_id(messages[i]);
    if (std::find(std::begin(watched), std::end(watched), id) != std::end(watched)) ids.push_back(id);
  }
  return ids;
}

class Call_Queries_Process : public Database_Test {};

TEST_F(Call_Queries_Process, QueriesAnswerTheCallerInOrderAndAMissingExchangeNothing) {
  std::vector<std::string> env = server_env(database_url());
  Server_Process server(env, {});
  ASSERT_TRUE(server.wait_for_file("server.ready", START_SECONDS)) << server.output();
  Test_Client client;
  ASSERT_TRUE(client.connect(server_game_port(env))) << server.output();
  client.send_hello();
  client.next_message();
  client.send_login("ann", "pw");
  ASSERT_TRUE(client.pump_until([&] {
    for (const Bytes& m : client.pending())
      if (server_call_id(m) == Id::PLAYER_LOGIN) return true;
    return false;
  }, 30)) << server.output();
  client.pump_for(0.5);  // the login's own loan and contract messages
  const size_t before = client.pending().size();

  // No exchange has this id: neither the reads nor the subscription answer.
  const vec2l tile{5, 5};
  const u64 missing = 0x7000'0000'0000'0001ull;
  client.send(pack_rpc_get_transactions(tile, missing));
  client.send(pack_rpc_get_exchange_items(tile, missing));
  client.send(pack_rpc_subscribe_to_exchange(tile, missing));
  client.send(pack_rpc_get_loan_offer());
  client.send(pack_rpc_get_player_timetable());
  client.send(pack_rpc_get_economy_snapshot());
  client.send(pack_rpc_get_player_trades());
  const std::vector<Id> expected = {Id::LOAN_OFFER_SNAPSHOT, Id::LOAN_SNAPSHOT, Id::PLAYER_TIMETABLE_SNAPSHOT,
                                    Id::ECONOMY_SNAPSHOT, Id::PLAYER_TRADES_SNAPSHOT};
  ASSERT_TRUE(client.pump_until([&] { return answers_since(client.pending(), before).size() >= expected.size(); }, 10))
      << server.output();
  client.pump_for(0.3);
  EXPECT_EQ(answers_since(client.pending(), before), expected);

  // A new player has no loans: the list is there, with a count of 0.
  for (size_t i = before; i < client.pending().size(); i++) {
    const Bytes& m = client.pending()[i];
    if (m.empty() || m[0] != u8(PACKET_TYPE::RPC_EVENT) || server_call_id(m) != Id::LOAN_SNAPSHOT) continue;
    Packet reader;
    init_packet_to_read(reader, m.data() + 1, s64(m.size() - 1));
    RPC_SERVER_ID id{};
    ASSERT_TRUE(read_rpc_server_id(reader, &id));
    RpcServerLoanSnapshotArgs loans;
    ASSERT_TRUE(packet_read(reader, &loans));
    EXPECT_EQ(loans.loans.count, 0);
    EXPECT_EQ(reader.readhead, s64(m.size() - 1));
  }
  EXPECT_FALSE(client.disconnected());
}

}  // namespace call_queries_process_test
