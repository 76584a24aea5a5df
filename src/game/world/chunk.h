#pragma once
// The world's chunk table (the global `tilemap`) and the Chunk record. Main thread only;
// simulation-unit workers read the chunks of their own units during a tick, and a
// chunk-generation worker fills the tiles of a chunk in GENERATING_TILES (no locks).
//
// Chunk holds bucket arrays, which the record declarations cannot describe, so it is written
// here; its enumerations and key types come from world.records. A chunk never moves while it
// exists, so Chunk pointers stay valid until remove_chunk or reset_tilemap_chunk_storage.
#include "engine/bucket_array.h"
#include "engine/hash_table.h"
#include "game/block/block_storage.h"
#include "game/world/coordinates.h"

struct SimulationUnit;

// Occupancy of a tile reserved by a block that has no id yet.
constexpr u64 BLOCK_OCCUPANCY_PENDING_ID = ~0ull;

struct Chunk {
  chunk_key key{};
  u64 authority_epoch = 0;  // of the owning unit when the chunk was assigned to it
  TILE_TYPE tiles[CHUNK_TILE_COUNT]{};  // level 0, index y * 32 + x
  BlockStorage blocks;
  u64 block_occupants[CHUNK_TILE_COUNT]{};  // block id covering each tile; 0 free
  bool navigation_dirty = true;  // a fresh chunk's first navigation summary is always built
  ChunkGenerationState generation_state = ChunkGenerationState::EMPTY;
  bool hydration_failed = false;  // its stored objects could not be loaded
  u64 generation_serial = 0;      // unique per creation; stale async results carry another
  u64 terrain_revision = 0;
  SimulationUnit* unit = nullptr;  // not owned
  // The client's copy of the owning unit and node, from the chunk's snapshot end.
  u64 debug_unit_id = 0;
  u8 debug_node_id_count = 0;
  u8 debug_node_id[64]{};
#if QUORLS_CLIENT_LAYOUT
  // The client's side of the chunk's life: when its objects arrived and when it was queued and
  // subscribed (seconds since client start; 0 never), for the fade and the timeline lines.
  f32 fog_reveal_start = -1;  // presentation clock when the objects first arrived; -1 not yet
  f64 generation_queued_at = 0;
  bool authoritative_snapshot_ready = false;
  f64 subscription_sent_at = 0;
#endif
};

struct Chunk_Key_Hash {
  u64 operator()(chunk_key key) const { return hash_chunk_key(key); }
};
struct Chunk_Key_Equal {
  bool operator()(chunk_key a, chunk_key b) const { return chunk_key_equal(a, b); }
};

constexpr s32 CHUNK_STORAGE_BUCKET_SIZE = 4;

// The simulation adds its unit tables (units, units_by_id) and the item runtime its locators.
struct Tilemap {
  Hash_Table<chunk_key, Bucket_Locator, Chunk_Key_Hash, Chunk_Key_Equal> chunks;
  Bucket_Array<Chunk, CHUNK_STORAGE_BUCKET_SIZE> chunk_storage;
  u64 next_chunk_generation_serial = 1;  // never 0
  Hash_Table<u64, u64> entity_to_simulation_unit;
  Hash_Table<u64, chunk_key> block_to_chunk;  // every stored block with an id other than 0
#if QUORLS_CLIENT_LAYOUT
  // The terrain's level of detail, 0..5: the frame's choice, the debug panel's, the zoom's, and
  // which of the last two the frame takes. The render data sits beside the tilemap (world view).
  s32 resolved_terrain_lod = 0;
  s32 manual_terrain_lod = 0;
  s32 auto_terrain_lod = 0;
  bool terrain_lod_auto = true;
#endif
};

extern Tilemap tilemap;

void init_tilemap();
// The chunk for the key, created EMPTY with a fresh serial and terrain revision 1 when absent.
Chunk* init_chunk(chunk_key key);
Chunk* get_chunk(chunk_key key);
Chunk* get_chunk(vec2 position);
Chunk* get_chunk(world_tile tile);
// False when absent, being generated, or refused by the target; otherwise frees it.
bool remove_chunk(chunk_key key);
// Frees every chunk; the serial counter is kept so serials stay unique across resets.
void reset_tilemap_chunk_storage();
bool chunk_generation_matches(const Chunk* chunk, chunk_key key, u64 serial);
// Target hook, block indexes, block storage: everything a chunk owns.
void deinit_chunk_contents(Chunk* chunk);

bool chunk_is_ready(const Chunk* chunk);
bool chunk_is_generating(const Chunk* chunk);
void mark_chunk_navigation_dirty(Chunk* chunk);

inline TILE_TYPE get_tile_from_chunk(const Chunk* chunk, local_tile local) { return chunk->tiles[local_tile_index(local)]; }
