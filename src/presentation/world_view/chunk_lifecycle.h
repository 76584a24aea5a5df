#pragma once
// The client's chunks from creation to eviction: preparation of the chunks the camera renders,
// the tile and render-data work on the shell's two job groups with their pending lists, the
// subscription with the server once a chunk's render data is built, the suspension and return of
// its replicated objects, the fade in and out, and the eviction of distant chunks.
// State: main thread only. Workers touch only the work item they hold and the chunk or render
// data it points to, which nothing here removes while the item is out (see the states below).
#include "engine/array.h"
#include "engine/base.h"
#include "game/world/chunk.h"
#include "game/world/terrain.h"
#include "presentation/world_view/camera.h"
#include "targets/shared/graphical_foundation/chunk_jobs.h"

// A chunk fades in (or out) over this many seconds of the presentation clock.
constexpr f32 CHUNK_FADE_SECONDS = 0.6f;
// Render data kept beyond the render rectangle before eviction starts.
constexpr s64 CHUNK_RENDER_DATA_KEEP = 64;

// The queued work items, owned from queuing until their release.
extern Array<generate_chunk_work*> pending_chunk_tile_work;
extern Array<generate_chunk_render_work*> pending_chunk_render_work;

// The LOD whose tiles are at least a few pixels on screen at this camera zoom (32 × zoom pixels
// per LOD-0 tile): 0 from 24 px, then 1, 2, 3, 4 at 12, 6, 3, 1.5, else 5.
s32 auto_terrain_lod_for_zoom(f32 zoom);
// The terrain LOD of this frame from the camera's zoom (or the manual LOD, brought into 0..5 and
// stored back); stored in the tilemap's resolved LOD and returned. The render pass, the hover
// tooltip and the debug LOD panel resolve it by this one rule.
u64 resolve_terrain_lod();

// Per frame, for every chunk of the render rectangle: creates the chunk (and, with
// with_render_data, its render data) and queues the work it still needs; a READY chunk's
// dropped render build is queued again, and so is a TILES_READY chunk's, which would otherwise
// never be drawn nor evicted. Draws the chunk's debug overlay while that switch is on.
void prepare_chunk(chunk_key key, bool with_render_data);
// Queues the render build of a chunk whose tiles are done; false when it cannot (missing
// record, build under way or done, tiles not ready, or the group not running).
bool queue_chunk_render_generation(Chunk* chunk, ChunkRenderData* data);

// Each removes the item from its pending list and frees it (null: nothing).
void release_client_chunk_generation_work(generate_chunk_work* work);
void release_chunk_render_generation_work(generate_chunk_render_work* work);
// Free every pending item; only once the groups are stopped.
void release_all_client_chunk_generation_work();
void release_all_chunk_render_generation_work();

// The render data is built: the chunk becomes READY and, while PLAYING or in the game menu, is
// subscribed with the server (now: seconds since client start).
void finalize_rendered_chunk_for_target(Chunk* chunk, f64 now);
// The server's snapshot of the chunk's objects has arrived: the fade starts (first time only).
void mark_chunk_initialized(Chunk* chunk);
// Drops the chunk's replicated objects (creatures with their stacks, loose items, workshop and
// exchange slots, blocks, stockpiles) and its snapshot state; tiles and render data stay.
void chunk_suspended(chunk_key key);
// After a login: every READY chunk is suspended and subscribed again.
void client_resubscribe_loaded_chunks();

// Moves every render data's fade toward its target (now: the presentation clock).
void update_chunk_visibility(Chunk_Rect bounds, f32 now);
bool chunk_is_visually_presented(chunk_key key, Chunk_Rect bounds);
// The fades of the chunks presented in a rectangle, looked up once for a frame's many objects:
// fade(key) is the chunk's eased fade (as chunk_presentation_alpha) when
// chunk_is_visually_presented(key, bounds), and a negative number otherwise. Held in the frame's
// temporary storage; a rectangle of more than 4,096 chunks is looked up chunk by chunk instead.
struct Presented_Chunk_Fades {
  Chunk_Rect bounds{};
  s64 width = 0;
  const f32* fades = nullptr;  // row by row from bounds.min; null: look each chunk up

  explicit Presented_Chunk_Fades(Chunk_Rect visible);
  f32 fade(chunk_key key) const;
};

// Drops render data beyond 64 records, farthest from the camera first, with their chunks.
void evict_distant_chunks();
// The same for a given render rectangle, camera view (chunks) and camera position (world
// pixels): what evict_distant_chunks computes from the camera. Returns the chunks evicted.
s64 evict_distant_chunks_from(Chunk_Rect render, Chunk_Rect view, vec2 camera_position);
void evict_chunk(chunk_key key);
// Removes the chunk and, when it went, tells the server to stop streaming it.
bool evict_chunk_target_storage(chunk_key key);

// The shared chunk code's hooks, bound through world_ports().
void init_tilemap_for_target();
bool prepare_chunk_removal_for_target(chunk_key key);
void deinit_chunk_contents_for_target(Chunk* chunk);
void reset_chunk_storage_for_target();

// Fills the chunk job port's lifecycle slots, the session's chunk slots and the world ports.
void install_chunk_lifecycle();
