// Persistent and generated ids. State: see persistent_ids.h (atomic counter, configured once).
#include "game/simulation/persistent_ids.h"

#include <cstring>

#include "engine/assert.h"

bool configure_persistent_id_allocator(Persistent_Id_Allocator& allocator, std::string_view node_id, s64 node_prefix,
                                       s64 range_start, s64 range_end) {
  constexpr s64 counter_limit = static_cast<s64>(1) << 50;
  if (range_end < 0 || range_end >= counter_limit) return false;
  if (node_prefix < 0 || node_prefix > static_cast<s64>(PERSISTENT_ID_NODE_PREFIX_MAX)) return false;
  if (range_start <= 0 || range_end < range_start) return false;
  allocator.node_id.assign(node_id);
  allocator.node_prefix = static_cast<u16>(node_prefix);
  allocator.next_counter_raw.store(range_start, std::memory_order_relaxed);
  allocator.range_end = range_end;
  allocator.initialized = true;
  return true;
}

void configure_standalone_persistent_id_allocator(Persistent_Id_Allocator& allocator) {
  configure_persistent_id_allocator(allocator, "standalone", 0, 1, static_cast<s64>(PERSISTENT_ID_COUNTER_MASK));
}

u64 allocate_persistent_id(Persistent_Id_Allocator& allocator) {
  if (!allocator.initialized) {
    assert_report("persistent ID allocator used before node admission completed", true);
    return 0;
  }
  s64 counter = allocator.next_counter_raw.fetch_add(1, std::memory_order_relaxed);
  if (counter <= 0 || counter > allocator.range_end) {
    assert_report(tprint("persistent ID session range exhausted for node % prefix=% end=%", allocator.node_id,
                         allocator.node_prefix, allocator.range_end),
                  true);
    return 0;
  }
  u64 id = persistent_id_from_parts(allocator.node_prefix, static_cast<u64>(counter));
  quorls_assert((id >> 62) == 0, "persistent ID % of node % has bit 62 or 63 set", id, allocator.node_id);
  return id;
}

void remember_persistent_id(Persistent_Id_Allocator& allocator, u64 id) {
  if (id == 0 || !allocator.initialized || (id & PERSISTENT_ID_GENERATED_BIT)) return;
  if (((id >> PERSISTENT_ID_NODE_PREFIX_SHIFT) & PERSISTENT_ID_NODE_PREFIX_MAX) != allocator.node_prefix) return;
  s64 counter = static_cast<s64>(id & PERSISTENT_ID_COUNTER_MASK);
  if (counter <= 0 || counter >= allocator.range_end) return;
  s64 next = allocator.next_counter_raw.load(std::memory_order_relaxed);
  while (next <= counter) {
    if (allocator.next_counter_raw.compare_exchange_weak(next, counter + 1, std::memory_order_relaxed)) return;
  }
}

u64 keep_or_allocate_persistent_id(Persistent_Id_Allocator& allocator, u64 id) {
  if (id == 0) return allocate_persistent_id(allocator);
  if (!is_generated_block_id(id)) remember_persistent_id(allocator, id);
  return id;
}

void remember_block_id(Persistent_Id_Allocator& allocator, u64 id) {
  if (!is_generated_block_id(id)) remember_persistent_id(allocator, id);
}
void remember_entity_id(Persistent_Id_Allocator& allocator, u64 id) {
  if (!is_generated_entity_id(id)) remember_persistent_id(allocator, id);
}
void remember_item_id(Persistent_Id_Allocator& allocator, u64 id) {
  if (!(id & PERSISTENT_ID_GENERATED_BIT)) remember_persistent_id(allocator, id);
}
void remember_stockpile_id(Persistent_Id_Allocator& allocator, u64 id) {
  if (!(id & PERSISTENT_ID_GENERATED_BIT)) remember_persistent_id(allocator, id);
}
void remember_task_id(Persistent_Id_Allocator& allocator, u64 id) {
  if (!(id & PERSISTENT_ID_GENERATED_BIT)) remember_persistent_id(allocator, id);
}

namespace {

// 64-bit FNV-1a over the 40-byte key: version, seed, kind byte, seven zero bytes, x, y, each
// little-endian, so every node and every run derive the same id.
u64 generated_key_hash(s64 version, u64 seed, u8 kind, s64 x, s64 y) {
  u8 key[40] = {};
  auto put = [&key](size_t offset, u64 v) {
    for (size_t i = 0; i < 8; ++i) key[offset + i] = static_cast<u8>(v >> (8 * i));
  };
  put(0, static_cast<u64>(version));
  put(8, seed);
  key[16] = kind;
  put(24, static_cast<u64>(x));
  put(32, static_cast<u64>(y));
  u64 hash = 0xcbf29ce484222325ull;
  for (u8 b : key) {
    hash ^= b;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

}  // namespace

u64 make_generated_block_id(BLOCK_TYPE block_type, vec2l pos, u64 seed) {
  return (generated_key_hash(GENERATED_BLOCK_VERSION, seed, static_cast<u8>(block_type), pos.x, pos.y) & GENERATED_BLOCK_ID_PAYLOAD_MASK) |
         GENERATED_BLOCK_ID_BIT;
}

u64 make_generated_entity_id(ENTITY_TYPE entity_type, vec2l spawn_tile, u64 seed) {
  return (generated_key_hash(GENERATED_ENTITY_VERSION, seed, static_cast<u8>(entity_type), spawn_tile.x, spawn_tile.y) & GENERATED_ENTITY_ID_PAYLOAD_MASK) |
         GENERATED_ENTITY_ID_BIT;
}
