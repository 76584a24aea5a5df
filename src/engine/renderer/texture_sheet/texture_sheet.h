#pragma once
// Texture sheets: named rectangles (cells) of one texture, the pair every picture of the client
// is named by. Sheets come from .sheet files in data/texture_sheets, from code (generated
// textures) and from the editor. Lookups never fail: a missing sheet or cell resolves to a
// visible fallback of its category and is logged once (asset_fallback.h).
// State: two registries, `texture_sheets` and `texture_sheet_fallback_cells`, guarded by
// asset_registries_lock() (texture_manager.h) together with the texture registry. Every function
// here takes that lock itself (shared for a hit, exclusive to insert or replace); none may be
// called while holding it. Entries live in nodes that never move: a returned pointer stays valid
// until its entry is replaced, edited or released, which only the main thread does. Worker
// threads use the copy_* lookups, which hand out values and keep no pointers.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base.h"
#include "engine/math.h"
#include "engine/renderer/asset_ids.h"
#include "engine/renderer/texture.h"
#include "generated/records.h"

// The fallback sheets, one per texture category, and the cell every fallback sheet holds and
// that stands in for any missing cell.
inline constexpr std::string_view MISSING_SHEET = "__missing_sheet";
inline constexpr std::string_view MISSING_SHEET_UI = "__missing_sheet_ui";
inline constexpr std::string_view MISSING_SHEET_SPRITE = "__missing_sheet_sprite";
inline constexpr std::string_view MISSING_SHEET_TERRAIN = "__missing_sheet_terrain";
inline constexpr std::string_view MISSING_SHEET_FONT = "__missing_sheet_font";
inline constexpr std::string_view MISSING_SHEET_ART = "__missing_sheet_art";
inline constexpr std::string_view MISSING_SHEET_DATA = "__missing_sheet_data";
inline constexpr std::string_view MISSING_CELL = "__missing_cell";

inline constexpr std::string_view TEXTURE_SHEET_DIRECTORY = "data/texture_sheets";

// Registry access. A registered sheet owns its strings and cells (heap storage; every name
// string has a zero byte after its count, so the UI can take it as a C string).
// Stores a deep copy of a sheet built in code; a name already registered is a programming error.
TextureSheet* register_texture_sheet(const TextureSheet& sheet);
// A sheet of one cell that covers the whole of a generated texture `size` texels square, anchored
// at its bottom middle: how the client shows a texture it made itself (the minimap, the
// coordinate test pattern) through the sprite path.
TextureSheet* register_whole_texture_sheet(std::string_view sheet_name, std::string_view texture_name,
                                           std::string_view cell_name, s32 size);
// The sheet registered under `id`, or null; no fallback, no log line.
TextureSheet* get(texture_sheet_id id);
// Copies of the registry's keys, in table order.
std::vector<std::string> texture_sheet_ids();
// The first cell of `sheet` named `id`, or null (a null sheet is logged as an error).
TextureCell* get(TextureSheet* sheet, texture_cell_id id);

// Lookups with fallback (never null for a valid call).
TextureSheet* get_texture_sheet_or_default(texture_sheet_id id);
// Stays on the caller's sheet: a missing cell becomes the sheet's substitute cell.
TextureCell* get_texture_cell_or_default(TextureSheet* sheet, texture_cell_id id);
struct Texture_Sheet_Cell {
  TextureSheet* sheet = nullptr;
  TextureCell* cell = nullptr;
};
// A missing cell becomes the whole category fallback texture of the sheet's name.
Texture_Sheet_Cell get_texture_sheet_cell_or_default(texture_sheet_id sheet_id, texture_cell_id cell_id);
// The sheet's substitute cell, made once per sheet name (null only for a null sheet).
TextureCell* ensure_texture_sheet_fallback_cell(TextureSheet* sheet);

// Fallback construction.
texture_sheet_id fallback_texture_sheet_id_for_name(std::string_view name);
TextureSheet* init_fallback_texture_sheet_with_ids(texture_sheet_id sheet_id, texture_id texture);
// All seven fallback sheets; returns "__missing_sheet".
TextureSheet* init_fallback_texture_sheet();
TextureSheet* init_fallback_texture_sheet_for_name(std::string_view name);
// The sheet under `id`, or a fallback sheet registered under `id` itself, which stays until a
// file of that name replaces it.
TextureSheet* create_fallback_texture_sheet_alias(texture_sheet_id id);

// Worker-safe lookups: the picture a sheet and cell name resolve to, copied out under one shared
// lock (the exclusive lock only when a miss must insert). The texture is the registered one, or
// its category's fallback texture (logged once); they never create textures, whose uploads
// belong to the main thread.
struct Texture_Cell_Copy {
  TexturePlatform texture;  // zero when not even the fallback texture is registered
  s32 texture_width = 0;
  s32 texture_height = 0;
  vec2 st0 = {0, 0};
  vec2 st1 = {1, 1};
  vec2 anchor = {0.5f, 1.0f};
  bool fallback = false;  // a substitute sheet, cell or texture is drawn
};
// As get_texture_sheet_cell_or_default.
Texture_Cell_Copy copy_texture_sheet_cell_or_default(texture_sheet_id sheet_id, texture_cell_id cell_id);
// As get_texture_sheet_or_default followed by get_texture_cell_or_default (the terrain's way).
Texture_Cell_Copy copy_texture_cell_or_default(texture_sheet_id sheet_id, texture_cell_id cell_id);
// The optional cell `variant_id` when the sheet holds it (its absence is no miss and is not
// logged), else as copy_texture_cell_or_default of `cell_id`; both read in one lookup, so they
// come from the same version of the sheet.
Texture_Cell_Copy copy_texture_cell_variant_or_default(texture_sheet_id sheet_id, texture_cell_id variant_id,
                                                       texture_cell_id cell_id);

// Loading and saving (main thread).
// The seven fallback sheets, then every file directly in data/texture_sheets, in name order.
void load_texture_sheets();
// Directory-visit callback: reload_texture_sheet of the entry's path.
void load_texture_sheet(const std::filesystem::directory_entry& file);
// Parses one file and registers it under its "name", replacing any sheet held there. A file
// that cannot be parsed, or whose name is missing or invalid, is reported and changes nothing.
bool reload_texture_sheet(std::string_view path);
// Normalises the sheet's cells and writes data/texture_sheets/<name>.sheet (a failed write is
// silent); a sheet whose name is not a valid id is refused with a warning.
void save_texture_sheet(TextureSheet* sheet);
// A sheet id can name a file: [A-Za-z0-9_.-]+ without a leading dot.
bool texture_sheet_id_valid(std::string_view id);

// Releases every sheet and substitute cell (shutdown, tests).
void deinit_texture_sheets();

// Cell geometry; a null cell is ignored.
// Puts st0 <= st1 on both axes, mirroring the anchor so it stays on the same point of the picture.
void normalize_texture_cell_bounds(TextureCell* cell);
void clamp_texture_cell_anchor(TextureCell* cell);
// The anchor at `point` (texture coordinates); an axis of (nearly) zero extent keeps its anchor.
void set_texture_cell_anchor_from_uv(TextureCell* cell, vec2 point);
// The anchor in texture coordinates; (0.5, 1.0) for a null cell.
vec2 texture_cell_anchor_uv(const TextureCell* cell);
