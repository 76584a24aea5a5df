// The client's dispatch of the server's calls: every call has a handler, a cut or malformed
// message changes nothing and logs nothing, an unknown id is logged and dropped.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server_calls_fixture.h"
#include "targets/client/calls/call_results.h"
#include "targets/client/calls/client_chat.h"
#include "targets/client/calls/client_call_handlers.h"

namespace server_calls_testing {
namespace {

using Client_Call_Dispatch = Server_Calls_Test;

TEST_F(Client_Call_Dispatch, EveryServerCallHasAHandlerOnceInstalled) {
  rpc_server_procedures = Rpc_Server_Procedures{};
  EXPECT_EQ(server_calls_without_handler().size(), size_t(RPC_SERVER_ID_COUNT - 1));
  EXPECT_FALSE(check_client_call_handlers());
  install_client_call_handlers();
  EXPECT_TRUE(server_calls_without_handler().empty());
  EXPECT_TRUE(check_client_call_handlers());
}

TEST_F(Client_Call_Dispatch, OneByteBodyIsDroppedWithoutALogLine) {
  const s64 before = log_total();
  deliver_bytes(std::string{char(PACKET_TYPE::RPC_EVENT), char(RPC_SERVER_ID::WORLD_CLOCK_SNAPSHOT)});
  EXPECT_EQ(log_total(), before);
  EXPECT_FALSE(client_world_clock.has_snapshot);
}

TEST_F(Client_Call_Dispatch, UnknownIdsAreLoggedAndDropped) {
  for (u16 id : {u16(0), u16(RPC_SERVER_ID_COUNT), u16(0xffff)}) {
    SCOPED_TRACE(id);
    // The id, then bytes that would decode as some call's arguments: none of them is read.
    Packet message;
    packet_write(message, PACKET_TYPE::RPC_EVENT);
    packet_write(message, id);
    packet_write(message, f64(5));
    packet_write(message, f64(1));
    deliver(message);
    EXPECT_EQ(log_count("Dropping unknown server RPC id=" + std::to_string(id) + "."), 1);
  }
  EXPECT_EQ(u16(RPC_SERVER_ID_COUNT), 32);
  EXPECT_FALSE(client_world_clock.has_snapshot);
}

TEST_F(Client_Call_Dispatch, WorldClockCutAfterItsFirstFloatKeepsThePreviousSnapshot) {
  deliver(pack_rpc_world_clock_snapshot(3600, 2));
  ASSERT_TRUE(client_world_clock.has_snapshot);
  const ClientWorldClock before = client_world_clock;
  const s64 before_lines = log_total();
  // Type byte, u16 id, the first f64.
  deliver(pack_rpc_world_clock_snapshot(7200, 4), 1 + 2 + 8);
  EXPECT_EQ(client_world_clock.authoritative.elapsed_game_seconds, before.authoritative.elapsed_game_seconds);
  EXPECT_EQ(client_world_clock.authoritative.rate_multiplier, before.authoritative.rate_multiplier);
  EXPECT_EQ(client_world_clock.snapshot_real_time, before.snapshot_real_time);
  EXPECT_EQ(log_total(), before_lines);
  // The whole message is applied.
  deliver(pack_rpc_world_clock_snapshot(7200, 4));
  EXPECT_EQ(client_world_clock.authoritative.elapsed_game_seconds, 7200);
  EXPECT_EQ(client_world_clock.authoritative.rate_multiplier, 4);
}

// A bool travels as one byte the peer chooses; the call sees 0 or 1 whatever was sent, so no
// handler ever holds a bool that is neither.
u8 seen_blocked_byte = 0xEE;

TEST_F(Client_Call_Dispatch, ABoolByteOtherThanZeroOrOneArrivesAsOne) {
  const auto installed = rpc_server_procedures.chat_block_update;
  rpc_server_procedures.chat_block_update = [](const Server_Connection&, const RpcServerChatBlockUpdateArgs& args) {
    std::memcpy(&seen_blocked_byte, &args.blocked, 1);
  };
  for (const u8 sent : {u8(0), u8(1), u8(2), u8(63), u8(255)}) {
    SCOPED_TRACE(int(sent));
    Packet message = pack_rpc_chat_block_update(42, true);
    message.buffer[message.writehead - 1] = sent;  // the bool is the last byte
    deliver(message);
    EXPECT_EQ(seen_blocked_byte, sent == 0 ? 0 : 1);
  }
  rpc_server_procedures.chat_block_update = installed;
}

}  // namespace
}  // namespace server_calls_testing
