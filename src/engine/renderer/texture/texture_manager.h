#pragma once
// The client's 2D textures by name: image files under data/textures decoded on a thread group
// and uploaded on the main thread, textures made in code, single files loaded or reloaded later.
// A name that cannot be found or decoded resolves to a 1 x 1 texture of its category's colour
// (texture_fallback.h), logged once (asset_fallback.h).
// State: one registry; entries are written on the main thread only. The reader-writer lock below
// guards it together with the texture-sheet registries, because the chunk render-data workers
// look pictures up while the main thread reloads: writers hold it exclusively, lookups shared.
// Entries live in nodes that never move, so a pointer from a lookup stays valid until that
// entry is replaced or the manager is released; worker threads copy what they need out under
// the lock and keep no pointers.
#include <shared_mutex>
#include <string>
#include <string_view>

#include "engine/base.h"
#include "engine/rw_lock.h"
#include "engine/renderer/asset_ids.h"
#include "engine/renderer/texture.h"

// The lock over the texture, sheet and substitute-cell registries.
Reader_Writer_Lock& asset_registries_lock();

// No vertical flip on decode, the registry ready, the seven category fallbacks registered.
void init_texture_manager();
// Destroys every GPU texture, empties the registry and resets the fallback diagnostics. Call
// after the GPU has been flushed.
void deinit_texture_manager();

// Every image under "data/textures", sampled as sRGB.
void load_default_textures();
// Decodes every png, jpg, tga, bmp and jpeg file under `directory` (relative to the game root,
// walked recursively in sorted path order; the first file of a base name wins) on 8 threads and
// registers them on this thread in completion order. Names already registered are skipped.
void load_textures_from_directory(std::string_view directory, bool srgb);
// The entry named after the path's base name; otherwise decodes the file (game-root relative
// or absolute) now, uploads and registers it, or registers its category substitute.
Texture* load_texture(std::string_view path, bool srgb);
// Hot reload of one file: loads a name not yet registered (true when an entry exists after);
// otherwise decodes and re-uploads into the entry, keeping the last good pixels on failure.
bool reload_texture(std::string_view path);
// Stores a texture made in code under its name; a taken name is a programming error.
Texture* register_texture(const Texture& texture);
// The registered entry, or null.
Texture* get(texture_id name);
// Uploads pixels as an unregistered texture; null pixels give the data category's 1 x 1
// substitute "__missing_texture_data" (logged once).
Texture make_texture_from_data(const void* pixels, s32 width, s32 height, s32 channels, bool srgb);
// Uploads a 3D texture; missing data or a size not above 0 gives an all-zero, non-uploaded
// texture (logged once).
Texture make_texture_3d_from_data(const void* voxels, s32 width, s32 height, s32 depth, s32 channels, bool srgb);
// The first entry whose path, resolved against the game root, equals `path` byte for byte.
Texture* find_texture_by_resolved_path(std::string_view path);

// The number of registered textures.
s64 texture_count();

// One image of a directory load: filled by a decode worker, registered on the main thread.
struct Texture_Decode_Job {
  std::string path;  // full path of the file
  std::string name;
  bool srgb = false;
  u8* pixels = nullptr;  // RGBA8 from the image decoder, freed after the upload
  s32 width = 0;
  s32 height = 0;
  bool file_exists = false;
  std::string failure_reason;
};
// The main-thread half of a directory load: uploads and stores the job's pixels, or logs the
// miss and registers the category substitute.
void register_decoded_texture(Texture_Decode_Job* job);

// Caller holds asset_registries_lock() (either way): the registered entry, or null. For code
// that already holds the lock, such as the sheet lookups.
Texture* find_texture_locked(std::string_view name);
// Caller holds asset_registries_lock(): a number that changes only when the registry is released,
// so an entry's address found in one generation stays good while the generation lasts.
u64 texture_registry_generation();
