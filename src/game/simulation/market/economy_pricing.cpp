// Daily pricing and GDP (see economy_pricing.h).
#include "game/simulation/market/economy_pricing.h"

#include "game/simulation/market/economy_config.h"
#include "game/simulation/market/economy_runtime.h"
#include "game/simulation/market/exchange_market.h"

namespace {

// Turns a day's trades, open quotes and earlier final prices into price rows per item kind, then
// values the day's production events with those rows to get GDP. economy_calculate_item_price
// works down its sources until one qualifies and hands the result to make_price, which derives the
// confidence from the source. Carrying reads economy_runtime.final_prices, so a day's final rows
// must be stored there before a later day is priced. An unpriced line or a total beyond s64 marks
// the GDP invalid but does not stop the calculation.
EconomicItemPrice make_price(const Type_Info* kind, s64 price, ECONOMIC_PRICE_SOURCE source, s64 eligible_volume,
                             s64 depth, s64 game_day, ECONOMIC_PRICE_STATUS status) {
  ECONOMIC_CONFIDENCE confidence =
      source == ECONOMIC_PRICE_SOURCE::MARKET_VWAP ? ECONOMIC_CONFIDENCE::QUALIFIED : ECONOMIC_CONFIDENCE::LOW;
  return EconomicItemPrice{kind, price, source, eligible_volume, depth, confidence, game_day, status};
}

// The epoch test matters on the day the accounting starts, where earlier trades share the same day
// number. A trade between one and the same id is left out, so nobody sets a price by trading with
// themselves.
bool trade_is_eligible(const Transaction& t, const Type_Info* kind, s64 game_day) {
  return t.item_type == kind && t.game_created >= economy_runtime.accounting_epoch &&
         economy_day_from_created(t.game_created) == game_day && t.volume > 0 && t.price > 0 &&
         t.buyer_id != t.seller_id;
}

// The best quote of one side: the highest bid or the lowest ask, the earliest on equal prices.
const EconomyOrderQuote* best_quote(const Type_Info* kind, bool is_bid) {
  const EconomyOrderQuote* best = nullptr;
  for (const EconomyOrderQuote& quote : economy_runtime.quotes) {
    // A quote without volume must not become the best price, as there would be no depth behind it.
    if (quote.item_type != kind || quote.is_bid != is_bid || quote.volume <= 0) continue;
    if (!best || (is_bid ? quote.price > best->price : quote.price < best->price)) best = &quote;
  }
  return best;
}

// Volumes are below 2^63 each, so no list of quotes can overflow this sum.
S128 depth_at(const Type_Info* kind, bool is_bid, s64 price) {
  S128 depth = 0;
  for (const EconomyOrderQuote& quote : economy_runtime.quotes) {
    if (quote.item_type == kind && quote.is_bid == is_bid && quote.volume > 0 && quote.price == price) depth += quote.volume;
  }
  return depth;
}

}  // namespace

// The high word must be the sign extension of the low one. 2^63 has high 0 but the top bit of low
// set, so it is refused; -1 has high -1 and all bits of low set, so it fits.
S128_Narrowed economy_checked_s128_to_s64(s128 value) {
  bool top = (value.low >> 63) != 0;
  if ((value.high == 0 && !top) || (value.high == -1 && top)) return {static_cast<s64>(value.low), true};
  return {};
}

Economy_Book_Midpoint economy_book_midpoint(const Type_Info* item_type, s64 minimum_depth) {
  const EconomyOrderQuote* bid = best_quote(item_type, true);
  const EconomyOrderQuote* ask = best_quote(item_type, false);
  // One owner holding both best quotes could pick the midpoint alone, so that book gives no price.
  // A crossed book gives none either, while equal bid and ask pass with a spread of 0.
  if (!bid || !ask || bid->owner_id == ask->owner_id || bid->price > ask->price) return {};
  // Depth counts all quotes at the best price, not just the one found. Bids of 30 and 20 at the
  // top against an ask of 40 give depths 50 and 40; a minimum of 40 is met, and the smaller side,
  // 40, is reported.
  S128 bid_depth = depth_at(item_type, true, bid->price);
  S128 ask_depth = depth_at(item_type, false, ask->price);
  if (bid_depth < minimum_depth || ask_depth < minimum_depth) return {};
  // Rounds towards the bid: the spread is not negative here.
  S128 spread = static_cast<S128>(ask->price) - bid->price;
  // With bid 100 and ask 105 the spread is 5, its half is cut to 2 and the midpoint is 102.
  // Working in 128 bits keeps the subtraction from overflowing for far apart prices.
  S128_Narrowed midpoint = economy_checked_s128_to_s64(static_cast<S128>(bid->price) + spread / 2);
  S128_Narrowed depth = economy_checked_s128_to_s64(bid_depth < ask_depth ? bid_depth : ask_depth);
  if (!midpoint.fits || !depth.fits) return {};
  return {midpoint.value, depth.value, true};
}

std::optional<EconomicItemPrice> economy_previous_final_price(const Type_Info* item_type, s64 before_day) {
  const EconomicItemPrice* found = nullptr;
  for (const EconomicItemPrice& price : economy_runtime.final_prices) {
    // The day must be strictly earlier, so pricing a day again never carries that day's own row.
    // The whole list is scanned, so it needs no sort order.
    if (price.item_type != item_type || price.game_day >= before_day) continue;
    if (!found || price.game_day > found->game_day) found = &price;
  }
  if (!found) return std::nullopt;
  return *found;
}

EconomicItemPrice economy_calculate_item_price(const Type_Info* item_type, s64 game_day, ECONOMIC_PRICE_STATUS status) {
  std::optional<EconomyItemConfig> config = economy_item_config(item_type);
  // A kind without a configuration still gets a row, priced 0, so the list built from these rows
  // keeps its full length.
  if (!config) return make_price(item_type, 0, ECONOMIC_PRICE_SOURCE::BASE, 0, 0, game_day, status);
  // A kind that cannot be traded stays at its base price; trades, quotes and earlier final prices
  // are not looked at.
  if (!exchange_item_is_tradeable(item_type)) {
    return make_price(item_type, config->base_price, ECONOMIC_PRICE_SOURCE::BASE, 0, 0, game_day, status);
  }
  Economy_Wide_Sum notional;
  Economy_Wide_Sum volume;
  // Null when the day has no trades; the loop condition then skips the loop and both sums stay 0.
  const Array<u64>* day_trades = economy_trade_ids_of_day(game_day);
  for (s64 i = 0; day_trades && i < day_trades->count; i++) {
    const EconomyTradeRecord* record = economy_runtime.trades.find((*day_trades)[i]);
    if (!record) continue;
    const Transaction& t = record->transaction;
    if (!trade_is_eligible(t, item_type, game_day)) continue;
    // Widening before the multiplication keeps the product exact: two positive s64 values multiply
    // to less than 2^126.
    notional.add(static_cast<S128>(t.price) * t.volume);
    volume.add(t.volume);
  }
  S128_Narrowed eligible = volume.narrowed();
  s64 eligible_volume = eligible.value;
  // The test for a volume above 0 protects the division even when the configured minimum is 0.
  // Example of the rounding: one unit at 10 and one at 11 give notional 21 and volume 2, so (21 +
  // 1) / 2 = 11.
  if (eligible.fits && eligible_volume > 0 && eligible_volume >= config->minimum_daily_volume && !notional.overflow) {
    // Rounded half up: floor((notional + floor(volume / 2)) / volume); the operands are positive.
    S128_Narrowed vwap = economy_checked_s128_to_s64((notional.value + volume.value / 2) / volume.value);
    if (vwap.fits && vwap.value > 0) {
      return make_price(item_type, vwap.value, ECONOMIC_PRICE_SOURCE::MARKET_VWAP, eligible_volume, 0, game_day, status);
    }
  }
  // Reached when the trades were too few or their sums did not fit. The rows below still report
  // the eligible volume, although their price does not come from it.
  Economy_Book_Midpoint book = economy_book_midpoint(item_type, config->minimum_quote_depth);
  if (book.ok) {
    return make_price(item_type, book.price, ECONOMIC_PRICE_SOURCE::BOOK_MIDPOINT, eligible_volume, book.depth, game_day, status);
  }
  if (std::optional<EconomicItemPrice> carried = economy_previous_final_price(item_type, game_day)) {
    return make_price(item_type, carried->price, ECONOMIC_PRICE_SOURCE::CARRIED, eligible_volume, 0, game_day, status);
  }
  return make_price(item_type, config->base_price, ECONOMIC_PRICE_SOURCE::BASE, eligible_volume, 0, game_day, status);
}

void economy_build_prices(s64 game_day, ECONOMIC_PRICE_STATUS status, Array<EconomicItemPrice>* destination) {
  for (s32 i = 0; i < ECONOMY_ITEM_COUNT; i++) {
    array_add(*destination, economy_calculate_item_price(economy_item_at(i), game_day, status));
  }
}

void economy_build_carried_prices(s64 game_day, Array<EconomicItemPrice>* destination) {
  for (s32 i = 0; i < ECONOMY_ITEM_COUNT; i++) {
    const Type_Info* kind = economy_item_at(i);
    std::optional<EconomyItemConfig> config = economy_item_config(kind);
    // Unlike economy_calculate_item_price, a kind without a configuration gets no row here, so
    // economy_find_price returns null for it.
    if (!config) continue;
    EconomicItemPrice price =
        make_price(kind, config->base_price, ECONOMIC_PRICE_SOURCE::BASE, 0, 0, game_day, ECONOMIC_PRICE_STATUS::FINAL);
    // The row starts as a base price and is changed only if an earlier final price exists. Its low
    // confidence needs no update, since carried and base rows share it.
    if (std::optional<EconomicItemPrice> previous = economy_previous_final_price(kind, game_day)) {
      price.price = previous->price;
      price.source = ECONOMIC_PRICE_SOURCE::CARRIED;
    }
    array_add(*destination, price);
  }
}

// The result points into the caller's list, so it must not be kept once that list grows or its
// storage goes away.
const EconomicItemPrice* economy_find_price(const Array<EconomicItemPrice>& prices, const Type_Info* item_type) {
  for (const EconomicItemPrice& price : prices) {
    if (price.item_type == item_type) return &price;
  }
  return nullptr;
}

EconomicGDP economy_calculate_gdp(s64 game_day, ECONOMIC_PRICE_STATUS status, const Array<EconomicItemPrice>& prices,
                                  bool partial) {
  Economy_Wide_Sum nominal_output, nominal_inputs, real_output, real_inputs;
  bool priced = true;
  s64 event_count = 0;
  for (const auto& entry : economy_runtime.production_events) {
    const EconomicProductionEvent& event = entry.value;
    if (economy_day_from_created(event.game_created) != game_day) continue;
    event_count++;
    // The count is clamped to 0..32 before it bounds the loop, so a bad count cannot read outside
    // the event's lines.
    s32 lines = event.line_count < 0 ? 0 : (event.line_count > 32 ? 32 : event.line_count);
    for (s32 i = 0; i < lines; i++) {
      const EconomicProductionLine& line = event.lines[i];
      const EconomicItemPrice* price = economy_find_price(prices, line.item_type);
      std::optional<EconomyItemConfig> real = economy_frozen_item_config(line.item_type);
      // One line without a price or frozen base price invalidates the whole day, as a sum lacking
      // it would look complete. The loop goes on so that event_count still covers the day.
      if (!price || !real) {
        priced = false;
        continue;
      }
      S128 nominal = static_cast<S128>(line.quantity) * price->price;
      S128 real_value = static_cast<S128>(line.quantity) * real->base_price;
      // Nominal values use the day's price and real ones the frozen base price. An output of 10 at
      // price 7 and base 5, made from 4 inputs at price 3 and base 2, adds 70 - 12 = 58 nominal
      // and 50 - 8 = 42 real.
      bool output = line.direction == ECONOMIC_FLOW_DIRECTION::OUTPUT;
      (output ? nominal_output : nominal_inputs).add(nominal);
      (output ? real_output : real_inputs).add(real_value);
    }
  }
  // The copies bring their overflow flags along and subtract merges in those of the inputs, so an
  // overflow on either side also spoils the value added. The value added may be negative.
  Economy_Wide_Sum nominal_added = nominal_output, real_added = real_output;
  nominal_added.subtract(nominal_inputs);
  real_added.subtract(real_inputs);

  EconomicGDP gdp{};
  gdp.game_day = game_day;
  gdp.event_count = event_count;
  gdp.partial = partial;
  gdp.status = status;
  // totals and fields are matched by index, so both lists must keep the same order.
  const Economy_Wide_Sum* totals[6] = {&nominal_output, &nominal_inputs, &nominal_added, &real_output, &real_inputs, &real_added};
  s64* fields[6] = {&gdp.nominal_output,     &gdp.nominal_inputs, &gdp.nominal_value_added,
                    &gdp.real_output,        &gdp.real_inputs,    &gdp.real_value_added};
  bool valid = priced;
  for (s32 i = 0; i < 6; i++) valid = valid && totals[i]->narrowed().fits;
  gdp.valid = valid;
  // All six fields are filled or none, so an invalid GDP never holds a mix of real figures and
  // untouched ones.
  if (valid) {
    for (s32 i = 0; i < 6; i++) *fields[i] = totals[i]->narrowed().value;
  }
  return gdp;
}

std::string_view economy_price_source_name(ECONOMIC_PRICE_SOURCE source) {
  switch (source) {
    case ECONOMIC_PRICE_SOURCE::BASE: return "base";
    case ECONOMIC_PRICE_SOURCE::CARRIED: return "carried";
    case ECONOMIC_PRICE_SOURCE::BOOK_MIDPOINT: return "midpoint";
    case ECONOMIC_PRICE_SOURCE::MARKET_VWAP: return "VWAP";
  }
  return "unknown";
}

std::string_view economy_price_status_name(ECONOMIC_PRICE_STATUS status) {
  // Any status other than FINAL reads as provisional.
  return status == ECONOMIC_PRICE_STATUS::FINAL ? "final" : "provisional";
}

std::string_view economy_confidence_name(ECONOMIC_CONFIDENCE confidence) {
  return confidence == ECONOMIC_CONFIDENCE::QUALIFIED ? "qualified" : "low";
}
