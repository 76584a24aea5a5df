/*
 * Captures the RPC calls a client sends and turns them back into values a test can compare. SetUp
 * fills the global rpc_client_procedures with recording procedures and logs the client in to a
 * fake server; take_sent then collects the raw messages, and dispatch_captured runs one through
 * the server's dispatch, whose procedure appends the call to recorded_calls. The table and the
 * vector are both global, so SetUp and TearDown reset them around each test.
 */
#include "call_capture.h"

#include <cstring>

#include "engine/memory.h"

namespace client_calls_testing {

std::vector<Recorded_Call> recorded_calls;

void install_recording_procedures() {
  Rpc_Client_Procedures& p = rpc_client_procedures;
// The argument type is deduced from the slot being assigned, so an entry needs only its field and
// its id. The two must name the same call, or the record carries the wrong id. Calls without
// arguments have a different signature and go through RECORD0.
#define RECORD(name, NAME) p.name = record_call<RPC_CLIENT_ID::NAME>;
#define RECORD0(name, NAME) p.name = record_call_without_args<RPC_CLIENT_ID::NAME>;
  RECORD(accept_player_contract, ACCEPT_PLAYER_CONTRACT)
  RECORD(apply_for_loan, APPLY_FOR_LOAN)
  RECORD(ask_order, ASK_ORDER)
  RECORD(bid_order, BID_ORDER)
  RECORD(break_player_contract, BREAK_PLAYER_CONTRACT)
  RECORD(cancel_order, CANCEL_ORDER)
  RECORD(craft_order, CRAFT_ORDER)
  RECORD0(debug_clear_world, DEBUG_CLEAR_WORLD)
  RECORD(debug_create_player, DEBUG_CREATE_PLAYER)
  RECORD(debug_place_built_exchange, DEBUG_PLACE_BUILT_EXCHANGE)
  RECORD(debug_set_world_clock, DEBUG_SET_WORLD_CLOCK)
  RECORD(debug_spawn_entity, DEBUG_SPAWN_ENTITY)
  RECORD(debug_spawn_items, DEBUG_SPAWN_ITEMS)
  RECORD(deploy_cart, DEPLOY_CART)
  RECORD(desubscribe_from_exchange, DESUBSCRIBE_FROM_EXCHANGE)
  RECORD(exchange_deposit, EXCHANGE_DEPOSIT)
  RECORD(exchange_withdraw, EXCHANGE_WITHDRAW)
  RECORD(gather, GATHER)
  RECORD(get_ask_orders, GET_ASK_ORDERS)
  RECORD(get_bid_orders, GET_BID_ORDERS)
  RECORD0(get_economy_snapshot, GET_ECONOMY_SNAPSHOT)
  RECORD(get_exchange_items, GET_EXCHANGE_ITEMS)
  RECORD0(get_loan_offer, GET_LOAN_OFFER)
  RECORD0(get_player_timetable, GET_PLAYER_TIMETABLE)
  RECORD0(get_player_trades, GET_PLAYER_TRADES)
  RECORD(get_transactions, GET_TRANSACTIONS)
  RECORD(place_block, PLACE_BLOCK)
  RECORD(propose_player_contract, PROPOSE_PLAYER_CONTRACT)
  RECORD(reap_wheats, REAP_WHEATS)
  RECORD(reject_player_contract, REJECT_PLAYER_CONTRACT)
  RECORD(remove_craft_order, REMOVE_CRAFT_ORDER)
  RECORD(repay_loan, REPAY_LOAN)
  RECORD(route_camera, ROUTE_CAMERA)
  RECORD(save_camera_position, SAVE_CAMERA_POSITION)
  RECORD(select_hunt_target, SELECT_HUNT_TARGET)
  RECORD(select_ore, SELECT_ORE)
  RECORD(select_tree, SELECT_TREE)
  RECORD(send_direct_chat, SEND_DIRECT_CHAT)
  RECORD(send_global_chat, SEND_GLOBAL_CHAT)
  RECORD(send_trade_run, SEND_TRADE_RUN)
  RECORD(set_player_blocked, SET_PLAYER_BLOCKED)
  RECORD(set_player_timetable, SET_PLAYER_TIMETABLE)
  RECORD(spawn_quorl, SPAWN_QUORL)
  RECORD(spawn_entity, SPAWN_ENTITY)
  RECORD(spawn_stockpile, SPAWN_STOCKPILE)
  RECORD(spawn_wheats, SPAWN_WHEATS)
  RECORD(subscribe_chunk, SUBSCRIBE_CHUNK)
  RECORD(subscribe_to_exchange, SUBSCRIBE_TO_EXCHANGE)
  RECORD(unsubscribe_chunk, UNSUBSCRIBE_CHUNK)
  RECORD(get_player_directory_page, GET_PLAYER_DIRECTORY_PAGE)
#undef RECORD
#undef RECORD0
}

// The id is split by hand, low byte first: an id of 0x0102 would give the type byte, then 0x02,
// then 0x01.
std::string rpc_head(RPC_CLIENT_ID id) {
  const u16 number = u16(id);
  std::string head(3, '\0');
  head[0] = char(u8(PACKET_TYPE::RPC));
  head[1] = char(number & 0xff);
  head[2] = char(number >> 8);
  return head;
}

Rpc_Call_Outcome dispatch_captured(const std::string& message) {
  Packet packet;
  init_packet_to_read(packet, message.data(), s64(message.size()));
  PACKET_TYPE type{};
  if (!packet_read(packet, &type) || type != PACKET_TYPE::RPC) return Rpc_Call_Outcome::MALFORMED;
  RPC_CLIENT_ID id{};
  if (!read_rpc_client_id(packet, &id)) return Rpc_Call_Outcome::MALFORMED;
  const Client_Context context;
  return dispatch_rpc_client(packet, id, context);
}

void Client_Calls_Test::SetUp() {
  Client_Session_Test::SetUp();
  // A fatal assertion in the base SetUp only returns from that function, so it has to be checked
  // for here before a server is added.
  if (HasFatalFailure()) return;
  recorded_calls.clear();
  rpc_client_procedures = Rpc_Client_Procedures{};
  install_recording_procedures();
  server_ = &add_server();
  ASSERT_TRUE(start_client({server_->address()}));
  ASSERT_TRUE(log_in(*server_));
  // The handshake's own messages are not the calls under test.
  server_->take_messages();
}

void Client_Calls_Test::TearDown() {
  rpc_client_procedures = Rpc_Client_Procedures{};
  recorded_calls.clear();
  Client_Session_Test::TearDown();
}

std::vector<std::string> Client_Calls_Test::take_sent(s64 count) {
  // Counts without taking, so the messages stay at the server while the wait polls.
  const auto rpc_count = [&] {
    s64 n = 0;
    for (const std::string& m : server_->messages())
      if (!m.empty() && u8(m[0]) == u8(PACKET_TYPE::RPC)) n++;
    return n;
  };
  pump_until([&] { return rpc_count() >= count; });
  // The wait above ends as soon as enough messages are in; without this pause a surplus call could
  // be missed.
  pump_for(20);
  std::vector<std::string> out;
  // Taking empties the server's list, so messages of other types are dropped here. The result may
  // be shorter or longer than count, and callers must check its size.
  for (std::string& m : server_->take_messages())
    if (!m.empty() && u8(m[0]) == u8(PACKET_TYPE::RPC)) out.push_back(std::move(m));
  return out;
}

}  // namespace client_calls_testing
