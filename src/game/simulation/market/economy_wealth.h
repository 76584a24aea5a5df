#pragma once
// Wealth: a player's holdings valued at a price list, the world's wealth and gold supply, and
// the copies the runtime keeps of closed days. Items of the world owner (0) count nowhere.
// State: main thread only; reads economy_runtime.holdings.
#include "engine/array.h"
#include "engine/memory.h"
#include "generated/records.h"

// The owner's gold, and one line per other kind in the order its first holding is met. Invalid
// (non-gold value and total 0, gold and lines kept) when a kind has no price or a sum overflows.
EconomicWealthSnapshot economy_build_wealth(u64 owner_id, s64 game_day, ECONOMIC_PRICE_STATUS status,
                                            const Array<EconomicItemPrice>& prices, Allocator allocator);

struct Economy_World_Wealth {
  s64 world_wealth = 0;
  s64 gold_supply = 0;
  bool valid = false;
};
Economy_World_Wealth economy_world_wealth(const Array<EconomicItemPrice>& prices);

EconomicWealthSnapshot economy_copy_wealth(const EconomicWealthSnapshot& snapshot, Allocator allocator);
// Frees the lines and zeroes every field.
void economy_deinit_wealth(EconomicWealthSnapshot* snapshot);

// The live holdings of every owner but 0, grouped by owner; within an owner in the order a walk
// of the holdings meets them. Lets a day close value every player with one walk.
struct Economy_Holdings_By_Owner {
  Array<const EconomyHolding*> holdings;  // sorted by owner, stable
};
// Builds the index in temporary storage.
Economy_Holdings_By_Owner economy_index_holdings_by_owner();
// economy_build_wealth over the index instead of a walk of every holding.
EconomicWealthSnapshot economy_build_wealth_indexed(const Economy_Holdings_By_Owner& index, u64 owner_id, s64 game_day,
                                                    ECONOMIC_PRICE_STATUS status, const Array<EconomicItemPrice>& prices,
                                                    Allocator allocator);
