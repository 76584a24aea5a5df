#pragma once
// The sheet registry's storage and the helpers the lookups and the file code share. Every
// function here expects the caller to hold asset_registries_lock(): "shared" ones either way,
// "exclusive" ones exclusively (they insert, replace or free).
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/renderer/texture_sheet/texture_sheet.h"

// Heterogeneous lookup by string_view: a probe allocates nothing.
struct Texture_Sheet_Name_Hash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
template <typename T>
using Texture_Sheet_Name_Table = std::unordered_map<std::string, T, Texture_Sheet_Name_Hash, std::equal_to<>>;

struct Texture_Sheet_Registries {
  Texture_Sheet_Name_Table<TextureSheet> texture_sheets;
  Texture_Sheet_Name_Table<TextureCell> texture_sheet_fallback_cells;
};
Texture_Sheet_Registries& texture_sheet_registries();

// A deep copy of `sheet` in heap storage, every name and the texture id zero-terminated.
TextureSheet copy_texture_sheet_owned(const TextureSheet& sheet);
// Frees what copy_texture_sheet_owned (or the editor, from the heap) gave a sheet.
void free_texture_sheet_owned(TextureSheet* sheet);

// Shared: the registered sheet, or null.
TextureSheet* find_texture_sheet_locked(std::string_view id);
// Exclusive: stores an owned sheet under its name, freeing the one it replaces; returns the
// stored record.
TextureSheet* store_texture_sheet_locked(const TextureSheet& owned);
// Exclusive: init_fallback_texture_sheet_with_ids.
TextureSheet* init_fallback_texture_sheet_with_ids_locked(std::string_view sheet_id, std::string_view texture);
