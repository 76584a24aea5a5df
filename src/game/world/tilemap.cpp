// The chunk table: creating, finding and removing chunks. Main thread only.
#include "game/world/chunk.h"

#include "engine/memory.h"
#include "game/block/block_release.h"
#include "game/world/world_ports.h"

// Holds the loaded chunks in two parts: chunk_storage owns the Chunk objects and chunks maps a key
// to the locator of its object there. A lookup goes from key to locator to chunk, so creation
// fills the storage before the map, and removal releases a chunk's contents before dropping its
// entry and its slot. init_tilemap has to run before the first init_chunk, since it gives the
// storage its allocator.
Tilemap tilemap;

void init_tilemap() {
  reset_tilemap_chunk_storage();
  tilemap.chunk_storage = Bucket_Array<Chunk, CHUNK_STORAGE_BUCKET_SIZE>(current_allocator());
  tilemap.next_chunk_generation_serial = 1;
  if (auto init_target = world_ports().init_tilemap_target) init_target();
}

Chunk* init_chunk(chunk_key key) {
  if (Chunk* existing = get_chunk(key)) return existing;
  Bucket_Locator locator;
  Chunk* chunk = tilemap.chunk_storage.add(Chunk{}, &locator);
  chunk->key = key;
  chunk->generation_serial = tilemap.next_chunk_generation_serial;
  chunk->terrain_revision = 1;
  // Unsigned wrap after 2^64 - 1 gives 0, which is replaced by 1, so serial 0 is not handed out.
  u64 next = tilemap.next_chunk_generation_serial + 1;
  tilemap.next_chunk_generation_serial = next == 0 ? 1 : next;
  tilemap.chunks.set(key, locator);
  return chunk;
}

Chunk* get_chunk(chunk_key key) {
  const Bucket_Locator* locator = tilemap.chunks.find(key);
  return locator ? tilemap.chunk_storage.get(*locator) : nullptr;
}

Chunk* get_chunk(vec2 position) { return get_chunk(world_to_chunk(position)); }

Chunk* get_chunk(world_tile tile) { return get_chunk(world_tile_chunk(tile)); }

bool remove_chunk(chunk_key key) {
  const Bucket_Locator* found = tilemap.chunks.find(key);
  if (!found) return false;
  // Copied because found points into the table, whose entry goes before the locator is used on the
  // storage.
  Bucket_Locator locator = *found;
  Chunk* chunk = tilemap.chunk_storage.get(locator);
  // A generation job holds a pointer to its chunk, so the chunk must outlive the job.
  if (!chunk || chunk_is_generating(chunk)) return false;
  auto allowed = world_ports().chunk_removal_allowed;
  if (allowed && !allowed(chunk)) return false;
  deinit_chunk_contents(chunk);
  tilemap.chunks.remove(key);
  tilemap.chunk_storage.remove(locator);
  return true;
}

void reset_tilemap_chunk_storage() {
  for (Chunk& chunk : tilemap.chunk_storage) deinit_chunk_contents(&chunk);
  tilemap.chunk_storage.reset();
  tilemap.chunks.clear();
  if (auto reset_target = world_ports().reset_chunk_storage_target) reset_target();
}

// A chunk removed and created again has the same key but a new serial, which tells a stale job's
// result apart.
bool chunk_generation_matches(const Chunk* chunk, chunk_key key, u64 serial) {
  return chunk && chunk_key_equal(chunk->key, key) && chunk->generation_serial == serial;
}

void deinit_chunk_contents(Chunk* chunk) {
  if (!chunk) return;
  if (auto hook = world_ports().deinit_chunk_target_contents) hook(chunk);
  clear_chunk_block_world_indices(chunk);
  reset_block_storage(chunk->blocks);
}

bool chunk_is_ready(const Chunk* chunk) {
  return chunk && chunk->generation_state == ChunkGenerationState::READY && unit_is_authoritative_and_ready(chunk->unit);
}

bool chunk_is_generating(const Chunk* chunk) {
  if (!chunk) return false;
  ChunkGenerationState state = chunk->generation_state;
  return state == ChunkGenerationState::GENERATING_TILES || state == ChunkGenerationState::TILES_READY ||
         state == ChunkGenerationState::FINALIZING;
}

void mark_chunk_navigation_dirty(Chunk* chunk) {
  if (chunk) chunk->navigation_dirty = true;
}
