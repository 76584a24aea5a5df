#pragma once
// The texture-sheet editor: a developer tool drawn with Dear ImGui in the running client. It
// creates, renames and deletes sheets, picks a sheet's texture, sets its grid, draws, moves and
// resizes cells on the texture with the mouse, places their anchors, renames and deletes them,
// and saves a sheet to its file or reads it back. Edits change the registered sheet at once; the
// disk changes only through Save.
// State: the editor state below, main thread only, inside the frame's UI pass. Edits of a
// registered sheet are made under the asset registries' lock (the drawing workers read sheets).
#include <mutex>
#include <string>
#include <string_view>

#include "engine/base.h"
#include "engine/math.h"
#include "engine/renderer/texture/texture_manager.h"
#include "generated/records.h"

struct Texture;

// The name of cells drawn on the canvas until they are given another.
inline constexpr std::string_view PLACEHOLDER_CELL_NAME = "New_Sprite";

// The handles of the selected cell under the mouse.
enum Texture_Sheet_Handle : s32 {
  TEXTURE_SHEET_HANDLE_NONE = 0,
  TEXTURE_SHEET_HANDLE_ST0 = 1,
  TEXTURE_SHEET_HANDLE_ST1 = 2,
  TEXTURE_SHEET_HANDLE_ANCHOR = 3,
};

struct Texture_Sheet_Editor_State {
  std::string selected_sheet;  // looked up every frame; an unregistered id shows no sheet
  s64 selected_cell = -1;
  s64 rename_target = -1;  // the cell whose rename popup is open
  std::string rename_text;
  s64 placeholder_cell = -1;  // the cell last drawn on the canvas, dropped when left unnamed
  char sheet_name_field[256] = {};  // shared by the New and Rename sheet popups
  vec2 pan = {0, 0};
  f32 zoom = 1.0f;
  bool drawing = false;
  bool moving = false;
  bool dragging_st0 = false;
  bool dragging_st1 = false;
  bool dragging_anchor = false;
  vec2 move_start_uv = {0, 0};
  vec2 move_start_st0 = {0, 0};
  vec2 move_start_st1 = {0, 0};
  // Where the last frame put the canvas and the texture's (0, 0) on screen.
  vec2 canvas_min = {0, 0};
  vec2 canvas_size = {0, 0};
  vec2 image_origin = {0, 0};
};
extern Texture_Sheet_Editor_State texture_sheet_editor;

// Draws the editor's three windows for this frame and applies what the user did.
void ui_texture_sheet_editor();
// No cell selected, no rename, no placeholder, no interaction; whenever another sheet is chosen.
void reset_texture_sheet_editor_sprite_state();
// Drops the placeholder cell when it is still unnamed and is not `selected`; returns the selected
// index, moved down when it lay behind the dropped cell (the rename target likewise).
s64 discard_pending_placeholder_sprite(TextureSheet* sheet, s64 selected);
// The handle (Texture_Sheet_Handle) under the mouse: the anchor within 10 px, a corner within
// 8 px when strictly closer; all four points in screen pixels.
s32 texture_sheet_editor_hovered_handle(vec2 st0, vec2 st1, vec2 anchor, vec2 mouse);
// Byte order, unsigned; a prefix sorts first. The order of the sheet list.
s64 compare_texture_sheet_names(std::string_view a, std::string_view b);

// Pure helpers of the windows.
// The index of the cell whose screen rectangle holds `point` (edges included), the smallest by
// area and the first among equals; -1 for none. `to_screen` maps texture coordinates.
struct Texture_Sheet_Screen_Map {
  vec2 image_origin = {0, 0};
  f32 texture_width = 1;
  f32 texture_height = 1;
  f32 zoom = 1;
  vec2 to_screen(vec2 uv) const;
};
s64 texture_sheet_pick_cell(const TextureSheet* sheet, const Texture_Sheet_Screen_Map& map, vec2 point);
// Whether a cell other than `except` is named `name` exactly.
bool texture_sheet_cell_name_taken(const TextureSheet* sheet, std::string_view name, s64 except);
// The Sprite window's pixel lines of a cell on a W x H texture: "st0: (x, y)", "st1: (x, y)" (the
// last pixel inside) and "Anchor: (x, y) px"; and the cell's size in whole pixels.
struct Texture_Cell_Pixel_Lines {
  std::string st0;
  std::string st1;
  std::string anchor;
  s64 width = 0;
  s64 height = 0;
};
Texture_Cell_Pixel_Lines texture_cell_pixel_lines(const TextureCell& cell, s32 texture_width, s32 texture_height);

// Every change to a registered sheet runs under the registries' exclusive lock; reading it on the
// main thread needs none, as only the main thread writes.
template <typename Edit>
void edit_texture_sheet(Edit edit) {
  std::unique_lock lock(asset_registries_lock());
  edit();
}
// Appends a cell to a registered sheet (grid (0, 0), the default anchor); returns its index.
s64 texture_sheet_editor_append_cell(TextureSheet* sheet, std::string_view name, vec2 st0, vec2 st1);
// Removes a cell of a registered sheet (its name freed, the others in order) and moves the
// placeholder and rename target that lay behind it; either is cleared when it was that cell.
void texture_sheet_editor_remove_cell(TextureSheet* sheet, s64 index);
// The Texture window (texture_sheet_canvas.cpp), drawn by ui_texture_sheet_editor: the canvas for
// the registered sheet and its texture, empty for null ones.
void texture_sheet_editor_texture_window(TextureSheet* sheet, const Texture* texture);
