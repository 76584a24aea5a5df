// The terrain's visual cells, the render-data build and the border reconciliation (see
// terrain_cells.h).
#include "presentation/world_view/terrain_cells.h"

#include <memory>
#include <string>

#include "engine/assert.h"
#include "engine/format.h"
#include "engine/log/log.h"
#include "engine/memory.h"
#include "presentation/world_view/chunk_render_data.h"

namespace terrain_cells {

// Formatted once, so choosing a cell costs a hash and one or two name lookups.
struct Cell_Names {
  // Indexed by terrain_combination_index, the same number the build and the border runs pass to
  // the lookup.
  std::string base[TERRAIN_COMBINATION_COUNT];
  // Slot m - 1 holds the name ending in "_m"; variant 0 has no slot because it means the base
  // name.
  std::string variants[TERRAIN_COMBINATION_COUNT][3];
  // A plain flag without a lock, so the first build has to finish before a worker reads the table.
  bool built = false;
};
// Callers get string views into these strings, which stay valid because the table is not rebuilt
// once the flag is set.
Cell_Names names;

// The table is filled from these kinds alone, 3 to the power of 4 = 81 combinations. A new kind
// has to be added here too, or its combinations keep empty names.
constexpr TILE_TYPE KINDS[] = {TILE_TYPE::NONE, TILE_TYPE::WATER, TILE_TYPE::GRASS};

// Accepts null, so the result of get_chunk can be passed straight in.
bool chunk_ready(const Chunk* chunk) { return chunk && chunk->generation_state == ChunkGenerationState::READY; }
bool render_data_ready(const ChunkRenderData* data) {
  return data && data->generation_state == ChunkRenderGenerationState::READY;
}

}  // namespace terrain_cells

void init_terrain_visual_texture_cell_table() {
  terrain_cells::Cell_Names& names = terrain_cells::names;
  if (names.built) return;
  for (TILE_TYPE tl : terrain_cells::KINDS) {
    for (TILE_TYPE tr : terrain_cells::KINDS) {
      for (TILE_TYPE bl : terrain_cells::KINDS) {
        for (TILE_TYPE br : terrain_cells::KINDS) {
          const s64 i = terrain_combination_index({tl, tr, bl, br});
          std::string base;
          tprint_append(base, "terrain_%_%_%_%", terrain_type_token(tl), terrain_type_token(tr), terrain_type_token(bl),
                        terrain_type_token(br));
          for (s64 m = 1; m <= 3; m++) {
            // tprint_append adds to what is already there, so the slot is emptied first. Water,
            // grass, none, grass gives "terrain_water_grass_none_grass", and its "_2" name goes to
            // slot 1.
            names.variants[i][m - 1].clear();
            tprint_append(names.variants[i][m - 1], "%_%", base, m);
          }
          // Moved only after the variants are formatted, since they are built from this string.
          names.base[i] = std::move(base);
        }
      }
    }
  }
  names.built = true;
}

void prepare_terrain_visual_cells() {
  // Needed before any build starts: resolve_terrain_texture_cell reads the table without building
  // it, unlike terrain_visual_texture_cell.
  init_terrain_visual_texture_cell_table();
  // The sheet itself, or a stand-in registered under its name (no miss is logged), and the
  // substitute cell every missing name of it resolves to.
  TextureSheet* sheet = create_fallback_texture_sheet_alias(texture_sheet_id{TERRAIN_SHEET});
  ensure_texture_sheet_fallback_cell(sheet);
}

std::string_view terrain_visual_texture_cell(const Terrain_Corners& corners) {
  init_terrain_visual_texture_cell_table();
  const s64 i = terrain_combination_index(corners);
  // The unsigned comparison rejects a negative index as well as one past the end.
  if (u64(i) >= u64(TERRAIN_COMBINATION_COUNT)) return {};
  return terrain_cells::names.base[i];
}

// Depends on the corner alone, so a worker's build and a later border rebuild choose the same
// variant for a cell. Negative coordinates are hashed by their wrapped 64-bit value.
u32 terrain_cell_variant(vec2l corner) {
  u64 h = hash_fnv1a_64_le(HASH_FNV1A_64_OFFSET_BASIS, u64(corner.x), 8);
  h = hash_fnv1a_64_le(h, u64(corner.y), 8);
  // Folds the upper half of the hash into the lower before keeping two bits, so bits 32 and 33
  // count as well as bits 0 and 1.
  return u32(((h >> 32) ^ h) & 3);
}

std::optional<Texture_Cell_Copy> resolve_terrain_texture_cell(s64 combination, vec2l corner) {
  if (u64(combination) >= u64(TERRAIN_COMBINATION_COUNT)) return std::nullopt;
  const terrain_cells::Cell_Names& names = terrain_cells::names;
  const u32 v = terrain_cell_variant(corner);
  // Variant 3 reads slot 2. For variant 0 no name is read, since v - 1 would wrap round and index
  // far outside the array.
  const std::string_view variant = v != 0 ? std::string_view(names.variants[combination][v - 1]) : std::string_view();
  return copy_texture_cell_variant_or_default(texture_sheet_id{TERRAIN_SHEET}, texture_cell_id{variant},
                                              texture_cell_id{names.base[combination]});
}

const Texture_Cell_Copy* resolve_terrain_texture_cell(Terrain_Cell_Memo* memo, s64 combination, vec2l corner) {
  if (u64(combination) >= u64(TERRAIN_COMBINATION_COUNT)) return nullptr;
  const u32 v = terrain_cell_variant(corner);
  if (!memo->resolved[combination][v]) {
    // The range check above must come first: the other overload returns nothing for such a
    // combination, and its result is dereferenced here. The first corner with this combination and
    // variant fills the entry for all later ones.
    memo->cells[combination][v] = *resolve_terrain_texture_cell(combination, corner);
    memo->resolved[combination][v] = true;
  }
  // Points into the memo, so it must not be kept longer than the memo lives.
  return &memo->cells[combination][v];
}

vec2 terrain_visual_world_position(vec2l corner, s64 lod) {
  // At LOD 0 a tile is 32 pixels, so corner (3, 5) gives (96 - 16, 160 - 16) = (80, 144), and the
  // quad spans 80..112 around x = 96.
  const f32 s = lod_tile_world_size(lod);
  return {s * static_cast<f32>(corner.x) - s / 2, s * static_cast<f32>(corner.y) - s / 2};
}

// All six vertices carry the same position and size and differ only in the texture coordinate. The
// order of st therefore has to follow the pipeline's corner list, or the image is torn across the
// two triangles.
void set_terrain_quad(vertex_p2_size2_rot1_st2 (&quad)[6], vec2 pos, f32 size, const Texture_Cell_Copy& cell) {
  const f32 a = cell.st0.x, b = cell.st0.y, c = cell.st1.x, d = cell.st1.y;
  // The chunk pipeline offsets the vertices by the corners (0,0) (1,1) (0,1) (0,0) (1,0) (1,1).
  const vec2 st[6] = {{a, b}, {c, d}, {a, d}, {a, b}, {c, b}, {c, d}};
  for (s32 k = 0; k < 6; k++) quad[k] = vertex_p2_size2_rot1_st2{pos, {size, size}, 0.0f, st[k]};
}

// Reads only the record's key and its tile copy, and leaves the record's state as it is.
// Neighbouring tiles are not known here, so the cells of the top row and left column are
// provisional until reconcile_chunk_terrain_borders redraws them.
void generate_chunk_render_data(generate_chunk_render_work* work) {
  if (!work || !work->render_data) return;
  ChunkRenderData* data = work->render_data;
  log_info(Log_Subsystem::CONTENT, "Generate render data for chunk %: ", static_cast<vec2l>(data->key));
  // On the heap: 324 copies are too much for a worker's stack.
  auto cells = std::make_unique<Terrain_Cell_Memo>();
  for (s64 lod = 0; lod < TERRAIN_LOD_COUNT; lod++) {
    const f32 size = lod_tile_world_size(lod);
    quorls_assert(s64(size) / 32 == lod_scale(lod), "Invalid terrain LOD scale.");
    const s64 n = lod_tile_count(lod);
    const Terrain_Quad_View quads = quads_lod(data, lod);
    // The loops below write n * n quads, so a differing array length skips this LOD instead of
    // writing past its end.
    if (n * n != quads.count) {
      quorls_assert(false, "Terrain LOD quad array has unexpected length.");
      continue;
    }
    for (s64 y = 0; y < n; y++) {
      for (s64 x = 0; x < n; x++) {
        // World LOD tile of the cell: chunk -1 with n = 32 starts at -32. The variant hash and the
        // position both need this world value, not the local one.
        const vec2l corner{data->key.x * n + x, data->key.y * n + y};
        const Terrain_Corners corners = terrain_corners_for_generation(data, corner, lod);
        const vec2 pos = terrain_visual_world_position(corner, lod);
        const Texture_Cell_Copy* cell = resolve_terrain_texture_cell(cells.get(), terrain_combination_index(corners), corner);
        // Row-major, the same layout update_client_terrain_visual_cell_run relies on when it
        // overwrites single cells.
        if (cell) set_terrain_quad(quads.quads[y * n + x], pos, size, *cell);
      }
    }
  }
}

Thread_Continue_Status generate_chunk_render_data_async(Thread_Group*, Thread_Group_Worker*, void* work) {
  generate_chunk_render_data(static_cast<generate_chunk_render_work*>(work));
  // Reset after each job, so temporary allocations do not pile up over a worker's lifetime.
  reset_temporary_storage();
  return Thread_Continue_Status::CONTINUE;
}

// The serials and the terrain revision reject a build whose tiles have changed or whose chunk was
// generated anew since the work was queued.
bool chunk_render_work_matches(const generate_chunk_render_work* work) {
  if (!work) return false;
  const Chunk* chunk = get_chunk(work->key);
  if (!chunk || !chunk_key_equal(chunk->key, work->key) || chunk->generation_serial != work->chunk_generation_serial ||
      chunk->terrain_revision != work->terrain_revision) {
    return false;
  }
  const ChunkRenderData* data = get_chunk_render_data(work->key);
  // The work's record pointer is only compared, not followed, so it may belong to a record that is
  // already gone. The serial covers a new record that landed at the same address.
  return data && chunk_key_equal(data->key, work->key) && data->generation_serial == work->generation_serial &&
         data == work->render_data && data->generation_state == ChunkRenderGenerationState::GENERATING;
}

// A linear search over at most four keys. Chunk keys do not depend on the LOD, so one cache serves
// all LODs of a reconciliation. The cached pointers are not checked again, so the cache must not
// outlive the pass.
Chunk* terrain_sample_chunk(TerrainSampleCache* cache, chunk_key key) {
  for (s64 i = 0; i < cache->count; i++) {
    if (chunk_key_equal(cache->keys[i], key)) return cache->chunks[i];
  }
  Chunk* chunk = get_chunk(key);
  s64 slot;
  if (cache->count < 4) {
    slot = cache->count++;
  } else {
    // When full, slots are replaced in turn 0, 1, 2, 3, 0. A reconciliation touches more than four
    // chunks, so this does happen.
    slot = cache->next;
    cache->next = (cache->next + 1) % 4;
  }
  cache->keys[slot] = key;
  cache->chunks[slot] = chunk;
  return chunk;
}

Terrain_Sample terrain_sample_lod_tile_type(TerrainSampleCache* cache, vec2l world, s64 lod) {
  const Lod_Tile_Location at = world_lod_tile_to_local(world, lod);
  const Chunk* chunk = terrain_sample_chunk(cache, at.key);
  // An unready chunk gives kind NONE, which is also a real kind, so callers must test found and
  // not the kind.
  if (!terrain_cells::chunk_ready(chunk)) return {};
  return {summarize_terrain_region(chunk, at.local, lod), true};
}

void update_client_terrain_visual_cell_run(TerrainSampleCache* cache, vec2l start, vec2l step, s64 length, s64 lod) {
  auto cells = std::make_unique<Terrain_Cell_Memo>();
  update_client_terrain_visual_cell_run(cache, start, step, length, lod, cells.get());
}

void update_client_terrain_visual_cell_run(TerrainSampleCache* cache, vec2l start, vec2l step, s64 length, s64 lod,
                                           Terrain_Cell_Memo* cells) {
  if (length < 1) return;
  const Lod_Tile_Location at = world_lod_tile_to_local(start, lod);
  const Chunk* owner = get_chunk(at.key);
  ChunkRenderData* data = get_chunk_render_data(at.key);
  // Both checks matter: a record that is still GENERATING has its quads written by a worker, and
  // touching them here would race with it.
  if (!terrain_cells::chunk_ready(owner) || !terrain_cells::render_data_ready(data)) return;
  const s64 n = lod_tile_count(lod);
  // Checking the last cell is enough because the steps only go right or down from a first cell
  // that is already inside.
  if (!(at.local.x + (length - 1) * step.x < n && at.local.y + (length - 1) * step.y < n)) {
    quorls_assert(false, "Terrain border run leaves the chunk that owns its first cell.");
    return;
  }
  const Terrain_Quad_View quads = quads_lod(data, lod);
  const f32 size = lod_tile_world_size(lod);
  s64 index = at.local.y * n + at.local.x;
  // 1 for a row and n for a column, matching the row-major quads.
  const s64 index_step = step.x + n * step.y;
  const bool row = step.x != 0;
  // The window of tiles behind the cell: for a row its top-left and bottom-left tiles, for a
  // column its top-left and top-right tiles. Each cell adds two and passes two on.
  Terrain_Sample a = terrain_sample_lod_tile_type(cache, vec2l{start.x - 1, start.y - 1}, lod);
  // For a row this is (x - 1, y), for a column (x, y - 1).
  Terrain_Sample b = terrain_sample_lod_tile_type(cache, vec2l{start.x + step.y - 1, start.y + step.x - 1}, lod);
  bool changed = false;
  for (s64 k = 0; k < length; k++, index += index_step) {
    const vec2l c{start.x + k * step.x, start.y + k * step.y};
    // The tile above the cell's own for a row, the one to its left for a column. Sliding the
    // window takes 2 + 2 * length samples, 66 instead of 128 for a run of 32.
    const Terrain_Sample next_c = terrain_sample_lod_tile_type(cache, vec2l{c.x + step.x - 1, c.y + step.y - 1}, lod);
    const Terrain_Sample next_d = terrain_sample_lod_tile_type(cache, c, lod);
    if (a.found && b.found && next_c.found && next_d.found) {
      // The corners go top-left, top-right, bottom-left, bottom-right, so b and next_c swap places
      // between a row and a column.
      const Terrain_Corners corners = row ? Terrain_Corners{a.kind, next_c.kind, b.kind, next_d.kind}
                                          : Terrain_Corners{a.kind, b.kind, next_c.kind, next_d.kind};
      if (const Texture_Cell_Copy* cell = resolve_terrain_texture_cell(cells, terrain_combination_index(corners), c)) {
        set_terrain_quad(quads.quads[index], terrain_visual_world_position(c, lod), size, *cell);
        changed = true;
      }
    }
    // Passed on even when the cell was skipped; otherwise the next cell would be textured from the
    // wrong tiles.
    a = next_c;
    b = next_d;
  }
  if (changed) data->quads_serial = take_quads_serial();
}

// Each run lies in one chunk and checks that chunk itself, so a neighbour that is not ready is
// simply passed over. When it is reconciled later, its own top row and left column runs cover the
// same cells.
void reconcile_chunk_terrain_borders(Chunk* chunk) {
  if (!terrain_cells::chunk_ready(chunk)) return;
  if (!terrain_cells::render_data_ready(get_chunk_render_data(chunk->key))) return;
  auto cells = std::make_unique<Terrain_Cell_Memo>();
  TerrainSampleCache cache;
  for (s64 lod = 0; lod < TERRAIN_LOD_COUNT; lod++) {
    const s64 n = lod_tile_count(lod);
    const s64 bx = n * chunk->key.x, by = n * chunk->key.y;
    update_client_terrain_visual_cell_run(&cache, {bx, by}, {1, 0}, n, lod, cells.get());          // own top row
    // Starts one down because the row above has already drawn the corner cell. At the coarsest LOD
    // n is 1, so the length is 0 and the run returns at once.
    update_client_terrain_visual_cell_run(&cache, {bx, by + 1}, {0, 1}, n - 1, lod, cells.get());  // own left column
    update_client_terrain_visual_cell_run(&cache, {bx + n, by}, {0, 1}, n, lod, cells.get());      // east's left column
    update_client_terrain_visual_cell_run(&cache, {bx, by + n}, {1, 0}, n, lod, cells.get());      // south's top row
    // This single cell is included because its top-left tile is this chunk's bottom-right one.
    update_client_terrain_visual_cell_run(&cache, {bx + n, by + n}, {1, 0}, 1, lod, cells.get());  // south-east's corner
  }
}

Chunk_Quads resolve_chunk_quads_for_render(chunk_key key, s64 lod) {
  if (!terrain_cells::chunk_ready(get_chunk(key))) return {};
  ChunkRenderData* data = get_chunk_render_data(key);
  if (!terrain_cells::render_data_ready(data)) return {};
  const Terrain_Quad_View quads = quads_lod(data, lod);
  if (!quads.quads) return {};
  // Hands out the quads as one flat vertex array; the count is still in quads, with six vertices
  // each.
  return {quads.count, &quads.quads[0][0]};
}

Chunk_Quads resolve_chunk_quads_for_render_callback(u64 key_x, u64 key_y, u8 lod) {
  // The casts back to signed restore negative chunk coordinates that were carried as unsigned
  // bits.
  return resolve_chunk_quads_for_render(make_chunk_key(s64(key_x), s64(key_y)), lod);
}
