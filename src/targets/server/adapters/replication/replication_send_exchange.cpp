// Exchange orders, trades and craft orders to their audiences (see replication_send.h).
// Main thread only.
#include "game/simulation/market/exchange_market.h"
#include "generated/records_wire.h"
#include "networking/messages.h"
#include "networking/packet/packet.h"
#include "targets/server/adapters/exchange/exchange_projection.h"
#include "targets/server/adapters/exchange/exchange_subscriptions.h"
#include "targets/server/adapters/replication/replication_audience.h"
#include "targets/server/adapters/replication/replication_send.h"

namespace replication_send_exchange {

// Sends the records of exchanges and workshops and hooks the exchange ones up to the market. Order
// and trade packets name the exchange by tile and id, craft order packets name the workshop by id
// and tile. The public senders take one player, with 0 meaning everyone, while the
// committed-change functions further down look up the exchange's subscribers and call those
// senders once per player. Destroying an order is the exception, as that sender walks the
// subscribers itself. install_replication_exchange_senders puts the committed-change functions
// into the market's port.
void write_tile(Packet& packet, vec2l tile) {
  packet_write(packet, tile.x);
  packet_write(packet, tile.y);
}

// One player's interest in the exchange's chunk, or every logged-in player for player 0.
void send_to_exchange_audience(const Packet& packet, vec2l exchange_tile, u64 player_id) {
  if (player_id != 0) {
    packet_send_to_player_interest(packet, player_id, replication_tile_chunk(exchange_tile), nullptr);
  } else {
    packet_broadcast(packet);
  }
}

// Common writer for UPSERT and UPDATE. The layout is kind byte, tile, exchange id, order record.
// player_id is not written; it only selects the audience.
template <typename Kind>
void send_order(REPLICATION_TYPE replication, u8 order_kind, vec2l exchange_tile, u64 exchange_id, const Kind& order,
                u64 player_id) {
  Packet packet;
  packet_begin_replication(packet, replication, OBJECT_TYPE::ORDER);
  packet_write(packet, order_kind);
  write_tile(packet, exchange_tile);
  packet_write(packet, exchange_id);
  wire_write(packet, order);
  send_to_exchange_audience(packet, exchange_tile, player_id);
}

// One writer for all three craft order messages. With an order the full record follows the
// workshop's id and tile; with a null order just craft_order_id does. The audience is the
// workshop's chunk, with no player filter.
void send_craftorder(REPLICATION_TYPE replication, u64 workshop_id, vec2l workshop_tile, const CraftOrder* order,
                     u64 craft_order_id) {
  Packet packet;
  packet_begin_replication(packet, replication, OBJECT_TYPE::CRAFTORDER);
  packet_write(packet, workshop_id);
  write_tile(packet, workshop_tile);
  if (order) {
    wire_write(packet, *order);
  } else {
    packet_write(packet, craft_order_id);
  }
  packet_send_to_chunk_subscribers(packet, replication_tile_chunk(workshop_tile));
}

}  // namespace replication_send_exchange

// The kind byte is the caller's order_type cast to u8, whereas updates and destroys use the index
// taken from the record. ORDER_TYPE values and those indexes therefore have to agree, or one order
// would arrive under two kinds.
template <typename Kind>
void send_replication_init_order(ORDER_TYPE order_type, vec2l exchange_tile, u64 exchange_id, const Kind& order,
                                 u64 player_id) {
  replication_send_exchange::send_order(REPLICATION_TYPE::UPSERT, u8(order_type), exchange_tile, exchange_id, order,
                                        player_id);
}

template <typename Kind>
void send_replication_update_order(const Kind& order, vec2l exchange_tile, u64 exchange_id, u64 player_id) {
  replication_send_exchange::send_order(REPLICATION_TYPE::UPDATE, u8(order_type_to_index(order.order.order_type)),
                                        exchange_tile, exchange_id, order, player_id);
}

// Sends the order's id in place of its record. There is no player argument, as the audience is
// read from the exchange's subscription state.
template <typename Kind>
void send_replication_destroy_order(const Kind& order, vec2l exchange_tile, u64 exchange_id) {
  Packet packet;
  packet_begin_replication(packet, REPLICATION_TYPE::DESTROY, OBJECT_TYPE::ORDER);
  packet_write(packet, u8(order_type_to_index(order.order.order_type)));
  replication_send_exchange::write_tile(packet, exchange_tile);
  packet_write(packet, exchange_id);
  packet_write(packet, order.id);
  const ExchangeSubscriptionState* state = server_exchange_subscription_state(exchange_id, false);
  // No subscription state means no subscribers, so the finished packet is dropped.
  if (!state) return;
  for (u64 player : state->players) {
    // One packet is built and reused for each player, since nothing in it depends on the receiver.
    packet_send_to_player_interest(packet, player, replication_tile_chunk(exchange_tile), nullptr);
  }
}

#define QUORLS_INSTANTIATE_ORDER_SENDERS(Kind, name)                                                                 \
  template void send_replication_init_order<Kind>(ORDER_TYPE, vec2l, u64, const Kind&, u64);                        \
  template void send_replication_update_order<Kind>(const Kind&, vec2l, u64, u64);                                  \
  template void send_replication_destroy_order<Kind>(const Kind&, vec2l, u64);
// Instantiates the three order templates for each listed kind, so that callers elsewhere can link
// to them.
QUORLS_KINDS_ORDER(QUORLS_INSTANTIATE_ORDER_SENDERS)
#undef QUORLS_INSTANTIATE_ORDER_SENDERS

void send_replication_init_bid_order(vec2l exchange_tile, u64 exchange_id, const BidOrder& order, u64 player_id) {
  send_replication_init_order(ORDER_TYPE::BIDORDER, exchange_tile, exchange_id, order, player_id);
}
void send_replication_init_ask_order(vec2l exchange_tile, u64 exchange_id, const AskOrder& order, u64 player_id) {
  send_replication_init_order(ORDER_TYPE::ASKORDER, exchange_tile, exchange_id, order, player_id);
}

// Trades are sent as UPSERT only. As with orders, player_id 0 reaches everyone and another id only
// that player's interest in the exchange's chunk.
void send_replication_init_transaction(vec2l exchange_tile, u64 exchange_id, const Transaction& transaction,
                                       u64 player_id) {
  Packet packet;
  packet_begin_replication(packet, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::TRANSACTION);
  packet_write(packet, exchange_id);  // the id comes before the tile here
  replication_send_exchange::write_tile(packet, exchange_tile);
  wire_write(packet, transaction);
  replication_send_exchange::send_to_exchange_audience(packet, exchange_tile, player_id);
}

void send_replication_init_craftorder(u64 workshop_id, vec2l workshop_tile, const CraftOrder& order) {
  // The trailing 0 is not written, because a non-null order makes send_craftorder write the
  // record.
  replication_send_exchange::send_craftorder(REPLICATION_TYPE::UPSERT, workshop_id, workshop_tile, &order, 0);
}
void send_replication_update_craftorder(u64 workshop_id, vec2l workshop_tile, const CraftOrder& order) {
  replication_send_exchange::send_craftorder(REPLICATION_TYPE::UPDATE, workshop_id, workshop_tile, &order, 0);
}
// Takes an id rather than an order, so the order may already be gone. The null pointer is what
// selects the id-only form.
void send_replication_destroy_craftorder(u64 workshop_id, vec2l workshop_tile, u64 craft_order_id) {
  replication_send_exchange::send_craftorder(REPLICATION_TYPE::DESTROY, workshop_id, workshop_tile, nullptr,
                                             craft_order_id);
}

namespace replication_send_exchange {

// Committed order changes: CREATE and UPDATE to each subscriber of the exchange in list order,
// DESTROY through the destroy record's own audience, MOVE to nobody.
template <typename Kind>
void send_committed_order(Exchange* exchange, Kind* order, CommittedWorldOperation operation) {
  // Null when the lookup by id found nothing. This holds for DESTROY too, so the order must still
  // be in the exchange when its removal is reported.
  if (!order) return;
  const vec2l tile = exchange->block.pos;
  const u64 exchange_id = exchange->block.id;
  // Handled before the loop because send_replication_destroy_order has its own loop over the
  // subscribers. Called from inside this one, 3 subscribers would get 9 messages.
  if (operation == CommittedWorldOperation::DESTROY) {
    send_replication_destroy_order(*order, tile, exchange_id);
    return;
  }
  // Any other operation, MOVE among them, stops here before the subscribers are looked up.
  if (operation != CommittedWorldOperation::CREATE && operation != CommittedWorldOperation::UPDATE) return;
  const ExchangeSubscriptionState* state = server_exchange_subscription_state(exchange_id, false);
  if (!state) return;
  for (u64 player : state->players) {
    if (operation == CommittedWorldOperation::CREATE) {
      // The index is cast to ORDER_TYPE and back to u8 further down, so CREATE carries the same
      // kind byte that UPDATE writes from the record.
      send_replication_init_order(ORDER_TYPE(order_type_to_index(order->order.order_type)), tile, exchange_id, *order,
                                  player);
    } else {
      send_replication_update_order(*order, tile, exchange_id, player);
    }
  }
}

// The order type decides which of the exchange's lookups receives the id. A null exchange or any
// other type sends nothing.
void send_exchange_order(Exchange* exchange, ORDER_TYPE order_type, u64 order_id, CommittedWorldOperation operation) {
  if (!exchange) return;
  if (order_type == ORDER_TYPE::BIDORDER) send_committed_order(exchange, get_bid_order(exchange, order_id), operation);
  if (order_type == ORDER_TYPE::ASKORDER) send_committed_order(exchange, get_ask_order(exchange, order_id), operation);
}

// Builds and sends one packet per subscriber, in list order; an exchange without subscription
// state sends none.
void send_exchange_transaction(const Exchange* exchange, const Transaction& transaction) {
  if (!exchange) return;
  const ExchangeSubscriptionState* state = server_exchange_subscription_state(exchange->block.id, false);
  if (!state) return;
  for (u64 player : state->players) {
    send_replication_init_transaction(exchange->block.pos, exchange->block.id, transaction, player);
  }
}

}  // namespace replication_send_exchange

// Plain function pointers, so installing again changes nothing. Orders and trades that the market
// reports through the port reach clients only once this has run.
void install_replication_exchange_senders() {
  exchange_replication_port.send_order = replication_send_exchange::send_exchange_order;
  exchange_replication_port.send_transaction = replication_send_exchange::send_exchange_transaction;
}
