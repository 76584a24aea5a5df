/*
 * Keeps a picture of the terrain around the camera in a CPU buffer and copies it to a texture when
 * it changes. Each update turns the camera position into a window origin, gathers the ready chunks
 * as drawing entries with matching hash records, and stops there if the hash is the same as last
 * time. Otherwise the entries are rasterised into the shared pixel buffer, which is then uploaded.
 * init_minimap has to run first, because it registers the texture that the update finds by name.
 * Anything new that affects the picture must also enter the hash, or changes to it won't show.
 */
#include "presentation/world_view/minimap.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <source_location>

#include "engine/assert.h"
#include "engine/graphics/vulkan/context.h"
#include "engine/metrics.h"
#include "engine/renderer/sprite/sizing/sprite_sizing.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "engine/strings.h"
#include "presentation/world_view/camera.h"

u32 minimap_pixels[MINIMAP_PIXEL_COUNT];
Sprite minimap_sprite;
u64 minimap_hash = 0;
bool minimap_hash_valid = false;

namespace {

constexpr std::string_view MINIMAP_TEXTURE_NAME = "minimap_tex";
constexpr std::string_view MINIMAP_SHEET_NAME = "minimap";
constexpr std::string_view MINIMAP_CELL_NAME = "minimap";
constexpr std::string_view PROCEDURE = "update_minimap";

bool minimap_initialized = false;

void fill_background() { std::fill(std::begin(minimap_pixels), std::end(minimap_pixels), MINIMAP_BACKGROUND_COLOUR); }

}  // namespace

vec2l minimap_window_origin(vec2 camera_position) {
  // Floor, not truncation, keeps tiles left of zero right: camera x -1 lies in tile -1, so the
  // window starts at -161.
  const s64 tile_x = static_cast<s64>(std::floor(static_cast<f64>(camera_position.x) / 32.0));
  const s64 tile_y = static_cast<s64>(std::floor(static_cast<f64>(camera_position.y) / 32.0));
  return {tile_x - MINIMAP_SIZE / 2, tile_y - MINIMAP_SIZE / 2};
}

s64 minimap_gather_visible_chunks(vec2l origin, Minimap_Chunk_Entry* entries, Minimap_Hash_Record* records) {
  s64 count = 0;
  // Floor division handles negative tiles. An origin of -161 covers tiles -161 to 158, which is
  // chunks -6 to 4, the full 11 on that axis.
  const s64 first_row = floor_div(origin.y, CHUNK_SIDE_TILES);
  const s64 last_row = floor_div(origin.y + MINIMAP_SIZE - 1, CHUNK_SIDE_TILES);
  const s64 first_column = floor_div(origin.x, CHUNK_SIDE_TILES);
  const s64 last_column = floor_div(origin.x + MINIMAP_SIZE - 1, CHUNK_SIDE_TILES);
  for (s64 row = first_row; row <= last_row; ++row) {
    for (s64 column = first_column; column <= last_column; ++column) {
      const Chunk* chunk = get_chunk(make_chunk_key(column, row));
      // Skipped chunks enter neither array. Their pixels stay background, and once one becomes
      // READY its new record changes the hash and forces a redraw.
      if (!chunk || chunk->generation_state != ChunkGenerationState::READY) continue;
      if (count >= MINIMAP_MAX_CHUNKS) {
        assert_report("Minimap window covered more chunks than its span allows.", /*fatal=*/true);
        return count;
      }
      // Entry and record share an index and must carry the same colours, since one is drawn and
      // the other decides whether to draw.
      entries[count] = {chunk, MINIMAP_GRASS_COLOUR, MINIMAP_OTHER_TILE_COLOUR};
      records[count] = {column, row, chunk->generation_serial, chunk->terrain_revision, MINIMAP_GRASS_COLOUR,
                        MINIMAP_OTHER_TILE_COLOUR};
      ++count;
    }
  }
  return count;
}

s64 minimap_rasterize(vec2l origin, const Minimap_Chunk_Entry* entries, s64 count) {
  // Clears the whole image first, as the loop writes only where a chunk lies and old terrain would
  // otherwise remain.
  fill_background();
  s64 written = 0;
  count = std::min(count, MINIMAP_MAX_CHUNKS);
  for (s64 i = 0; i < count; ++i) {
    const Minimap_Chunk_Entry& entry = entries[i];
    const chunk_key k = entry.chunk->key;
    // The window's origin in the chunk's local tiles.
    const s64 lx = origin.x - CHUNK_SIDE_TILES * k.x;
    const s64 ly = origin.y - CHUNK_SIDE_TILES * k.y;
    // Clips the window to the chunk in local tiles. With origin -161, chunk -6 has lx 31 and gives
    // the single column 31 to pixel 0; chunk 4 has lx -289 and fills pixels 289 to 319.
    const s64 x0 = std::max<s64>(lx, 0), x1 = std::min<s64>(lx + MINIMAP_SIZE, CHUNK_SIDE_TILES);
    const s64 y0 = std::max<s64>(ly, 0), y1 = std::min<s64>(ly + MINIMAP_SIZE, CHUNK_SIDE_TILES);
    // A chunk wholly outside the window would give a negative extent and spoil the written count.
    if (x1 <= x0 || y1 <= y0) continue;
    for (s64 y = y0; y < y1; ++y) {
      const s64 pixel_row = y - ly;
      for (s64 x = x0; x < x1; ++x) {
        const bool grass = entry.chunk->tiles[y * CHUNK_SIDE_TILES + x] == TILE_TYPE::GRASS;
        minimap_pixels[pixel_row * MINIMAP_SIZE + (x - lx)] = grass ? entry.grass_colour : entry.other_colour;
      }
    }
    written += (y1 - y0) * (x1 - x0);
  }
  return written;
}

u64 minimap_inputs_hash(vec2l origin, const Minimap_Hash_Record* records, s64 count) {
  // Fields are fed one by one at fixed widths, so struct padding never matters. The origin goes in
  // first, so moving by one tile redraws even when no chunk was gathered.
  u64 hash = HASH_FNV1A_64_OFFSET_BASIS;
  hash = hash_fnv1a_64_le(hash, static_cast<u64>(origin.x), 8);
  hash = hash_fnv1a_64_le(hash, static_cast<u64>(origin.y), 8);
  for (s64 i = 0; i < count; ++i) {
    const Minimap_Hash_Record& r = records[i];
    hash = hash_fnv1a_64_le(hash, static_cast<u64>(r.key_x), 8);
    hash = hash_fnv1a_64_le(hash, static_cast<u64>(r.key_y), 8);
    hash = hash_fnv1a_64_le(hash, r.generation_serial, 8);
    hash = hash_fnv1a_64_le(hash, r.terrain_revision, 8);
    hash = hash_fnv1a_64_le(hash, r.grass_colour, 4);
    hash = hash_fnv1a_64_le(hash, r.other_colour, 4);
  }
  return hash;
}

// Can run at any time, because minimap_pixels is global and keeps the last image.
bool regenerate_minimap_texture(Texture* texture) {
  if (!texture) return false;
  texture->channels = 4;
  texture->srgb = false;
  dx_upload_texture(MINIMAP_SIZE, MINIMAP_SIZE, minimap_pixels, texture);
  return texture->uploaded;
}

void init_minimap() {
  fill_background();

  Texture texture;
  texture.path = "minimap";
  texture.name = std::string(MINIMAP_TEXTURE_NAME);
  texture.width = MINIMAP_SIZE;
  texture.height = MINIMAP_SIZE;
  texture.channels = 4;
  texture.srgb = false;
  texture.regenerate = regenerate_minimap_texture;
  dx_upload_texture(MINIMAP_SIZE, MINIMAP_SIZE, minimap_pixels, &texture);
  register_texture(texture);

  register_whole_texture_sheet(MINIMAP_SHEET_NAME, MINIMAP_TEXTURE_NAME, MINIMAP_CELL_NAME, MINIMAP_SIZE);

  minimap_sprite = Sprite{};
  init_sprite(&minimap_sprite, texture_sheet_id{MINIMAP_SHEET_NAME}, texture_cell_id{MINIMAP_CELL_NAME}, {200, 200},
              false);
  // The texture has just been filled with grey, so the next update must redraw even if its inputs
  // match the stored hash.
  minimap_hash_valid = false;
  minimap_initialized = true;
}

void update_minimap() {
  // Declared first so it times the whole update, whichever way it returns.
  Timed_Section whole(std::source_location::current(), PROCEDURE, "Update Minimap Texture");
  const vec2l origin = minimap_window_origin(camera_position());

  Minimap_Chunk_Entry entries[MINIMAP_MAX_CHUNKS];
  Minimap_Hash_Record records[MINIMAP_MAX_CHUNKS];
  s64 count = 0;
  {
    Timed_Section gather(std::source_location::current(), PROCEDURE, "Minimap Gather Chunks");
    count = minimap_gather_visible_chunks(origin, entries, records);
  }
  metric_accumulate(std::source_location::current(), PROCEDURE, static_cast<f64>(count));

  const u64 hash = minimap_inputs_hash(origin, records, count);
  // A separate flag is needed because every 64-bit value, 0 included, can be a real hash.
  if (minimap_hash_valid && hash == minimap_hash) return;
  minimap_hash = hash;
  minimap_hash_valid = true;

  s64 written = 0;
  {
    Timed_Section raster(std::source_location::current(), PROCEDURE, "Minimap Raster");
    written = minimap_rasterize(origin, entries, std::min(count, MINIMAP_MAX_CHUNKS));
  }
  // Recorded only on frames that redraw, while the chunk count above is recorded on each update.
  metric_accumulate(std::source_location::current(), PROCEDURE, static_cast<f64>(written));

  {
    Timed_Section upload(std::source_location::current(), PROCEDURE, "Minimap Upload");
    // A missing texture skips the upload; the stored hash keeps it from being retried until the
    // inputs change.
    if (Texture* texture = get(texture_id{MINIMAP_TEXTURE_NAME})) {
      dx_reupload_texture(MINIMAP_SIZE, MINIMAP_SIZE, minimap_pixels, texture);
    }
  }
}

const Sprite* minimap_hud_sprite() { return minimap_initialized ? &minimap_sprite : nullptr; }
