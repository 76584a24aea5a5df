#pragma once
// Persistent ids (node prefix and a counter from the range leased at start-up) and generated
// ids (a hash of seed, kind and tile, bit 62 set). State: an allocator is configured once on the
// main thread before any allocation; afterwards any thread may allocate and remember, since the
// counter moves only by atomic fetch-and-add and compare-and-swap. Generated ids need no state.
#include <atomic>
#include <string>
#include <string_view>

#include "engine/base.h"
#include "engine/math.h"

// The generated kind enumerations (generated/records.h).
enum class BLOCK_TYPE : u8;
enum class ENTITY_TYPE : u8;

constexpr u64 PERSISTENT_ID_COUNTER_MASK = 0x3FFFFFFFFFFFFull;
constexpr u32 PERSISTENT_ID_NODE_PREFIX_SHIFT = 50;
constexpr u32 PERSISTENT_ID_NODE_PREFIX_MAX = 4095;
constexpr u64 PERSISTENT_ID_GENERATED_BIT = 1ull << 62;

constexpr s64 GENERATED_BLOCK_VERSION = 1;
constexpr s64 GENERATED_ENTITY_VERSION = 1;
constexpr u64 GENERATED_BLOCK_ID_PAYLOAD_MASK = 0x3FFFFFFFFFFFFFFFull;
constexpr u64 GENERATED_BLOCK_ID_BIT = 0x4000000000000000ull;
constexpr u64 GENERATED_ENTITY_ID_PAYLOAD_MASK = 0x3FFFFFFFFFFFFFFFull;
constexpr u64 GENERATED_ENTITY_ID_BIT = 0x4000000000000000ull;

struct Persistent_Id_Allocator {
  bool initialized = false;
  std::string node_id;
  u16 node_prefix = 0;
  std::atomic<s64> next_counter_raw{0};
  s64 range_end = 0;
};

constexpr u64 persistent_id_from_parts(u16 node_prefix, u64 counter) {
  return (static_cast<u64>(node_prefix) << PERSISTENT_ID_NODE_PREFIX_SHIFT) | counter;
}

// Succeeds when 0 <= range_end < 2^50, 0 <= node_prefix < 4096, range_start > 0 and
// range_end >= range_start; on failure the allocator is left as it was.
bool configure_persistent_id_allocator(Persistent_Id_Allocator& allocator, std::string_view node_id, s64 node_prefix,
                                       s64 range_start, s64 range_end);
// Node "standalone", prefix 0, counters 1 to 2^50 - 1.
void configure_standalone_persistent_id_allocator(Persistent_Id_Allocator& allocator);

// The next id of the range; 0 (after an assertion report) before configuration or once the
// range is used up.
u64 allocate_persistent_id(Persistent_Id_Allocator& allocator);
inline u64 allocate_block_id(Persistent_Id_Allocator& a) { return allocate_persistent_id(a); }
inline u64 allocate_entity_id(Persistent_Id_Allocator& a) { return allocate_persistent_id(a); }
inline u64 allocate_item_id(Persistent_Id_Allocator& a) { return allocate_persistent_id(a); }

// Moves the counter past a loaded or given id of this node, so it is never handed out again.
void remember_persistent_id(Persistent_Id_Allocator& allocator, u64 id);
void remember_block_id(Persistent_Id_Allocator& allocator, u64 id);
// A given id is kept (and remembered, so it is never handed out again); 0 gets a new one.
u64 keep_or_allocate_persistent_id(Persistent_Id_Allocator& allocator, u64 id);
void remember_entity_id(Persistent_Id_Allocator& allocator, u64 id);
void remember_item_id(Persistent_Id_Allocator& allocator, u64 id);
void remember_stockpile_id(Persistent_Id_Allocator& allocator, u64 id);
void remember_task_id(Persistent_Id_Allocator& allocator, u64 id);

inline bool is_generated_block_id(u64 id) { return (id & PERSISTENT_ID_GENERATED_BIT) != 0; }
inline bool is_generated_entity_id(u64 id) { return (id & PERSISTENT_ID_GENERATED_BIT) != 0; }

// The world seed that generated ids hash.
constexpr u64 GENERATED_ID_WORLD_SEED = 1337;

// The generated id of a block of a kind on a tile, or of a creature of a kind spawned on a tile
// (its position / 32, floored per axis). Every node and every run derive the same id.
u64 make_generated_block_id(BLOCK_TYPE block_type, vec2l pos, u64 seed = GENERATED_ID_WORLD_SEED);
u64 make_generated_entity_id(ENTITY_TYPE entity_type, vec2l spawn_tile, u64 seed = GENERATED_ID_WORLD_SEED);
