// Closed-day data of the runtime (see economy_closed_days.h).
#include "game/simulation/market/economy_closed_days.h"

#include "engine/assert.h"
#include "game/simulation/market/economy_config.h"
#include "game/simulation/market/economy_runtime.h"
#include "game/simulation/market/economy_wealth.h"

namespace {

// Keeps the prices, records and player wealth of finished days in lists of economy_runtime that
// this code only appends to. Each store looks for an existing entry first: prices and records
// assert that a repeat agrees, while repeated wealth is ignored. Wealth also has an index from day
// and owner to a list position, so its entries must not be removed or reordered.
template <typename T>
void add_long_lived(Array<T>& list, const T& value) {
  if (!list.allocator.allocate) list.allocator = heap_allocator();
  array_add(list, value);
}

}  // namespace

void economy_store_final_price(const EconomicItemPrice& price) {
  for (const EconomicItemPrice& stored : economy_runtime.final_prices) {
    if (stored.game_day != price.game_day || stored.item_type != price.item_type) continue;
    quorls_assert(stored.price == price.price && stored.source == price.source,
                  "attempted to mutate final economic price day=% item=% old=% new=%", price.game_day,
                  economy_item_name(price.item_type), stored.price, price.price);
    return;
  }
  add_long_lived(economy_runtime.final_prices, price);
}

// Only the nominal value added is compared; a repeat that differs elsewhere passes, and the first
// record stays.
void economy_store_daily_record(const EconomicDailyRecord& record) {
  if (const EconomicDailyRecord* stored = economy_find_daily_record(record.gdp.game_day)) {
    quorls_assert(stored->gdp.nominal_value_added == record.gdp.nominal_value_added, "attempted to mutate final GDP day=%",
                  record.gdp.game_day);
    return;
  }
  add_long_lived(economy_runtime.daily_records, record);
}

void economy_store_daily_player_wealth(s64 game_day, const EconomicWealthSnapshot& wealth) {
  Economy_Day_Owner key{game_day, static_cast<u64>(wealth.owner_id)};
  Table_Find_Or_Add<s64> slot = economy_runtime.daily_player_wealth_index.find_or_add(key);
  if (!slot.added) return;  // the first one stored wins
  *slot.value = economy_runtime.daily_player_wealth.count;
  add_long_lived(economy_runtime.daily_player_wealth,
                 EconomicDailyPlayerWealth{game_day, economy_copy_wealth(wealth, heap_allocator())});
}

const EconomicDailyRecord* economy_find_daily_record(s64 game_day) {
  for (const EconomicDailyRecord& record : economy_runtime.daily_records) {
    if (record.gdp.game_day == game_day) return &record;
  }
  return nullptr;
}

// The pointer leads into a growing list, so a later store may move the entry; use it at once
// instead of keeping it.
const EconomicWealthSnapshot* economy_find_daily_player_wealth(u64 owner_id, s64 game_day) {
  const s64* at = economy_runtime.daily_player_wealth_index.find(Economy_Day_Owner{game_day, owner_id});
  return at ? &economy_runtime.daily_player_wealth[*at].wealth : nullptr;
}

// With entries for days 3, 5 and 8, before_day 8 gives the total of day 5, as the limit itself is
// excluded. The 0 for no entry looks the same as a real total of 0.
s64 economy_previous_closing_wealth(u64 owner_id, s64 before_day) {
  const EconomicDailyPlayerWealth* found = nullptr;
  for (const EconomicDailyPlayerWealth& entry : economy_runtime.daily_player_wealth) {
    if (static_cast<u64>(entry.wealth.owner_id) != owner_id || entry.game_day >= before_day) continue;
    if (!found || entry.game_day > found->game_day) found = &entry;
  }
  return found ? found->wealth.total : 0;
}
