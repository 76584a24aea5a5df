#pragma once
// The sheet registry's storage and the helpers the lookups and the file code share. Every
// function here expects the caller to hold asset_registries_lock(): "shared" ones either way,
// "exclusive" ones exclusively (they insert, replace or free).
#include <atomic>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/renderer/texture_sheet/texture_sheet.h"

// A registered sheet and the texture entry its copied lookups last found for it, so a drawing
// worker's lookup probes the sheet table alone. Texture entries never move until the texture
// registry is released, which starts a new generation; a cache of another generation, or one
// whose entry no longer carries the sheet's texture id, is looked up again. Workers fill it under
// the shared lock: what they write in one period is the same entry.
struct Registered_Texture_Sheet {
  TextureSheet sheet;  // first: the lookups hand out its address and find the cache from it
  std::atomic<u64> texture_generation{0};  // 0: nothing cached
  std::atomic<Texture*> texture{nullptr};

  explicit Registered_Texture_Sheet(const TextureSheet& owned) : sheet(owned) {}
};
static_assert(std::is_standard_layout_v<Registered_Texture_Sheet>);

// The registry entry of a sheet the registry handed out.
inline Registered_Texture_Sheet* registered_texture_sheet(const TextureSheet* sheet) {
  return reinterpret_cast<Registered_Texture_Sheet*>(const_cast<TextureSheet*>(sheet));
}

struct Texture_Sheet_Registries {
  Asset_Id_Table<Registered_Texture_Sheet> texture_sheets;
  Asset_Id_Table<TextureCell> texture_sheet_fallback_cells;
};
Texture_Sheet_Registries& texture_sheet_registries();

// A registered asset's string (a sheet's name, cell name or texture id, an animation's texts): the
// text in heap storage with a zero byte after its count; freed with the count.
String owned_asset_name(std::string_view text);
void free_owned_asset_name(String* text);
// A deep copy of `sheet` in heap storage, every name and the texture id zero-terminated.
TextureSheet copy_texture_sheet_owned(const TextureSheet& sheet);
// Frees what copy_texture_sheet_owned (or the editor, from the heap) gave a sheet.
void free_texture_sheet_owned(TextureSheet* sheet);

// Shared: the registered sheet, or null.
TextureSheet* find_texture_sheet_locked(std::string_view id);
// Exclusive: stores an owned sheet under its name, freeing the one it replaces; returns the
// stored record.
TextureSheet* store_texture_sheet_locked(const TextureSheet& owned);
// Exclusive: frees the sheet under `id` and removes the entry; false when none is there.
bool remove_texture_sheet_locked(std::string_view id);
// Exclusive: init_fallback_texture_sheet_with_ids.
TextureSheet* init_fallback_texture_sheet_with_ids_locked(std::string_view sheet_id, std::string_view texture);
