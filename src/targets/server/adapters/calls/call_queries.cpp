// Queries and exchange interest (see call_queries.h). State: main thread only.
#include "targets/server/adapters/calls/call_queries.h"

#include "engine/memory.h"
#include "game/block/block_getters.h"
#include "game/domain/player_timetable.h"
#include "game/domain/players.h"
#include "game/item/item_pool.h"
#include "game/simulation/market/economy_snapshot.h"
#include "game/simulation/market/exchange_market.h"
#include "game/simulation/market/trade_summary.h"
#include "game/simulation/players/player_loans.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "generated/rpc_server_send.h"
#include "targets/server/adapters/exchange/exchange_projection.h"
#include "targets/server/adapters/exchange/exchange_subscriptions.h"
#include "targets/server/adapters/replication/replication_audience.h"
#include "targets/server/adapters/sessions/client_context.h"
#include "targets/server/server_ports.h"

namespace call_queries {

using Interest = EXCHANGE_READ_INTEREST;

// Answers the client's read calls along two paths. Queries about the player build a snapshot in
// temporary storage and reply to the calling peer at once. Exchange calls go through
// exchange_interest_port, whose default route checks the arguments and the tile's simulation unit
// and hands over to serve_exchange_read_interest; that changes a subscription, or packs one
// snapshot and sends it by player id. The install function at the end connects the calls, the
// logout unsubscription and the pushed item snapshot.
f64 game_seconds_now() { return game_simulation.world_clock.elapsed_game_seconds; }

// The allocator is set before the first add, so the array grows in temporary storage. Nothing here
// frees it, and it must not be kept beyond the packet it is packed into.
template <typename T>
Array<T> temporary_array() {
  Array<T> array;
  array.allocator = temporary_allocator();
  return array;
}

// Orders marked removed wait in their table only for their row's delete; their subscribers
// have had the destroy already, so a snapshot leaves them out.
template <typename Order, typename Table>
Array<Order> live_orders(const Table* table) {
  Array<Order> orders = temporary_array<Order>();
  // A side without a table gives an empty list, so a snapshot is packed all the same.
  if (!table) return orders;
  for (const auto& entry : table->orders) {
    if (!entry.value->removed) array_add(orders, *entry.value);
  }
  return orders;
}

// The newest trades of each tradeable book, books in their fixed list order, each book's trades
// oldest first.
Array<Transaction> recent_transactions(Exchange* exchange) {
  Array<Transaction> trades = temporary_array<Transaction>();
  for (s32 i = 0; i < EXCHANGE_TRADEABLE_KIND_COUNT; i++) {
    const OrderBook* book = orderbook_set_get(&exchange->books, item_type_to_index(exchange_tradeable_kind_at(i)));
    // A tradeable kind without a book adds nothing and does not end the loop.
    if (!book) continue;
    // The newest trades sit at the end of the fillbook, so the window starts at count minus the
    // limit. If the limit were 50, a book of 120 would give entries 70 to 119, and a book of 20
    // would start at 0 and give all of them.
    const s64 first = book->fillbook.count > EXCHANGE_TRANSACTIONS_PER_BOOK
                          ? book->fillbook.count - EXCHANGE_TRANSACTIONS_PER_BOOK
                          : 0;
    for (s64 t = first; t < book->fillbook.count; t++) array_add(trades, book->fillbook[t]);
  }
  return trades;
}

// The owner's stacks in the exchange's slot order, each beside its slot record; a stack whose
// slot is no longer indexed (a destroyed one) is left out.
Packet pack_exchange_items(const Exchange* exchange, vec2l pos, u64 id, u64 owner_id) {
  Array<ItemStack> stacks = temporary_array<ItemStack>();
  Array<ItemSlot> slots = temporary_array<ItemSlot>();
  for (const ItemSlot& slot : exchange->item_slots.slots) {
    const ItemStack* stack = slot_get_stack(&slot);
    // Keeps other owners' stacks in the same exchange out of the packet, and passes over slots
    // without a stack.
    if (!stack || stack->owner_id != owner_id) continue;
    const ItemSlot* indexed = get_item_slot(stack->id);
    if (!indexed) continue;
    // Both arrays grow together and only after every check has passed, so stacks[i] and slots[i]
    // describe the same stack. An add moved above one of the checks would shift the pairs.
    array_add(stacks, *stack);
    array_add(slots, *indexed);
  }
  return pack_rpc_exchange_items_snapshot(pos, id, stacks, slots);
}

// Addresses the peer of the call itself, whereas the exchange snapshots are addressed by player id
// and can be sent without a call context.
void reply(const Client_Context& context, const Packet& packet) { server_send_packet(context.peer, &packet, 0); }

// Build, pack and send happen in one expression, so the snapshot's temporary arrays are not held
// after the reply.
void handle_rpc_get_player_trades(const Client_Context& context) {
  reply(context, pack_rpc_player_trades_snapshot(build_player_trade_snapshot(context.id, temporary_allocator())));
}

void handle_rpc_get_economy_snapshot(const Client_Context& context) {
  reply(context, pack_rpc_economy_snapshot(economy_build_snapshot(context.id, temporary_allocator(), game_seconds_now())));
}

// Both, offer first, also when the player has no loans: an empty list is still an answer.
void handle_rpc_get_loan_offer(const Client_Context& context) {
  reply(context, pack_rpc_loan_offer_snapshot(loan_calculate_offer(context.id)));
  reply(context, pack_rpc_loan_snapshot(player_loans_for_owner(context.id, temporary_allocator())));
}

void handle_rpc_get_player_timetable(const Client_Context& context) {
  // The snapshot is built from the player record, so a caller without one gets no answer.
  if (!context.player) return;
  reply(context, pack_rpc_player_timetable_snapshot(player_timetable_snapshot(context.player, game_seconds_now())));
}

// The exchange calls name the exchange by tile and id; the player is always the caller. Whether
// the interest was carried out is not reported back.
void rpc_get_bid_orders(const Client_Context& context, const RpcClientGetBidOrdersArgs& args) {
  exchange_interest_port.route(context.id, args.pos, args.id, Interest::BID_ORDERS);
}
void rpc_get_ask_orders(const Client_Context& context, const RpcClientGetAskOrdersArgs& args) {
  exchange_interest_port.route(context.id, args.pos, args.id, Interest::ASK_ORDERS);
}
void rpc_get_transactions(const Client_Context& context, const RpcClientGetTransactionsArgs& args) {
  exchange_interest_port.route(context.id, args.pos, args.id, Interest::TRANSACTIONS);
}
void rpc_get_exchange_items(const Client_Context& context, const RpcClientGetExchangeItemsArgs& args) {
  exchange_interest_port.route(context.id, args.pos, args.id, Interest::ITEMS);
}
void rpc_subscribe_to_exchange(const Client_Context& context, const RpcClientSubscribeToExchangeArgs& args) {
  exchange_interest_port.route(context.id, args.pos, args.id, Interest::SUBSCRIBE);
}
void rpc_desubscribe_from_exchange(const Client_Context& context, const RpcClientDesubscribeFromExchangeArgs& args) {
  exchange_interest_port.route(context.id, args.pos, args.id, Interest::UNSUBSCRIBE);
}

// A logout brings no call context, so the player is an argument here instead of coming from
// context.id.
void route_logout_unsubscribe(u64 player, vec2l pos, u64 exchange_id) {
  exchange_interest_port.route(player, pos, exchange_id, Interest::UNSUBSCRIBE);
}

}  // namespace call_queries

// Carries out one interest for one player. Returns false for a zero id or player, for NONE or an
// unhandled interest, and for an exchange that is not found or is destroyed. A subscription change
// returns true once it is made, while a read returns the result of the send. The source node plays
// no part in the lookup; it is only handed to that send.
bool serve_exchange_read_interest(u64 player, vec2l pos, u64 id, EXCHANGE_READ_INTEREST interest,
                                  const ServerNode* source) {
  using call_queries::Interest;
  if (id == 0 || player == 0 || interest == Interest::NONE) return false;
  Exchange* exchange = get_exchange_from_chunk_raw(pos, id);
  if (!exchange || has_flag(exchange->block.state, BLOCK_STATE::DESTROYED)) return false;
  Packet answer;
  switch (interest) {
    // The two subscription cases return directly because they have no packet; the read cases fill
    // answer and share the send after the switch.
    case Interest::UNSUBSCRIBE:
      server_unsubscribe_from_exchange(id, player);
      return true;
    case Interest::SUBSCRIBE:
      server_subscribe_to_exchange(id, exchange->block.pos, player);
      return true;
    case Interest::BID_ORDERS:
      // The order type has to be written out: it occurs only in the return type of live_orders, so
      // the compiler cannot deduce it from the table.
      answer = pack_rpc_bid_orders_snapshot(pos, id, call_queries::live_orders<BidOrder>(exchange->bid_orders));
      break;
    case Interest::ASK_ORDERS:
      answer = pack_rpc_ask_orders_snapshot(pos, id, call_queries::live_orders<AskOrder>(exchange->ask_orders));
      break;
    case Interest::TRANSACTIONS:
      answer = pack_rpc_transactions_snapshot(pos, id, call_queries::recent_transactions(exchange));
      break;
    case Interest::ITEMS:
      answer = call_queries::pack_exchange_items(exchange, pos, id, player);
      break;
    default:
      return false;
  }
  return packet_send_to_player_interest(answer, player, replication_tile_chunk(pos), source);
}

// The default route serves from this process. It requires a simulation unit that contains the
// tile's chunk before it looks for the exchange, and passes a null source node.
Exchange_Interest_Port default_exchange_interest_port() {
  Exchange_Interest_Port port;
  port.route = [](u64 player, vec2l pos, u64 id, EXCHANGE_READ_INTEREST interest) {
    // The upper bound relies on UNSUBSCRIBE having the highest value of the enum: an interest
    // added after it would be refused here before it reached the switch.
    if (player == 0 || id == 0 || interest == EXCHANGE_READ_INTEREST::NONE ||
        u8(interest) > u8(EXCHANGE_READ_INTEREST::UNSUBSCRIBE))
      return false;
    if (!find_simulation_unit_containing(replication_tile_chunk(pos), true)) return false;
    return serve_exchange_read_interest(player, pos, id, interest, nullptr);
  };
  return port;
}
// The procedures read route from this variable on each call, so assigning another port redirects
// the exchange reads, the subscriptions and the logout unsubscription together.
Exchange_Interest_Port exchange_interest_port = default_exchange_interest_port();
QUORLS_REGISTER_PORT(Exchange_Interest_Port, exchange_interest_port);

// Needs only the player record and no call context, so it can report a result outside the handling
// of a call; a null player is ignored.
void send_exchange_action_result(const Player* player, vec2l pos, u64 id, EXCHANGE_ACTION_RESULT result) {
  if (!player) return;
  packet_send_to_player_id(pack_rpc_exchange_action_result(pos, id, result), u64(player->id));
}

// Uses the same packing as the ITEMS read, so a push and a requested snapshot have the same form.
// The tile and id come from the exchange's own block, as there is no request to take them from.
void send_exchange_items_snapshot(const Exchange* exchange, u64 owner_id) {
  if (!exchange || owner_id == 0) return;
  const vec2l tile = exchange->block.pos;
  const Packet packet = call_queries::pack_exchange_items(exchange, tile, exchange->block.id, owner_id);
  packet_send_to_player_interest(packet, owner_id, replication_tile_chunk(tile), nullptr);
}

// Writes to three shared places: the client call table, the server parts port and the exchange
// replication port. It has to run before check_client_call_procedures, which would otherwise list
// the calls set here as missing.
void install_call_queries() {
  using namespace call_queries;
  rpc_client_procedures.get_player_trades = handle_rpc_get_player_trades;
  rpc_client_procedures.get_economy_snapshot = handle_rpc_get_economy_snapshot;
  rpc_client_procedures.get_loan_offer = handle_rpc_get_loan_offer;
  rpc_client_procedures.get_player_timetable = handle_rpc_get_player_timetable;
  rpc_client_procedures.get_bid_orders = rpc_get_bid_orders;
  rpc_client_procedures.get_ask_orders = rpc_get_ask_orders;
  rpc_client_procedures.get_transactions = rpc_get_transactions;
  rpc_client_procedures.get_exchange_items = rpc_get_exchange_items;
  rpc_client_procedures.subscribe_to_exchange = rpc_subscribe_to_exchange;
  rpc_client_procedures.desubscribe_from_exchange = rpc_desubscribe_from_exchange;
  // A logout's unsubscription takes the same road as the player's own.
  server_parts_port.route_exchange_unsubscribe = route_logout_unsubscribe;
  exchange_replication_port.send_items_snapshot = send_exchange_items_snapshot;
}
