// The economy runtime's lifecycle, day mapping and projections (see economy_runtime.h).
#include "game/simulation/market/economy_runtime.h"

#include <cmath>

#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/market/economy_config.h"
#include "game/simulation/market/economy_wealth.h"

// Holds the one shared economy state and keeps its lists in step with trades, quotes and item
// stacks. Initialization sets the days and the frozen prices; a reset empties everything, apart
// from the configuration if asked to keep it. Trades live in two tables, by id and by day, which
// must change together, so they are written through economy_project_transaction and emptied
// through economy_clear_trades.
EconomyRuntime economy_runtime;

namespace {

// The order id alone is not enough: exchange and side are also part of a quote's identity.
bool same_quote(const EconomyOrderQuote& quote, u64 exchange_id, u64 order_id, bool is_bid) {
  return quote.exchange_id == exchange_id && quote.order_id == order_id && quote.is_bid == is_bid;
}

}  // namespace

s64 economy_day_from_created(f64 game_seconds) {
  if (game_seconds < 0) return 0;
  // Days count from 1: second 0 is in day 1, and exactly one day's worth of seconds already
  // belongs to day 2. Day 0 is left for negative times.
  return static_cast<s64>(std::floor(game_seconds / ECONOMY_SECONDS_PER_DAY)) + 1;
}

void economy_initialize_runtime(s64 open_day, const Array<EconomyItemConfig>& frozen_prices, s64 first_day,
                                bool first_day_partial, f64 accounting_epoch) {
  EconomyRuntime& r = economy_runtime;
  // Must come before the frozen prices are chosen, as they fall back to this list.
  if (r.configs.count == 0) init_economy_config();
  r.accounting_epoch = accounting_epoch;
  r.open_day = open_day < 1 ? 1 : open_day;
  if (first_day >= 1) {
    r.first_day = first_day;
    r.first_day_partial = first_day_partial;
  } else {
    r.first_day = r.open_day;
    // Day n starts after n - 1 full days. With open day 3, an epoch later than two days' seconds
    // means the day's beginning was not accounted for, so it is partial.
    r.first_day_partial = accounting_epoch > static_cast<f64>(r.open_day - 1) * ECONOMY_SECONDS_PER_DAY;
  }
  if (!r.frozen_real_prices.allocator.allocate) r.frozen_real_prices.allocator = heap_allocator();
  // Emptied so that a second initialization replaces the entries. The caller must not pass this
  // same list as frozen_prices, since it would be empty before being read.
  r.frozen_real_prices.count = 0;
  const Array<EconomyItemConfig>& source = frozen_prices.count > 0 ? frozen_prices : r.configs;
  for (const EconomyItemConfig& config : source) array_add(r.frozen_real_prices, config);
  r.initialized = true;
}

void economy_reset_runtime(bool keep_config) {
  EconomyRuntime& r = economy_runtime;
  economy_clear_trades();
  r.holdings.clear();
  r.production_events.clear();
  r.quotes.count = 0;
  r.final_prices.count = 0;
  r.daily_records.count = 0;
  for (EconomicDailyPlayerWealth& entry : r.daily_player_wealth) {
    // Setting the count to 0 releases nothing inside the entries, so each wealth is released
    // first.
    economy_deinit_wealth(&entry.wealth);
    entry = {};
  }
  r.daily_player_wealth.count = 0;
  r.daily_player_wealth_index.clear();
  r.frozen_real_prices.count = 0;
  // An empty list makes the next economy_initialize_runtime load the configuration again.
  if (!keep_config) r.configs.count = 0;
  r.initialized = false;
  r.accounting_epoch = -1.0;
  r.open_day = 0;
  r.first_day = 0;
  r.first_day_partial = false;
}

void economy_project_transaction(u64 exchange_id, const Transaction& transaction) {
  if (transaction.id == 0) return;
  EconomyRuntime& r = economy_runtime;
  Table_Find_Or_Add<EconomyTradeRecord> slot = r.trades.find_or_add(transaction.id);
  const s64 day = economy_day_from_created(transaction.game_created);
  // The old day has to be read before the record is overwritten below. The 0 for a new trade is a
  // filler that the checks on slot.added keep from being used.
  const s64 previous_day = slot.added ? 0 : economy_day_from_created(slot.value->transaction.game_created);
  *slot.value = EconomyTradeRecord{exchange_id, transaction};
  // The id is already in the right day's list; adding it again would count the trade twice in the
  // VWAP.
  if (!slot.added && previous_day == day) return;
  if (!slot.added) {
    // A trade is written once; a changed time still leaves each id in exactly one day's list.
    if (Array<u64>* old_ids = r.trade_ids_by_day.find(previous_day)) {
      for (s64 i = 0; i < old_ids->count; i++) {
        // The last id fills the gap, so order is not kept: taking 5 out of 5, 8, 9 leaves 9, 8.
        // Pricing only sums over the list, so order does not matter.
        if ((*old_ids)[i] != transaction.id) continue;
        (*old_ids)[i] = (*old_ids)[old_ids->count - 1];
        old_ids->count--;
        break;
      }
    }
  }
  Table_Find_Or_Add<Array<u64>> ids = r.trade_ids_by_day.find_or_add(day);
  if (ids.added) ids.value->allocator = heap_allocator();
  array_add(*ids.value, transaction.id);
}

void economy_clear_trades() {
  EconomyRuntime& r = economy_runtime;
  // The lists are freed first, because they cannot be reached once the table is cleared.
  for (auto& entry : r.trade_ids_by_day) array_free(entry.value);
  r.trade_ids_by_day.clear();
  r.trades.clear();
}

// Null for a day that never had a trade; a day whose trades all moved away gives an empty list
// instead.
const Array<u64>* economy_trade_ids_of_day(s64 game_day) { return economy_runtime.trade_ids_by_day.find(game_day); }

void economy_project_quote(const EconomyOrderQuote& quote) {
  if (quote.order_id == 0 || economy_item_is_empty(quote.item_type)) return;
  Array<EconomyOrderQuote>& quotes = economy_runtime.quotes;
  for (EconomyOrderQuote& existing : quotes) {
    if (same_quote(existing, quote.exchange_id, quote.order_id, quote.is_bid)) {
      // Replacing in place keeps the quote's position, which decides between equal prices in
      // best_quote.
      existing = quote;
      return;
    }
  }
  if (!quotes.allocator.allocate) quotes.allocator = heap_allocator();
  array_add(quotes, quote);
}

void economy_remove_quote(u64 exchange_id, u64 order_id, bool is_bid) {
  Array<EconomyOrderQuote>& quotes = economy_runtime.quotes;
  for (s64 i = 0; i < quotes.count; i++) {
    if (!same_quote(quotes[i], exchange_id, order_id, is_bid)) continue;
    // Shifts the rest down instead of moving the last quote into the gap, because best_quote
    // prefers the earliest of equal prices.
    std::memmove(static_cast<void*>(quotes.data + i), quotes.data + i + 1, size_t(quotes.count - i - 1) * sizeof(EconomyOrderQuote));
    quotes.count--;
    return;
  }
}

void economy_project_holding(const ItemStack* stack) {
  if (!stack || stack->id == 0) return;
  // A destroyed or used up stack drops out of the holdings; otherwise the whole entry is replaced,
  // so a new owner or count takes effect at once.
  if (has_flag(stack->state, ITEM_STATE::DESTROYED) || stack->count <= 0) {
    economy_runtime.holdings.remove(stack->id);
    return;
  }
  economy_runtime.holdings.set(stack->id, EconomyHolding{stack->id, stack->owner_id, stack->item_type, stack->count, stack->state});
}

void economy_remove_holding(u64 item_stack_id) { economy_runtime.holdings.remove(item_stack_id); }

void economy_seed_holding(const EconomyHolding& holding) {
  // Unusable holdings are ignored here, and an entry already stored under that id stays, unlike in
  // economy_project_holding.
  if (holding.id == 0 || holding.count <= 0 || has_flag(holding.state, ITEM_STATE::DESTROYED)) return;
  economy_runtime.holdings.set(holding.id, holding);
}
