#pragma once
// The price history tooltip a hovered item cell arms, and the chart axis steps.
// A table cell only records which item is hovered; the tooltip is drawn later in the same frame
// by the shell's UI pass, so it shows exactly in the frames in which a cell is hovered.
// State: main thread only.
#include <string_view>

#include "engine/array.h"
#include "engine/base.h"
#include "engine/math.h"
#include "engine/memory.h"
#include "generated/records.h"

extern const Type_Info* price_history_hover_item;
extern bool price_history_hover_requested;

inline constexpr vec4 PRICE_HISTORY_SERIES_COLOUR{0.749f, 0.541f, 0.165f, 1.0f};

// One cell of the current table row showing `label`; hovered, it arms the tooltip for `item`
// (the last hovered cell of a frame wins).
void price_history_item_cell(std::string_view label, const Type_Info* item);
// The item's points of the presented economy snapshot in stored order; empty without a valid
// snapshot. The caller frees the array.
Array<EconomicPricePoint> economy_price_series_for_item(const Type_Info* item, Allocator allocator);
// Draws the tooltip beside the mouse when a cell armed it this frame, and disarms it.
void price_history_tooltip_ui();

// The tick step of a chart axis covering `span`: prices, and sums of money.
s64 price_axis_step(s64 span);
s64 money_axis_step(s64 span);

// Makes the shell draw the tooltip in its UI pass.
void install_price_history_tooltip();
