#pragma once
// The minimap: a 320 × 320 image of the terrain around the camera, one pixel per world tile
// (grass green, every other tile blue, chunks not READY on the client grey), built on the CPU
// from the client's chunk tiles and uploaded into the texture "minimap_tex" (sheet and cell
// "minimap"), which the top-right HUD draws. The image is rebuilt and uploaded only when the hash
// of its inputs (window origin; each gathered chunk's key, serials and colours) changes.
// State: main thread only; it reads the tiles of READY chunks, which no worker writes any more.
#include "engine/base.h"
#include "engine/math.h"
#include "engine/renderer/texture.h"
#include "game/world/chunk.h"
#include "generated/records.h"

constexpr s32 MINIMAP_SIZE = 320;
constexpr s32 MINIMAP_PIXEL_COUNT = MINIMAP_SIZE * MINIMAP_SIZE;
// A 320-tile window touches at most 11 chunks of 32 tiles per axis.
constexpr s64 MINIMAP_MAX_CHUNKS = 121;

// R8G8B8A8 with red in the lowest byte.
constexpr u32 MINIMAP_BACKGROUND_COLOUR = 0xff222222;
constexpr u32 MINIMAP_GRASS_COLOUR = 0xff3a9e3a;
constexpr u32 MINIMAP_OTHER_TILE_COLOUR = 0xffcc6a3a;

// Row 0 is the smallest world tile y.
extern u32 minimap_pixels[MINIMAP_PIXEL_COUNT];
extern Sprite minimap_sprite;
extern u64 minimap_hash;
extern bool minimap_hash_valid;

struct Minimap_Chunk_Entry {
  const Chunk* chunk = nullptr;
  u32 grass_colour = 0;
  u32 other_colour = 0;
};

// The bytes of one gathered chunk that go into the hash, little-endian, in this order.
struct Minimap_Hash_Record {
  s64 key_x = 0;
  s64 key_y = 0;
  u64 generation_serial = 0;
  u64 terrain_revision = 0;
  u32 grass_colour = 0;
  u32 other_colour = 0;
};
constexpr s64 MINIMAP_HASH_RECORD_BYTES = 40;

// Grey image; the texture, sheet and sprite made and registered; the hash marked invalid.
void init_minimap();
// Once per rendered game frame: gathers, hashes, and on a change rasterises and re-uploads.
void update_minimap();

// The world tile at pixel (0, 0) for a camera position in world pixels: its tile − 160.
vec2l minimap_window_origin(vec2 camera_position);
// The READY chunks the window touches, row by row; entries and records hold 121 each.
s64 minimap_gather_visible_chunks(vec2l origin, Minimap_Chunk_Entry* entries, Minimap_Hash_Record* records);
// Writes the whole image from the entries (at most 121 read); returns the pixels drawn from tiles.
s64 minimap_rasterize(vec2l origin, const Minimap_Chunk_Entry* entries, s64 count);
// FNV-1a 64 over the origin and the records.
u64 minimap_inputs_hash(vec2l origin, const Minimap_Hash_Record* records, s64 count);

// The texture manager's regenerate procedure: uploads the pixels as they are now.
bool regenerate_minimap_texture(Texture* texture);
// The top-right HUD's picture (its port): the minimap's sprite once init_minimap has run, else
// null. The HUD draws it as the icon "minimap###top-right-minimap" beside the music player.
const Sprite* minimap_hud_sprite();
