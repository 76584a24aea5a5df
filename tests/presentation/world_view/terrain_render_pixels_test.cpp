// The terrain drawn through the frame encoder on the test display and read back: where a grass
// chunk meets a water chunk, the cells along the border show the shore once the borders are
// reconciled, with no gap between the two chunks' quads.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "engine/graphics/encode/encode_common.h"
#include "engine/graphics/vulkan/pipelines.h"
#include "engine/renderer/frame/render_commands.h"
#include "support/picture_pixels/picture_pixels_fixture.h"
#include "engine/renderer/shader.h"
#include "engine/renderer/texture/asset_fallback.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "presentation/world_view/chunk_render_data.h"
#include "presentation/world_view/terrain_cells.h"
#include "presentation/world_view/terrain_render.h"
#include "support/game_root_fixture.h"

namespace terrain_render_pixels_test {
namespace {

constexpr s32 WIDTH = Picture_Pixels_Test::WIDTH, HEIGHT = Picture_Pixels_Test::HEIGHT;
// The camera looks at the border x = 0 half way down the chunks' row.
constexpr vec3 CAMERA{0, 512, 0};

// Each cell a solid colour (BGRA as read back), 4 texels wide, so a sample away from its edges
// reads the colour alone.
struct Cell_Colour {
  const char* name;
  u8 r, g, b;
};
const Cell_Colour CELLS[] = {
    {"terrain_grass_grass_grass_grass", 0, 255, 0},
    {"terrain_water_water_water_water", 0, 0, 255},
    {"terrain_grass_water_grass_water", 255, 255, 0},  // the shore: grass left, water right
};
constexpr s32 CELL_TEXELS = 4;

struct Terrain_Pixels : Picture_Pixels_Test {
  vec3 frame_camera() const override { return CAMERA; }
  void bring_up_extras() override {
    init_tilemap();
    reset_chunk_render_cache();
  }
  void release_extras() override {
    reset_chunk_render_cache();
    reset_tilemap_chunk_storage();
  }

  void register_terrain_sheet() {
    const s32 n = s32(std::size(CELLS));
    const s32 width = n * CELL_TEXELS, height = CELL_TEXELS;
    std::vector<u8> texels;
    for (s32 y = 0; y < height; y++) {
      for (s32 x = 0; x < width; x++) {
        const Cell_Colour& c = CELLS[x / CELL_TEXELS];
        texels.insert(texels.end(), {c.r, c.g, c.b, 255});
      }
    }
    Texture texture;
    texture.name = "terrain_test_texture";
    texture.width = width;
    texture.height = height;
    texture.channels = 4;
    ASSERT_TRUE(dx_upload_texture(width, height, texels.data(), &texture));
    texture.uploaded = true;
    ASSERT_NE(register_texture(texture), nullptr);
    std::vector<TextureCell> cells(static_cast<size_t>(n));
    for (s32 k = 0; k < n; k++) {
      cells[size_t(k)].name = string_view_of(CELLS[k].name);
      cells[size_t(k)].st0 = {f32(k) / f32(n), 0};
      cells[size_t(k)].st1 = {f32(k + 1) / f32(n), 1};
    }
    TextureSheet sheet;
    sheet.name = string_view_of(TERRAIN_SHEET);
    sheet.texture = string_view_of("terrain_test_texture");
    sheet.cells = array_view(cells.data(), s64(cells.size()));
    ASSERT_NE(register_texture_sheet(sheet), nullptr);
    init_terrain_visual_texture_cell_table();
  }

  // A READY chunk of one kind with its render data built as a worker builds it and faded in.
  static Chunk* ready_chunk(s64 x, TILE_TYPE kind) {
    Chunk* chunk = init_chunk(make_chunk_key(x, 0));
    for (TILE_TYPE& tile : chunk->tiles) tile = kind;
    ChunkRenderData* data = init_chunk_render_data(chunk->key);
    std::memcpy(data->lod0, chunk->tiles, sizeof(data->lod0));
    data->generation_state = ChunkRenderGenerationState::GENERATING;
    data->chunk_generation_serial = chunk->generation_serial;
    generate_chunk_render_work work{data, chunk->key, chunk->generation_serial, data->generation_serial,
                                    chunk->terrain_revision};
    generate_chunk_render_data(&work);
    data->generation_state = ChunkRenderGenerationState::READY;
    data->built_terrain_revision = chunk->terrain_revision;
    data->quads_serial = take_quads_serial();
    data->visual_alpha = 1;
    chunk->generation_state = ChunkGenerationState::READY;
    return chunk;
  }

  // The middle row of one frame with both chunks' terrain queued, as {r, g, b} per pixel.
  std::vector<std::array<u8, 3>> middle_row() {
    begin_frame();
    for (s64 x : {-1, 0}) {
      render_terrain_chunk(make_chunk_key(x, 0), 0, texture_sheet_id{TERRAIN_SHEET}, COMMAND_SPACE_WORLD,
                           TERRAIN_RENDER_ORDER);
    }
    EXPECT_EQ(render_commands.size(), 2u);
    s32 width = 0, height = 0;
    const std::vector<u8> frame = capture_frame(&width, &height);
    EXPECT_EQ(width, WIDTH);
    EXPECT_EQ(height, HEIGHT);
    std::vector<std::array<u8, 3>> row;
    if (frame.size() != size_t(WIDTH * HEIGHT * 4)) return row;
    for (s32 x = 0; x < WIDTH; x++) {
      const u8* p = &frame[size_t((HEIGHT / 2) * WIDTH + x) * 4];  // BGRA
      row.push_back({p[2], p[1], p[0]});
    }
    return row;
  }

  Temporary_Game_Root root_;  // no data/shaders: the built-ins
};

using Rgb = std::array<u8, 3>;
constexpr Rgb GRASS{0, 255, 0}, WATER{0, 0, 255}, SHORE{255, 255, 0};
// World x at screen column: the camera's x is the view's centre, one pixel per world pixel.
constexpr s32 column(s32 world_x) { return WIDTH / 2 + world_x; }

TEST_F(Terrain_Pixels, AGrassAndAWaterChunkMeetInAShoreAfterReconciliation) {
  register_terrain_sheet();
  if (HasFatalFailure()) return;
  Chunk* grass = ready_chunk(-1, TILE_TYPE::GRASS);
  Chunk* water = ready_chunk(0, TILE_TYPE::WATER);

  // Built alone, the water chunk's left column sampled its own edge: water meets grass head on.
  std::vector<Rgb> row = middle_row();
  ASSERT_EQ(row.size(), size_t(WIDTH));
  EXPECT_EQ(row[column(-40)], GRASS);
  EXPECT_EQ(row[column(0)], WATER);
  EXPECT_EQ(row[column(40)], WATER);

  reconcile_chunk_terrain_borders(grass);
  reconcile_chunk_terrain_borders(water);
  row = middle_row();
  ASSERT_EQ(row.size(), size_t(WIDTH));
  EXPECT_EQ(row[column(-40)], GRASS);
  EXPECT_EQ(row[column(-8)], SHORE);
  EXPECT_EQ(row[column(0)], SHORE);
  EXPECT_EQ(row[column(8)], SHORE);
  EXPECT_EQ(row[column(40)], WATER);
  // Seamless: every pixel of the row is terrain, none the cleared background.
  for (s32 x = 0; x < WIDTH; x++) {
    const Rgb& p = row[size_t(x)];
    ASSERT_TRUE(p[1] > 100 || p[2] > 100) << "gap at world x " << x - WIDTH / 2;
  }
}

}  // namespace
}  // namespace terrain_render_pixels_test
