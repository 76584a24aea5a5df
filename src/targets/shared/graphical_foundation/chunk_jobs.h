#pragma once
// The client's chunk job groups: one group of workers generates chunks' tiles, a second builds
// their render data from those tiles; the frame loop collects both every frame and drops results
// that no longer match the chunk they were made for. Also the reset of the whole client world
// state when the server reports a world reset.
// State: main thread only. Workers touch only their own work items; chunks, render data, the
// tilemap and the counters change only in the collection procedures, on the main thread.
#include "engine/base.h"
#include "engine/ports/port_tables.h"
#include "engine/renderer/frame/primitives.h"
#include "engine/renderer/vertices.h"
#include "engine/thread_group.h"
#include "game/world/chunk.h"
#include "game/world/terrain.h"

constexpr s32 CHUNK_JOB_GROUP_THREADS = 8;

enum class ChunkRenderGenerationState : u8 {
  EMPTY = 0,
  WAITING_FOR_TILES = 1,
  GENERATING = 2,
  READY = 3,
};

// A chunk's terrain render cache: the quads of all six levels of detail, built once on a
// render-data worker and reused every frame. The world view owns the records (a bucket array,
// so a worker's pointer stays valid) and their operations; the collection below only moves
// their state. 1365 quads, 229,320 bytes of vertices per chunk.
// The tiles and quads are left unset at creation: the queuing copies the tiles and the build
// writes every quad before the record is READY, and nothing reads them earlier. Zeroing 225 KB
// on the main thread for each new chunk cost more than the build itself.
constexpr s32 CHUNK_RENDER_LOD_COUNT = 6;
struct ChunkRenderData {
  ChunkRenderData() {}  // user-provided: value-initialisation leaves the arrays below unset
  chunk_key key{};
  ChunkRenderGenerationState generation_state = ChunkRenderGenerationState::EMPTY;
  u64 generation_serial = 0;        // this record's identity; never 0
  u64 chunk_generation_serial = 0;  // the chunk's serial when its tiles were copied for the build
  u64 built_terrain_revision = 0;   // 0 from queuing until the build is accepted
  u32 quads_serial = 0;             // changes whenever a quad is rewritten; never 0 once built
  TILE_TYPE lod0[CHUNK_TILE_COUNT];  // the chunk's tiles when the build was queued
  vertex_p2_size2_rot1_st2 quads0[1024][6];
  vertex_p2_size2_rot1_st2 quads1[256][6];
  vertex_p2_size2_rot1_st2 quads2[64][6];
  vertex_p2_size2_rot1_st2 quads3[16][6];
  vertex_p2_size2_rot1_st2 quads4[4][6];
  vertex_p2_size2_rot1_st2 quads5[1][6];
  Square debug_square{};
  f32 visual_alpha = 0;              // fade 0..1
  f32 visual_alpha_updated_at = -1;  // presentation clock of the last fade step; -1 never
};

// One render-data build: made by the world view, run by the render-data group.
struct generate_chunk_render_work {
  ChunkRenderData* render_data = nullptr;
  chunk_key key{};
  u64 chunk_generation_serial = 0;  // the chunk's generation_serial when queued
  u64 generation_serial = 0;        // the render data's generation_serial when queued
  u64 terrain_revision = 0;         // the chunk's terrain_revision when queued
};

// What the collection needs of the world view, which owns the render data, the work items and
// their pending lists. Installed at start-up; an unset slot does nothing (a lookup finds
// nothing, a test finds no match), and the default finalisation below stands in for its own.
struct Client_Chunk_Render_Port {
  void (*init_terrain_visual_texture_cell_table)() = nullptr;
  ChunkRenderData* (*get_chunk_render_data)(chunk_key key) = nullptr;
  bool (*queue_chunk_render_generation)(Chunk* chunk, ChunkRenderData* data) = nullptr;
  bool (*chunk_render_work_matches)(const generate_chunk_render_work* work) = nullptr;
  // Unset: finalize_rendered_chunk below.
  void (*finalize_rendered_chunk_for_target)(Chunk* chunk, f64 now) = nullptr;
  void (*reconcile_chunk_terrain_borders)(Chunk* chunk) = nullptr;
  // The render-data workers' procedure (work: generate_chunk_render_work*).
  Thread_Group_Proc generate_chunk_render_data_async = nullptr;
  // Each removes the item from its pending list and frees it.
  void (*release_chunk_render_generation_work)(generate_chunk_render_work* work) = nullptr;
  void (*release_client_chunk_generation_work)(generate_chunk_work* work) = nullptr;
  // Free every item still on the pending lists (after the groups stopped).
  void (*release_all_chunk_render_generation_work)() = nullptr;
  void (*release_all_client_chunk_generation_work)() = nullptr;
  // The chunk-subscription calls; install_client_chunk_jobs sets the client's senders.
  void (*subscribe_chunk)(chunk_key key) = nullptr;
  void (*unsubscribe_chunk)(chunk_key key) = nullptr;
};
QUORLS_PORT_SLOTS(Client_Chunk_Render_Port, init_terrain_visual_texture_cell_table, get_chunk_render_data,
                  queue_chunk_render_generation, chunk_render_work_matches, finalize_rendered_chunk_for_target,
                  reconcile_chunk_terrain_borders, generate_chunk_render_data_async,
                  release_chunk_render_generation_work, release_client_chunk_generation_work,
                  release_all_chunk_render_generation_work, release_all_client_chunk_generation_work, subscribe_chunk,
                  unsubscribe_chunk);
extern Client_Chunk_Render_Port client_chunk_render_port;

// The parts of the world reset that belong to the world view and the panels.
struct Client_World_Reset_Port {
  void (*clear_current_ui_action)() = nullptr;  // back to NONE
  void (*clear_selection_state)() = nullptr;
  void (*clear_exchange_view)() = nullptr;  // no window, nothing sent
};
QUORLS_PORT_SLOTS(Client_World_Reset_Port, clear_current_ui_action, clear_selection_state, clear_exchange_view);
extern Client_World_Reset_Port client_world_reset_port;

// The client's serial counters: render data take their identity and their quads serial from
// them. Both start at 1 with the tilemap; taking a value advances by 1, skipping 0 on a wrap.
extern u64 next_render_generation_serial;
extern u32 next_quads_serial;
u64 take_render_generation_serial();
u32 take_quads_serial();

// Installs reset_world_state into the client connection's port and the client's chunk
// subscription senders into the render port. Once, at start-up.
void install_client_chunk_jobs();

// Starts both groups (8 workers each unless told otherwise, their per-work log lines off).
void start_chunk_generation(s32 threads_per_group = CHUNK_JOB_GROUP_THREADS);
// Shuts down the render-data group, then the tile group (each waits for its workers), releases
// every work item they held and everything still pending. Used by quit and by the reset.
void stop_chunk_generation();
bool chunk_tile_jobs_running();
bool chunk_render_jobs_running();

// Hands a work item to its group; false (the caller keeps it) when the group is not running.
bool queue_chunk_tile_job(generate_chunk_work* work);
bool queue_chunk_render_job(generate_chunk_render_work* work);

// Once per frame: the tile results, then the render-data results.
void complete_chunk_jobs();
void complete_chunk_tile_jobs();
void complete_chunk_render_jobs();

// The default finalisation of a rendered chunk: it becomes READY and, while PLAYING or in the
// game menu, is subscribed (stamped with `now`, seconds since client start).
void finalize_rendered_chunk(Chunk* chunk, f64 now);

// Empties the client's whole world state and starts the chunk groups afresh.
void reset_world_state();
