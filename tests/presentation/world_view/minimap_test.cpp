// The minimap on the CPU: the window, the gather, the raster, the hash that skips unchanged
// frames, and the timing samples.
#include "presentation/world_view/minimap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/metrics.h"
#include "presentation/world_view/camera.h"
#include "targets/shared/graphical_foundation/client_shell.h"

namespace minimap_test {

// Chunks −6 .. 5 on both axes, READY, all WATER except the GRASS tiles a test sets.
class Minimap_Test : public ::testing::Test {
 protected:
  // The 12 × 12 chunks cover tiles -192 to 191 on both axes. A window of 320 tiles with the camera
  // near the origin fits inside that, so a chunk is absent from it only when a test takes it away.
  void SetUp() override {
    init_tilemap();
    for (s64 y = -6; y <= 5; ++y)
      for (s64 x = -6; x <= 5; ++x) {
        Chunk* chunk = init_chunk(make_chunk_key(x, y));
        ASSERT_NE(chunk, nullptr);
        std::fill(std::begin(chunk->tiles), std::end(chunk->tiles), TILE_TYPE::WATER);
        chunk->generation_state = ChunkGenerationState::READY;
      }
    camera = Camera{};
    // The hash is global state. Left valid by an earlier test, it could match this test's inputs,
    // and the first update would then skip its rebuild.
    minimap_hash_valid = false;
  }
  void TearDown() override {
    reset_tilemap_chunk_storage();
    camera = Camera{};
    minimap_hash_valid = false;
  }
  // Floor division keeps negative tiles in the right chunk: tile (0, -1) goes to chunk (0, -1), at
  // index (-1 + 32) * 32 + 0 = 992. The chunk has to exist already.
  static void set_tile(s64 world_x, s64 world_y, TILE_TYPE type) {
    Chunk* chunk = get_chunk(make_chunk_key(floor_div(world_x, 32), floor_div(world_y, 32)));
    ASSERT_NE(chunk, nullptr);
    chunk->tiles[(world_y - chunk->key.y * 32) * 32 + (world_x - chunk->key.x * 32)] = type;
  }
  static u32 pixel(s64 x, s64 y) { return minimap_pixels[y * MINIMAP_SIZE + x]; }
  static s64 gather_count(vec2 camera_position) {
    Minimap_Chunk_Entry entries[MINIMAP_MAX_CHUNKS];
    Minimap_Hash_Record records[MINIMAP_MAX_CHUNKS];
    return minimap_gather_visible_chunks(minimap_window_origin(camera_position), entries, records);
  }
};

TEST_F(Minimap_Test, WindowGathersTheChunksItTouchesAndCentresTheCameraTile) {
  struct Case {
    vec2 camera;
    vec2l origin;
    s64 chunks;
  };
  // A window starting at tile -160 ends at 159 and touches chunks -5 to 4, which is 10 on that
  // axis. One starting at -161 also reaches into chunk -6, which makes 11. Hence 10 × 10, 11 × 11
  // and, with only y shifted, 10 × 11.
  for (const Case c : {Case{{0, 0}, {-160, -160}, 100}, Case{{16, 16}, {-160, -160}, 100},
                       Case{{-1, -1}, {-161, -161}, 121}, Case{{31.9f, -32}, {-160, -161}, 110}}) {
    SCOPED_TRACE(testing::Message() << "camera " << c.camera.x << "," << c.camera.y);
    EXPECT_EQ(minimap_window_origin(c.camera), c.origin);
    EXPECT_EQ(gather_count(c.camera), c.chunks);
  }
  // Only READY chunks are gathered.
  get_chunk(make_chunk_key(0, 0))->generation_state = ChunkGenerationState::TILES_READY;
  // Of the 100 chunks in this window one is now short of READY and one is gone, which leaves 98.
  ASSERT_TRUE(remove_chunk(make_chunk_key(1, 0)));
  EXPECT_EQ(gather_count({0, 0}), 98);
}

TEST_F(Minimap_Test, RasterPutsEachTileAtItsPixelWithRowZeroAtTheSmallestY) {
  set_tile(0, 0, TILE_TYPE::GRASS);
  // The neighbour with the smaller y must land one row earlier, at 159, which a vertically flipped
  // image would get wrong. The two corner tiles below pin the first and the last pixel.
  set_tile(0, -1, TILE_TYPE::GRASS);
  set_tile(-160, -160, TILE_TYPE::GRASS);
  set_tile(159, 159, TILE_TYPE::GRASS);
  set_tile(5, 0, TILE_TYPE::NONE);
  const vec2l origin = minimap_window_origin({0, 0});
  Minimap_Chunk_Entry entries[MINIMAP_MAX_CHUNKS];
  Minimap_Hash_Record records[MINIMAP_MAX_CHUNKS];
  const s64 count = minimap_gather_visible_chunks(origin, entries, records);
  EXPECT_EQ(minimap_rasterize(origin, entries, count), MINIMAP_PIXEL_COUNT);
  EXPECT_EQ(pixel(160, 160), MINIMAP_GRASS_COLOUR);
  EXPECT_EQ(pixel(160, 159), MINIMAP_GRASS_COLOUR);
  EXPECT_EQ(pixel(0, 0), MINIMAP_GRASS_COLOUR);
  EXPECT_EQ(pixel(319, 319), MINIMAP_GRASS_COLOUR);
  EXPECT_EQ(pixel(161, 160), MINIMAP_OTHER_TILE_COLOUR);
  EXPECT_EQ(pixel(159, 160), MINIMAP_OTHER_TILE_COLOUR);
  EXPECT_EQ(pixel(165, 160), MINIMAP_OTHER_TILE_COLOUR) << "a NONE tile is drawn as water";
  // The colours as bytes, red first.
  u8 bytes[4];
  // Pixel (161, 160) is tile (1, 0), which is still WATER. Copying it out as bytes checks the
  // order in memory, which comparing whole u32 values would not show.
  std::memcpy(bytes, &minimap_pixels[160 * MINIMAP_SIZE + 161], 4);
  EXPECT_EQ(std::vector<u8>(bytes, bytes + 4), (std::vector<u8>{58, 106, 204, 255}));

  // Chunk (0, 0) missing: its tiles stay grey and are not counted.
  ASSERT_TRUE(remove_chunk(make_chunk_key(0, 0)));
  // The entries have to be gathered again after the removal, because the old ones still list chunk
  // (0, 0).
  const s64 fewer = minimap_gather_visible_chunks(origin, entries, records);
  EXPECT_EQ(minimap_rasterize(origin, entries, fewer), MINIMAP_PIXEL_COUNT - 32 * 32);
  EXPECT_EQ(pixel(160, 160), MINIMAP_BACKGROUND_COLOUR);
  EXPECT_EQ(pixel(191, 191), MINIMAP_BACKGROUND_COLOUR);
  EXPECT_EQ(pixel(192, 191), MINIMAP_OTHER_TILE_COLOUR);

  // No READY chunk: all grey, nothing written.
  EXPECT_EQ(minimap_rasterize(origin, entries, 0), 0);
  for (const u32 p : minimap_pixels) ASSERT_EQ(p, MINIMAP_BACKGROUND_COLOUR);
}

TEST_F(Minimap_Test, HashCoversOriginThenFortyLittleEndianBytesPerChunk) {
  const vec2l origin{-161, 7};
  // The second record's serial has eight different bytes, so hashing them in another order changes
  // the result.
  const Minimap_Hash_Record records[2] = {{-6, 4, 17, 3, MINIMAP_GRASS_COLOUR, MINIMAP_OTHER_TILE_COLOUR},
                                          {5, -1, 0x0102030405060708ull, 1, 1, 2}};
  // The reference hashes the bytes as laid out in memory (this host is little-endian).
  std::vector<u8> bytes(16 + 2 * 40);
  std::memcpy(&bytes[0], &origin.x, 8);
  std::memcpy(&bytes[8], &origin.y, 8);
  // Fields are copied one at a time to fixed offsets, so each record takes exactly 40 bytes: four
  // of 8 and two of 4.
  for (s32 i = 0; i < 2; ++i) {
    u8* at = &bytes[16 + i * 40];
    std::memcpy(at, &records[i].key_x, 8);
    std::memcpy(at + 8, &records[i].key_y, 8);
    std::memcpy(at + 16, &records[i].generation_serial, 8);
    std::memcpy(at + 24, &records[i].terrain_revision, 8);
    std::memcpy(at + 32, &records[i].grass_colour, 4);
    std::memcpy(at + 36, &records[i].other_colour, 4);
  }
  u64 expected = 0xcbf29ce484222325ull;
  // Each byte is xored in before the multiplication, which wraps modulo 2^64, so the result
  // depends on the order of the bytes as well as on their values.
  for (const u8 b : bytes) expected = (expected ^ b) * 0x100000001b3ull;
  EXPECT_EQ(minimap_inputs_hash(origin, records, 2), expected);
  EXPECT_NE(minimap_inputs_hash(origin, records, 1), expected);
}

TEST_F(Minimap_Test, UpdateRebuildsOnlyWhenTheInputsChange) {
  // A pixel poked between updates survives exactly when the image was not rebuilt.
  constexpr u32 POKE = 0x12345678;
  update_minimap();
  ASSERT_TRUE(minimap_hash_valid);
  const u64 first = minimap_hash;
  EXPECT_EQ(pixel(160, 160), MINIMAP_OTHER_TILE_COLOUR);

  minimap_pixels[0] = POKE;
  place_camera({16, 16});
  update_minimap();
  EXPECT_EQ(minimap_hash, first);
  EXPECT_EQ(minimap_pixels[0], POKE) << "same tile, same chunks: no rebuild";

  // The origin moves to (-161, -161), so the hash differs and the rebuild overwrites the poked
  // pixel with that corner's water.
  place_camera({-1, -1});
  update_minimap();
  EXPECT_NE(minimap_hash, first);
  EXPECT_EQ(minimap_pixels[0], MINIMAP_OTHER_TILE_COLOUR);

  // A chunk of the window turning READY rebuilds in that frame.
  Chunk* chunk = get_chunk(make_chunk_key(2, 2));
  chunk->generation_state = ChunkGenerationState::TILES_READY;
  update_minimap();
  // The camera is still at (-1, -1), so the origin is -161 and the first tile of chunk 2, tile 64,
  // lands on pixel 64 + 161 = 225.
  const s64 px = 2 * 32 + 161, py = 2 * 32 + 161;
  EXPECT_EQ(pixel(px, py), MINIMAP_BACKGROUND_COLOUR);
  // The tile changes while the chunk is out of the gather. Its return to READY is what alters the
  // hash, as the revision is not touched here.
  chunk->tiles[0] = TILE_TYPE::GRASS;
  chunk->generation_state = ChunkGenerationState::READY;
  update_minimap();
  EXPECT_EQ(pixel(px, py), MINIMAP_GRASS_COLOUR);

  // A new terrain revision of a gathered chunk rebuilds too.
  minimap_pixels[0] = POKE;
  chunk->terrain_revision++;
  update_minimap();
  EXPECT_EQ(minimap_pixels[0], MINIMAP_OTHER_TILE_COLOUR);
}

TEST_F(Minimap_Test, UpdateRecordsItsTimingAndPlainSamples) {
  // The registry is shared by the whole process, so rows from earlier tests would upset the counts
  // below.
  metric_registry_clear_for_testing();
  update_minimap();
  update_minimap();  // unchanged: gather and hash only
  struct Expected {
    std::string label;
    s64 count;
  };
  std::vector<Expected> seen;
  for (const Metric_Sample& row : metric_registry_rows()) {
    if (row.label.find(":update_minimap:") == std::string_view::npos) continue;
    seen.push_back({std::string(row.label), row.count});
  }
  // Labels are matched by their ending, as the start of each is not fixed here. A missing label
  // gives -1, which cannot be confused with a real count.
  auto count_of = [&](std::string_view suffix) -> s64 {
    for (const Expected& e : seen)
      if (e.label.size() >= suffix.size() && e.label.compare(e.label.size() - suffix.size(), suffix.size(), suffix) == 0)
        return e.count;
    return -1;
  };
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_EQ(count_of(":Update Minimap Texture"), 2);
  EXPECT_EQ(count_of(":Minimap Gather Chunks"), 2);
  // The second update finds the hash unchanged and stops before the raster and the upload, so
  // these two have one sample while the gather has two.
  EXPECT_EQ(count_of(":Minimap Raster"), 1);
  EXPECT_EQ(count_of(":Minimap Upload"), 1);
  metric_registry_clear_for_testing();
}

}  // namespace minimap_test
