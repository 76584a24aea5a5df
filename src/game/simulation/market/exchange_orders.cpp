// Placing and cancelling orders (see exchange_operations.h).
#include "game/simulation/market/exchange_custody.h"
#include "game/simulation/market/exchange_matching.h"
#include "game/simulation/market/exchange_operations.h"
#include "game/domain/players.h"

namespace {

using Result = EXCHANGE_ACTION_RESULT;

// Places bids and asks and cancels them for their owner. Placement runs in a fixed order: check
// the request, reserve what backs the order (gold for a bid, goods for an ask), insert it into the
// book, then match it. A failed insert gives the whole reservation back. Cancellation only checks
// that the order is still live and belongs to the caller; taking it out of the book and releasing
// its backing is left to the matching code.
bool order_request_valid(Exchange* exchange, u64 owner_id, const Type_Info* item_type, s64 price, s64 volume) {
  return exchange && owner_id != 0 && get_player(owner_id) && volume > 0 && price > 0 && exchange_item_is_tradeable(item_type);
}

}  // namespace

bool exchange_bid_backing_fits(s64 price, s64 volume) {
  if (price <= 0 || volume <= 0) return false;
  // Divides instead of multiplying, so the test itself cannot overflow. For volume 4 the quotient
  // is 2305843009213693951: that price still passes, one more is refused.
  return static_cast<u64>(INT64_MAX) / static_cast<u64>(volume) >= static_cast<u64>(price);
}

Result exchange_place_bid(Exchange* exchange, u64 owner_id, const Type_Info* item_type, s64 price, s64 volume) {
  if (!order_request_valid(exchange, owner_id, item_type, price, volume) || !exchange_bid_backing_fits(price, volume)) {
    return Result::INVALID_REQUEST;
  }
  // Cannot overflow, as the check above bounds the product; price 5 and volume 10 reserve 50 gold.
  const s64 backing = price * volume;
  if (!reserve_exchange_asset(exchange, owner_id, &type_info_Gold, backing)) return Result::INSUFFICIENT_GOLD;
  BidOrder* bid = add_and_insert_bid(exchange, item_type_to_index(item_type), owner_id, price, volume);
  if (!bid) {
    release_exchange_asset(exchange, owner_id, &type_info_Gold, backing);
    return Result::INTERNAL_FAILURE;
  }
  // After a false answer the order is already freed and its remaining backing released, so bid
  // must not be read again and a release here would give the gold back twice.
  return match_and_update(exchange, bid) ? Result::OK : Result::INTERNAL_FAILURE;
}

// Asks reserve goods, not gold, so price x volume has no bound here.
Result exchange_place_ask(Exchange* exchange, u64 owner_id, const Type_Info* item_type, s64 price, s64 volume) {
  if (!order_request_valid(exchange, owner_id, item_type, price, volume)) return Result::INVALID_REQUEST;
  if (!reserve_exchange_asset(exchange, owner_id, item_type, volume)) return Result::INSUFFICIENT_ITEMS;
  AskOrder* ask = add_and_insert_ask(exchange, item_type_to_index(item_type), owner_id, price, volume);
  if (!ask) {
    release_exchange_asset(exchange, owner_id, item_type, volume);
    return Result::INTERNAL_FAILURE;
  }
  return match_and_update(exchange, ask) ? Result::OK : Result::INTERNAL_FAILURE;
}

Result exchange_cancel_order(Exchange* exchange, u64 owner_id, ORDER_TYPE order_type, u64 order_id) {
  if (!exchange || owner_id == 0 || !get_player(owner_id)) return Result::INVALID_REQUEST;
  switch (order_type) {
    case ORDER_TYPE::ASKORDER: {
      AskOrder* ask = get_ask_order(exchange, order_id);
      // A cancelled order stays in the table with its volume intact, so without the removed test a
      // second cancel would release the same backing again.
      if (!ask || ask->removed || ask->order.owner_id != owner_id) return Result::INVALID_REQUEST;
      cancel_ask_order(exchange, ask);
      return Result::OK;
    }
    case ORDER_TYPE::BIDORDER: {
      BidOrder* bid = get_bid_order(exchange, order_id);
      if (!bid || bid->removed || bid->order.owner_id != owner_id) return Result::INVALID_REQUEST;
      cancel_bid_order(exchange, bid);
      return Result::OK;
    }
    default: return Result::INVALID_REQUEST;
  }
}
