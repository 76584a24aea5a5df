// A player's trade summary (see trade_summary.h).
#include "game/simulation/market/trade_summary.h"

#include <algorithm>

#include "game/world/chunk.h"
#include "game/simulation/market/exchange_market.h"
#include "game/simulation/market/economy_runtime.h"
#include "game/simulation/world/simulation_units.h"

namespace {

// Builds a player's summary of open orders and past trades. Open orders come from a walk over the
// chunks and the two order tables of each exchange, past trades from the economy runtime. Both are
// copied entry by entry into the destination in walk order, and only the snapshot builder sorts
// and cuts them. Times are compared by their high word first and by the low word on a tie, and a
// newer time compares as smaller, which puts it at the front.
s32 time_recency_compare(const s128& a, const s128& b) {
  if (a.high != b.high) return a.high > b.high ? -1 : 1;
  if (a.low != b.low) return a.low > b.low ? -1 : 1;
  return 0;
}

// Serves both order tables, whose types differ, so the caller names the side. An exchange without
// the table adds nothing.
template <typename Table>
void collect_orders(u64 owner_id, const Exchange& exchange, Table* table, TRADE_SIDE side,
                    Array<PlayerOpenOrder>* destination) {
  if (!table) return;
  for (const auto& entry : table->orders) {
    const auto* order = entry.value;
    // The table keeps filled and cancelled orders until they are stored; they rest no more.
    if (order->order.owner_id != owner_id || order->removed) continue;
    PlayerOpenOrder out;
    out.exchange_pos = world_tile{exchange.block.pos};
    out.exchange_id = block_id{exchange.block.id};
    out.order_id = order->id;
    out.side = side;
    out.item_type = order->order.item_type;
    out.price = order->order.price;
    out.volume = order->order.volume;
    out.time = order->order.time;
    array_add(*destination, out);
  }
}

void collect_trade(u64 owner, u64 exchange_id, const Transaction& trade, Array<PlayerTradeRecord>* destination) {
  if (trade.buyer_id != owner && trade.seller_id != owner) return;
  PlayerTradeRecord out;
  out.exchange_id = block_id{exchange_id};
  out.item_type = trade.item_type;
  out.price = trade.price;
  out.volume = trade.volume;
  out.time = trade.time;
  // A self-trade is listed once, as a purchase.
  const bool bought = trade.buyer_id == owner;
  out.side = bought ? TRADE_SIDE::BID : TRADE_SIDE::ASK;
  // The other end of the trade. If player 7 buys from 9, player 7 gets BID with counterparty 9 and
  // player 9 gets ASK with counterparty 7; in a self-trade the counterparty is the player again.
  out.counterparty_id = player_id{bought ? trade.seller_id : trade.buyer_id};
  array_add(*destination, out);
}

template <typename Entry>
void newest_first_capped(Array<Entry>& list, s32 (*compare)(const Entry&, const Entry&)) {
  // Stable, so entries with equal times keep their walk order and the cut below does not choose
  // among them arbitrarily.
  std::stable_sort(list.begin(), list.end(), [compare](const Entry& a, const Entry& b) { return compare(a, b) < 0; });
  // Must follow the sort, or the cut would drop entries by walk order instead of age. Of 5000
  // entries the newest 4096 stay; only the count shrinks, the storage is not reallocated.
  if (list.count > PLAYER_TRADE_LIST_LIMIT) list.count = PLAYER_TRADE_LIST_LIMIT;
}

}  // namespace

void collect_player_open_orders(u64 owner_id, Array<PlayerOpenOrder>* destination) {
  for (Chunk& chunk : tilemap.chunk_storage) {
    // Exchanges of chunks another node simulates are that node's to list.
    if (!chunk.unit || !simulation_unit_runs(*chunk.unit)) continue;
    for (const Exchange& exchange : chunk.blocks._exchange) {
      // A destroyed exchange can still be in the chunk's list; its orders are left out.
      if (has_flag(exchange.block.state, BLOCK_STATE::DESTROYED)) continue;
      collect_orders(owner_id, exchange, exchange.bid_orders, TRADE_SIDE::BID, destination);
      collect_orders(owner_id, exchange, exchange.ask_orders, TRADE_SIDE::ASK, destination);
    }
  }
}

// Goes through every trade the economy runtime holds, so the cost grows with all trades and not
// just the player's. Unlike the open orders, these are not filtered by which units run here.
void collect_player_past_trades(u64 owner_id, Array<PlayerTradeRecord>* destination) {
  for (const auto& entry : economy_runtime.trades) {
    collect_trade(owner_id, entry.value.exchange_id, entry.value.transaction, destination);
  }
}

PlayerTradeSnapshot build_player_trade_snapshot(u64 owner_id, Allocator allocator) {
  PlayerTradeSnapshot snapshot;
  // Set before anything is collected, since the first append already takes memory from the array's
  // allocator.
  snapshot.open_orders.allocator = allocator;
  snapshot.past_trades.allocator = allocator;
  collect_player_open_orders(owner_id, &snapshot.open_orders);
  collect_player_past_trades(owner_id, &snapshot.past_trades);
  newest_first_capped(snapshot.open_orders, player_open_order_recency_compare);
  newest_first_capped(snapshot.past_trades, player_trade_record_recency_compare);
  return snapshot;
}

// A time with high 1 and low 0 is newer than one with high 0 and low 9, so it gives -1 and is
// listed first.
s32 player_open_order_recency_compare(const PlayerOpenOrder& a, const PlayerOpenOrder& b) {
  return time_recency_compare(a.time, b.time);
}

s32 player_trade_record_recency_compare(const PlayerTradeRecord& a, const PlayerTradeRecord& b) {
  return time_recency_compare(a.time, b.time);
}
