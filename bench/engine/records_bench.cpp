// Record codec beside memcpy. Measures the encode (records into a fresh packet) and the decode
// (the packet back into records, strings into frame storage) of every record kind the server
// replicates to clients, in messages of 1, 4, 16, 64 and 128 KiB of back-to-back records of one
// kind. Each figure is interleaved, batch by batch, with a memcpy of the same encoded bytes into
// a buffer of the same size, so a loaded machine slows both alike; the counter x_memcpy is the
// codec's time over the copy's. Target: x_memcpy <= 4 for every kind, size and direction. The
// loops use the inline codec (generated/records_wire.h), as the replication senders do.
// Counters: codec_GBps and memcpy_GBps are the encoded bytes per second of each.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/memory.h"
#include "generated/records.h"
#include "generated/records_wire.h"
#include "networking/packet/packet.h"
#include "support/record_filler.h"

namespace records_bench {

// A frame's temporary storage large enough for the largest message and its strings, as a server
// sizes it, so the figures are the codec's and not the heap's overflow pages.
struct Large_Frame {
  Large_Frame() { set_temporary_storage_size(8 << 20); }
};
const Large_Frame large_frame;

constexpr s64 MESSAGE_KIB[] = {1, 4, 16, 64, 128};
// Each timed batch moves about this many encoded bytes, so the clock's cost stays below 1 %.
constexpr s64 BATCH_BYTES = 512 << 10;


// Records of one kind whose encoding fills a message of about `bytes` (at least one record).
template <typename T>
std::vector<T> make_records(s64 bytes) {
  // Live objects: valid kinds, short names; strings and arrays on the heap for the whole run.
  Record_Filler filler{std::mt19937_64(42), 4, 12, false, true};
  std::vector<T> out;
  s64 encoded = 0;
  Packet p;
  while (out.empty() || encoded < bytes) {
    out.emplace_back();
    filler.fill(type_of<T>(), reinterpret_cast<u8*>(&out.back()));
    s64 before = p.writehead;
    packet_write(p, out.back());
    encoded += p.writehead - before;
  }
  reset_temporary_storage();
  return out;
}

template <typename T>
std::vector<u8> encode_all(const std::vector<T>& records) {
  Packet p;
  for (const T& r : records) packet_write(p, r);
  std::vector<u8> out(p.buffer, p.buffer + p.writehead);
  reset_temporary_storage();
  return out;
}

using Clock = std::chrono::steady_clock;

struct Interleaved {
  f64 codec_seconds = 0;
  f64 memcpy_seconds = 0;
  s64 bytes = 0;
};

// Runs `pass` (one message through the codec) and a memcpy of the message's bytes in alternating
// batches of the same count, and reports both beside each other.
template <typename Pass>
void run_interleaved(benchmark::State& state, const std::vector<u8>& message, Pass pass) {
  const s64 size = s64(message.size());
  const s64 passes = BATCH_BYTES / size > 0 ? BATCH_BYTES / size : 1;
  std::vector<u8> target(message.size());
  Interleaved total;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    for (s64 i = 0; i < passes; i++) pass();
    Clock::time_point middle = Clock::now();
    for (s64 i = 0; i < passes; i++) {
      std::memcpy(target.data(), message.data(), message.size());
      benchmark::ClobberMemory();
    }
    Clock::time_point end = Clock::now();
    total.codec_seconds += std::chrono::duration<f64>(middle - start).count();
    total.memcpy_seconds += std::chrono::duration<f64>(end - middle).count();
    total.bytes += passes * size;
  }
  state.counters["x_memcpy"] = total.memcpy_seconds > 0 ? total.codec_seconds / total.memcpy_seconds : 0;
  state.counters["codec_GBps"] = total.codec_seconds > 0 ? f64(total.bytes) / total.codec_seconds / 1e9 : 0;
  state.counters["memcpy_GBps"] = total.memcpy_seconds > 0 ? f64(total.bytes) / total.memcpy_seconds / 1e9 : 0;
}

template <typename T>
void encode_bench(benchmark::State& state) {
  std::vector<T> records = make_records<T>(state.range(0) << 10);
  std::vector<u8> message = encode_all(records);
  run_interleaved(state, message, [&] {
    Packet p;
    for (const T& r : records) wire_write(p, r);
    benchmark::DoNotOptimize(p.buffer);
    benchmark::ClobberMemory();
    reset_temporary_storage();
  });
  state.counters["records"] = f64(records.size());
}

template <typename T>
void decode_bench(benchmark::State& state) {
  std::vector<T> records = make_records<T>(state.range(0) << 10);
  std::vector<u8> message = encode_all(records);
  std::vector<T> out(records.size());
  // One untimed read on the heap gives every array its room, so the timed reads allocate only
  // their strings, in frame storage, as a client's frame does.
  {
    Packet p;
    init_packet_to_read(p, message.data(), s64(message.size()));
    for (T& r : out) packet_read(p, &r);
  }
  bool ok = true;
  Push_Allocator temporary{temporary_allocator()};
  run_interleaved(state, message, [&] {
    Packet p;
    init_packet_to_read(p, message.data(), s64(message.size()));
    for (T& r : out) ok &= wire_read(p, &r);
    benchmark::DoNotOptimize(p.readhead);
    benchmark::ClobberMemory();
    reset_temporary_storage();
  });
  if (!ok) state.SkipWithError("a record failed to decode");
  state.counters["records"] = f64(records.size());
}

template <typename T>
void register_kind(const char* name) {
  for (s64 kib : MESSAGE_KIB) {
    benchmark::RegisterBenchmark((std::string("encode/") + name).c_str(), encode_bench<T>)->Arg(kib)->MinTime(0.05);
    benchmark::RegisterBenchmark((std::string("decode/") + name).c_str(), decode_bench<T>)->Arg(kib)->MinTime(0.05);
  }
}

// The kinds a client receives: every block, creature, task and order kind, players, item stacks
// with their slots, trades and craft orders.
const int registered = [] {
#define QUORLS_BENCH_KIND(Record, lower) register_kind<Record>(#Record);
  QUORLS_KINDS_BLOCK(QUORLS_BENCH_KIND)
  QUORLS_KINDS_ENTITY(QUORLS_BENCH_KIND)
  QUORLS_KINDS_TASK(QUORLS_BENCH_KIND)
  QUORLS_KINDS_ORDER(QUORLS_BENCH_KIND)
#undef QUORLS_BENCH_KIND
  register_kind<Player>("Player");
  register_kind<ItemStack>("ItemStack");
  register_kind<ItemSlot>("ItemSlot");
  register_kind<Transaction>("Transaction");
  register_kind<CraftOrder>("CraftOrder");
  return 0;
}();

}  // namespace records_bench
