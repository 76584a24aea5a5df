#pragma once
// The exchange window's order ladder (asks above the spread line, bids below, one row per price
// level) and its order ticket (side, price and volume, total, Place).
// State: main thread only; the ticket's values live on the exchange record.
#include <string_view>

#include "engine/base.h"
#include "generated/records.h"

// Draws the ladder of the exchange's view item in a container `id`, scrolling beyond max_height.
void exchange_ui_ladder(Exchange* exchange, std::string_view id, f32 max_height);
// Draws the order ticket in a container `id`.
void exchange_ui_ticket(Exchange* exchange, std::string_view id);
