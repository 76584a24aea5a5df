// How fast the client applies replication into its stores, beside the floor of reading the same
// records. The stores hold 20,000 creatures (5,000 of each kind) and 50,000 stacks (30,000 on the
// ground, 20,000 carried by quorls). One pass applies a burst of 10,000 creature UPDATE records
// (random creatures of every kind, packed into messages of at most 524,288 bytes), or 5,000 stack
// moves from the ground into a quorl and the same 5,000 back (one UPDATE ITEM message each, as
// the server sends them: 10,000 records).
//
// Each iteration times three passes over the same messages, taking turns so a loaded machine
// slows them alike: the handlers applying them (the reported time), the generated packet_read of
// every record into scratch records (the decode floor), and a memcpy of the message bytes.
// Counters are nanoseconds per record; x_decode is apply over decode (target for the indexed
// rows: at most 2). The `scan` rows find creatures and stacks by walking the stores, the
// `indexed` rows through the id indexes the stores keep.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/memory.h"
#include "game/entity/entity_storage.h"
#include "game/item/item_pool.h"
#include "generated/records.h"
#include "generated/records_wire.h"
#include "networking/messages.h"
#include "networking/packet/packet.h"
#include "support/log_capture.h"
#include "targets/client/replication/client_world.h"
#include "targets/client/replication/replicated_entities.h"
#include "targets/client/replication/replicated_items.h"

namespace {

constexpr s64 CREATURES = 20000;
constexpr s64 GROUND_STACKS = 30000;
// The carried count comes from here and CREATURES / 4: 5,000 quorls times 4. Change either and the
// 50,000 stacks named above change with it.
constexpr s64 CARRIED_PER_QUORL = 4;  // 5,000 quorls: 20,000 carried stacks
constexpr s64 CREATURE_UPDATES = 10000;
constexpr s64 STACK_MOVES = 5000;
// Also the size of memcpy_pass's target buffer, so a message longer than this would overrun it.
constexpr s64 MESSAGE_LIMIT = 524288;
// Ground stacks take the first 30,000 ids from here and carried stacks the next 20,000.
// build_item_messages relies on that order to turn an id back into a ground index.
constexpr u64 FIRST_STACK_ID = 1000001;

using Clock = std::chrono::steady_clock;
using Message = std::vector<u8>;

struct Bench_World {
  std::vector<Message> creature_messages;
  s64 creature_records = 0;
  std::vector<Message> item_messages;  // every move out, then every move back
  // The locator that install_client_world_ports put in the item port, kept so that use_indexes can
  // put it back after a scan row has replaced it.
  bool (*indexed_locator)(u64, ItemLocator*) = nullptr;
};

// Ids start at 1 and cycle through the four kinds: id 1 gives value 1, id 4 gives 4 and id 5 gives
// 1 again, so 20,000 ids make 5,000 of each. quorl_id must stay in step with this formula.
ENTITY_TYPE kind_of(u64 id) { return ENTITY_TYPE(1 + (id - 1) % 4); }

template <typename Kind>
Kind creature(u64 id, vec2 p) {
  Kind record;
  record.entity.id = entity_id{id};
  // Owners run from 1 to 16: id 15 gives 16 and id 16 gives 1.
  record.entity.owner_id = player_id{1 + id % 16};
  record.entity.p = world_pos{p};
  record.entity.lifecycle_state = ENTITY_STATE::NONE;
  return record;
}

Quorl quorl(u64 id, vec2 p, const std::string& name) {
  Quorl record = creature<Quorl>(id, p);
  // The name is a view of the caller's string, which therefore has to outlive every use of the
  // record.
  record.name = string_view_of(name);
  record.state = QUORL_STATE::WALKING;
  return record;
}

// Writes or stores the creature of the id's kind.
template <typename Visit>
void with_creature(u64 id, vec2 p, const std::string& name, Visit visit) {
  // Each branch passes a different record type, so visit has to be a generic callable. The record
  // and its name are only good for the duration of the call; a visitor that needs them later must
  // store or pack them.
  switch (kind_of(id)) {
    case ENTITY_TYPE::COW: visit(creature<Cow>(id, p)); break;
    case ENTITY_TYPE::QUORL: visit(quorl(id, p, name)); break;
    case ENTITY_TYPE::PIG: visit(creature<Pig>(id, p)); break;
    default: visit(creature<Cart>(id, p)); break;
  }
}

std::string name_of(u64 id) { return "Quorl " + std::to_string(id); }
u64 quorl_id(s64 n) { return u64(4 * n + 2); }  // ids 2, 6, 10, ... are quorls

// The copy frees the message from the packet's buffer, so it can be replayed in every iteration
// after the packet is gone.
Message bytes_of(const Packet& packet) { return Message(packet.buffer, packet.buffer + packet.writehead); }

Message item_message(const ItemStack& stack, const ItemSlot& slot) {
  Packet packet;
  // The replication header takes three bytes, which reader skips. The stack must come before the
  // slot, the order in which decode_items reads them.
  packet_begin_replication(packet, REPLICATION_TYPE::UPDATE, OBJECT_TYPE::ITEM);
  packet_write(packet, stack);
  packet_write(packet, slot);
  return bytes_of(packet);
}

ItemStack stack_of(u64 id) {
  ItemStack stack;
  stack.id = id;
  stack.owner_id = 1;
  stack.item_type = &type_info_Log;
  stack.count = 5;
  return stack;
}

ItemSlot slot_of(ItemOwner owner, vec2l pos) {
  ItemSlot slot;
  slot.owner = owner;
  slot.pos = world_tile{pos};
  slot.state = ITEM_SLOT_STATE::OCCUPIED;
  return slot;
}

void fill_stores(std::mt19937_64& random) {
  Captured_Log quiet(NORMAL, false);  // 20,000 creature init lines
  for (u64 id = 1; id <= u64(CREATURES); id++) {
    const vec2 p{f32(random() % 4096), f32(random() % 4096)};
    with_creature(id, p, name_of(id), [](const auto& record) { materialize_entity(record); });
  }
  // The creatures are stored first, so each quorl exists before the stacks it carries are added.
  u64 stack_id = FIRST_STACK_ID;
  for (s64 i = 0; i < GROUND_STACKS; i++) {
    // Ground stacks fill rows of 256 tiles: stack 300 lies at (44, 1) and the last, 29,999, at
    // (47, 117).
    materialize_item(stack_of(stack_id++), slot_of({OWNER_KIND::SIMULATION_UNIT, 0}, {s64(i % 256), s64(i / 256)}));
  }
  for (s64 n = 0; n < CREATURES / 4; n++) {
    for (s64 k = 0; k < CARRIED_PER_QUORL; k++) {
      materialize_item(stack_of(stack_id++), slot_of({OWNER_KIND::ENTITY, quorl_id(n)}, {0, 0}));
    }
  }
}

void build_creature_messages(Bench_World& world, std::mt19937_64& random) {
  Packet packet;
  auto flush = [&] {
    // A packet of three bytes or fewer holds no record, only a header or nothing, and is dropped.
    // That covers the first call, which merely opens a message, while the last call saves the
    // unfinished one.
    if (packet.writehead > 3) world.creature_messages.push_back(bytes_of(packet));
    packet = Packet{};
    packet_begin_replication(packet, REPLICATION_TYPE::UPDATE, OBJECT_TYPE::ENTITY);
  };
  flush();
  for (s64 i = 0; i < CREATURE_UPDATES; i++) {
    // Ids are drawn with repeats, so a creature can be updated more than once in a burst and
    // others not at all.
    const u64 id = 1 + random() % u64(CREATURES);
    // The fractions make each position differ from the whole-number ones given by fill_stores.
    const vec2 p{f32(random() % 4096) + 0.5f, f32(random() % 4096) + 0.25f};
    // The record is packed by itself first, so its size is known before it joins the message. If
    // it would pass the limit the current message is closed, and no record is split between two.
    Packet record;
    with_creature(id, p, name_of(id), [&](const auto& r) {
      // Kinds are mixed within a message, so this byte tells the reader which record type follows.
      packet_write(record, u8(entity_type_to_index(type_of<std::decay_t<decltype(r)>>())));
      packet_write(record, r);
    });
    if (packet.writehead + record.writehead > MESSAGE_LIMIT) flush();
    pw_bytes(packet, record.buffer, record.writehead);
    world.creature_records++;
  }
  flush();
}

void build_item_messages(Bench_World& world, std::mt19937_64& random) {
  std::vector<u64> picked;
  std::vector<bool> taken(GROUND_STACKS, false);
  while (s64(picked.size()) < STACK_MOVES) {
    const s64 i = s64(random() % u64(GROUND_STACKS));
    // A stack drawn twice is skipped, so the 5,000 moves name distinct stacks. The loop ends only
    // because STACK_MOVES is below GROUND_STACKS.
    if (taken[i]) continue;
    taken[i] = true;
    picked.push_back(FIRST_STACK_ID + u64(i));
  }
  for (u64 id : picked) {
    const u64 carrier = quorl_id(s64(random() % u64(CREATURES / 4)));
    world.item_messages.push_back(item_message(stack_of(id), slot_of({OWNER_KIND::ENTITY, carrier}, {0, 0})));
  }
  for (u64 id : picked) {
    // Rebuilds the tile fill_stores chose: id 1,000,301 gives i = 300 and tile (44, 1). Each pass
    // thus ends with the stacks back where they began, and the next iteration has the same moves
    // to make.
    const s64 i = s64(id - FIRST_STACK_ID);
    world.item_messages.push_back(
        item_message(stack_of(id), slot_of({OWNER_KIND::SIMULATION_UNIT, 0}, {i % 256, i / 256})));
  }
}

Bench_World& bench_world() {
  // Built on first use, shared by all rows and kept until the process ends. The rows therefore run
  // on the same stores, and each must leave them usable for the next.
  static Bench_World* world = [] {
    set_temporary_storage_size(8 << 20);
    install_client_world_ports();
    reset_client_world_stores();
    auto* made = new Bench_World;
    // Has to follow install_client_world_ports and come before any call of use_indexes, which
    // overwrites this port entry.
    made->indexed_locator = item_storage_port().get_item_locator;
    // The fixed seed repeats the same stores and messages in every run. The three builders share
    // the generator, so reordering them changes the data.
    std::mt19937_64 random(41);
    fill_stores(random);
    build_creature_messages(*made, random);
    build_item_messages(*made, random);
    reset_temporary_storage();
    return made;
  }();
  return *world;
}

// Stacks found without the index: the pool's stacks in order, first match.
bool scan_item_locator(u64 id, ItemLocator* out) {
  // The cost grows with the stack's place in the pool, up to 50,000 comparisons for one near the
  // end. On a miss, out is left untouched.
  for (s64 i = 0; i < client_item_pool.stacks.count; i++) {
    if (client_item_pool.stacks[i].id == id) {
      *out = ItemLocator{0, i};
      return true;
    }
  }
  return false;
}

// Each benchmark calls this before its loop, because the setting lives in the shared stores and
// would otherwise carry over from the previous row.
void use_indexes(bool indexed) {
  Bench_World& world = bench_world();
  client_entity_storage.ids_never_rewritten = indexed;
  if (indexed) {
    // A scan row clears the index, so an indexed row running after it needs the index rebuilt from
    // the stored creatures.
    reindex_entity_storage(client_entity_storage);
    item_storage_port().get_item_locator = world.indexed_locator;
  } else {
    client_entity_storage.id_index.clear();  // every lookup misses it and walks the kinds
    item_storage_port().get_item_locator = scan_item_locator;
  }
}

Packet reader(const Message& message) {
  Packet packet;
  init_packet_to_read(packet, message.data(), s64(message.size()));
  // Starts past the three header bytes, where both the handlers and the decode loops expect the
  // first record. The cost of reading the header is thus in neither figure.
  packet.readhead = 3;
  return packet;
}

template <typename Pass>
f64 timed(Pass pass) {
  const auto start = Clock::now();
  {
    // Allocations made through the current allocator during the pass go to temporary storage. The
    // inner scope restores the previous allocator before the clock is read.
    Push_Allocator frame(temporary_allocator());
    pass();
  }
  const f64 seconds = std::chrono::duration<f64>(Clock::now() - start).count();
  // Released after the time is taken, so it is not counted. Nothing a pass allocates there may be
  // used once timed returns.
  reset_temporary_storage();
  return seconds;
}

f64 memcpy_pass(const std::vector<Message>& messages) {
  // Static, so it is allocated once and outside the timed part. Every message is copied over the
  // start of the same buffer.
  static std::vector<u8> target(MESSAGE_LIMIT);
  return timed([&] {
    for (const Message& message : messages) {
      std::memcpy(target.data(), message.data(), message.size());
      benchmark::DoNotOptimize(target.data());
    }
  });
}

template <typename Kind>
bool decode_one(Packet& packet) {
  Kind scratch;
  packet_read(packet, &scratch);
  // Makes the compiler treat the scratch record as used; otherwise it could drop the decoding.
  benchmark::DoNotOptimize(&scratch);
  return !packet.failed;
}

f64 decode_creatures(const std::vector<Message>& messages) {
  return timed([&] {
    for (const Message& message : messages) {
      Packet packet = reader(message);
      while (packet_remaining(packet) > 0) {
        u8 kind = 0;
        packet_read(packet, &kind);
        bool ok = false;
        switch (ENTITY_TYPE(kind)) {
          case ENTITY_TYPE::COW: ok = decode_one<Cow>(packet); break;
          case ENTITY_TYPE::QUORL: ok = decode_one<Quorl>(packet); break;
          case ENTITY_TYPE::PIG: ok = decode_one<Pig>(packet); break;
          case ENTITY_TYPE::CART: ok = decode_one<Cart>(packet); break;
          default: break;
        }
        // This leaves the message, not just the switch: after an unknown kind or a failed read,
        // the start of the next record is not known.
        if (!ok) break;
      }
    }
  });
}

f64 decode_items(const std::vector<Message>& messages) {
  return timed([&] {
    for (const Message& message : messages) {
      Packet packet = reader(message);
      decode_one<ItemStack>(packet);
      decode_one<ItemSlot>(packet);
    }
  });
}

f64 apply_pass(const std::vector<Message>& messages, void (*handler)(Packet&)) {
  return timed([&] {
    for (const Message& message : messages) {
      Packet packet = reader(message);
      handler(packet);
    }
  });
}

void report(benchmark::State& state, s64 records, f64 apply_s, f64 decode_s, f64 memcpy_s) {
  // Nanoseconds per record for one pass: 10,000 records applied in 5 ms give 0.005 × 100,000 =
  // 500. The times passed in must therefore be per pass, not totals.
  const f64 per = 1e9 / f64(records);
  state.counters["apply_ns"] = apply_s * per;
  state.counters["decode_ns"] = decode_s * per;
  state.counters["memcpy_ns"] = memcpy_s * per;
  state.counters["x_decode"] = apply_s / decode_s;
}

void BM_CreatureUpdates(benchmark::State& state) {
  Bench_World& world = bench_world();
  use_indexes(state.range(0) != 0);
  f64 total_apply = 0, total_decode = 0, total_memcpy = 0;
  for (auto _ : state) {
    const f64 a = apply_pass(world.creature_messages, handle_replication_update_entity);
    total_decode += decode_creatures(world.creature_messages);
    total_memcpy += memcpy_pass(world.creature_messages);
    total_apply += a;
    // Only the apply time is reported to the library, so the decode and copy passes do not count
    // towards the row's time.
    state.SetIterationTime(a);
  }
  const f64 n = f64(state.iterations());
  report(state, world.creature_records, total_apply / n, total_decode / n, total_memcpy / n);
}

void BM_StackMoves(benchmark::State& state) {
  Bench_World& world = bench_world();
  use_indexes(state.range(0) != 0);
  f64 total_apply = 0, total_decode = 0, total_memcpy = 0;
  for (auto _ : state) {
    const f64 a = apply_pass(world.item_messages, handle_replication_update_item);
    total_decode += decode_items(world.item_messages);
    total_memcpy += memcpy_pass(world.item_messages);
    total_apply += a;
    state.SetIterationTime(a);
  }
  const f64 n = f64(state.iterations());
  // Each item message holds one record, so the message count is the record count.
  report(state, s64(world.item_messages.size()), total_apply / n, total_decode / n, total_memcpy / n);
  // Checked once, after the timed loop, so the check costs the figures nothing; an inconsistent
  // pool marks the row as failed.
  if (!validate_item_pool(0)) state.SkipWithError("the client pool is inconsistent after the moves");
}

BENCHMARK(BM_CreatureUpdates)->ArgName("indexed")->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
// The scan rows are held to five iterations, while the indexed rows let the library choose the
// number.
BENCHMARK(BM_CreatureUpdates)->ArgName("indexed")->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StackMoves)->ArgName("indexed")->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StackMoves)->ArgName("indexed")->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
