// Order matching on an exchange book (a four-wide heap of price levels that knows each level's
// place, a price index once a side is deep, orders in first-in, first-out lists) beside a
// std::map-based book doing the same matches, with 10, 1,000 and 10,000 ask levels. Each step is one arriving bid of one unit: it joins the bid
// side, takes a unit from the best ask (freeing that order, and its level, when they empty)
// and leaves filled; then one new ask of one unit arrives at the best ask price plus an offset
// drawn from [0, levels), joining its level or making a new one. Asks are eaten from the front
// and arrive over the whole window, so the book keeps close to its level count (the "levels"
// counter shows it at the end) instead of collapsing onto a few high prices.
// The cancel benchmarks take a resting ask from anywhere in the book (its level usually deep in
// the heap, and emptied half of the time) and enter a new one at a random price of the window.
// Settlement and change records are left out: both books would pay them alike.
#include <benchmark/benchmark.h>

#include <iterator>
#include <list>
#include <map>
#include <random>
#include <vector>

#include "game/simulation/market/exchange_matching.h"

namespace {

constexpr s64 ORDERS_PER_LEVEL = 2;
constexpr s64 PRICE_BASE = 1000;

std::vector<s64> offset_stream(s64 levels) {
  std::mt19937_64 random(7);
  std::uniform_int_distribution<s64> pick(0, levels - 1);
  std::vector<s64> offsets(8192);
  for (s64& o : offsets) o = pick(random);
  return offsets;
}

AskOrder* new_ask(s64 price, s64 volume) {
  AskOrder* ask = new AskOrder{};
  ask->order.price = price;
  ask->order.volume = volume;
  return ask;
}

void free_book(OrderBook& book) {
  while (AskOrder* ask = get_best_ask(&book)) {
    orderbook_unlink_ask(&book, ask);
    delete ask;
  }
  delete book.askbook;
  delete book.bidbook;
}

void BM_ExchangeBook_Match(benchmark::State& state) {
  const s64 levels = state.range(0);
  const std::vector<s64> offsets = offset_stream(levels);
  OrderBook book{};
  for (s64 level = 0; level < levels; level++) {
    for (s64 k = 0; k < ORDERS_PER_LEVEL; k++) orderbook_insert_ask(&book, new_ask(PRICE_BASE + level, 1));
  }
  size_t next = 0;
  for (auto _ : state) {
    BidOrder bid{};
    bid.order.price = INT64_MAX;
    bid.order.volume = 1;
    orderbook_insert_bid(&book, &bid);
    AskOrder* best = get_best_ask(&book);
    best->order.volume -= 1;
    best->limitlevel->volume -= 1;
    bid.order.volume -= 1;
    bid.limitlevel->volume -= 1;
    orderbook_unlink_bid(&book, &bid);
    const s64 front = best->order.price;
    orderbook_unlink_ask(&book, best);
    delete best;
    AskOrder* after = get_best_ask(&book);
    orderbook_insert_ask(&book, new_ask((after ? after->order.price : front) + offsets[next], 1));
    next = (next + 1) % offsets.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["levels"] = static_cast<double>(orderbook_ask_level_count(&book));
  free_book(book);
}

// The baseline: levels in a std::map by price, orders in a std::list per level.
struct Map_Order {
  s64 volume = 0;
};
struct Map_Level {
  s64 volume = 0;
  std::list<Map_Order> orders;
};

void BM_StdMapBook_Match_Baseline(benchmark::State& state) {
  const s64 levels = state.range(0);
  const std::vector<s64> offsets = offset_stream(levels);
  std::map<s64, Map_Level> asks;                            // lowest first
  std::map<s64, Map_Level, std::greater<s64>> bids;         // highest first
  for (s64 level = 0; level < levels; level++) {
    Map_Level& l = asks[PRICE_BASE + level];
    for (s64 k = 0; k < ORDERS_PER_LEVEL; k++) {
      l.orders.push_back({1});
      l.volume += 1;
    }
  }
  size_t next = 0;
  for (auto _ : state) {
    auto bid_level = bids.try_emplace(INT64_MAX).first;
    bid_level->second.orders.push_back({1});
    bid_level->second.volume += 1;
    auto best = asks.begin();
    Map_Order& head = best->second.orders.front();
    head.volume -= 1;
    best->second.volume -= 1;
    bid_level->second.orders.back().volume -= 1;
    bid_level->second.volume -= 1;
    bid_level->second.orders.pop_back();
    if (bid_level->second.orders.empty()) bids.erase(bid_level);
    const s64 front = best->first;
    best->second.orders.pop_front();
    if (best->second.orders.empty()) asks.erase(best);
    Map_Level& joined = asks[(asks.empty() ? front : asks.begin()->first) + offsets[next]];
    joined.orders.push_back({1});
    joined.volume += 1;
    next = (next + 1) % offsets.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["levels"] = static_cast<double>(asks.size());
}

void BM_ExchangeBook_Cancel(benchmark::State& state) {
  const s64 levels = state.range(0);
  const std::vector<s64> offsets = offset_stream(levels);
  const std::vector<s64> picks = offset_stream(levels * ORDERS_PER_LEVEL);
  OrderBook book{};
  std::vector<AskOrder*> resting;
  for (s64 level = 0; level < levels; level++) {
    for (s64 k = 0; k < ORDERS_PER_LEVEL; k++) {
      resting.push_back(new_ask(PRICE_BASE + level, 1));
      orderbook_insert_ask(&book, resting.back());
    }
  }
  size_t next = 0;
  for (auto _ : state) {
    AskOrder*& slot = resting[static_cast<size_t>(picks[next])];
    orderbook_unlink_ask(&book, slot);
    delete slot;
    slot = new_ask(PRICE_BASE + offsets[next], 1);
    orderbook_insert_ask(&book, slot);
    next = (next + 1) % offsets.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["levels"] = static_cast<double>(orderbook_ask_level_count(&book));
  free_book(book);
}

void BM_StdMapBook_Cancel_Baseline(benchmark::State& state) {
  const s64 levels = state.range(0);
  const std::vector<s64> offsets = offset_stream(levels);
  const std::vector<s64> picks = offset_stream(levels * ORDERS_PER_LEVEL);
  std::map<s64, Map_Level> asks;
  struct Resting {
    s64 price;
    std::list<Map_Order>::iterator at;
  };
  std::vector<Resting> resting;
  for (s64 level = 0; level < levels; level++) {
    Map_Level& l = asks[PRICE_BASE + level];
    for (s64 k = 0; k < ORDERS_PER_LEVEL; k++) {
      l.orders.push_back({1});
      l.volume += 1;
      resting.push_back({PRICE_BASE + level, std::prev(l.orders.end())});
    }
  }
  size_t next = 0;
  for (auto _ : state) {
    Resting& slot = resting[static_cast<size_t>(picks[next])];
    auto level = asks.find(slot.price);
    level->second.volume -= 1;
    level->second.orders.erase(slot.at);
    if (level->second.orders.empty()) asks.erase(level);
    slot.price = PRICE_BASE + offsets[next];
    Map_Level& joined = asks[slot.price];
    joined.orders.push_back({1});
    joined.volume += 1;
    slot.at = std::prev(joined.orders.end());
    next = (next + 1) % offsets.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["levels"] = static_cast<double>(asks.size());
}

}  // namespace

BENCHMARK(BM_ExchangeBook_Match)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK(BM_StdMapBook_Match_Baseline)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK(BM_ExchangeBook_Cancel)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK(BM_StdMapBook_Cancel_Baseline)->Arg(10)->Arg(1000)->Arg(10000);
