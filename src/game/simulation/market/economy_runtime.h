#pragma once
// The node's economy runtime: accounting state, configuration, the projections of trades,
// quotes and holdings that pricing and wealth read, the open day's production events and the
// closed days. A cache of the store: every load resets and rebuilds it.
// State: main thread only (projections run after the tick's commit or during the store's load).
#include "engine/array.h"
#include "engine/hash_table.h"
#include "generated/records.h"

constexpr f64 ECONOMY_SECONDS_PER_DAY = 86400.0;

// Names one owner's closing wealth of one day.
struct Economy_Day_Owner {
  s64 game_day = 0;
  u64 owner_id = 0;
  bool operator==(const Economy_Day_Owner&) const = default;
};
struct Economy_Day_Owner_Hash {
  u64 operator()(const Economy_Day_Owner& key) const {
    return hash_mix_u64(hash_mix_u64(static_cast<u64>(key.game_day)) ^ key.owner_id);
  }
};

struct EconomyRuntime {
  bool initialized = false;
  f64 accounting_epoch = -1.0;  // game seconds; older trades and events are not accounted
  s64 open_day = 0;             // first day not yet closed (at least 1 once initialised)
  s64 first_day = 0;
  bool first_day_partial = false;
  s64 config_version = 0;
  Array<EconomyItemConfig> configs;
  Array<EconomyItemConfig> frozen_real_prices;
  Hash_Table<u64, EconomyTradeRecord> trades;  // transaction id; every trade ever made
  // The trade ids of each game day (of their game_created): a day's price reads only that day's
  // trades instead of the whole history, which grows with every day the world runs.
  Hash_Table<s64, Array<u64>> trade_ids_by_day;
  Array<EconomyOrderQuote> quotes;
  Hash_Table<u64, EconomyHolding> holdings;  // item stack id
  Hash_Table<u64, EconomicProductionEvent> production_events;
  Array<EconomicItemPrice> final_prices;
  Array<EconomicDailyRecord> daily_records;
  Array<EconomicDailyPlayerWealth> daily_player_wealth;  // each entry owns its lines
  // Position of each (day, owner) in daily_player_wealth: a year of closes for a thousand
  // players would otherwise scan the whole list once per player and day.
  Hash_Table<Economy_Day_Owner, s64, Economy_Day_Owner_Hash> daily_player_wealth_index;
};

extern EconomyRuntime economy_runtime;

// Negative seconds: day 0; otherwise floor(t / 86400) + 1, so day 1 starts at 0 s.
s64 economy_day_from_created(f64 game_seconds);

// Makes the runtime usable; only the store's load calls it.
void economy_initialize_runtime(s64 open_day, const Array<EconomyItemConfig>& frozen_prices, s64 first_day,
                                bool first_day_partial, f64 accounting_epoch);
// Back to uninitialised; the configuration stays when keep_config is set.
void economy_reset_runtime(bool keep_config);

// Projections of committed world changes (and of the store's load).
void economy_project_transaction(u64 exchange_id, const Transaction& transaction);
// Forgets every trade and the day index with them.
void economy_clear_trades();
// The ids of the trades created on the game day, or null.
const Array<u64>* economy_trade_ids_of_day(s64 game_day);
void economy_project_quote(const EconomyOrderQuote& quote);
void economy_remove_quote(u64 exchange_id, u64 order_id, bool is_bid);
void economy_project_holding(const ItemStack* stack);
void economy_remove_holding(u64 item_stack_id);
void economy_seed_holding(const EconomyHolding& holding);

