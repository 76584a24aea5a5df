// Hash_Table and Bucket_Array against the standard containers they replace, in the same run:
// id lookups (hits and misses), insert with removal churn, and a full scan.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "engine/bucket_array.h"
#include "engine/hash_table.h"

namespace {

std::vector<u64> make_ids(s64 n) {
  // Ids shaped like persistent ids: a node prefix in the high bits and a counter.
  std::vector<u64> ids;
  for (s64 i = 0; i < n; i++) ids.push_back((u64{3} << 50) | static_cast<u64>(i * 7 + 1));
  std::shuffle(ids.begin(), ids.end(), std::mt19937_64(5));
  return ids;
}

// Lookups in an order unrelated to insertion, so node-based tables get no free locality from
// having allocated their nodes in insertion order.
std::vector<u64> lookup_order(std::vector<u64> ids) {
  std::shuffle(ids.begin(), ids.end(), std::mt19937_64(11));
  return ids;
}

void BM_HashTable_Find(benchmark::State& state) {
  std::vector<u64> ids = make_ids(state.range(0));
  Hash_Table<u64, u64> table;
  for (size_t i = 0; i < ids.size(); i += 2) table.set(ids[i], i);  // every other id misses
  std::vector<u64> lookups = lookup_order(ids);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.find(lookups[i]));
    i = i + 1 == ids.size() ? 0 : i + 1;
  }
}

void BM_UnorderedMap_Find_Baseline(benchmark::State& state) {
  std::vector<u64> ids = make_ids(state.range(0));
  std::unordered_map<u64, u64> table;
  table.max_load_factor(0.7f);
  for (size_t i = 0; i < ids.size(); i += 2) table[ids[i]] = i;
  std::vector<u64> lookups = lookup_order(ids);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.find(lookups[i]));
    i = i + 1 == ids.size() ? 0 : i + 1;
  }
}

void BM_HashTable_SetRemoveChurn(benchmark::State& state) {
  std::vector<u64> ids = make_ids(state.range(0));
  Hash_Table<u64, u64> table;
  size_t half = ids.size() / 2;
  for (size_t i = 0; i < half; i++) table.set(ids[i], i);
  size_t i = 0;
  for (auto _ : state) {
    table.remove(ids[i]);
    table.set(ids[(i + half) % ids.size()], i);
    i = i + 1 == ids.size() ? 0 : i + 1;
  }
}

void BM_UnorderedMap_SetRemoveChurn_Baseline(benchmark::State& state) {
  std::vector<u64> ids = make_ids(state.range(0));
  std::unordered_map<u64, u64> table;
  table.max_load_factor(0.7f);
  size_t half = ids.size() / 2;
  for (size_t i = 0; i < half; i++) table[ids[i]] = i;
  size_t i = 0;
  for (auto _ : state) {
    table.erase(ids[i]);
    table[ids[(i + half) % ids.size()]] = i;
    i = i + 1 == ids.size() ? 0 : i + 1;
  }
}

struct Record {
  u64 id;
  f32 health;
  u8 payload[48];
};

void BM_BucketArray_Scan(benchmark::State& state) {
  Bucket_Array<Record, 20> array;
  for (s64 i = 0; i < state.range(0); i++) array.add(Record{static_cast<u64>(i), 1.0f, {}});
  for (auto _ : state) {
    u64 sum = 0;
    for (const Record& r : array) sum += r.id;
    benchmark::DoNotOptimize(sum);
  }
}

void BM_VectorOfPointers_Scan_Baseline(benchmark::State& state) {
  // The usual way to get stable addresses from the standard library.
  std::vector<std::unique_ptr<Record>> records;
  for (s64 i = 0; i < state.range(0); i++) records.push_back(std::make_unique<Record>(Record{static_cast<u64>(i), 1.0f, {}}));
  for (auto _ : state) {
    u64 sum = 0;
    for (const auto& r : records) sum += r->id;
    benchmark::DoNotOptimize(sum);
  }
}

}  // namespace

BENCHMARK(BM_HashTable_Find)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_UnorderedMap_Find_Baseline)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_HashTable_SetRemoveChurn)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_UnorderedMap_SetRemoveChurn_Baseline)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_BucketArray_Scan)->Arg(1 << 12);
BENCHMARK(BM_VectorOfPointers_Scan_Baseline)->Arg(1 << 12);
