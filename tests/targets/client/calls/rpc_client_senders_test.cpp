// The client's 50 senders on the wire: one row per call of the declaration, each sent through
// the real session to a stand-in server, measured against the wire forms (type byte, u16 id,
// arguments back to back) and decoded again by the server's dispatch of the same declaration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "call_capture.h"
#include "engine/strings.h"
#include "generated/records.h"
#include "generated/rpc_client_send.h"
#include "targets/client/calls/player_directory.h"
#include "targets/client/network/client_network.h"

namespace client_calls_testing {
namespace senders {

// Distinct sample values, so an argument written in the wrong place shows.
constexpr vec2l P{-3, 7};
constexpr vec2l Q{11, -13};
// No byte value occurs twice across these three, so swapped arguments and a reversed byte order
// both change the message.
constexpr u64 A = 0x0102030405060708ull;
constexpr u64 B = 0x1112131415161718ull;
constexpr u64 C = 0x2122232425262728ull;
// A negative and a positive amount, so a value cut short or widened without its sign does not
// compare equal.
constexpr s64 M = -4001;
constexpr s64 N = 5002;

// Terms differ by i, so sample_term(1) has value_a 101 and value_b -1. The text uses three bytes,
// yet its last byte is set to i + 1 as well: the whole fixed text travels, and a sender that
// stopped at text_length would show.
PlayerContractTerm sample_term(s64 i) {
  PlayerContractTerm term;
  term.kind = CONTRACT_TERM_KIND::TRIBUTE;
  term.value_a = 100 + i;
  term.value_b = -i;
  term.text_length = 3;
  std::memcpy(term.text, "abc", 3);
  term.text[255] = u8(i + 1);
  return term;
}
// Kept at namespace scope because the lambdas in the rows capture nothing and must reach their
// arguments without it.
const PlayerContractTerm two_terms[2] = {sample_term(0), sample_term(1)};

// The activities repeat 0, 1, 2, 3 through the day, so an hour shifted by one place shows.
PlayerTimetable sample_timetable() {
  PlayerTimetable t;
  t.schema_version = 1;
  for (s64 h = 0; h < 24; h++) t.slots[h] = QUORL_TIMETABLE_ACTIVITY(u8(h % 4));
  return t;
}
const PlayerTimetable timetable = sample_timetable();

// Describes one call twice, through its sender and as an argument record, so the bytes sent can be
// compared with bytes made independently of the sender. The size is a third, separate check.
struct Call_Row {
  RPC_CLIENT_ID id;
  const char* name;
  s64 expected_size;  // from the wire forms, counted by hand
  std::function<void(Socket_Peer*)> send;
  std::function<std::string()> expected_args;  // the same values as an argument record
};

// A row calls the call's sender and builds its argument record from the same values.
#define CALL(NAME, name, Name, size, ...)                                                   \
  Call_Row {                                                                                \
    RPC_CLIENT_ID::NAME, #name, size, [](Socket_Peer* peer) { send_rpc_##name(peer, __VA_ARGS__); }, \
        [] { return args_image(RpcClient##Name##Args{__VA_ARGS__}); }                         \
  }
// A call without arguments is its head alone: one type byte and a two byte id, 3 in total.
#define CALL_WITHOUT_ARGS(NAME, name) \
  Call_Row { RPC_CLIENT_ID::NAME, #name, 3, [](Socket_Peer* peer) { send_rpc_##name(peer); }, [] { return std::string(); } }

// Sizes add 3 bytes of head to the arguments: 16 for a vec2l, 8 for a 64 bit number or a vec2, 1
// for an enum or bool, and 8 for a count in front of text or an array. ASK_ORDER is 3 + 16 + 8 + 1
// + 8 + 8 = 44, and SEND_DIRECT_CHAT with "hi" is 3 + 8 + 8 + 2 = 21. The rows may stand in any
// order, since the tests look them up by id.
std::vector<Call_Row> call_rows() {
  return {
      CALL(ACCEPT_PLAYER_CONTRACT, accept_player_contract, AcceptPlayerContract, 11, A),
      CALL(APPLY_FOR_LOAN, apply_for_loan, ApplyForLoan, 27, M, N, 77),
      CALL(ASK_ORDER, ask_order, AskOrder, 44, P, A, ITEM_TYPE::FLOUR, M, N),
      CALL(BID_ORDER, bid_order, BidOrder, 44, Q, B, ITEM_TYPE::LOG, N, M),
      CALL(BREAK_PLAYER_CONTRACT, break_player_contract, BreakPlayerContract, 11, B),
      CALL(CANCEL_ORDER, cancel_order, CancelOrder, 36, P, A, ORDER_TYPE::BIDORDER, B),
      CALL(CRAFT_ORDER, craft_order, CraftOrder, 33, A, P, CRAFT_ORDER_TYPE::INFINITE, ITEM_TYPE::BREAD, -9),
      CALL_WITHOUT_ARGS(DEBUG_CLEAR_WORLD, debug_clear_world),
      CALL(DEBUG_CREATE_PLAYER, debug_create_player, DebugCreatePlayer, 14, string_view_of("ann")),
      CALL(DEBUG_PLACE_BUILT_EXCHANGE, debug_place_built_exchange, DebugPlaceBuiltExchange, 27, A, Q),
      CALL(DEBUG_SET_WORLD_CLOCK, debug_set_world_clock, DebugSetWorldClock, 19, 4321.5, -2.25),
      CALL(DEBUG_SPAWN_ENTITY, debug_spawn_entity, DebugSpawnEntity, 28, A, ENTITY_TYPE::PIG, P),
      CALL(DEBUG_SPAWN_ITEMS, debug_spawn_items, DebugSpawnItems, 36, B, ITEM_TYPE::AXE, M, Q),
      CALL(DEPLOY_CART, deploy_cart, DeployCart, 19, Q),
      CALL(DESUBSCRIBE_FROM_EXCHANGE, desubscribe_from_exchange, DesubscribeFromExchange, 27, P, C),
      CALL(EXCHANGE_DEPOSIT, exchange_deposit, ExchangeDeposit, 36, P, A, ITEM_TYPE::GOLD, N),
      CALL(EXCHANGE_WITHDRAW, exchange_withdraw, ExchangeWithdraw, 36, Q, B, ITEM_TYPE::ITEMCART, M),
      CALL(GATHER, gather, Gather, 35, P, Q),
      CALL(GET_ASK_ORDERS, get_ask_orders, GetAskOrders, 27, P, A),
      CALL(GET_BID_ORDERS, get_bid_orders, GetBidOrders, 27, Q, B),
      CALL_WITHOUT_ARGS(GET_ECONOMY_SNAPSHOT, get_economy_snapshot),
      CALL(GET_EXCHANGE_ITEMS, get_exchange_items, GetExchangeItems, 27, P, C),
      CALL_WITHOUT_ARGS(GET_LOAN_OFFER, get_loan_offer),
      CALL_WITHOUT_ARGS(GET_PLAYER_TIMETABLE, get_player_timetable),
      CALL_WITHOUT_ARGS(GET_PLAYER_TRADES, get_player_trades),
      CALL(GET_TRANSACTIONS, get_transactions, GetTransactions, 27, Q, A),
      CALL(PLACE_BLOCK, place_block, PlaceBlock, 21, P, BLOCK_TYPE::DOOR, WORKSHOP_TYPE::BAKERY),
      // 1 + 2 + 8 + 8 + 8 + 288 n + 8 with n = 2.
      CALL(PROPOSE_PLAYER_CONTRACT, propose_player_contract, ProposePlayerContract, 35 + 2 * 288, A, B,
           array_view(two_terms, 2), C),
      CALL(REAP_WHEATS, reap_wheats, ReapWheats, 35, Q, P),
      CALL(REJECT_PLAYER_CONTRACT, reject_player_contract, RejectPlayerContract, 11, C),
      CALL(REMOVE_CRAFT_ORDER, remove_craft_order, RemoveCraftOrder, 35, A, Q, B),
      CALL(REPAY_LOAN, repay_loan, RepayLoan, 19, C, M),
      CALL(ROUTE_CAMERA, route_camera, RouteCamera, 11, vec2{1.5f, -2.5f}),
      CALL(SAVE_CAMERA_POSITION, save_camera_position, SaveCameraPosition, 11, vec2{-8.25f, 3.0f}),
      CALL(SELECT_HUNT_TARGET, select_hunt_target, SelectHuntTarget, 11, A),
      CALL(SELECT_ORE, select_ore, SelectOre, 27, P, B),
      CALL(SELECT_TREE, select_tree, SelectTree, 27, Q, C),
      CALL(SEND_DIRECT_CHAT, send_direct_chat, SendDirectChat, 21, A, string_view_of("hi")),
      // The empty text is its count alone.
      CALL(SEND_GLOBAL_CHAT, send_global_chat, SendGlobalChat, 11, String{}),
      CALL(SEND_TRADE_RUN, send_trade_run, SendTradeRun, 36, A, P, B, ITEM_TYPE::RAWMEAT),
      CALL(SET_PLAYER_BLOCKED, set_player_blocked, SetPlayerBlocked, 12, B, true),
      CALL(SET_PLAYER_TIMETABLE, set_player_timetable, SetPlayerTimetable, 28, timetable),
      CALL(SPAWN_QUORL, spawn_quorl, SpawnQuorl, 19, P),
      CALL(SPAWN_ENTITY, spawn_entity, SpawnEntity, 20, ENTITY_TYPE::COW, Q),
      CALL(SPAWN_STOCKPILE, spawn_stockpile, SpawnStockpile, 35, P, Q),
      CALL(SPAWN_WHEATS, spawn_wheats, SpawnWheats, 35, Q, P),
      CALL(SUBSCRIBE_CHUNK, subscribe_chunk, SubscribeChunk, 19, P),
      CALL(SUBSCRIBE_TO_EXCHANGE, subscribe_to_exchange, SubscribeToExchange, 27, Q, A),
      CALL(UNSUBSCRIBE_CHUNK, unsubscribe_chunk, UnsubscribeChunk, 19, Q),
      CALL(GET_PLAYER_DIRECTORY_PAGE, get_player_directory_page, GetPlayerDirectoryPage, 11, C),
  };
}
#undef CALL
#undef CALL_WITHOUT_ARGS

// Turns the enum's own name into the form used by the senders. The character goes through unsigned
// char because tolower is undefined for negative values.
std::string lower_case_name(RPC_CLIENT_ID id) {
  std::string name;
  format_arg(name, id);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return name;
}

// Returns null both when no row has the id and when two do, so a caller's single null check covers
// a missing and a doubled row. The pointer is into the vector passed in, which must outlive it.
const Call_Row* row_for(const std::vector<Call_Row>& rows, RPC_CLIENT_ID id) {
  const Call_Row* found = nullptr;
  for (const Call_Row& row : rows) {
    if (row.id != id) continue;
    if (found) return nullptr;  // two rows for one call
    found = &row;
  }
  return found;
}

using Rpc_Client_Senders_Test = Client_Calls_Test;

// Every call of the declaration, in id order: one message each, of the counted size, with the
// head and the argument record's bytes, decoded by the server's dispatch into that call's slot.
TEST_F(Rpc_Client_Senders_Test, EveryCallOfTheDeclarationIsWrittenAndDecodesOnTheServer) {
  // Held in a local for the whole test, because in_order keeps pointers to these rows.
  const std::vector<Call_Row> rows = call_rows();
  // Call ids start at 1, so the count constant is one more than the number of calls. A call added
  // to the declaration without a row fails here.
  ASSERT_EQ(s64(rows.size()), RPC_CLIENT_ID_COUNT - 1);
  std::vector<const Call_Row*> in_order;
  for (s32 number = 1; number < RPC_CLIENT_ID_COUNT; number++) {
    const RPC_CLIENT_ID id = RPC_CLIENT_ID(number);
    const Call_Row* row = row_for(rows, id);
    ASSERT_NE(row, nullptr) << "no single row for call " << number;
    // Ties the row's name to the declaration's, so a row that pairs an id with another call's
    // sender is caught before its bytes are compared.
    ASSERT_EQ(lower_case_name(id), row->name) << "call " << number;
    in_order.push_back(row);
    // Sending in id order lets the message at position i be matched with the row at position i
    // below.
    row->send(client_session.server_peer);
  }
  const std::vector<std::string> sent = take_sent(s64(in_order.size()));
  // An assertion, since the loop reads sent by the index of in_order.
  ASSERT_EQ(sent.size(), in_order.size());

  for (size_t i = 0; i < in_order.size(); i++) {
    const Call_Row& row = *in_order[i];
    SCOPED_TRACE(row.name);
    const std::string& message = sent[i];
    const std::string args = row.expected_args();
    EXPECT_EQ(s64(message.size()), row.expected_size);
    EXPECT_EQ(message, rpc_head(row.id) + args);

    // Emptied for each message, so the one record expected below belongs to this row.
    recorded_calls.clear();
    // Now the server's side: the same bytes must reach exactly one handler, and the arguments it
    // was given must make the same image as the record.
    ASSERT_EQ(dispatch_captured(message), Rpc_Call_Outcome::CALLED);
    ASSERT_EQ(recorded_calls.size(), 1u);
    EXPECT_EQ(recorded_calls[0].id, row.id);
    EXPECT_EQ(recorded_calls[0].args, args);
  }
}

// The sizes and bytes the wire forms fix, checked byte by byte rather than against the codec.
TEST_F(Rpc_Client_Senders_Test, FixedFormsHaveTheirExactBytes) {
  const std::vector<Call_Row> rows = call_rows();
  // The order of these ids is the order of no_args below, which is matched by position.
  for (RPC_CLIENT_ID id : {RPC_CLIENT_ID::DEBUG_CLEAR_WORLD, RPC_CLIENT_ID::GET_ECONOMY_SNAPSHOT,
                           RPC_CLIENT_ID::GET_LOAN_OFFER, RPC_CLIENT_ID::GET_PLAYER_TIMETABLE,
                           RPC_CLIENT_ID::GET_PLAYER_TRADES}) {
    const Call_Row* row = row_for(rows, id);
    ASSERT_NE(row, nullptr);
    row->send(client_session.server_peer);
  }
  send_rpc_send_global_chat(client_session.server_peer, String{});
  send_rpc_set_player_timetable(client_session.server_peer, timetable);
  // The id's bytes count up from 1 when written low byte first, and the -1 turns into eight 0xff
  // bytes, so the order of bytes and the width of each argument can be read off the message.
  send_rpc_craft_order(client_session.server_peer, 0x0807060504030201ull, vec2l{1, -1}, CRAFT_ORDER_TYPE::MANY,
                       ITEM_TYPE::NONE, 0x01020304);

  // Five calls without arguments plus the chat, the timetable and the craft order.
  const std::vector<std::string> sent = take_sent(8);
  ASSERT_EQ(sent.size(), 8u);
  // The lengths are given because the messages contain zero bytes, at which a plain C string would
  // end. The id is written low byte first, so call 21 is 15 00.
  const std::string no_args[] = {std::string("\x0c\x08\x00", 3), std::string("\x0c\x15\x00", 3),
                                 std::string("\x0c\x17\x00", 3), std::string("\x0c\x18\x00", 3),
                                 std::string("\x0c\x19\x00", 3)};
  for (size_t i = 0; i < 5; i++) EXPECT_EQ(sent[i], no_args[i]) << "no-argument call " << i;
  // An empty text is an eight byte count of zero with nothing after it, 11 bytes in all.
  EXPECT_EQ(sent[5], std::string("\x0c\x27\x00", 3) + std::string(8, '\0'));

  // 3 bytes of head, 1 of schema version and 24 hours of one byte each. Hour h is therefore at 4 +
  // h.
  ASSERT_EQ(sent[6].size(), 28u);
  EXPECT_EQ(sent[6].substr(0, 3), std::string("\x0c\x2a\x00", 3));
  EXPECT_EQ(u8(sent[6][3]), 1u);  // schema version, then hour 0 first
  for (size_t h = 0; h < 24; h++) EXPECT_EQ(u8(sent[6][4 + h]), u8(h % 4)) << "hour " << h;

  // In order: head, player id, x = 1, y = -1, the craft order type, the item type and a four byte
  // amount, low byte first. That is 3 + 8 + 8 + 8 + 1 + 1 + 4 = 33, the size in the row for this
  // call.
  const std::string craft = std::string("\x0c\x07\x00", 3) + std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) +
                            std::string("\x01\0\0\0\0\0\0\0", 8) + std::string(8, '\xff') + std::string("\x01", 1) +
                            std::string("\x00", 1) + std::string("\x04\x03\x02\x01", 4);
  EXPECT_EQ(sent[7], craft);
}

// The proposal's terms: the count, then 288 bytes a term, then the superseded contract.
TEST_F(Rpc_Client_Senders_Test, ContractProposalIsThirtyFivePlus288BytesATerm) {
  std::vector<PlayerContractTerm> terms;
  for (s64 i = 0; i < 16; i++) terms.push_back(sample_term(i));
  // No terms, one term and sixteen, so both an empty array and one whose first and last terms
  // differ are covered.
  const s64 counts[] = {0, 1, 16};
  for (s64 n : counts) send_rpc_propose_player_contract(client_session.server_peer, A, B, array_view(terms.data(), n), C);
  const std::vector<std::string> sent = take_sent(3);
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    const s64 n = counts[i];
    SCOPED_TRACE(n);
    // The fixed 35 are the head (3), two ids (16), the count (8) and the superseded contract (8).
    // Sixteen terms make 35 + 4608 = 4643.
    ASSERT_EQ(s64(sent[i].size()), 35 + 288 * n);
    s64 count = -1;
    // The count follows the head and two ids: 3 + 8 + 8 = 19.
    std::memcpy(&count, sent[i].data() + 19, 8);
    EXPECT_EQ(count, n);
    u64 supersedes = 0;
    // The last field moves with the number of terms: it is at 27 for none, 315 for one and 4635
    // for sixteen.
    std::memcpy(&supersedes, sent[i].data() + 27 + 288 * n, 8);
    EXPECT_EQ(supersedes, C);
    // With no terms there is nothing to compare, and the index n - 1 would fall before the start
    // of the vector.
    if (n > 0) {
      EXPECT_EQ(0, std::memcmp(sent[i].data() + 27, &terms[0], 288));
      // The last term starts at 27 + 288 * 15 = 4347 when there are sixteen. A wrong stride
      // between terms would pass the check of the first term and fail here.
      EXPECT_EQ(0, std::memcmp(sent[i].data() + 27 + 288 * (n - 1), &terms[size_t(n - 1)], 288));
    }
  }
}

// Without a connection a sender writes nothing and the session stays as it was.
TEST_F(Rpc_Client_Senders_Test, DisconnectedSenderWritesNothing) {
  // Leaves the session without a server peer, so the senders below are called with a null peer.
  forget_server_peer();
  for (const Call_Row& row : call_rows()) row.send(client_session.server_peer);
  EXPECT_EQ(client_session.server_peer, nullptr);
  EXPECT_EQ(game_state, GAME_STATE::PLAYING);
  // Gives a message sent by mistake time to reach the server before its list is checked.
  pump_for(30);
  EXPECT_TRUE(server_->messages().empty());
}

// The lists of players ask for the directory's pages one at a time, each from where the last
// ended, until a page says there are no more; a new snapshot starts them again.
TEST_F(Rpc_Client_Senders_Test, TheDirectoryIsAskedForPageByPageWhileAListIsWanted) {
  // Collecting a list is what makes the client ask for a page, so the lists themselves are freed
  // unread.
  auto want = [] {
    Array<PlayerDirectoryEntry> recipients = collect_chat_recipients(0, heap_allocator());
    Array<PlayerDirectoryEntry> counterparties = collect_contract_counterparties(0, heap_allocator());
    array_free(recipients);
    array_free(counterparties);
  };
  // Plays the server's answer. The next value is the id to continue after, and 0 means this was
  // the last page.
  auto page = [](std::vector<u64> ids, u64 next) {
    Array<PlayerDirectoryEntry> entries;
    entries.allocator = heap_allocator();
    for (u64 id : ids) {
      PlayerDirectoryEntry entry;
      entry.id = player_id(id);
      array_add(entries, entry);
    }
    client_apply_player_directory_page(entries, next);
  };
  // The exact bytes of a request for the page after the given id.
  auto asked = [](u64 after) {
    return rpc_head(RPC_CLIENT_ID::GET_PLAYER_DIRECTORY_PAGE) + args_image(RpcClientGetPlayerDirectoryPageArgs{after});
  };
  client_player_directory_clear();
  // Two rounds build four lists, yet a single request may go out: while the first page is awaited,
  // further lists must not ask again.
  want();
  want();
  EXPECT_EQ(take_sent(1), (std::vector<std::string>{asked(0)})) << "one page on its way at a time";
  // The page ends at id 9 and says to go on from there, so the next request carries 9.
  page({5, 9}, 9);
  want();
  EXPECT_EQ(take_sent(1), (std::vector<std::string>{asked(9)}));
  // A next value of 0 ends the paging, so wanting the lists again sends nothing.
  page({12}, 0);
  want();
  EXPECT_TRUE(take_sent(0).empty());
  EXPECT_TRUE(player_directory_complete());
  // Ids 5, 9 and 12: a page adds to the directory, where a snapshot would replace it.
  EXPECT_EQ(player_directory.count(), 3);
  // Even an empty snapshot marks the directory incomplete again, and the next request starts from
  // 0.
  client_apply_player_directory_snapshot(Array<PlayerDirectoryEntry>{});
  EXPECT_FALSE(player_directory_complete());
  want();
  EXPECT_EQ(take_sent(1), (std::vector<std::string>{asked(0)}));
  // The directory is a global, so it is emptied here to keep its state out of later tests.
  client_player_directory_clear();
}

}  // namespace senders
}  // namespace client_calls_testing
