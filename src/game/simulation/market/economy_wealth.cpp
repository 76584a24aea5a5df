// Player and world wealth (see economy_wealth.h).
#include "game/simulation/market/economy_wealth.h"

#include <algorithm>

#include "game/simulation/market/economy_pricing.h"
#include "game/simulation/market/economy_runtime.h"

namespace {

// Values the holdings of economy_runtime at a given price list. For a player, Wealth_Builder
// gathers gold and one line per other kind, and its finish step prices the lines and sums them;
// the walking and the indexed entry points feed the same builder and differ only in how they find
// the holdings. The world's wealth is summed directly, without lines. A sum that does not fit s64
// or a kind without a price shows up as a cleared valid flag, not as an error.
bool holding_counts(const EconomyHolding& holding) {
  return holding.owner_id != 0 && holding.count > 0 && !has_flag(holding.state, ITEM_STATE::DESTROYED);
}

bool is_gold(const Type_Info* kind) { return item_type_to_index(kind) == ITEM_TYPE::GOLD; }

struct Wealth_Builder {
  EconomicWealthSnapshot snapshot{};
  bool invalid = false;

  Wealth_Builder(u64 owner_id, s64 game_day, ECONOMIC_PRICE_STATUS status, Allocator allocator) {
    snapshot.owner_id = player_id{owner_id};
    snapshot.game_day = game_day;
    snapshot.valid = true;
    snapshot.status = status;
    snapshot.lines.allocator = allocator;
  }

  // Adds `count` to `total` when the sum fits; otherwise the snapshot is invalid and `total` stays.
  void add_checked(s64& total, s64 count) {
    // Widened before the addition, so the sum itself cannot overflow and the check sees its true
    // value.
    S128_Narrowed sum = economy_checked_s128_to_s64(static_cast<S128>(total) + count);
    if (sum.fits) {
      total = sum.value;
    } else {
      invalid = true;
    }
  }

  void add(const EconomyHolding& holding) {
    if (is_gold(holding.item_type)) {
      // Gold is its own measure: it counts at face value, gets no line and needs no price.
      add_checked(snapshot.gold, holding.count);
      return;
    }
    // Merging into an existing line keeps one line per kind, so finish looks each price up once.
    for (EconomicWealthLine& line : snapshot.lines) {
      if (line.item_type == holding.item_type) {
        add_checked(line.quantity, holding.count);
        return;
      }
    }
    EconomicWealthLine line{};
    line.item_type = holding.item_type;
    line.quantity = holding.count;
    array_add(snapshot.lines, line);
  }

  // Call once, after the last add. A line that cannot be valued keeps its value of 0 and the loop
  // goes on, so the other lines still show their prices although the snapshot as a whole is
  // invalid.
  EconomicWealthSnapshot finish(const Array<EconomicItemPrice>& prices) {
    Economy_Wide_Sum non_gold;
    for (EconomicWealthLine& line : snapshot.lines) {
      const EconomicItemPrice* price = economy_find_price(prices, line.item_type);
      if (!price) {
        invalid = true;
        continue;
      }
      line.unit_price = price->price;
      line.price_source = price->source;
      S128_Narrowed value = economy_checked_s128_to_s64(static_cast<S128>(line.quantity) * price->price);
      if (!value.fits) {
        invalid = true;
        continue;
      }
      line.value = value.value;
      non_gold.add(value.value);
    }
    // Starts from a copy so the sum without gold survives: 3 units at 25 and 40 gold give a
    // non-gold value of 75 and a total of 115.
    Economy_Wide_Sum total = non_gold;
    total.add(snapshot.gold);
    S128_Narrowed non_gold_fit = non_gold.narrowed();
    S128_Narrowed total_fit = total.narrowed();
    snapshot.valid = !invalid && non_gold_fit.fits && total_fit.fits;
    if (snapshot.valid) {
      snapshot.non_gold_value = non_gold_fit.value;
      snapshot.total = total_fit.value;
    }
    return snapshot;
  }
};

struct Owned_Holding {
  u64 owner_id;
  const EconomyHolding* holding;
};

}  // namespace

EconomicWealthSnapshot economy_build_wealth(u64 owner_id, s64 game_day, ECONOMIC_PRICE_STATUS status,
                                            const Array<EconomicItemPrice>& prices, Allocator allocator) {
  Wealth_Builder builder(owner_id, game_day, status, allocator);
  for (const auto& entry : economy_runtime.holdings) {
    if (entry.value.owner_id == owner_id && holding_counts(entry.value)) builder.add(entry.value);
  }
  return builder.finish(prices);
}

// The index points into the runtime's holdings table, so use it up before the holdings change. The
// reservation counts every holding, which is an upper bound, as those that do not count are left
// out.
Economy_Holdings_By_Owner economy_index_holdings_by_owner() {
  Economy_Holdings_By_Owner index;
  index.holdings.allocator = temporary_allocator();
  array_reserve_exact(index.holdings, economy_runtime.holdings.count());
  for (const auto& entry : economy_runtime.holdings) {
    if (holding_counts(entry.value)) array_add(index.holdings, &entry.value);
  }
  // The sort must be stable: it keeps each owner's holdings in walk order, so the lines come out
  // in the same order as from economy_build_wealth.
  std::stable_sort(index.holdings.begin(), index.holdings.end(),
                   [](const EconomyHolding* a, const EconomyHolding* b) { return a->owner_id < b->owner_id; });
  return index;
}

EconomicWealthSnapshot economy_build_wealth_indexed(const Economy_Holdings_By_Owner& index, u64 owner_id, s64 game_day,
                                                    ECONOMIC_PRICE_STATUS status, const Array<EconomicItemPrice>& prices,
                                                    Allocator allocator) {
  Wealth_Builder builder(owner_id, game_day, status, allocator);
  // Needs the order by owner. With owners 2, 2, 5, 7 a search for 5 lands on the third entry; a
  // search for 3 lands there too, and the loop below ends at once because the owner differs.
  const EconomyHolding* const* first = std::lower_bound(
      index.holdings.begin(), index.holdings.end(), owner_id, [](const EconomyHolding* h, u64 owner) { return h->owner_id < owner; });
  for (const EconomyHolding* const* at = first; at != index.holdings.end() && (*at)->owner_id == owner_id; ++at) {
    if (owner_id != 0) builder.add(**at);
  }
  return builder.finish(prices);
}

Economy_World_Wealth economy_world_wealth(const Array<EconomicItemPrice>& prices) {
  Economy_Wide_Sum wealth, gold;
  bool priced = true;
  for (const auto& entry : economy_runtime.holdings) {
    const EconomyHolding& holding = entry.value;
    if (!holding_counts(holding)) continue;
    if (is_gold(holding.item_type)) {
      gold.add(holding.count);
      wealth.add(holding.count);
      continue;
    }
    const EconomicItemPrice* price = economy_find_price(prices, holding.item_type);
    if (!price) {
      // The walk goes on, so the returned sum covers the kinds that have a price, with valid
      // false.
      priced = false;
      continue;
    }
    // The product stays wide here; unlike a player's line, only the final sum has to fit s64.
    wealth.add(static_cast<S128>(holding.count) * price->price);
  }
  S128_Narrowed wealth_fit = wealth.narrowed();
  S128_Narrowed gold_fit = gold.narrowed();
  return {wealth_fit.value, gold_fit.value, priced && wealth_fit.fits && gold_fit.fits};
}

EconomicWealthSnapshot economy_copy_wealth(const EconomicWealthSnapshot& snapshot, Allocator allocator) {
  EconomicWealthSnapshot copy = snapshot;
  // The assignment above brings the plain fields over; the lines are reset and filled again, so
  // the copy's lines live in `allocator` whatever storage the source used.
  copy.lines = {};
  copy.lines.allocator = allocator;
  if (snapshot.lines.count > 0) {
    array_reserve_exact(copy.lines, snapshot.lines.count);
    for (const EconomicWealthLine& line : snapshot.lines) array_add(copy.lines, line);
  }
  return copy;
}

void economy_deinit_wealth(EconomicWealthSnapshot* snapshot) {
  if (!snapshot) return;
  array_free(snapshot->lines);
  *snapshot = {};
}
