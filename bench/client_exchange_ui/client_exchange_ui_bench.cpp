// Building the exchange window's ladder for one item beside a plain stable sort, in the same run.
//
// The book: 4,096 resting bids and 4,096 resting asks (the wire's array limit per snapshot) in
// the client's order tables, a quarter of them of other items, prices spread over 1..1000 so that
// most levels hold a few orders. The ladder: exchange_ask_levels and exchange_bid_levels for the
// item (walk both tables, merge by price, highest first) in temporary storage. The baseline: the
// same 8,192 (price, volume) pairs copied out of plain arrays and std::stable_sort-ed by price,
// highest first, one side at a time.
//
// Counters: ladder_us and sort_us per pass, x_sort = ladder_us / sort_us. Targets: ladder_us
// under 500 and x_sort at most 3.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "engine/memory.h"
#include "presentation/exchange/exchange_ladder.h"
#include "targets/client/stores/exchange_order_store.h"

namespace {

constexpr s64 ORDERS_PER_SIDE = 4096;

struct Book {
  Exchange exchange{};
  std::vector<ExchangeLevel> bids, asks;  // the item's orders, for the baseline

  Book() {
    u64 seed = 0x9e3779b97f4a7c15ull;
    const auto next = [&seed] {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      return seed >> 33;
    };
    const Type_Info* const others[] = {&type_info_Log, &type_info_Flour, &type_info_Bread};
    for (s64 i = 0; i < ORDERS_PER_SIDE * 2; i++) {
      const bool bid = i % 2 == 0;
      const Type_Info* item = next() % 4 == 0 ? others[next() % 3] : &type_info_Berry;
      const s64 price = s64(1 + next() % 1000), volume = s64(1 + next() % 50);
      Order order{};
      order.item_type = item;
      order.price = price;
      order.volume = volume;
      if (bid) {
        BidOrder record{};
        record.order = order;
        record.id = u64(i + 1);
        add_bid(&exchange, record);
      } else {
        AskOrder record{};
        record.order = order;
        record.id = u64(i + 1);
        add_ask(&exchange, record);
      }
      if (item == &type_info_Berry) (bid ? bids : asks).push_back({price, volume});
    }
  }
  ~Book() { clear_exchange_orders(&exchange); }
};

template <typename F>
f64 seconds_of(F&& pass) {
  const auto start = std::chrono::steady_clock::now();
  pass();
  const f64 seconds = std::chrono::duration<f64>(std::chrono::steady_clock::now() - start).count();
  reset_temporary_storage();
  return seconds;
}

void BM_ExchangeLadderLevels(benchmark::State& state) {
  Book book;
  const auto ladder = [&book] {
    const ExchangeLevels asks = exchange_ask_levels(&book.exchange, &type_info_Berry);
    const ExchangeLevels bids = exchange_bid_levels(&book.exchange, &type_info_Berry);
    benchmark::DoNotOptimize(asks.data());
    benchmark::DoNotOptimize(bids.data());
  };
  const auto sort = [&book] {
    for (const std::vector<ExchangeLevel>* side : {&book.asks, &book.bids}) {
      ExchangeLevels orders(side->begin(), side->end());
      std::stable_sort(orders.begin(), orders.end(),
                       [](const ExchangeLevel& a, const ExchangeLevel& b) { return a.price > b.price; });
      benchmark::DoNotOptimize(orders.data());
    }
  };
  for (s32 i = 0; i < 10; i++) seconds_of(ladder), seconds_of(sort);  // storage grown
  f64 ladder_seconds = 0, sort_seconds = 0;
  s64 passes = 0;
  for (auto _ : state) {
    ladder_seconds += seconds_of(ladder);
    sort_seconds += seconds_of(sort);
    passes++;
  }
  const ExchangeLevels asks = exchange_ask_levels(&book.exchange, &type_info_Berry);
  if (asks.empty() || asks.size() >= book.asks.size()) state.SkipWithError("the book has no shared price levels");
  reset_temporary_storage();
  const f64 ladder_us = ladder_seconds / f64(passes) * 1e6, sort_us = sort_seconds / f64(passes) * 1e6;
  state.counters["ladder_us"] = ladder_us;
  state.counters["sort_us"] = sort_us;
  state.counters["x_sort"] = ladder_us / sort_us;
  state.counters["orders"] = f64(book.asks.size() + book.bids.size());
}
BENCHMARK(BM_ExchangeLadderLevels)->Unit(benchmark::kMicrosecond);

}  // namespace
