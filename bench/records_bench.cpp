// Record codec throughput beside memcpy of the same encoded bytes (the baseline, same run).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "engine/memory.h"
#include "generated/records.h"
#include "networking/packet/packet.h"

namespace {

// Both the records encoded per message and the size of the decode targets. The message carries no
// count, so a reader has to ask for exactly as many records as were written.
constexpr int RECORDS = 10000;

// A frame's temporary storage large enough for the whole message, as a server sizes it, so the
// figures are the codec's and not the heap's overflow pages.
struct Large_Frame {
  // 8 << 20 is 8,388,608 bytes; the stack and slot message, at 69 bytes a pair, takes about
  // 690,000 of them.
  Large_Frame() { set_temporary_storage_size(8 << 20); }
};
// A namespace-scope object, so its constructor sets the size during static initialization, before
// main runs a benchmark.
const Large_Frame large_frame;

std::vector<Quorl> make_quorls() {
  static const char* names[] = {"Adalia", "Bo", "Corwin", "Dagny"};
  std::vector<Quorl> out(RECORDS);
  for (int i = 0; i < RECORDS; i++) {
    out[size_t(i)].entity.id = entity_id{u64(i) + 1};
    out[size_t(i)].entity.p = {float(i), float(-i)};
    // The literals last for the whole program, so a name that only points at its text stays valid
    // after this returns. Lengths cycle 6, 2, 6, 5.
    out[size_t(i)].name = string_view_of(names[i % 4]);
    out[size_t(i)].taskid = task_id{u64(i) * 3};
  }
  return out;
}

struct Stack_And_Slot {
  ItemStack stack;
  ItemSlot slot;
};

std::vector<Stack_And_Slot> make_stacks() {
  std::vector<Stack_And_Slot> out(RECORDS);
  for (int i = 0; i < RECORDS; i++) {
    out[size_t(i)].stack.id = u64(i) + 1;
    // Gives types 1 to 12 and never 0: i = 11 gives 12, i = 12 gives 1 again.
    out[size_t(i)].stack.item_type = item_index_to_type(ITEM_TYPE(1 + i % 12));
    out[size_t(i)].stack.count = i;
    out[size_t(i)].slot.owner = {OWNER_KIND::ENTITY, u64(i)};
    out[size_t(i)].slot.stack_id = u64(i) + 1;
  }
  return out;
}

// Runs the writer on a fresh packet and returns an owned copy of the bytes. The copy has to come
// before the reset, which gives up the temporary storage behind the packet.
template <typename Write>
std::vector<u8> encoded(Write write) {
  Packet p;
  write(p);
  std::vector<u8> out(p.buffer, p.buffer + p.writehead);
  reset_temporary_storage();
  return out;
}

void BM_QuorlEncode(benchmark::State& state) {
  std::vector<Quorl> quorls = make_quorls();
  for (auto _ : state) {
    Packet p;
    for (const Quorl& q : quorls) packet_write(p, q);
    benchmark::DoNotOptimize(p.buffer);
    reset_temporary_storage();
  }
  // The size comes from one more encoding after the timed loop, so it costs the measurement
  // nothing.
  state.SetBytesProcessed(state.iterations() * encoded([&](Packet& p) { for (const Quorl& q : quorls) packet_write(p, q); }).size());
}

void BM_QuorlDecode(benchmark::State& state) {
  std::vector<Quorl> quorls = make_quorls();
  std::vector<u8> bytes = encoded([&](Packet& p) { for (const Quorl& q : quorls) packet_write(p, q); });
  std::vector<Quorl> out(RECORDS);
  // Memory that decoding takes from the current allocator is then temporary, and the reset ending
  // each pass reclaims it. The records in out are only overwritten by the next pass, never read.
  Push_Allocator temporary{temporary_allocator()};
  for (auto _ : state) {
    Packet p;
    init_packet_to_read(p, bytes.data(), s64(bytes.size()));
    for (Quorl& q : out) packet_read(p, &q);
    benchmark::DoNotOptimize(p.readhead);
    reset_temporary_storage();
  }
  state.SetBytesProcessed(state.iterations() * s64(bytes.size()));
}

void BM_StackAndSlotEncode(benchmark::State& state) {
  std::vector<Stack_And_Slot> items = make_stacks();
  for (auto _ : state) {
    Packet p;
    for (const Stack_And_Slot& s : items) {
      packet_write(p, s.stack);
      packet_write(p, s.slot);
    }
    benchmark::DoNotOptimize(p.buffer);
    reset_temporary_storage();
  }
  // Fixed sizes, 10000 x (27 + 42) = 690,000 bytes a pass, not measured from a message: a change
  // to either record's encoding must be carried over here.
  state.SetBytesProcessed(state.iterations() * s64(RECORDS) * (27 + 42));
}

void BM_StackAndSlotDecode(benchmark::State& state) {
  std::vector<Stack_And_Slot> items = make_stacks();
  std::vector<u8> bytes = encoded([&](Packet& p) {
    for (const Stack_And_Slot& s : items) {
      packet_write(p, s.stack);
      packet_write(p, s.slot);
    }
  });
  std::vector<Stack_And_Slot> out(RECORDS);
  for (auto _ : state) {
    Packet p;
    init_packet_to_read(p, bytes.data(), s64(bytes.size()));
    // Stack before slot, the order they were written in; nothing here marks where one record ends.
    for (Stack_And_Slot& s : out) {
      packet_read(p, &s.stack);
      packet_read(p, &s.slot);
    }
    benchmark::DoNotOptimize(p.readhead);
  }
  state.SetBytesProcessed(state.iterations() * s64(bytes.size()));
}

// Baseline: one memcpy of the whole encoded message, as large as the codec's output.
void copy_baseline(benchmark::State& state, const std::vector<u8>& bytes) {
  // Allocated before the loop, so only the copy is timed.
  std::vector<u8> target(bytes.size());
  for (auto _ : state) {
    std::memcpy(target.data(), bytes.data(), bytes.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * s64(bytes.size()));
}

void BM_QuorlBytesMemcpyBaseline(benchmark::State& state) {
  std::vector<Quorl> quorls = make_quorls();
  copy_baseline(state, encoded([&](Packet& p) { for (const Quorl& q : quorls) packet_write(p, q); }));
}

void BM_StackAndSlotBytesMemcpyBaseline(benchmark::State& state) {
  std::vector<Stack_And_Slot> items = make_stacks();
  copy_baseline(state, encoded([&](Packet& p) {
    for (const Stack_And_Slot& s : items) {
      packet_write(p, s.stack);
      packet_write(p, s.slot);
    }
  }));
}

// Benchmarks run in registration order, so each baseline is reported just above the codec figures
// it is compared with.
BENCHMARK(BM_QuorlBytesMemcpyBaseline);
BENCHMARK(BM_QuorlEncode);
BENCHMARK(BM_QuorlDecode);
BENCHMARK(BM_StackAndSlotBytesMemcpyBaseline);
BENCHMARK(BM_StackAndSlotEncode);
BENCHMARK(BM_StackAndSlotDecode);

}  // namespace
