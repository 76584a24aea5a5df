#pragma once
// Daily pricing: each kind's price for a day (market VWAP, book midpoint, carried final price or
// base price, in that order) and the day's GDP. Sums and products run in 128 bits and are
// narrowed to s64 only when they fit; a value that does not fit invalidates, never wraps.
// State: main thread only; reads economy_runtime and never changes it.
#include <optional>
#include <string_view>

#include "engine/array.h"
#include "generated/records.h"

// The 128-bit intermediates; `s128` (low, high) is their stored form.
using S128 = __int128;
inline s128 s128_from_wide(S128 value) {
  return s128{static_cast<u64>(static_cast<unsigned __int128>(value)), static_cast<s64>(value >> 64)};
}
// The value and true when it fits in s64 (high 0 with the top bit of low clear, or high -1 with
// it set); 0 and false otherwise.
struct S128_Narrowed {
  s64 value = 0;
  bool fits = false;
};
S128_Narrowed economy_checked_s128_to_s64(s128 value);
inline S128_Narrowed economy_checked_s128_to_s64(S128 value) { return economy_checked_s128_to_s64(s128_from_wide(value)); }

// A 128-bit running sum that remembers overflowing 128 bits, so an absurd total reads as "does
// not fit" instead of wrapping.
struct Economy_Wide_Sum {
  S128 value = 0;
  bool overflow = false;
  void add(S128 x) { overflow |= __builtin_add_overflow(value, x, &value); }
  void subtract(const Economy_Wide_Sum& x) {
    overflow |= x.overflow;
    overflow |= __builtin_sub_overflow(value, x.value, &value);
  }
  S128_Narrowed narrowed() const { return overflow ? S128_Narrowed{} : economy_checked_s128_to_s64(value); }
};

struct Economy_Book_Midpoint {
  s64 price = 0;
  s64 depth = 0;
  bool ok = false;
};

EconomicItemPrice economy_calculate_item_price(const Type_Info* item_type, s64 game_day, ECONOMIC_PRICE_STATUS status);
Economy_Book_Midpoint economy_book_midpoint(const Type_Info* item_type, s64 minimum_depth);
// Appends twelve prices in the economy item order, all with the given status.
void economy_build_prices(s64 game_day, ECONOMIC_PRICE_STATUS status, Array<EconomicItemPrice>* destination);
// Appends FINAL prices that carry each kind's last final price forward (base price without one).
void economy_build_carried_prices(s64 game_day, Array<EconomicItemPrice>* destination);
const EconomicItemPrice* economy_find_price(const Array<EconomicItemPrice>& prices, const Type_Info* item_type);
// The final price of the kind with the greatest day below before_day (first in list order).
std::optional<EconomicItemPrice> economy_previous_final_price(const Type_Info* item_type, s64 before_day);
EconomicGDP economy_calculate_gdp(s64 game_day, ECONOMIC_PRICE_STATUS status, const Array<EconomicItemPrice>& prices,
                                  bool partial);

std::string_view economy_price_source_name(ECONOMIC_PRICE_SOURCE source);
std::string_view economy_price_status_name(ECONOMIC_PRICE_STATUS status);
std::string_view economy_confidence_name(ECONOMIC_CONFIDENCE confidence);
