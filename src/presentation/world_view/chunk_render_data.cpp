// The client's chunk render data (see chunk_render_data.h).
#include "presentation/world_view/chunk_render_data.h"

// Keeps one render record per chunk key in two parts: a hash table that maps the key to a locator,
// and bucket storage that holds the record. A lookup goes from key to locator to record. Creation
// and removal must change both parts together, or a key would lead to no record or a record could
// no longer be reached by key.
Chunk_Render_Cache chunk_render_cache;

namespace chunk_render_data {

constexpr f32 CHUNK_PIXELS = 1024.0f;

}  // namespace chunk_render_data

ChunkRenderData* get_chunk_render_data(chunk_key key) {
  const Bucket_Locator* locator = chunk_render_cache.render_data.find(key);
  return locator ? chunk_render_cache.render_data_storage.get(*locator) : nullptr;
}

ChunkRenderData* init_chunk_render_data(chunk_key key) {
  if (ChunkRenderData* existing = get_chunk_render_data(key)) return existing;
  using chunk_render_data::CHUNK_PIXELS;
  Bucket_Locator locator;
  // Built in place: the record holds 225 KB of quads.
  ChunkRenderData* data = chunk_render_cache.render_data_storage.emplace(&locator);
  data->key = key;
  data->generation_serial = take_render_generation_serial();
  data->visual_alpha_updated_at = -1;
  f32 x = static_cast<f32>(key.x), y = static_cast<f32>(key.y);
  // Inset by 2 on each side, so neighbouring squares stay 4 apart: chunk (1, 0) spans (1026, 2) to
  // (2046, 1022).
  data->debug_square = Square{{x * CHUNK_PIXELS + 2, y * CHUNK_PIXELS + 2},
                              {(x + 1) * CHUNK_PIXELS - 2, (y + 1) * CHUNK_PIXELS - 2},
                              {1, 1, 1, 1}};
  chunk_render_cache.render_data.set(key, locator);
  return data;
}

bool remove_chunk_render_data(chunk_key key) {
  const Bucket_Locator* found = chunk_render_cache.render_data.find(key);
  if (!found) return false;
  // Copied because `found` points into the table, whose entry is removed before the storage needs
  // the locator.
  Bucket_Locator locator = *found;
  if (const ChunkRenderData* data = chunk_render_cache.render_data_storage.get(locator)) {
    if (data->generation_state == ChunkRenderGenerationState::WAITING_FOR_TILES ||
        data->generation_state == ChunkRenderGenerationState::GENERATING) {
      return false;
    }
  }
  chunk_render_cache.render_data.remove(key);
  chunk_render_cache.render_data_storage.remove(locator);
  return true;
}

void reset_chunk_render_cache() {
  chunk_render_cache.render_data_storage.reset();
  chunk_render_cache.render_data.reset();
}
