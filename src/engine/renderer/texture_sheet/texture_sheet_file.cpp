// .sheet files: the start-up load of data/texture_sheets, the reload of one file, the save.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "engine/json/json.h"
#include "engine/log/log.h"
#include "engine/paths.h"
#include "engine/renderer/texture/asset_fallback.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "engine/renderer/texture_sheet/texture_sheet_registry.h"

namespace {

// JSON has no NaN: a float member read as NaN was written null, and null keeps the default.
void restore_null_float(f32* value, f32 fallback) {
  if (std::isnan(*value)) *value = fallback;
}

void restore_null_cell_members(TextureCell* cell) {
  const TextureCell defaults{};
  restore_null_float(&cell->st0.x, defaults.st0.x);
  restore_null_float(&cell->st0.y, defaults.st0.y);
  restore_null_float(&cell->st1.x, defaults.st1.x);
  restore_null_float(&cell->st1.y, defaults.st1.y);
  restore_null_float(&cell->anchor.x, defaults.anchor.x);
  restore_null_float(&cell->anchor.y, defaults.anchor.y);
}

// The category comes from the path below the game root, so the install folder's own name cannot
// decide it.
bool refuse_sheet_file(std::string_view path, std::string_view reason) {
  log_asset_fallback_once("texture sheet file", path,
                          fallback_texture_sheet_id_for_name(path_relative_to_game_root(path)).text, reason);
  return false;
}

}  // namespace

bool texture_sheet_id_valid(std::string_view id) {
  if (id.empty() || id.front() == '.') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

bool reload_texture_sheet(std::string_view path) {
  TextureSheet parsed{};
  Json_Read_Options options;
  options.allocator = heap_allocator();
  // A path relative to the game root, as the watcher and the editor may give it, or absolute.
  if (!json_read_file(game_path(path), &parsed, type_of<TextureSheet>(), options)) {
    return refuse_sheet_file(path, "parse failed");
  }
  // The parse's storage is the reader's (exact sizes); the registry keeps its own copy with the
  // names zero-terminated.
  TextureSheet sheet = copy_texture_sheet_owned(parsed);
  for (TextureCell& cell : parsed.cells) heap_allocator().free(cell.name.data, size_t(cell.name.count));
  array_free(parsed.cells);
  heap_allocator().free(parsed.name.data, size_t(parsed.name.count));
  heap_allocator().free(parsed.texture.data, size_t(parsed.texture.count));

  std::string_view reason;
  if (sheet.name.count == 0) {
    reason = "missing name";
  } else if (!texture_sheet_id_valid(sheet.name.view())) {
    // The name becomes a file name on save.
    reason = "invalid name";
  }
  if (!reason.empty()) {
    free_texture_sheet_owned(&sheet);
    return refuse_sheet_file(path, reason);
  }
  for (TextureCell& cell : sheet.cells) {
    restore_null_cell_members(&cell);
    normalize_texture_cell_bounds(&cell);
  }
  std::unique_lock lock(asset_registries_lock());
  store_texture_sheet_locked(sheet);
  return true;
}

void load_texture_sheet(const std::filesystem::directory_entry& file) { reload_texture_sheet(file.path().string()); }

void load_texture_sheets() {
  init_fallback_texture_sheet();
  std::filesystem::path directory = game_path(TEXTURE_SHEET_DIRECTORY);
  std::error_code error;
  if (!std::filesystem::is_directory(directory, error)) {
    log_asset_fallback_once("texture sheet directory", TEXTURE_SHEET_DIRECTORY, MISSING_SHEET);
    return;
  }
  // Files directly in the folder (links followed), in name order: when two files share a
  // "name", the same one wins on every machine.
  std::vector<std::filesystem::directory_entry> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    std::error_code kind_error;
    if (entry.is_regular_file(kind_error)) files.push_back(entry);
  }
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& file : files) load_texture_sheet(file);
}

void save_texture_sheet(TextureSheet* sheet) {
  if (!sheet) return;
  std::string text;
  std::string name;
  {
    std::unique_lock lock(asset_registries_lock());
    name = std::string(sheet->name.view());
    if (!texture_sheet_id_valid(name)) {
      log_warning(Log_Subsystem::RENDERER, "Texture sheet '%' was not saved: its name cannot be a file name.", name);
      return;
    }
    for (TextureCell& cell : sheet->cells) normalize_texture_cell_bounds(&cell);
    json_write_value(text, sheet, type_of<TextureSheet>());
  }
  text += '\n';
  // A failed save is silent: the editor keeps the sheet in memory either way.
  std::string path = game_path(tprint("%/%.sheet", TEXTURE_SHEET_DIRECTORY, name));
  if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }
}
