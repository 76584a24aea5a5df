#pragma once
// Closed days in the runtime: final prices, daily records and daily player wealth. Once stored
// a closed day never changes; storing it again must give the same values.
// State: main thread only (economy_runtime).
#include "generated/records.h"

// Appends the price unless one for the day and kind is stored; a different stored price or
// source is a broken invariant.
void economy_store_final_price(const EconomicItemPrice& price);
// Appends the record unless one for the day is stored; a different value added is a broken
// invariant.
void economy_store_daily_record(const EconomicDailyRecord& record);
// Appends a copy (lines in long-lived storage) unless the owner already has an entry that day.
void economy_store_daily_player_wealth(s64 game_day, const EconomicWealthSnapshot& wealth);

// The first stored daily record of the day, or null.
const EconomicDailyRecord* economy_find_daily_record(s64 game_day);
// The first stored wealth of the owner on the day, or null.
const EconomicWealthSnapshot* economy_find_daily_player_wealth(u64 owner_id, s64 game_day);
// The owner's total on the greatest day below before_day that has an entry (first wins), or 0.
s64 economy_previous_closing_wealth(u64 owner_id, s64 before_day);
