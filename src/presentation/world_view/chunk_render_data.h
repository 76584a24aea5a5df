#pragma once
// The client's chunk render data: the table of ChunkRenderData records by chunk key (the record
// itself sits with the shell's chunk job groups, which carry it), the levels of detail and the
// terrain's visual cells, the build on a render-data worker and the border reconciliation.
// State: main thread only, except the build, which writes only its own record's quads.
#include "engine/bucket_array.h"
#include "engine/hash_table.h"
#include "game/world/chunk.h"
#include "targets/shared/graphical_foundation/chunk_jobs.h"

constexpr s32 CHUNK_RENDER_DATA_BUCKET_SIZE = 4;

// Beside the tilemap: the client's render data by chunk key.
struct Chunk_Render_Cache {
  Hash_Table<chunk_key, Bucket_Locator, Chunk_Key_Hash, Chunk_Key_Equal> render_data;
  Bucket_Array<ChunkRenderData, CHUNK_RENDER_DATA_BUCKET_SIZE> render_data_storage;
};
extern Chunk_Render_Cache chunk_render_cache;

ChunkRenderData* get_chunk_render_data(chunk_key key);
// The existing record, or a new EMPTY one with the next generation serial.
ChunkRenderData* init_chunk_render_data(chunk_key key);
// False while a worker may use the record (WAITING_FOR_TILES, GENERATING) or for an unknown key.
bool remove_chunk_render_data(chunk_key key);
// Empties the table and the storage.
void reset_chunk_render_cache();
