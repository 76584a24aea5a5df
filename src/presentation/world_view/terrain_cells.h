#pragma once
// The terrain's visual cells and the chunk render-data build. The terrain is a dual grid: a drawn
// quad is centred on the corner four logical tiles share and is textured by the kinds of those
// four tiles, one cell of the "dual-terrain" sheet per combination (81), with up to three optional
// variants chosen by a hash of the corner. A chunk's quads of all six LODs are built once on a
// render-data worker from a copy of its tiles; once the chunk is READY its border cells are
// rebuilt on the main thread from the live tiles of every chunk involved, so seams close as
// neighbours arrive.
// State: the cell-name table (built once on the main thread before the workers start, then only
// read). Builds run on the render-data workers and write only their record's quads; they keep
// copies of the cells they draw, never pointers into the sheet, which a reload on the main thread
// frees. Everything else runs on the main thread.
#include <optional>
#include <string_view>

#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "engine/thread_group.h"
#include "presentation/world_view/terrain_lod.h"

inline constexpr std::string_view TERRAIN_SHEET = "dual-terrain";

// The base names "terrain_<tl>_<tr>_<bl>_<br>" and their variants "<base>_1".."<base>_3"; later
// calls do nothing.
void init_terrain_visual_texture_cell_table();
// The table, then the "dual-terrain" sheet's stand-ins: when the sheet or a cell is missing the
// texture manager would create a fallback sheet and substitute cell under its exclusive lock from
// inside the workers' lookups; made here, on the main thread before any build, the workers' misses
// only read. Silent: the sheet may simply not be loaded yet, and a file of that name replaces the
// stand-in. The shell calls it before it starts the chunk groups.
void prepare_terrain_visual_cells();

// The base name of a combination (builds the table first if needed).
std::string_view terrain_visual_texture_cell(const Terrain_Corners& corners);
// The cell for a combination at a corner (world LOD tile): a variant for three corners in four
// when the sheet has it, else the base cell or the sheet's substitute cell; nothing for a
// combination out of range. A copy: the sheet may be reloaded, and its cells freed, while a
// worker still builds with what it looked up.
std::optional<Texture_Cell_Copy> resolve_terrain_texture_cell(s64 combination, vec2l corner);
// The FNV-1a 64 hash of the corner folded to 0..3 (0: the base cell, m: variant _m).
u32 terrain_cell_variant(vec2l corner);
// The cells of one build or one reconciliation, each looked up once: a cell depends only on the
// combination and the corner's variant, and every lookup takes the registries' lock, which eight
// workers asking some 2,400 times a chunk each would pass between them.
struct Terrain_Cell_Memo {
  Texture_Cell_Copy cells[TERRAIN_COMBINATION_COUNT][4]{};
  bool resolved[TERRAIN_COMBINATION_COUNT][4]{};
};
const Texture_Cell_Copy* resolve_terrain_texture_cell(Terrain_Cell_Memo* memo, s64 combination, vec2l corner);
// The cell's top-left corner in world pixels: the cell is one LOD tile a side, centred on the
// top-left corner point of the logical tile at `corner`.
vec2 terrain_visual_world_position(vec2l corner, s64 lod);
void set_terrain_quad(vertex_p2_size2_rot1_st2 (&quad)[6], vec2 pos, f32 size, const Texture_Cell_Copy& cell);

// The build of one record's quads (all six LODs) from its `lod0`; a worker's job.
void generate_chunk_render_data(generate_chunk_render_work* work);
// The render-data group's procedure: the build, then the worker's temporary storage is reset.
Thread_Continue_Status generate_chunk_render_data_async(Thread_Group* group, Thread_Group_Worker* worker, void* work);
// Whether a finished build may still be accepted: the same chunk, generation and terrain
// revision, and the same record, still GENERATING.
bool chunk_render_work_matches(const generate_chunk_render_work* work);

// A border run's chunk lookups: at most four chunks, each looked up once (null cached too).
struct TerrainSampleCache {
  chunk_key keys[4]{};
  Chunk* chunks[4]{};
  s64 count = 0;
  s64 next = 0;
};
Chunk* terrain_sample_chunk(TerrainSampleCache* cache, chunk_key key);
struct Terrain_Sample {
  TILE_TYPE kind = TILE_TYPE::NONE;
  bool found = false;  // the tile's chunk exists and is READY
};
Terrain_Sample terrain_sample_lod_tile_type(TerrainSampleCache* cache, vec2l world, s64 lod);

// Rebuilds the cells along a READY chunk's borders from live tiles: its top row and left column
// and the first row or column of its east, south and south-east neighbours, at every LOD.
void reconcile_chunk_terrain_borders(Chunk* chunk);
// Rebuilds `length` cells from `start` (world LOD tile) along `step` ((1, 0) a row, (0, 1) a
// column), all in the chunk of the first cell. A cell whose four tiles are not all in READY chunks
// keeps its quad. Takes a new quads serial when any quad changed.
void update_client_terrain_visual_cell_run(TerrainSampleCache* cache, vec2l start, vec2l step, s64 length, s64 lod);
void update_client_terrain_visual_cell_run(TerrainSampleCache* cache, vec2l start, vec2l step, s64 length, s64 lod,
                                           Terrain_Cell_Memo* cells);

// The quads the renderer draws for a chunk at an LOD: only of a READY chunk with READY render
// data, else an empty view.
Chunk_Quads resolve_chunk_quads_for_render(chunk_key key, s64 lod);
// The same as a render command's quad callback: the key's x and y, the LOD.
Chunk_Quads resolve_chunk_quads_for_render_callback(u64 key_x, u64 key_y, u8 lod);
