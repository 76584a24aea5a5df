// The command sink and the runtime action port, against a stand-in server: which call each
// command becomes, with which arguments, and when nothing is sent at all.
#include "targets/client/calls/command_sink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "call_capture.h"
#include "game/domain/game_commands.h"
#include "generated/records.h"
#include "targets/client/network/client_network.h"

namespace client_calls_testing {
namespace sink {

// The four coordinates all differ and each point mixes signs, so swapped points, swapped axes or a
// lost sign change the encoded bytes.
constexpr vec2l P{-5, 9};
constexpr vec2l Q{21, -34};
// The eight bytes of each id differ, and the high digit tells the ids apart. A truncated id, a
// wrong byte order or two ids in each other's place therefore cannot compare equal.
constexpr u64 A = 0xa1a2a3a4a5a6a7a8ull;
constexpr u64 B = 0xb1b2b3b4b5b6b7b8ull;
constexpr u64 C = 0xc1c2c3c4c5c6c7c8ull;

// The values depend on i, so terms that are reordered, repeated or dropped show up: i = 2 gives
// 15, -2 and the text "c". With i up to 15 the letter goes no further than "p".
PlayerContractTerm sample_term(s64 i) {
  PlayerContractTerm term;
  term.kind = CONTRACT_TERM_KIND::DURATION;
  term.value_a = 7 * i + 1;
  term.value_b = -i;
  term.text_length = 1;
  term.text[0] = u8('a' + i);
  return term;
}

// All sixteen terms are filled whatever term_count says, and the count is stored unchecked. Terms
// past the count thus hold real data that would be visible if it were sent, and the clamp test can
// pass counts such as 20 or -1.
GameCommand proposal(s64 term_count) {
  GameCommand command;
  command.type = GameCommandType::PROPOSE_PLAYER_CONTRACT;
  ProposePlayerContractCommand& p = command.propose_player_contract;
  p.liege_id = player_id(A);
  p.vassal_id = player_id(B);
  p.supersedes_contract_id = C;
  p.term_count = term_count;
  for (s64 i = 0; i < 16; i++) p.terms[i] = sample_term(i);
  return command;
}

// Encodes the expected record from the first sent_terms terms, which must be 0 to 16. The view
// points into the local command, so the encoding has to happen before the function returns. The
// superseded contract's id comes after the terms in the record.
std::string proposal_args(s64 sent_terms) {
  const GameCommand command = proposal(16);
  return args_image(RpcClientProposePlayerContractArgs{
      A, B, array_view(command.propose_player_contract.terms, sent_terms), C});
}

PlayerTimetable sample_timetable() {
  PlayerTimetable t;
  t.schema_version = 1;
  // The activities run 0, 1, 2, 3 and start over, since 5h and h leave the same remainder by 4:
  // hour 6 gives 30 % 4 = 2. Neighbouring hours differ, so a table shifted by one hour does not
  // match.
  for (s64 h = 0; h < 24; h++) t.slots[h] = QUORL_TIMETABLE_ACTIVITY(u8((h * 5) % 4));
  return t;
}

// The expected bytes are written out per row and not derived from the command, so an error in the
// translation cannot appear on both sides of the comparison.
struct Sink_Row {
  const char* name;
  GameCommand command;
  RPC_CLIENT_ID call;
  std::string args;  // the call's argument record, encoded
};

// One row per command type: the command as the interaction code builds it, and the call the
// server should receive for it. Item kinds go as their item numbers (Berry 1 ... ItemCart 12).
std::vector<Sink_Row> sink_rows() {
  const PlayerTimetable timetable = sample_timetable();
  // These three are filled by hand. The type and the payload member have to agree, and each
  // carries a different id, so that one reply taken for another is noticed.
  GameCommand accept, reject, breaking;
  accept.type = GameCommandType::ACCEPT_PLAYER_CONTRACT;
  accept.accept_player_contract.contract_id = A;
  reject.type = GameCommandType::REJECT_PLAYER_CONTRACT;
  reject.reject_player_contract.contract_id = B;
  breaking.type = GameCommandType::BREAK_PLAYER_CONTRACT;
  breaking.break_player_contract.contract_id = C;
  // The rows must stay in the order of the command types, because the test below expects row i to
  // have type i + 1. A command's fields and its call's fields are not always in the same order:
  // add_craft_order is built from P, A but its record starts with A, P, and cancel_craft_order
  // turns Q, B, C into B, Q, C.
  return {
      {"place_block", make_place_block_command(P, BLOCK_TYPE::BUSH, WORKSHOP_TYPE::MILL), RPC_CLIENT_ID::PLACE_BLOCK,
       args_image(RpcClientPlaceBlockArgs{P, BLOCK_TYPE::BUSH, WORKSHOP_TYPE::MILL})},
      {"sow_wheat_area", make_sow_wheat_area_command(P, Q), RPC_CLIENT_ID::SPAWN_WHEATS,
       args_image(RpcClientSpawnWheatsArgs{P, Q})},
      {"gather_berry_area", make_gather_berry_area_command(Q, P), RPC_CLIENT_ID::GATHER,
       args_image(RpcClientGatherArgs{Q, P})},
      {"mine_ore_target", make_mine_ore_target_command(P, A), RPC_CLIENT_ID::SELECT_ORE,
       args_image(RpcClientSelectOreArgs{P, A})},
      {"reap_wheat_area", make_reap_wheat_area_command(Q, P), RPC_CLIENT_ID::REAP_WHEATS,
       args_image(RpcClientReapWheatsArgs{Q, P})},
      {"cut_tree_target", make_cut_tree_target_command(Q, B), RPC_CLIENT_ID::SELECT_TREE,
       args_image(RpcClientSelectTreeArgs{Q, B})},
      {"hunt_target", make_hunt_target_command(C), RPC_CLIENT_ID::SELECT_HUNT_TARGET,
       args_image(RpcClientSelectHuntTargetArgs{C})},
      {"create_stockpile", make_create_stockpile_command(P, Q), RPC_CLIENT_ID::SPAWN_STOCKPILE,
       args_image(RpcClientSpawnStockpileArgs{P, Q})},
      {"add_craft_order", make_add_craft_order_command(P, A, CRAFT_ORDER_TYPE::MANY, &type_info_Flour, 40),
       RPC_CLIENT_ID::CRAFT_ORDER, args_image(RpcClientCraftOrderArgs{A, P, CRAFT_ORDER_TYPE::MANY, ITEM_TYPE::FLOUR, 40})},
      {"cancel_craft_order", make_cancel_craft_order_command(Q, B, C), RPC_CLIENT_ID::REMOVE_CRAFT_ORDER,
       args_image(RpcClientRemoveCraftOrderArgs{B, Q, C})},
      {"propose_player_contract", proposal(3), RPC_CLIENT_ID::PROPOSE_PLAYER_CONTRACT, proposal_args(3)},
      {"accept_player_contract", accept, RPC_CLIENT_ID::ACCEPT_PLAYER_CONTRACT,
       args_image(RpcClientAcceptPlayerContractArgs{A})},
      {"reject_player_contract", reject, RPC_CLIENT_ID::REJECT_PLAYER_CONTRACT,
       args_image(RpcClientRejectPlayerContractArgs{B})},
      {"break_player_contract", breaking, RPC_CLIENT_ID::BREAK_PLAYER_CONTRACT,
       args_image(RpcClientBreakPlayerContractArgs{C})},
      {"exchange_deposit", make_exchange_deposit_command(P, A, &type_info_Berry, 12), RPC_CLIENT_ID::EXCHANGE_DEPOSIT,
       args_image(RpcClientExchangeDepositArgs{P, A, ITEM_TYPE::BERRY, 12})},
      {"exchange_withdraw", make_exchange_withdraw_command(Q, B, &type_info_ItemCart, -3),
       RPC_CLIENT_ID::EXCHANGE_WITHDRAW, args_image(RpcClientExchangeWithdrawArgs{Q, B, ITEM_TYPE::ITEMCART, -3})},
      {"exchange_place_bid", make_exchange_place_bid_command(P, C, &type_info_Log, 250, 4), RPC_CLIENT_ID::BID_ORDER,
       args_image(RpcClientBidOrderArgs{P, C, ITEM_TYPE::LOG, 250, 4})},
      {"exchange_place_ask", make_exchange_place_ask_command(Q, A, &type_info_IronOreItem, 90, 8),
       RPC_CLIENT_ID::ASK_ORDER, args_image(RpcClientAskOrderArgs{Q, A, ITEM_TYPE::IRONOREITEM, 90, 8})},
      {"exchange_cancel_order", make_exchange_cancel_order_command(P, B, ORDER_TYPE::ASKORDER, C),
       RPC_CLIENT_ID::CANCEL_ORDER, args_image(RpcClientCancelOrderArgs{P, B, ORDER_TYPE::ASKORDER, C})},
      {"spawn_entity", make_spawn_entity_command(ENTITY_TYPE::QUORL, Q), RPC_CLIENT_ID::SPAWN_ENTITY,
       args_image(RpcClientSpawnEntityArgs{ENTITY_TYPE::QUORL, Q})},
      {"set_player_timetable", make_set_player_timetable_command(timetable), RPC_CLIENT_ID::SET_PLAYER_TIMETABLE,
       args_image(RpcClientSetPlayerTimetableArgs{timetable})},
      {"apply_for_loan", make_apply_for_loan_command(5000, 30, 180), RPC_CLIENT_ID::APPLY_FOR_LOAN,
       args_image(RpcClientApplyForLoanArgs{5000, 30, 180})},
      {"repay_loan", make_repay_loan_command(A, 75), RPC_CLIENT_ID::REPAY_LOAN, args_image(RpcClientRepayLoanArgs{A, 75})},
      {"deploy_cart", make_deploy_cart_command(Q), RPC_CLIENT_ID::DEPLOY_CART, args_image(RpcClientDeployCartArgs{Q})},
      {"send_trade_run", make_send_trade_run_command(C, P, A, &type_info_Bread), RPC_CLIENT_ID::SEND_TRADE_RUN,
       args_image(RpcClientSendTradeRunArgs{C, P, A, ITEM_TYPE::BREAD})},
  };
}

using Command_Sink_Test = Client_Calls_Test;

// Every command type becomes its one call, with the payload's fields in the call's order, and
// the server's dispatch reads it back into that call's slot.
TEST_F(Command_Sink_Test, EveryCommandTypeBecomesItsCall) {
  const std::vector<Sink_Row> rows = sink_rows();
  // Type 0 is NONE and has no row, hence the minus one. A new command type without a row here
  // fails at this line.
  ASSERT_EQ(s64(rows.size()), GAME_COMMAND_TYPE_COUNT - 1);
  for (size_t i = 0; i < rows.size(); i++) {
    // The first row has type 1. Together with the count above, this proves that no type is missing
    // or listed twice.
    ASSERT_EQ(u8(rows[i].command.type), u8(i + 1)) << rows[i].name;  // one row per type, in order
    EXPECT_TRUE(submit_game_command(&rows[i].command)) << rows[i].name;
  }
  // All commands are submitted first and collected together, so the messages are matched to the
  // rows by position and must arrive in the order they were submitted.
  const std::vector<std::string> sent = take_sent(s64(rows.size()));
  ASSERT_EQ(sent.size(), rows.size());
  for (size_t i = 0; i < rows.size(); i++) {
    SCOPED_TRACE(rows[i].name);
    // The comparison covers the whole message, so an extra byte at the end fails as well as a
    // wrong one.
    EXPECT_EQ(sent[i], rpc_head(rows[i].call) + rows[i].args);
    // Emptied on every pass, so that the single record expected below can only come from this
    // message.
    recorded_calls.clear();
    ASSERT_EQ(dispatch_captured(sent[i]), Rpc_Call_Outcome::CALLED);
    ASSERT_EQ(recorded_calls.size(), 1u);
    EXPECT_EQ(recorded_calls[0].id, rows[i].call);
    // The arguments the handler received, encoded again, must equal the row's bytes. This checks
    // the decoding side, which the byte comparison above does not touch.
    EXPECT_EQ(recorded_calls[0].args, rows[i].args);
  }
}

// Without a connection no known type is sent (nor queued for later); NONE and numbers past the
// last command are refused even while connected.
TEST_F(Command_Sink_Test, NothingIsSentWithoutAConnectionOrForAnUnknownType) {
  GameCommand unknown;
  // The values sit at the edges: NONE, the first number past the last command, and the largest a
  // byte can hold.
  for (u8 type : {u8(0), u8(GAME_COMMAND_TYPE_COUNT), u8(255)}) {
    unknown.type = GameCommandType(type);
    EXPECT_FALSE(submit_game_command(&unknown)) << "type " << int(type);
  }
  EXPECT_FALSE(submit_game_command(nullptr));

  forget_server_peer();
  // Every known type is tried, since each could have its own path to the connection. The commands
  // are the ones that return true in the test above, so the missing connection is what makes the
  // difference here.
  for (const Sink_Row& row : sink_rows()) EXPECT_FALSE(submit_game_command(&row.command)) << row.name;
  // Pumping gives a message that was queued in spite of the refusal the chance to go out, so that
  // the empty result below means something.
  pump_for(30);
  EXPECT_TRUE(take_sent(0).empty());
}

// The proposal's term count is clamped to 0..16; terms past it are not sent.
TEST_F(Command_Sink_Test, ContractTermsAreClampedToSixteen) {
  struct Case {
    s64 term_count;
    s64 sent_terms;
  };
  // Both limits are covered from outside and exactly: 20 becomes 16 and -1 becomes 0, while 16, 3
  // and 0 pass unchanged.
  const Case cases[] = {{20, 16}, {16, 16}, {3, 3}, {0, 0}, {-1, 0}};
  for (const Case& c : cases) {
    const GameCommand command = proposal(c.term_count);
    // A count out of range is corrected, not refused, so the submit still succeeds and one message
    // per case is expected.
    EXPECT_TRUE(submit_game_command(&command));
  }
  const std::vector<std::string> sent = take_sent(std::size(cases));
  ASSERT_EQ(sent.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].term_count);
    // With no terms the message is 35 bytes: the head of 3, three ids of 8, and 8 more that belong
    // to the list itself. Each term adds 288 whatever the length of its text, so 3 terms give 899
    // bytes and 16 give 4643.
    EXPECT_EQ(s64(sent[i].size()), 35 + 288 * cases[i].sent_terms);
    EXPECT_EQ(sent[i], rpc_head(RPC_CLIENT_ID::PROPOSE_PLAYER_CONTRACT) + proposal_args(cases[i].sent_terms));
  }
}

// An item kind reference goes as its item number; Empty, none and a kind of another family go
// as 0. Checked at the item byte of each command that carries a kind.
TEST_F(Command_Sink_Test, ItemKindsAreWrittenAsTheirItemNumbers) {
  struct Kind_Case {
    const Type_Info* kind;
    u8 number;
  };
  // Berry and ItemCart are the two ends of the item numbers and Pickaxe lies between them. Door
  // and BidOrder are kinds too, but not items, and must not leak a number from their own family.
  const Kind_Case kinds[] = {{&type_info_Berry, 1},  {&type_info_Pickaxe, 8}, {&type_info_ItemCart, 12},
                             {&type_info_Empty, 0},  {nullptr, 0},            {&type_info_Door, 0},
                             {&type_info_BidOrder, 0}};
  // The command and the offset of its item byte: head 3, then the fields before the item.
  struct Carrier {
    const char* name;
    std::function<GameCommand(const Type_Info*)> make;
    // Has to be kept in step with the call's argument record: a field added before the item moves
    // the byte that is checked.
    size_t item_offset;
  };
  // An id takes 8 bytes, a position 16 and the craft order's type 1. The item byte is therefore at
  // 28 for craft_order, at 27 for the four exchange commands and at 35 for trade_run, where two
  // ids and a position come first.
  const Carrier carriers[] = {
      {"craft_order", [](const Type_Info* k) { return make_add_craft_order_command(P, A, CRAFT_ORDER_TYPE::MANY, k, 1); },
       3 + 8 + 16 + 1},
      {"deposit", [](const Type_Info* k) { return make_exchange_deposit_command(P, A, k, 1); }, 3 + 16 + 8},
      {"withdraw", [](const Type_Info* k) { return make_exchange_withdraw_command(P, A, k, 1); }, 3 + 16 + 8},
      {"bid", [](const Type_Info* k) { return make_exchange_place_bid_command(P, A, k, 1, 1); }, 3 + 16 + 8},
      {"ask", [](const Type_Info* k) { return make_exchange_place_ask_command(P, A, k, 1, 1); }, 3 + 16 + 8},
      {"trade_run", [](const Type_Info* k) { return make_send_trade_run_command(A, P, B, k); }, 3 + 8 + 16 + 8},
  };
  // Six carriers times seven kinds give 42 messages. The reading loops below must nest in the same
  // way, since a message is matched to its case only by its place in the sequence.
  for (const Carrier& carrier : carriers)
    for (const Kind_Case& kind : kinds) {
      const GameCommand command = carrier.make(kind.kind);
      // A kind that has no item number does not stop the command: it is sent with 0 in the item
      // byte.
      EXPECT_TRUE(submit_game_command(&command));
    }
  const std::vector<std::string> sent = take_sent(s64(std::size(carriers) * std::size(kinds)));
  ASSERT_EQ(sent.size(), std::size(carriers) * std::size(kinds));
  size_t n = 0;
  for (const Carrier& carrier : carriers)
    for (const Kind_Case& kind : kinds) {
      const std::string& message = sent[n++];
      // The kind is null in one of the cases, so its name may be read only after this check.
      SCOPED_TRACE(std::string(carrier.name) + " " + (kind.kind ? kind.kind->name : "none"));
      // Stops the test before the index below could read past the end of a message that came out
      // too short.
      ASSERT_GT(message.size(), carrier.item_offset);
      EXPECT_EQ(u8(message[carrier.item_offset]), kind.number);
      recorded_calls.clear();
      // The number 0 is not refused at this stage either: the message decodes and its handler is
      // called, as for a real item.
      EXPECT_EQ(dispatch_captured(message), Rpc_Call_Outcome::CALLED);
    }
}

// The runtime action port: each a forward to its one call.
TEST_F(Command_Sink_Test, RuntimeActionsSendTheirCalls) {
  // These functions report no result to check, so the messages that arrive are the only evidence.
  // The four calls are matched by position.
  submit_debug_world_reset();
  submit_debug_world_clock_update(43200.0, 4.0);
  // Both coordinates are exact in binary, so the byte comparison below does not depend on
  // rounding.
  submit_camera_position_save(vec2{12.5f, -3.25f});
  submit_debug_spawn_quorl(vec2l{-40, 17});
  const std::vector<std::string> sent = take_sent(4);
  ASSERT_EQ(sent.size(), 4u);
  // The world reset has no arguments, so its message is the bare head and any byte after it would
  // fail the comparison.
  EXPECT_EQ(sent[0], rpc_head(RPC_CLIENT_ID::DEBUG_CLEAR_WORLD));
  EXPECT_EQ(sent[1], rpc_head(RPC_CLIENT_ID::DEBUG_SET_WORLD_CLOCK) +
                         args_image(RpcClientDebugSetWorldClockArgs{43200.0, 4.0}));
  EXPECT_EQ(sent[2], rpc_head(RPC_CLIENT_ID::SAVE_CAMERA_POSITION) +
                         args_image(RpcClientSaveCameraPositionArgs{vec2{12.5f, -3.25f}}));
  EXPECT_EQ(sent[3], rpc_head(RPC_CLIENT_ID::SPAWN_QUORL) + args_image(RpcClientSpawnQuorlArgs{vec2l{-40, 17}}));
}

}  // namespace sink
}  // namespace client_calls_testing
