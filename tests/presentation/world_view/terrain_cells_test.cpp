// The terrain's LOD tables, tile-kind summaries, visual cells, the render-data build and the
// border reconciliation, over the real tilemap and render-data table and a small "dual-terrain"
// sheet whose cells each carry their own texture coordinates, so the cell a quad draws can be
// read back from its vertices.
#include "presentation/world_view/terrain_cells.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/renderer/texture/asset_fallback.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "engine/renderer/texture_sheet/texture_sheet_registry.h"
#include "presentation/world_view/chunk_render_data.h"
#include "presentation/world_view/terrain_lod.h"
#include "support/assert_capture.h"
#include "support/game_root_fixture.h"
#include "support/log_capture.h"

namespace terrain_cells_testing {

// These three kinds are the whole range the tests cover: four corners of three kinds give 3^4 = 81
// combinations, the last of which, four times G, has index 80. The value 3 serves below as an
// unknown kind.
constexpr TILE_TYPE N = TILE_TYPE::NONE;
constexpr TILE_TYPE W = TILE_TYPE::WATER;
constexpr TILE_TYPE G = TILE_TYPE::GRASS;

// Base name of the all-grass cell. Variant cells append "_1" to "_3", so a prefix match on this
// string accepts the base cell and its variants alike.
const std::string ALL_GRASS = "terrain_grass_grass_grass_grass";

// Cell k of the test sheet spans st.x k/100 .. k/100 + 0.005; cell 0 is a stand-in whose
// coordinates the sheet's substitute cell copies.
constexpr f32 CELL_STEP = 0.01f;
const std::string SUBSTITUTE = "<substitute>";

// The tilemap, the render cache and the texture registries are reached through free functions and
// outlive a test, so the fixture resets them around each one. It registers no sheet itself: a test
// registers the cells it needs, or none where the missing sheet is the subject.
class Terrain_Cells : public ::testing::Test {
 protected:
  void SetUp() override {
    asset_fallback_reset();
    init_texture_manager();
    init_tilemap();
    reset_chunk_render_cache();
    init_terrain_visual_texture_cell_table();
  }
  // Tears down in the reverse direction of use: render data before the chunks it was built from,
  // sheets before the texture manager they name textures in.
  void TearDown() override {
    reset_chunk_render_cache();
    reset_tilemap_chunk_storage();
    deinit_texture_sheets();
    deinit_texture_manager();
    asset_fallback_reset();
  }

  // Puts the substitute's name in front, so that a cell's index in cell_names_ equals the k in its
  // coordinates. With {ALL_GRASS, ALL_GRASS + "_1"}, the base cell is k = 1 at st.x 0.01 and the
  // variant k = 2 at 0.02.
  void register_sheet(const std::vector<std::string>& names) {
    cell_names_ = {SUBSTITUTE};
    cell_names_.insert(cell_names_.end(), names.begin(), names.end());
    std::vector<TextureCell> cells;
    for (size_t k = 0; k < cell_names_.size(); k++) {
      TextureCell cell;
      // The view refers to the string held in cell_names_, which is completely filled before this
      // loop, so growing the vector cannot move the characters under it.
      cell.name = string_view_of(cell_names_[k]);
      cell.st0 = {f32(k) * CELL_STEP, 0.25f};
      cell.st1 = {f32(k) * CELL_STEP + 0.005f, 0.75f};
      cells.push_back(cell);
    }
    TextureSheet sheet;
    sheet.name = string_view_of(TERRAIN_SHEET);
    sheet.texture = string_view_of("dual_terrain_texture");
    sheet.cells = array_view(cells.data(), s64(cells.size()));
    register_texture_sheet(sheet);
  }

  // The name of the cell a quad draws, from its first vertex's texture coordinates.
  std::string drawn(const vertex_p2_size2_rot1_st2 (&quad)[6]) const {
    // Vertex 0 carries st0, so st.x is k * 0.01. Rounding is needed because the float quotient may
    // land just under k, where truncation would name the cell before. A zeroed quad decodes to k =
    // 0 and so reads as the substitute; tests that clear quads check the size for that reason.
    const s64 k = s64(std::lround(quad[0].st.x / CELL_STEP));
    if (k < 0 || k >= s64(cell_names_.size())) return "<none>";
    return cell_names_[size_t(k)];
  }

  // A chunk with its tiles and READY render data, built as a worker builds it and accepted as the
  // frame accepts it; the chunk itself READY.
  ChunkRenderData* ready_chunk(s64 x, s64 y, TILE_TYPE (*tile)(s64 tx, s64 ty)) {
    // Tiles are row-major, y * 32 + x. Callers keep the returned record while adding further
    // chunks, so they depend on records staying at their address as the cache grows.
    Chunk* chunk = init_chunk(make_chunk_key(x, y));
    for (s64 ty = 0; ty < 32; ty++) {
      for (s64 tx = 0; tx < 32; tx++) chunk->tiles[ty * 32 + tx] = tile(tx, ty);
    }
    ChunkRenderData* data = build(chunk);
    // Publishing happens only after the build has returned. The fresh quads serial gives tests a
    // value to compare: it must change when quads are rewritten and stay when they are not.
    data->generation_state = ChunkRenderGenerationState::READY;
    data->built_terrain_revision = chunk->terrain_revision;
    data->quads_serial = take_quads_serial();
    // Borders are not reconciled here. Until a test calls the reconciliation, the top row and left
    // column show what the chunk's own tiles gave.
    chunk->generation_state = ChunkGenerationState::READY;
    return data;
  }
  // Runs the worker's procedure on the calling thread and leaves the record GENERATING;
  // ready_chunk does the accepting. The work item has no chunk pointer, so the tiles are copied
  // into the record first.
  static ChunkRenderData* build(Chunk* chunk) {
    ChunkRenderData* data = init_chunk_render_data(chunk->key);
    std::memcpy(data->lod0, chunk->tiles, sizeof(data->lod0));
    data->generation_state = ChunkRenderGenerationState::GENERATING;
    data->chunk_generation_serial = chunk->generation_serial;
    // The serials and the revision are copied at the moment the tiles are, which lets
    // chunk_render_work_matches tell later whether the chunk or the record has changed since.
    generate_chunk_render_work work{data, chunk->key, chunk->generation_serial, data->generation_serial,
                                    chunk->terrain_revision};
    generate_chunk_render_data(&work);
    return data;
  }

  // As a fixture member it exists before SetUp runs and until after TearDown, so messages from the
  // whole test are counted.
  Captured_Log log_{NORMAL, false};
  // Position k here is cell k of the registered sheet; it both backs the cell names and turns
  // coordinates back into names.
  std::vector<std::string> cell_names_;
};

// --- Tables -----------------------------------------------------------------------------------

TEST_F(Terrain_Cells, LodTablesAndTheirChecks) {
  // Each row keeps two products constant: count * scale = 32 tiles and count * world = 1024 units
  // per chunk side. LOD 3, for instance, has 4 * 8 = 32 and 4 * 256 = 1024.
  struct Row {
    s64 lod, count, scale;
    f32 world;
  };
  const Row rows[] = {{0, 32, 1, 32}, {1, 16, 2, 64},  {2, 8, 4, 128},
                      {3, 4, 8, 256}, {4, 2, 16, 512}, {5, 1, 32, 1024}};
  ChunkRenderData* data = init_chunk_render_data(make_chunk_key(0, 0));
  {
    // The capture is confined to this block so that the valid levels are shown to raise nothing,
    // apart from the captures made for the bad levels below.
    Assert_Capture asserts;
    for (const Row& row : rows) {
      EXPECT_EQ(lod_tile_count(row.lod), row.count) << "lod " << row.lod;
      EXPECT_EQ(lod_scale(row.lod), row.scale) << "lod " << row.lod;
      EXPECT_EQ(lod_tile_world_size(row.lod), row.world) << "lod " << row.lod;
      EXPECT_EQ(quads_lod(data, row.lod).count, row.count * row.count) << "lod " << row.lod;
    }
    EXPECT_EQ(quads_lod(data, 5).quads, data->quads5);
    EXPECT_TRUE(asserts.all().empty());
  }
  // Values just past either end. Each of the three calls asserts once, hence three equal messages,
  // and still returns 0, so a loop over the count does no work.
  for (s64 bad : {s64(6), s64(-1)}) {
    Assert_Capture asserts;
    EXPECT_EQ(lod_scale(bad), 0);
    EXPECT_EQ(lod_tile_count(bad), 0);
    EXPECT_EQ(quads_lod(data, bad).count, 0);
    EXPECT_EQ(asserts.all(), std::vector<std::string>(3, "Invalid terrain LOD.")) << "lod " << bad;
  }
}

TEST_F(Terrain_Cells, WorldLodTilesFloorIntoTheirChunk) {
  struct Row {
    vec2l world;
    s64 lod;
    vec2l key, local;
  };
  // The division must floor, not truncate. World tile -17 at LOD 1, with 16 tiles a side, lies in
  // chunk floor(-17 / 16) = -2 at local -17 + 32 = 15; truncation would give chunk -1 and a
  // negative local. At LOD 5 a chunk is one tile, so the key equals the world tile and the local
  // part is 0.
  const Row rows[] = {
      {{-1, 0}, 1, {-1, 0}, {15, 0}},    {{16, 0}, 1, {1, 0}, {0, 0}},  {{-17, -16}, 1, {-2, -1}, {15, 0}},
      {{-1, -1}, 0, {-1, -1}, {31, 31}}, {{-1, 3}, 5, {-1, 3}, {0, 0}}, {{3, 2}, 2, {0, 0}, {3, 2}},
  };
  Assert_Capture asserts;
  for (const Row& row : rows) {
    const Lod_Tile_Location at = world_lod_tile_to_local(row.world, row.lod);
    EXPECT_EQ(at.key.x, row.key.x) << row.world.x << "," << row.world.y << " lod " << row.lod;
    EXPECT_EQ(at.key.y, row.key.y) << row.world.x << "," << row.world.y << " lod " << row.lod;
    EXPECT_EQ(at.local.x, row.local.x) << row.world.x << "," << row.world.y << " lod " << row.lod;
    EXPECT_EQ(at.local.y, row.local.y) << row.world.x << "," << row.world.y << " lod " << row.lod;
  }
  EXPECT_TRUE(asserts.all().empty());
}

TEST_F(Terrain_Cells, SourceRectanglesStayInsideTheChunk) {
  {
    Assert_Capture asserts;
    // Both ends are inclusive: at scale 2, tile (15, 7) covers columns 30 to 31 and rows 14 to 15,
    // which is the last pair of columns in the chunk.
    const Lod_Source_Rect r = lod_tile_to_source_rect({15, 7}, 1);
    EXPECT_EQ(r.x0, 30);
    EXPECT_EQ(r.x1, 31);
    EXPECT_EQ(r.y0, 14);
    EXPECT_EQ(r.y1, 15);
    EXPECT_TRUE(asserts.all().empty());
  }
  struct Row {
    vec2l local;
    s64 lod;
    std::vector<std::string> asserts;
  };
  // Both corners of the rectangle are checked separately, so a tile wholly outside raises two
  // messages for the one bad axis. Tile 16 at LOD 1 gives columns 32 to 33, -1 at LOD 2 gives rows
  // -4 to -1, and 1 at LOD 5 gives rows 32 to 63.
  const Row rows[] = {
      {{16, 0},
       1,
       {"LOD source rect top-left X outside canonical chunk.",
        "LOD source rect bottom-right X outside canonical chunk."}},
      {{0, -1},
       2,
       {"LOD source rect top-left Y outside canonical chunk.",
        "LOD source rect bottom-right Y outside canonical chunk."}},
      {{0, 1},
       5,
       {"LOD source rect top-left Y outside canonical chunk.",
        "LOD source rect bottom-right Y outside canonical chunk."}},
  };
  for (const Row& row : rows) {
    Assert_Capture asserts;
    lod_tile_to_source_rect(row.local, row.lod);
    EXPECT_EQ(asserts.all(), row.asserts) << row.local.x << "," << row.local.y << " lod " << row.lod;
  }
}

TEST_F(Terrain_Cells, LodSummariesTakeTheDominantKindAndBreakTiesWaterOverGrass) {
  struct Row {
    TILE_TYPE block[4];  // the 2 x 2 level-0 tiles under LOD-1 tile (3, 5)
    TILE_TYPE expected;
  };
  // The count decides first, and only equal counts go to the priority, water over grass over none.
  // {N, W, G, G} is 1:1:2 and gives G, while {W, W, G, G} is 2:2 and gives W.
  const Row rows[] = {
      {{W, W, G, G}, W}, {{N, W, G, G}, G}, {{N, N, G, G}, G},
      {{N, N, N, N}, N}, {{G, G, G, W}, G},  // a larger count beats a higher priority
      {{W, N, N, N}, N},
  };
  for (const Row& row : rows) {
    TILE_TYPE tiles[CHUNK_TILE_COUNT] = {};
    // One grass tile wrongly taken from outside the block would turn the 2:2 tie of the first row
    // into 2:3 and its result into G.
    std::fill(std::begin(tiles), std::end(tiles), G);  // outside the block: must not count
    // LOD-1 tile (3, 5) starts at level-0 tile (6, 10), so the block lies in columns 6 and 7 of
    // rows 10 and 11.
    tiles[10 * 32 + 6] = row.block[0];
    tiles[10 * 32 + 7] = row.block[1];
    tiles[11 * 32 + 6] = row.block[2];
    tiles[11 * 32 + 7] = row.block[3];
    EXPECT_EQ(summarize_terrain_region_from_base(tiles, {3, 5}, 1), row.expected)
        << u32(row.block[0]) << u32(row.block[1]) << u32(row.block[2]) << u32(row.block[3]);
  }
  // Zero counts are a case of their own: all three kinds are equal here too, yet the result is N,
  // whereas the tie at 5 each goes to water.
  const u16 none_of_them[3] = {0, 0, 0};
  EXPECT_EQ(dominant_terrain_type(none_of_them), N);
  const u16 equal[3] = {5, 5, 5};
  EXPECT_EQ(dominant_terrain_type(equal), W);

  Assert_Capture asserts;
  EXPECT_EQ(terrain_type_token(TILE_TYPE(3)), "unknown");
  EXPECT_EQ(terrain_lod_priority(TILE_TYPE(3)), -1);
  EXPECT_EQ(asserts.all(), (std::vector<std::string>{"TILE_TYPE needs a stable terrain texture token.",
                                                     "TILE_TYPE needs an explicit terrain LOD tie priority."}));
}

TEST_F(Terrain_Cells, CellNamesFollowTheCornerKinds) {
  EXPECT_EQ(terrain_visual_texture_cell({N, N, N, N}), "terrain_none_none_none_none");
  EXPECT_EQ(terrain_visual_texture_cell({G, G, G, G}), ALL_GRASS);
  // The index reads the four kinds as base-3 digits with grass as 2: 2 * 27 + 2 * 9 + 2 * 3 + 2 =
  // 80.
  EXPECT_EQ(terrain_combination_index({G, G, G, G}), 80);
  // The kinds go in the order north-west, north-east, south-west, south-east around the corner
  // point, and the name lists them in that same order.
  EXPECT_EQ(terrain_visual_texture_cell({G, G, W, N}), "terrain_grass_grass_water_none");
  EXPECT_EQ(terrain_visual_texture_cell({N, W, G, N}), "terrain_none_water_grass_none");
  // A set drops duplicates, so its size reaches 81 only if no two arrangements of kinds share a
  // name; a shared name would make them draw the same cell.
  std::set<std::string> distinct;
  for (TILE_TYPE a : {N, W, G})
    for (TILE_TYPE b : {N, W, G})
      for (TILE_TYPE c : {N, W, G})
        for (TILE_TYPE d : {N, W, G}) distinct.insert(std::string(terrain_visual_texture_cell({a, b, c, d})));
  EXPECT_EQ(distinct.size(), 81u);
}

TEST_F(Terrain_Cells, CornerHashChoosesTheVariantAndFallsBackToTheBaseCell) {
  struct Row {
    vec2l corner;
    u32 variant;
  };
  // The variant depends on the corner's world coordinates alone, so a rebuild picks the same one
  // again. Variant 0 is the base cell without a suffix.
  for (const Row& row : {Row{{0, 0}, 0}, Row{{1, 0}, 1}, Row{{5, 7}, 3}, Row{{32, 0}, 3}}) {
    EXPECT_EQ(terrain_cell_variant(row.corner), row.variant) << row.corner.x << "," << row.corner.y;
  }
  // Combination 80 has its base cell and variant _1 only; combination 0 has nothing.
  register_sheet({ALL_GRASS, ALL_GRASS + "_1"});
  // The copies carry no name: their coordinates say which cell they are.
  auto name = [this](const std::optional<Texture_Cell_Copy>& cell) {
    // An empty result is kept apart from the substitute: it means that no cell was returned at
    // all, while the substitute is a real cell with coordinates.
    if (!cell) return std::string("<none>");
    const s64 k = s64(std::lround(cell->st0.x / CELL_STEP));
    return k >= 0 && k < s64(cell_names_.size()) ? cell_names_[size_t(k)] : std::string("<outside>");
  };
  EXPECT_EQ(name(resolve_terrain_texture_cell(80, {0, 0})), ALL_GRASS);
  EXPECT_EQ(name(resolve_terrain_texture_cell(80, {1, 0})), ALL_GRASS + "_1");
  // The fallback goes in steps: the variant's own name, then the base name, then the sheet's
  // substitute. Corner (5, 7) asks for _3, which is not registered, and stops at the base cell.
  EXPECT_EQ(name(resolve_terrain_texture_cell(80, {5, 7})), ALL_GRASS) << "variant _3 is missing";
  EXPECT_EQ(name(resolve_terrain_texture_cell(0, {1, 0})), SUBSTITUTE) << "the sheet's substitute";
  // The count is the first index past the valid ones; it yields no cell rather than the
  // substitute.
  EXPECT_EQ(name(resolve_terrain_texture_cell(TERRAIN_COMBINATION_COUNT, {0, 0})), "<none>");
}

TEST_F(Terrain_Cells, QuadVerticesCarryTheCellCornersInPipelineOrder) {
  Texture_Cell_Copy cell;
  cell.st0 = {0.1f, 0.2f};
  cell.st1 = {0.3f, 0.4f};
  vertex_p2_size2_rot1_st2 quad[6];
  // The position is the quad's top-left, half a tile up and left of the corner point, which puts
  // the quad's centre on that point: 3 * 64 - 32 = 160 and -2 * 64 - 32 = -160.
  set_terrain_quad(quad, terrain_visual_world_position({3, -2}, 1), 64, cell);
  // Two triangles: top-left, bottom-right, bottom-left, then top-left, top-right, bottom-right.
  // Position and size are the same in all six vertices; only the texture coordinates tell the
  // corners apart.
  const vec2 st[6] = {{0.1f, 0.2f}, {0.3f, 0.4f}, {0.1f, 0.4f}, {0.1f, 0.2f}, {0.3f, 0.2f}, {0.3f, 0.4f}};
  for (s32 k = 0; k < 6; k++) {
    EXPECT_EQ(quad[k].pos.x, 3 * 64 - 32) << k;
    EXPECT_EQ(quad[k].pos.y, -2 * 64 - 32) << k;
    EXPECT_EQ(quad[k].size.x, 64) << k;
    EXPECT_EQ(quad[k].size.y, 64) << k;
    EXPECT_EQ(quad[k].rot, 0) << k;
    EXPECT_EQ(quad[k].st.x, st[k].x) << k;
    EXPECT_EQ(quad[k].st.y, st[k].y) << k;
  }
}

// --- Build ------------------------------------------------------------------------------------

TEST_F(Terrain_Cells, AGrassChunkDrawsCombinationEightyAtEveryLod) {
  register_sheet({ALL_GRASS, ALL_GRASS + "_1", ALL_GRASS + "_2", ALL_GRASS + "_3", "terrain_none_none_none_none"});
  Assert_Capture asserts;
  // A key with a non-zero x and a negative y makes a quad placed by local coordinates alone fail
  // the position checks. No neighbour exists, so the edges must come from the chunk's own tiles.
  ChunkRenderData* data = ready_chunk(2, -1, [](s64, s64) { return G; });
  EXPECT_TRUE(asserts.all().empty());
  EXPECT_EQ(log_.count_containing("Generate render data for chunk (2, -1): "), 1u);
  std::set<std::string> used;
  for (s64 lod = 0; lod < TERRAIN_LOD_COUNT; lod++) {
    const Terrain_Quad_View quads = quads_lod(data, lod);
    const s64 n = lod_tile_count(lod);
    const f32 s = lod_tile_world_size(lod);
    for (s64 i = 0; i < quads.count; i++) {
      const std::string cell = drawn(quads.quads[i]);
      used.insert(cell);
      // A quad that took a missing neighbour as NONE would ask for a mixed name that the sheet
      // lacks, get the substitute, and fail this prefix check.
      EXPECT_EQ(cell.rfind(ALL_GRASS, 0), 0u) << "lod " << lod << " quad " << i << ": " << cell;
      // Corner (key * n + local): the cell centred on the corner point.
      const vec2l corner{2 * n + i % n, -1 * n + i / n};
      // Example: at LOD 1, n is 16 and s is 64, so quad 17 has corner (2 * 16 + 1, -16 + 1) = (33,
      // -15) and stands at (64 * 33 - 32, 64 * -15 - 32) = (2080, -992).
      EXPECT_EQ(quads.quads[i][0].pos.x, s * f32(corner.x) - s / 2) << "lod " << lod << " quad " << i;
      EXPECT_EQ(quads.quads[i][0].pos.y, s * f32(corner.y) - s / 2) << "lod " << lod << " quad " << i;
      EXPECT_EQ(cell, terrain_cell_variant(corner) == 0
                          ? ALL_GRASS
                          : ALL_GRASS + "_" + std::to_string(terrain_cell_variant(corner)));
    }
  }
  EXPECT_EQ(used.size(), 4u) << "the base cell and all three variants appear";
  // LOD 5: one 1024-pixel quad centred on the chunk's top-left corner point.
  const vertex_p2_size2_rot1_st2(&top)[6] = data->quads5[0];
  EXPECT_EQ(top[0].pos.x, 2 * 1024 - 512);
  EXPECT_EQ(top[0].pos.y, -1 * 1024 - 512);
  EXPECT_EQ(top[0].size.x, 1024);
  EXPECT_EQ(top[0].size.y, 1024);
}

TEST_F(Terrain_Cells, ABuildSamplesItsOwnEdgeTilesAcrossTheTopAndLeftBorders) {
  register_sheet({"terrain_water_water_water_water", "terrain_water_water_grass_grass",
                  "terrain_water_grass_water_grass", "terrain_grass_grass_grass_grass"});
  // Water on row 0 and column 0, grass elsewhere.
  ChunkRenderData* data = ready_chunk(0, 0, [](s64 x, s64 y) { return x == 0 || y == 0 ? W : G; });
  // The quad at (x, y) reads tiles (x - 1, y - 1), (x, y - 1), (x - 1, y) and (x, y). At the top
  // and left edges a coordinate of -1 is replaced by 0 during the build.
  EXPECT_EQ(drawn(data->quads0[0]), "terrain_water_water_water_water") << "tile (0, 0) four times";
  EXPECT_EQ(drawn(data->quads0[5]), "terrain_water_water_water_water") << "the top row repeats row 0";
  // Quad (1, 5) reads columns 0 and 1, water then grass in both rows; the next check, quad (5, 1),
  // reads rows 0 and 1 and so has water above grass.
  EXPECT_EQ(drawn(data->quads0[5 * 32 + 1]), "terrain_water_grass_water_grass");
  EXPECT_EQ(drawn(data->quads0[1 * 32 + 5]), "terrain_water_water_grass_grass");
  EXPECT_EQ(drawn(data->quads0[6 * 32 + 6]), "terrain_grass_grass_grass_grass");
}

// --- Seams ------------------------------------------------------------------------------------

TEST_F(Terrain_Cells, TheCornerCellIsRebuiltFromTheFourTrueTilesByWhicheverChunkIsReadyLast) {
  // The corner (0, 0) reads NW (31, 31) water, N (0, 31) none, W (31, 0) water, own (0, 0) grass.
  const std::string true_corner = "terrain_water_none_water_grass";
  // The true corner mixes three kinds that no single chunk here contains, so drawing it proves
  // that tiles from several chunks were read.
  register_sheet({ALL_GRASS, "terrain_water_water_water_water", "terrain_none_none_none_none", true_corner,
                  "terrain_water_grass_water_grass"});
  ChunkRenderData* own = ready_chunk(0, 0, [](s64, s64) { return G; });
  ready_chunk(-1, 0, [](s64, s64) { return W; });
  ready_chunk(0, -1, [](s64, s64) { return N; });
  EXPECT_EQ(drawn(own->quads0[0]), ALL_GRASS) << "built from the chunk's own tile (0, 0)";

  // The north-west neighbour is missing: the corner keeps its quad.
  for (s64 x : {0, -1}) reconcile_chunk_terrain_borders(get_chunk(make_chunk_key(x, 0)));
  reconcile_chunk_terrain_borders(get_chunk(make_chunk_key(0, -1)));
  EXPECT_EQ(drawn(own->quads0[0]), ALL_GRASS);
  // Meanwhile the left column was closed from the west neighbour's tiles.
  EXPECT_EQ(drawn(own->quads0[3 * 32]), "terrain_water_grass_water_grass");

  ready_chunk(-1, -1, [](s64, s64) { return W; });
  // Taken after the earlier reconciliations, which already rewrote the left column, so a
  // difference below can come only from the call that follows.
  const u32 serial = own->quads_serial;
  Assert_Capture asserts;
  // The call names the north-west chunk, but the corner quad belongs to the chunk at (0, 0):
  // reconciling a chunk also writes into the records of its neighbours.
  reconcile_chunk_terrain_borders(get_chunk(make_chunk_key(-1, -1)));
  EXPECT_TRUE(asserts.all().empty());
  EXPECT_EQ(drawn(own->quads0[0]), true_corner);
  EXPECT_NE(own->quads_serial, serial);
  // Every LOD's corner: at LOD 5 the four tiles are the four whole chunks.
  EXPECT_EQ(drawn(own->quads5[0]), true_corner);
  // Each chunk is filled with one kind, so its summaries have that kind at every level, and the
  // corner has the same name at LOD 2 as at LOD 0.
  EXPECT_EQ(drawn(own->quads2[0]), true_corner);
}

TEST_F(Terrain_Cells, AMissingOrUnreadyNeighbourKeepsItsQuadsAndSerial) {
  // With only the base cell registered, corners that ask for a variant fall back to it, so any
  // rewritten grass quad reads as ALL_GRASS.
  register_sheet({ALL_GRASS});
  ChunkRenderData* own = ready_chunk(0, 0, [](s64, s64) { return G; });
  // East: its chunk is still finalising; south: render data without a chunk.
  ChunkRenderData* east = ready_chunk(1, 0, [](s64, s64) { return G; });
  // Both neighbours keep READY render data with finished quads; it is the state of the chunk
  // itself that must hold the reconciliation back.
  get_chunk(make_chunk_key(1, 0))->generation_state = ChunkGenerationState::FINALIZING;
  ChunkRenderData* south = ready_chunk(0, 1, [](s64, s64) { return G; });
  get_chunk(make_chunk_key(0, 1))->generation_state = ChunkGenerationState::TILES_READY;
  const u32 own_serial = own->quads_serial, east_serial = east->quads_serial, south_serial = south->quads_serial;
  // A rebuilt grass quad would show the same cell name, so the raw bytes are kept to compare
  // positions and sizes as well.
  const std::vector<u8> east_before(reinterpret_cast<const u8*>(east->quads0),
                                    reinterpret_cast<const u8*>(east->quads0) + sizeof(east->quads0));
  reconcile_chunk_terrain_borders(get_chunk(make_chunk_key(0, 0)));
  EXPECT_EQ(east->quads_serial, east_serial);
  EXPECT_EQ(south->quads_serial, south_serial);
  EXPECT_EQ(own->quads_serial, own_serial) << "no neighbour READY: no cell has its four tiles";
  EXPECT_EQ(std::memcmp(east_before.data(), east->quads0, east_before.size()), 0);

  // Once east is READY, the same reconciliation rewrites its left column, except the top cell,
  // whose upper tiles lie in the missing north-east chunk.
  get_chunk(make_chunk_key(1, 0))->generation_state = ChunkGenerationState::READY;
  // All tiles are grass, so a rewrite would reproduce the old quads unnoticed. After clearing, a
  // size of 0 marks a quad that was left alone.
  std::memset(east->quads0, 0, sizeof(east->quads0));
  reconcile_chunk_terrain_borders(get_chunk(make_chunk_key(0, 0)));
  EXPECT_NE(east->quads_serial, east_serial);
  EXPECT_EQ(east->quads0[0][0].size.x, 0) << "corner (32, 0) needs the north-east chunk";
  // Rows 1 to 31 of the column need only tiles of the west chunk and of east itself, both READY
  // now. A quad still cleared would read as the substitute.
  EXPECT_EQ(drawn(east->quads0[1 * 32]), ALL_GRASS);
  EXPECT_EQ(drawn(east->quads0[31 * 32]), ALL_GRASS);
  EXPECT_EQ(east->quads0[1 * 32 + 1][0].size.x, 0) << "only the border column";
  EXPECT_EQ(south->quads_serial, south_serial);
}

TEST_F(Terrain_Cells, BorderRunsOfLengthZeroDoNothingAndARunMayNotLeaveItsChunk) {
  register_sheet({ALL_GRASS});
  ChunkRenderData* own = ready_chunk(0, 0, [](s64, s64) { return G; });
  ready_chunk(0, -1, [](s64, s64) { return G; });
  const u32 serial = own->quads_serial;
  TerrainSampleCache cache;
  // The arguments are the first cell, the step from cell to cell, the length and the LOD. With
  // length 0 not even a chunk lookup is made, so the cache stays empty.
  update_client_terrain_visual_cell_run(&cache, {1, 0}, {1, 0}, 0, 0);
  EXPECT_EQ(own->quads_serial, serial);
  EXPECT_EQ(cache.count, 0);
  // Length 1 inside the top row: four tiles in two chunks, one lookup each.
  update_client_terrain_visual_cell_run(&cache, {1, 0}, {1, 0}, 1, 0);
  EXPECT_NE(own->quads_serial, serial);
  // Cell (1, 0) reads tiles (0, -1) and (1, -1) from the north chunk and (0, 0) and (1, 0) from
  // its own, so two chunks fill two slots.
  EXPECT_EQ(cache.count, 2);

  Assert_Capture asserts;
  // The run would cover x = 30, 31 and 32, and column 32 already belongs to the chunk to the east.
  update_client_terrain_visual_cell_run(&cache, {30, 0}, {1, 0}, 3, 0);
  EXPECT_EQ(asserts.all(), std::vector<std::string>{"Terrain border run leaves the chunk that owns its first cell."});
}

TEST_F(Terrain_Cells, TheSampleCacheKeepsFourChunksAndOverwritesInRotation) {
  init_chunk(make_chunk_key(0, 0));
  TerrainSampleCache cache;
  // Keys 0 to 3 fill the four slots, then key 4 takes slot 0 and key 5 slot 1, leaving slot 2 as
  // the next to be overwritten. A key without a chunk uses up a slot as well.
  for (s64 x = 0; x < 6; x++) terrain_sample_chunk(&cache, make_chunk_key(x, 0));
  EXPECT_EQ(cache.count, 4);
  EXPECT_EQ(cache.next, 2);
  // Slots 0 and 1 were overwritten by keys 4 and 5; key 0 (a real chunk) is gone, key 2 cached null.
  EXPECT_EQ(cache.keys[0].x, 4);
  EXPECT_EQ(cache.keys[1].x, 5);
  EXPECT_EQ(cache.keys[2].x, 2);
  EXPECT_EQ(cache.chunks[2], nullptr);
  // Key 0 was pushed out, so this is a fresh lookup. It must still find the real chunk, and it
  // lands in slot 2 in place of key 2.
  EXPECT_EQ(terrain_sample_chunk(&cache, make_chunk_key(0, 0)), get_chunk(make_chunk_key(0, 0)));
  EXPECT_EQ(cache.keys[2].x, 0);
}

// --- Table, matching, resolving -----------------------------------------------------------------

TEST_F(Terrain_Cells, RemovingRenderDataIsRefusedWhileAWorkerMayUseIt) {
  struct Row {
    ChunkRenderGenerationState state;
    bool removed;
  };
  // WAITING_FOR_TILES and GENERATING are the states in which work may still hold a pointer to the
  // record, so removal has to refuse them.
  const Row rows[] = {{ChunkRenderGenerationState::EMPTY, true},
                      {ChunkRenderGenerationState::WAITING_FOR_TILES, false},
                      {ChunkRenderGenerationState::GENERATING, false},
                      {ChunkRenderGenerationState::READY, true}};
  for (const Row& row : rows) {
    const chunk_key key = make_chunk_key(7, -3);
    ChunkRenderData* data = init_chunk_render_data(key);
    data->generation_state = row.state;
    EXPECT_EQ(remove_chunk_render_data(key), row.removed) << u32(row.state);
    EXPECT_EQ(get_chunk_render_data(key) != nullptr, !row.removed) << u32(row.state);
    // Without this the cleanup below would be refused as well, and the next row would meet the old
    // record under the same key.
    if (!row.removed) data->generation_state = ChunkRenderGenerationState::EMPTY;
    remove_chunk_render_data(key);
  }
  // An absent key also returns false, so false alone does not mean that a record is still there.
  EXPECT_FALSE(remove_chunk_render_data(make_chunk_key(99, 99)));
}

TEST_F(Terrain_Cells, AFinishedBuildMatchesOnlyItsOwnCurrentRecord) {
  const chunk_key key = make_chunk_key(-2, 4);
  struct Row {
    const char* name;
    void (*change)(Chunk* chunk, ChunkRenderData* data, generate_chunk_render_work* work);
    bool matches;
  };
  // Static, so that the lambda below can name it without a capture; a capturing lambda would not
  // convert to the plain function pointer in Row.
  static ChunkRenderData other;
  const Row rows[] = {
      {"unchanged", [](Chunk*, ChunkRenderData*, generate_chunk_render_work*) {}, true},
      {"chunk removed", [](Chunk* c, ChunkRenderData*, generate_chunk_render_work*) { remove_chunk(c->key); }, false},
      {"chunk made again", [](Chunk* c, ChunkRenderData*, generate_chunk_render_work*) { c->generation_serial++; },
       false},
      {"terrain changed", [](Chunk* c, ChunkRenderData*, generate_chunk_render_work*) { c->terrain_revision++; },
       false},
      {"render data removed",
       [](Chunk*, ChunkRenderData* d, generate_chunk_render_work*) {
         // The record is GENERATING at this point, and its removal would be refused in that state.
         d->generation_state = ChunkRenderGenerationState::EMPTY;
         remove_chunk_render_data(d->key);
       },
       false},
      {"render data made again",
       [](Chunk*, ChunkRenderData* d, generate_chunk_render_work*) {
         d->generation_state = ChunkRenderGenerationState::EMPTY;
         // The key is copied first because it lives inside the record that the next call removes,
         // and it is needed again afterwards.
         chunk_key k = d->key;
         remove_chunk_render_data(k);
         // The new record has the same key and the same state as the old one, so a check of those
         // two alone would wrongly accept the stale work.
         init_chunk_render_data(k)->generation_state = ChunkRenderGenerationState::GENERATING;
       },
       false},
      {"another record", [](Chunk*, ChunkRenderData*, generate_chunk_render_work* w) { w->render_data = &other; },
       false},
      {"serial differs", [](Chunk*, ChunkRenderData*, generate_chunk_render_work* w) { w->generation_serial++; },
       false},
      {"no longer generating",
       [](Chunk*, ChunkRenderData* d, generate_chunk_render_work*) {
         d->generation_state = ChunkRenderGenerationState::EMPTY;
       },
       false},
  };
  EXPECT_FALSE(chunk_render_work_matches(nullptr));
  for (const Row& row : rows) {
    Chunk* chunk = init_chunk(key);
    ChunkRenderData* data = init_chunk_render_data(key);
    data->generation_state = ChunkRenderGenerationState::GENERATING;
    generate_chunk_render_work work{data, key, chunk->generation_serial, data->generation_serial,
                                    chunk->terrain_revision};
    row.change(chunk, data, &work);
    EXPECT_EQ(chunk_render_work_matches(&work), row.matches) << row.name;
    // Looked up again instead of going through data, since some rows have removed that record or
    // put another in its place.
    if (ChunkRenderData* left = get_chunk_render_data(key)) left->generation_state = ChunkRenderGenerationState::EMPTY;
    remove_chunk_render_data(key);
    remove_chunk(key);
  }
}

TEST_F(Terrain_Cells, TheRendererGetsQuadsOnlyOfReadyChunksWithReadyRenderData) {
  register_sheet({ALL_GRASS});
  ChunkRenderData* data = ready_chunk(3, 3, [](s64, s64) { return G; });
  const chunk_key key = make_chunk_key(3, 3);
  for (s64 lod = 0; lod < TERRAIN_LOD_COUNT; lod++) {
    const Chunk_Quads quads = resolve_chunk_quads_for_render(key, lod);
    EXPECT_EQ(quads.count, lod_tile_count(lod) * lod_tile_count(lod)) << lod;
    // The entries point straight at the record's first vertex, so they are a view and not a copy,
    // and the count is in quads of six vertices each.
    EXPECT_EQ(quads.entries, &quads_lod(data, lod).quads[0][0]) << lod;
  }
  EXPECT_EQ(resolve_chunk_quads_for_render_callback(3, 3, 1).count, 256);
  // The callback takes its coordinates unsigned, so -3 arrives wrapped around to a huge value. The
  // lookup has to end in an empty result and not in some other chunk.
  EXPECT_EQ(resolve_chunk_quads_for_render_callback(u64(-3), 3, 1).count, 0) << "no such chunk";
  // Each of the two states is spoiled alone while the other is READY, which shows that both are
  // required.
  data->generation_state = ChunkRenderGenerationState::GENERATING;
  EXPECT_EQ(resolve_chunk_quads_for_render(key, 0).count, 0);
  data->generation_state = ChunkRenderGenerationState::READY;
  get_chunk(key)->generation_state = ChunkGenerationState::FINALIZING;
  EXPECT_EQ(resolve_chunk_quads_for_render(key, 0).count, 0);
  EXPECT_EQ(resolve_chunk_quads_for_render(make_chunk_key(4, 3), 0).entries, nullptr);
}

TEST_F(Terrain_Cells, WorldRectanglesWidenByOneChunk) {
  struct Row {
    vec2 min, max;
    Chunk_Rect expected;
  };
  // Each corner is floored to a chunk by 1024, then min drops by one and max rises by one. In the
  // second row, -1 gives chunk -1 and then -2, and 2048 gives 2 and then 3. In the third, x runs
  // backwards: -1024 gives -1, then -2, and -1025 gives -2, then -1; the ends are widened, not
  // swapped.
  const Row rows[] = {{{0, 0}, {1023, 1023}, {{-1, -1}, {1, 1}}},
                      {{-1, -0.5f}, {1024, 2048}, {{-2, -2}, {2, 3}}},
                      {{-1024, -2049}, {-1025, -1}, {{-2, -4}, {-1, 0}}}};
  for (const Row& row : rows) {
    const Chunk_Rect r = world_rect_chunk_bounds(row.min, row.max);
    EXPECT_EQ(r.min.x, row.expected.min.x);
    EXPECT_EQ(r.min.y, row.expected.min.y);
    EXPECT_EQ(r.max.x, row.expected.max.x);
    EXPECT_EQ(r.max.y, row.expected.max.y);
  }
}

// --- Workers ----------------------------------------------------------------------------------

// With no "dual-terrain" sheet loaded, the preparation before the workers start registers the
// stand-in sheet and substitute cell, so eight workers resolving misses at once only read the
// registries: nothing is added while they build, and every quad draws the substitute cell.
TEST_F(Terrain_Cells, WorkersBuildAgainstAPreparedMissingSheetWithoutWritingTheRegistry) {
  Temporary_Game_Root root;  // misses are logged only with a data folder
  // Has to run before the threads start, because it writes to the registries that the workers then
  // read at the same time.
  prepare_terrain_visual_cells();
  const std::vector<std::string> ids = texture_sheet_ids();
  EXPECT_NE(std::find(ids.begin(), ids.end(), std::string(TERRAIN_SHEET)), ids.end());
  EXPECT_EQ(log_.count_containing("Missing texture sheet"), 0u) << "the sheet may just not be loaded yet";
  // A reference to the live registry, so the size read after the build shows any entry added
  // meanwhile; the count below is the value to compare it with.
  const auto& substitutes = texture_sheet_registries().texture_sheet_fallback_cells;
  EXPECT_EQ(substitutes.count(std::string(TERRAIN_SHEET)), 1u);
  const size_t substitute_count = substitutes.size();

  constexpr s64 CHUNKS = 16;
  // Sized once and never grown, because the group is handed pointers to its elements.
  std::vector<generate_chunk_render_work> works(CHUNKS);
  for (s64 i = 0; i < CHUNKS; i++) {
    Chunk* chunk = init_chunk(make_chunk_key(i, 0));
    // Alternating kinds make the workers miss two different base names, and eight chunks of each
    // let several threads meet the same missing name.
    std::fill(std::begin(chunk->tiles), std::end(chunk->tiles), i % 2 ? G : W);
    ChunkRenderData* data = init_chunk_render_data(chunk->key);
    std::memcpy(data->lod0, chunk->tiles, sizeof(data->lod0));
    data->generation_state = ChunkRenderGenerationState::GENERATING;
    works[size_t(i)] = {data, chunk->key, chunk->generation_serial, data->generation_serial, chunk->terrain_revision};
  }
  Thread_Group group;
  Thread_Group_Config config;
  config.thread_count = 8;
  config.proc = generate_chunk_render_data_async;
  config.temporary_storage_size = 16 * 1024;
  config.name = "terrain_cells_test";
  ASSERT_TRUE(group.start(config));
  for (generate_chunk_render_work& work : works) group.add_work(&work);
  std::vector<void*> done;
  while (s64(done.size()) < CHUNKS) group.wait_for_completed_work(done, 1, CHUNKS);
  // Shut down before the checks, so that no worker is running while the registries and the quads
  // are read.
  group.shutdown();

  EXPECT_EQ(texture_sheet_ids(), ids);
  EXPECT_EQ(substitutes.size(), substitute_count);
  const TextureCell* substitute = ensure_texture_sheet_fallback_cell(get(texture_sheet_id{TERRAIN_SHEET}));
  ASSERT_NE(substitute, nullptr);
  for (const generate_chunk_render_work& work : works) {
    EXPECT_TRUE(chunk_render_work_matches(&work));
    EXPECT_EQ(work.render_data->quads5[0][0].size.x, 1024);
    // Quad 517 is row 16, column 5, away from the borders. Its vertex 1 is the bottom-right one,
    // which carries st1.
    EXPECT_EQ(work.render_data->quads0[517][1].st.x, substitute->st1.x);
  }
  // Each missing name is reported once, whichever worker met it first.
  EXPECT_EQ(log_.count_containing("dual-terrain.terrain_water_water_water_water'"), 1u);
  // The closing quote in the pattern limits the count to the base name; a variant's message would
  // have a suffix such as _1 before it.
  EXPECT_EQ(log_.count_containing("dual-terrain.terrain_grass_grass_grass_grass'"), 1u);
}

}  // namespace terrain_cells_testing
