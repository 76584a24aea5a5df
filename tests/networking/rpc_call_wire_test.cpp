// Remote calls travel as the message type byte, the u16 call id and the arguments back to back;
// the dispatch decodes them for the installed procedure and tells a caller what became of them.
#include <cstring>
#include <string>
#include <vector>

#include "wire_test_support.h"

// The procedures' context is the serving side's; a tag is enough to see it passed through.
struct Client_Context {
  int tag = 0;
};

namespace rpc_call_wire_test {

using RpcCallWire = Wire_Frame;

const Type_Info* record_named(const std::string& name) {
  for (s64 i = 0; i < all_record_type_count; i++)
    if (name == all_record_types[i]->name) return all_record_types[i];
  return nullptr;
}

std::vector<u8> bytes_of(const Packet& p) { return std::vector<u8>(p.buffer, p.buffer + p.writehead); }

// The argument bytes of every client call (strings and arrays empty): the ids are fixed numbers,
// not a sorted order, so each row names its call and its argument record.
TEST_F(RpcCallWire, EveryClientCallHasItsArgumentSize) {
  struct Row {
    RPC_CLIENT_ID id;
    const char* args;
    s64 bytes;
  };
  const Row rows[] = {
      {RPC_CLIENT_ID::ACCEPT_PLAYER_CONTRACT, "RpcClientAcceptPlayerContractArgs", 8},
      {RPC_CLIENT_ID::APPLY_FOR_LOAN, "RpcClientApplyForLoanArgs", 24},
      {RPC_CLIENT_ID::ASK_ORDER, "RpcClientAskOrderArgs", 41},
      {RPC_CLIENT_ID::BID_ORDER, "RpcClientBidOrderArgs", 41},
      {RPC_CLIENT_ID::BREAK_PLAYER_CONTRACT, "RpcClientBreakPlayerContractArgs", 8},
      {RPC_CLIENT_ID::CANCEL_ORDER, "RpcClientCancelOrderArgs", 33},
      {RPC_CLIENT_ID::CRAFT_ORDER, "RpcClientCraftOrderArgs", 30},
      {RPC_CLIENT_ID::DEBUG_CREATE_PLAYER, "RpcClientDebugCreatePlayerArgs", 8},
      {RPC_CLIENT_ID::DEBUG_PLACE_BUILT_EXCHANGE, "RpcClientDebugPlaceBuiltExchangeArgs", 24},
      {RPC_CLIENT_ID::DEBUG_SET_WORLD_CLOCK, "RpcClientDebugSetWorldClockArgs", 16},
      {RPC_CLIENT_ID::DEBUG_SPAWN_ENTITY, "RpcClientDebugSpawnEntityArgs", 25},
      {RPC_CLIENT_ID::DEBUG_SPAWN_ITEMS, "RpcClientDebugSpawnItemsArgs", 33},
      {RPC_CLIENT_ID::DEPLOY_CART, "RpcClientDeployCartArgs", 16},
      {RPC_CLIENT_ID::DESUBSCRIBE_FROM_EXCHANGE, "RpcClientDesubscribeFromExchangeArgs", 24},
      {RPC_CLIENT_ID::EXCHANGE_DEPOSIT, "RpcClientExchangeDepositArgs", 33},
      {RPC_CLIENT_ID::EXCHANGE_WITHDRAW, "RpcClientExchangeWithdrawArgs", 33},
      {RPC_CLIENT_ID::GATHER, "RpcClientGatherArgs", 32},
      {RPC_CLIENT_ID::GET_ASK_ORDERS, "RpcClientGetAskOrdersArgs", 24},
      {RPC_CLIENT_ID::GET_BID_ORDERS, "RpcClientGetBidOrdersArgs", 24},
      {RPC_CLIENT_ID::GET_EXCHANGE_ITEMS, "RpcClientGetExchangeItemsArgs", 24},
      {RPC_CLIENT_ID::GET_TRANSACTIONS, "RpcClientGetTransactionsArgs", 24},
      {RPC_CLIENT_ID::PLACE_BLOCK, "RpcClientPlaceBlockArgs", 18},
      {RPC_CLIENT_ID::PROPOSE_PLAYER_CONTRACT, "RpcClientProposePlayerContractArgs", 32},
      {RPC_CLIENT_ID::REAP_WHEATS, "RpcClientReapWheatsArgs", 32},
      {RPC_CLIENT_ID::REJECT_PLAYER_CONTRACT, "RpcClientRejectPlayerContractArgs", 8},
      {RPC_CLIENT_ID::REMOVE_CRAFT_ORDER, "RpcClientRemoveCraftOrderArgs", 32},
      {RPC_CLIENT_ID::REPAY_LOAN, "RpcClientRepayLoanArgs", 16},
      {RPC_CLIENT_ID::ROUTE_CAMERA, "RpcClientRouteCameraArgs", 8},
      {RPC_CLIENT_ID::SAVE_CAMERA_POSITION, "RpcClientSaveCameraPositionArgs", 8},
      {RPC_CLIENT_ID::SELECT_HUNT_TARGET, "RpcClientSelectHuntTargetArgs", 8},
      {RPC_CLIENT_ID::SELECT_ORE, "RpcClientSelectOreArgs", 24},
      {RPC_CLIENT_ID::SELECT_TREE, "RpcClientSelectTreeArgs", 24},
      {RPC_CLIENT_ID::SEND_DIRECT_CHAT, "RpcClientSendDirectChatArgs", 16},
      {RPC_CLIENT_ID::SEND_GLOBAL_CHAT, "RpcClientSendGlobalChatArgs", 8},
      {RPC_CLIENT_ID::SEND_TRADE_RUN, "RpcClientSendTradeRunArgs", 33},
      {RPC_CLIENT_ID::SET_PLAYER_BLOCKED, "RpcClientSetPlayerBlockedArgs", 9},
      {RPC_CLIENT_ID::SET_PLAYER_TIMETABLE, "RpcClientSetPlayerTimetableArgs", 25},
      {RPC_CLIENT_ID::SPAWN_QUORL, "RpcClientSpawnQuorlArgs", 16},
      {RPC_CLIENT_ID::SPAWN_ENTITY, "RpcClientSpawnEntityArgs", 17},
      {RPC_CLIENT_ID::SPAWN_STOCKPILE, "RpcClientSpawnStockpileArgs", 32},
      {RPC_CLIENT_ID::SPAWN_WHEATS, "RpcClientSpawnWheatsArgs", 32},
      {RPC_CLIENT_ID::SUBSCRIBE_CHUNK, "RpcClientSubscribeChunkArgs", 16},
      {RPC_CLIENT_ID::SUBSCRIBE_TO_EXCHANGE, "RpcClientSubscribeToExchangeArgs", 24},
      {RPC_CLIENT_ID::UNSUBSCRIBE_CHUNK, "RpcClientUnsubscribeChunkArgs", 16},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    const Type_Info* t = record_named(row.args);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->min_encoded_size, row.bytes);
  }
  // The five calls without arguments, the ids that cannot be derived by sorting, and the count.
  EXPECT_EQ(bytes_of(pack_rpc_debug_clear_world()), (std::vector<u8>{12, 8, 0}));
  EXPECT_EQ(bytes_of(pack_rpc_get_economy_snapshot()), (std::vector<u8>{12, 21, 0}));
  EXPECT_EQ(bytes_of(pack_rpc_get_loan_offer()), (std::vector<u8>{12, 23, 0}));
  EXPECT_EQ(bytes_of(pack_rpc_get_player_timetable()), (std::vector<u8>{12, 24, 0}));
  EXPECT_EQ(bytes_of(pack_rpc_get_player_trades()), (std::vector<u8>{12, 25, 0}));
  EXPECT_EQ(u16(RPC_CLIENT_ID::SPAWN_QUORL), 43);
  EXPECT_EQ(u16(RPC_CLIENT_ID::SPAWN_ENTITY), 44);
  EXPECT_EQ(RPC_CLIENT_ID_COUNT, 51);
  EXPECT_EQ(RPC_SERVER_ID_COUNT, 32);
}

TEST_F(RpcCallWire, PackedCallsHoldTheirArgumentsInOrderWithoutGaps) {
  Array<PlayerContractTerm> terms;
  PlayerContractTerm term{};
  term.kind = CONTRACT_TERM_KIND::TRIBUTE;
  term.value_a = 7;
  array_add(terms, term);
  const s64 ask = 3;  // after the type byte and the call id
  check_golden({"ask order", bytes_of(pack_rpc_ask_order({-2, 9}, 0xABCD, ITEM_TYPE(13), 250, 4)), 3 + 41,
                {{0, {12, 3, 0}},
                 {ask, le(u64(-2), 8)},
                 {ask + 8, le(9, 8)},
                 {ask + 16, le(0xABCD, 8)},
                 {ask + 24, {13}},  // an item kind byte goes out as given
                 {ask + 25, le(250, 8)},
                 {ask + 33, le(4, 8)}}});
  check_golden({"propose contract", bytes_of(pack_rpc_propose_player_contract(5, 6, terms, 77)), 3 + 32 + 288,
                {{0, {12, 28, 0}},
                 {3, le(5, 8)},
                 {11, le(6, 8)},
                 {19, le(1, 8)},
                 {27, le(1, 8)},  // the term's kind in eight bytes
                 {35, le(7, 8)},
                 {3 + 24 + 288, le(77, 8)}}});
  check_golden({"world clock", bytes_of(pack_rpc_world_clock_snapshot(1.5, 2.0)), 19,
                {{0, {13, 28, 0}}, {3, le_f64(1.5)}, {11, le_f64(2.0)}}});
  check_golden({"camera", bytes_of(pack_rpc_save_camera_position({1.0f, -3.0f})), 11,
                {{0, {12, 34, 0}}, {3, le_f32(1.0f)}, {7, le_f32(-3.0f)}}});
}

// What the procedures saw, by call.
struct Seen {
  int calls = 0;
  int tag = 0;
  RpcClientExchangeDepositArgs deposit{};
  s64 term_count = -1;
  std::string chat;
};
Seen seen;

void install_recording_procedures() {
  rpc_client_procedures = {};
  rpc_client_procedures.exchange_deposit = [](const Client_Context& c, const RpcClientExchangeDepositArgs& a) {
    seen.calls++;
    seen.tag = c.tag;
    seen.deposit = a;
  };
  rpc_client_procedures.propose_player_contract = [](const Client_Context&, const RpcClientProposePlayerContractArgs& a) {
    seen.calls++;
    seen.term_count = a.terms.count;
  };
  rpc_client_procedures.send_global_chat = [](const Client_Context&, const RpcClientSendGlobalChatArgs& a) {
    seen.calls++;
    seen.chat.assign(reinterpret_cast<const char*>(a.text.data), size_t(a.text.count));
  };
  rpc_client_procedures.debug_clear_world = [](const Client_Context&) { seen.calls++; };
}

// Reads the header as the server does and dispatches the rest.
Rpc_Call_Outcome dispatch_bytes(const std::vector<u8>& bytes, Packet* out = nullptr) {
  Packet p;
  init_packet_to_read(p, bytes.data(), s64(bytes.size()));
  PACKET_TYPE type{};
  RPC_CLIENT_ID id{};
  EXPECT_TRUE(packet_read(p, &type));
  Rpc_Call_Outcome outcome = read_rpc_client_id(p, &id) ? dispatch_rpc_client(p, id, Client_Context{42})
                                                         : Rpc_Call_Outcome::MALFORMED;
  if (out) *out = p;
  return outcome;
}

TEST_F(RpcCallWire, DispatchDecodesForTheInstalledProcedureAndReportsTheRest) {
  install_recording_procedures();
  seen = {};
  std::vector<u8> deposit = bytes_of(pack_rpc_exchange_deposit({3, 4}, 99, ITEM_TYPE(0), 12));

  // Decoded whole, extra bytes ignored: the procedure sees the arguments and the context.
  std::vector<u8> longer = deposit;
  longer.push_back(0xEE);
  EXPECT_EQ(dispatch_bytes(longer), Rpc_Call_Outcome::CALLED);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.tag, 42);
  EXPECT_EQ(seen.deposit.pos.y, 4);
  EXPECT_EQ(seen.deposit.id, 99u);
  EXPECT_EQ(seen.deposit.amount, 12);

  // One byte short: malformed, and nothing is called.
  std::vector<u8> shorter(deposit.begin(), deposit.end() - 1);
  Packet p;
  EXPECT_EQ(dispatch_bytes(shorter, &p), Rpc_Call_Outcome::MALFORMED);
  EXPECT_TRUE(p.failed);
  EXPECT_EQ(dispatch_bytes({12, 16}, &p), Rpc_Call_Outcome::MALFORMED);  // the id itself cut short
  EXPECT_EQ(seen.calls, 1);

  // Ids 0 and 51 are nobody's; a call with no procedure is decoded, then not served.
  EXPECT_EQ(dispatch_bytes({12, 0, 0}, &p), Rpc_Call_Outcome::UNKNOWN_ID);
  EXPECT_FALSE(p.failed);
  EXPECT_EQ(dispatch_bytes({12, 51, 0}), Rpc_Call_Outcome::UNKNOWN_ID);
  EXPECT_EQ(dispatch_bytes(bytes_of(pack_rpc_repay_loan(1, 2))), Rpc_Call_Outcome::NOT_SERVED);
  EXPECT_EQ(dispatch_bytes({12, 32, 0, 1}, &p), Rpc_Call_Outcome::MALFORMED);  // decoded before refused
  EXPECT_EQ(dispatch_bytes(bytes_of(pack_rpc_debug_clear_world())), Rpc_Call_Outcome::CALLED);
  EXPECT_EQ(seen.calls, 2);
}

TEST_F(RpcCallWire, CountedArgumentsStopAt4096) {
  install_recording_procedures();
  seen = {};
  // 20 terms decode whole; a count of 4097 or -1 is malformed before anything is read.
  Array<PlayerContractTerm> terms;
  for (int i = 0; i < 20; i++) array_add(terms, PlayerContractTerm{});
  EXPECT_EQ(dispatch_bytes(bytes_of(pack_rpc_propose_player_contract(1, 2, terms, 0))), Rpc_Call_Outcome::CALLED);
  EXPECT_EQ(seen.term_count, 20);
  for (u64 count : {u64(4097), u64(-1)}) {
    std::vector<u8> bytes = {12, 28, 0};
    for (int i = 0; i < 16; i++) bytes.push_back(0);
    std::vector<u8> c = le(count, 8);
    bytes.insert(bytes.end(), c.begin(), c.end());
    EXPECT_EQ(dispatch_bytes(bytes), Rpc_Call_Outcome::MALFORMED) << count;
  }
  // A 4096-byte chat text decodes; 4097 does not.
  for (s64 n : {4096, 4097}) {
    String text{n, static_cast<u8*>(temporary_alloc(size_t(n), 1))};
    std::memset(text.data, 'q', size_t(n));
    seen.chat.clear();
    Rpc_Call_Outcome got = dispatch_bytes(bytes_of(pack_rpc_send_global_chat(text)));
    EXPECT_EQ(got, n == 4096 ? Rpc_Call_Outcome::CALLED : Rpc_Call_Outcome::MALFORMED);
    EXPECT_EQ(seen.chat.size(), n == 4096 ? 4096u : 0u);
  }
  rpc_client_procedures = {};
}

}  // namespace rpc_call_wire_test
