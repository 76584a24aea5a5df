#pragma once
// The exchange window's order ladder (asks above the spread line, bids below, one row per price
// level) and its order ticket (side, price and volume, total, Place).
// State: main thread only; the ticket's values live on the exchange record.
#include <string_view>
#include <vector>

#include "engine/base.h"
#include "engine/memory.h"
#include "generated/records.h"

// One price level of one side: the summed volume of the resting orders at that price.
struct ExchangeLevel {
  s64 price = 0;
  s64 volume = 0;
  bool operator==(const ExchangeLevel&) const = default;
};
// Built anew every frame in temporary storage.
using ExchangeLevels = std::vector<ExchangeLevel, Temporary_Std_Allocator<ExchangeLevel>>;

// Adds the volume to the level with this price, or appends a new level.
void exchange_add_level(ExchangeLevels& levels, s64 price, s64 volume);
// The levels of one side's orders of the item, highest price first (no two share a price).
ExchangeLevels exchange_bid_levels(const Exchange* exchange, const Type_Info* item);
ExchangeLevels exchange_ask_levels(const Exchange* exchange, const Type_Info* item);

// Draws the ladder of the exchange's view item in a container `id`, scrolling beyond max_height
// (0: no bound). A click on a level turns the ticket to the opposite side at its price.
void exchange_ui_ladder(Exchange* exchange, std::string_view id, f32 max_height);
// Draws the order ticket, its rows named after `id`; Place is enabled only when the local
// player's free (unreserved) gold or items at the exchange cover the order.
void exchange_ui_ticket(Exchange* exchange, std::string_view id);
