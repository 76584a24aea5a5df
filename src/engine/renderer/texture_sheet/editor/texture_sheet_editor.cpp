// The texture-sheet editor's state, its pure helpers and two of its windows: the sheet selector
// and the cell list ("Sprite"); the canvas is texture_sheet_canvas.cpp.
#include "engine/renderer/texture_sheet/editor/texture_sheet_editor.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/format.h"
#include "engine/imguiui/imgui_input_text.h"
#include "engine/paths.h"
#include "engine/renderer/texture/texture_fallback.h"
#include "engine/renderer/texture_sheet/editor/editor_canvas.h"
#include "engine/renderer/texture_sheet/editor/texture_picker.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "engine/renderer/texture_sheet/texture_sheet_registry.h"

// The selected, placeholder and rename indexes in here refer to the cells of the selected sheet,
// with -1 for none. They must be reset when another sheet is selected and corrected when a cell is
// removed.
Texture_Sheet_Editor_State texture_sheet_editor;

namespace {

Texture_Sheet_Editor_State& state = texture_sheet_editor;

// Both reaches are in screen pixels, whatever the zoom, and match what the canvas draws: the
// anchor's cross has arms of 10 and a corner's disc a radius of 8.
constexpr f32 ANCHOR_HANDLE_REACH_PX = 10.0f;
constexpr f32 CORNER_HANDLE_REACH_PX = 8.0f;
// The sheet list leaves this much of the window's height to the sheet's controls below it.
constexpr f32 SHEET_LIST_RESERVED_HEIGHT = 360.0f;

bool cell_index_valid(const TextureSheet* sheet, s64 index) {
  return sheet && index >= 0 && index < sheet->cells.count;
}

// Runs every frame; each block does nothing until its popup has been opened. The popup names must
// be used at the same id level as the OpenPopup calls in selector_window, or Dear ImGui would not
// match them.
void sheet_name_popups() {
  if (ImGui::BeginPopup("new_texture_sheet_popup")) {
    editor_separator_text("TextureSheet");
    // Puts the keyboard in the name field when the popup appears, but leaves an item in use alone
    // so the button can still be pressed.
    if (!ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
    const bool enter = ImGui::InputText("Name##texture_sheet", state.sheet_name_field, sizeof state.sheet_name_field,
                                        ImGuiInputTextFlags_EnterReturnsTrue);
    // The length is bounded by the buffer, so the read ends there even without a terminator.
    const std::string name(state.sheet_name_field, strnlen(state.sheet_name_field, sizeof state.sheet_name_field));
    const bool valid = editor_name_field_check(name);
    ImGui::BeginDisabled(!valid);
    const bool create = ImGui::Button("Create##texture_sheet_editor");
    ImGui::EndDisabled();
    // Enter does not pass through the disabled button, so the name's validity is tested again
    // here.
    if ((enter || create) && valid) {
      // Replaces a sheet of that name in memory; nothing is written until Save.
      TextureSheet sheet;
      // An owned copy, because the local `name` ends with this block while the sheet lives on.
      sheet.name = owned_asset_name(name);
      sheet.texture = owned_asset_name("");
      sheet.cells.allocator = heap_allocator();
      edit_texture_sheet([&] { store_texture_sheet_locked(sheet); });
      state.selected_sheet = name;
      // The old indexes belonged to the sheet selected before.
      reset_texture_sheet_editor_sprite_state();
      std::memset(state.sheet_name_field, 0, sizeof state.sheet_name_field);
      ImGui::CloseCurrentPopup();
      // The new sheet's texture is chosen next.
      open_texture_picker_dialog(name);
    }
    ImGui::EndPopup();
  }
  if (ImGui::BeginPopup("rename_texture_sheet_popup")) {
    editor_separator_text("TextureSheet");
    ImGui::InputText("Name##texture_sheet", state.sheet_name_field, sizeof state.sheet_name_field);
    const std::string name(state.sheet_name_field, strnlen(state.sheet_name_field, sizeof state.sheet_name_field));
    const bool valid = editor_name_field_check(name);
    ImGui::BeginDisabled(!valid);
    const bool rename = ImGui::Button("Rename##popup");
    ImGui::EndDisabled();
    TextureSheet* sheet = state.selected_sheet.empty() ? nullptr : get(texture_sheet_id{state.selected_sheet});
    if (rename && valid && sheet) {
      // The old file stays on disk; the cell state is kept.
      edit_texture_sheet([&] {
        // Copied before the removal below, after which the old sheet can no longer be read.
        TextureSheet renamed = copy_texture_sheet_owned(*sheet);
        free_owned_asset_name(&renamed.name);
        renamed.name = owned_asset_name(name);
        // Removes by the old name, so the selection may only change to the new one after this
        // edit.
        remove_texture_sheet_locked(state.selected_sheet);
        store_texture_sheet_locked(renamed);
      });
      state.selected_sheet = name;
      std::memset(state.sheet_name_field, 0, sizeof state.sheet_name_field);
      ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
  }
}

// The list is sorted and shown by label, while a click selects by id.
struct Sheet_List_Entry {
  std::string label;  // the sheet's name, or its key when the name is empty
  std::string id;
};

void sheet_list() {
  std::vector<Sheet_List_Entry> entries;
  for (std::string& id : texture_sheet_ids()) {
    const TextureSheet* sheet = get(texture_sheet_id{id});
    // The label is made as a copy of the id, so the id can be moved into the entry afterwards.
    std::string label = sheet && sheet->name.count > 0 ? std::string(sheet->name.view()) : id;
    entries.push_back({std::move(label), std::move(id)});
  }
  // Compares bytes, so upper-case names come before lower-case ones.
  std::sort(entries.begin(), entries.end(), [](const Sheet_List_Entry& a, const Sheet_List_Entry& b) {
    return compare_texture_sheet_names(a.label, b.label) < 0;
  });
  const ImVec2 available = ImGui::GetContentRegionAvail();
  // At least 1, so that the clamp of the child's height below never gets an upper bound under its
  // lower one. With 600 pixels available the list may take 240.
  const f32 max_height = std::max(available.y - SHEET_LIST_RESERVED_HEIGHT, 1.0f);
  // This Dear ImGui sizes no child to its content: the rows, the padding and the scroll bar.
  const ImGuiStyle& style = ImGui::GetStyle();
  const f32 content_height = f32(entries.size()) * ImGui::GetTextLineHeightWithSpacing() +
                             2 * style.WindowPadding.y + style.ScrollbarSize;
  ImGui::SetNextWindowSizeConstraints(ImVec2(available.x, 1.0f), ImVec2(available.x, max_height));
  if (ImGui::BeginChild("texture_sheets_list", ImVec2(available.x, std::clamp(content_height, 1.0f, max_height)), true,
                        ImGuiWindowFlags_HorizontalScrollbar)) {
    for (size_t i = 0; i < entries.size(); i++) {
      const Sheet_List_Entry& entry = entries[i];
      // Empty only when both the name and the key are empty, which leaves nothing to select the
      // sheet by.
      if (entry.label.empty()) {
        ImGui::TextWrapped("<invalid unnamed texture sheet>");
        continue;
      }
      const bool selected = entry.label == state.selected_sheet;
      // Rows are told apart by position, so two equal labels do not share an id.
      ImGui::PushID(int(i));
      // Clicking the selected row again does nothing, which keeps the selected cell and a gesture
      // in progress.
      if (ImGui::Selectable(entry.label.c_str(), selected) && !selected) {
        state.selected_sheet = entry.id;
        reset_texture_sheet_editor_sprite_state();
      }
      if (selected) ImGui::SetItemDefaultFocus();
      ImGui::PopID();
    }
  }
  // Called whatever BeginChild returned, as Dear ImGui requires.
  ImGui::EndChild();
}

// One number field for whichever member is named. It edits a copy and writes back only on a
// change, so the sheet is altered inside edit_texture_sheet. Zero and negative values are
// accepted; the canvas grid draws no lines for a count below 1 and a single one for a cell size of
// 0.
void grid_field(TextureSheet* sheet, const char* label, s64 TextureSheet::*member) {
  s64 value = sheet->*member;
  const s64 step = 1;
  if (ImGui::InputScalar(label, ImGuiDataType_S64, &value, &step)) {
    edit_texture_sheet([&] { sheet->*member = value; });
  }
}

void sheet_texture_section(TextureSheet* sheet) {
  const Texture* texture = get_texture_or_default(texture_id{sheet->texture.view()});
  editor_separator_text("Texture");
  if (sheet->texture.count == 0) {
    ImGui::TextWrapped("Texture: <none>");
  } else {
    ImGui::TextDisabled("%s", tprint("Texture: %", sheet->texture.view()).c_str());
  }
  if (texture->source_unavailable) {
    ImGui::TextColored(EDITOR_WARNING_COLOUR, "Referenced texture is unavailable; using a 1 x 1 fallback.");
  }
  // While a dialog is pending the button is drawn disabled, so this window cannot start a second
  // one.
  if (texture_picker_open()) {
    ImGui::BeginDisabled();
    ImGui::Button("Browse...##texture_picker");
    ImGui::EndDisabled();
    ImGui::SameLine();
    ImGui::TextWrapped("Waiting for file dialog...");
  } else if (ImGui::Button("Browse...##texture_picker")) {
    open_texture_picker_dialog(sheet->name.view());
  }
  ImGui::TextDisabled("%s", tprint("Texture size: (%, %)", texture->width, texture->height).c_str());
  grid_field(sheet, "Columns", &TextureSheet::columns);
  grid_field(sheet, "Rows", &TextureSheet::rows);
  grid_field(sheet, "Cell Width", &TextureSheet::cell_width);
  grid_field(sheet, "Cell Height", &TextureSheet::cell_height);
  if (ImGui::Button("Save")) save_texture_sheet(sheet);
  ImGui::SameLine();
  if (ImGui::Button("Reset from Disk")) {
    // The reload replaces the sheet's strings: the name is copied first. A failed reload keeps
    // the edited sheet and has logged why.
    const std::string name(sheet->name.view());
    if (reload_texture_sheet(game_path(tprint("%/%.sheet", TEXTURE_SHEET_DIRECTORY, name)))) {
      // Only after a successful reload: the cells are new, so the old indexes may no longer fit.
      reset_texture_sheet_editor_sprite_state();
    }
  }
}

void selector_window() {
  ImGui::SetNextWindowPos(ImVec2(40, 60), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSize(ImVec2(360, 720), ImGuiCond_FirstUseEver);
  if (ImGui::Begin("Texture Sheet Selector##texture_sheet_editor")) {
    ImGui::TextDisabled("%s", tprint("TextureSheets Path: \"%\"", TEXTURE_SHEET_DIRECTORY).c_str());
    sheet_name_popups();
    if (ImGui::Button("New")) {
      std::memset(state.sheet_name_field, 0, sizeof state.sheet_name_field);
      ImGui::OpenPopup("new_texture_sheet_popup");
    }
    // Delete and Rename are offered only while the selected name still leads to a sheet.
    if (!state.selected_sheet.empty() && get(texture_sheet_id{state.selected_sheet})) {
      ImGui::SameLine();
      if (ImGui::Button("Delete")) {
        // The file stays on disk: the sheet comes back at the next start.
        edit_texture_sheet([&] { remove_texture_sheet_locked(state.selected_sheet); });
        state.selected_sheet.clear();
        reset_texture_sheet_editor_sprite_state();
      } else {
        // Reached only when Delete was not pressed, since that clears the name which Rename
        // copies.
        ImGui::SameLine();
        if (ImGui::Button("Rename")) {
          std::memset(state.sheet_name_field, 0, sizeof state.sheet_name_field);
          // Copies at most one byte less than the field holds. With the memset before it the text
          // always ends in a zero, and a longer name is cut short.
          std::memcpy(state.sheet_name_field, state.selected_sheet.data(),
                      std::min(state.selected_sheet.size(), sizeof state.sheet_name_field - 1));
          ImGui::OpenPopup("rename_texture_sheet_popup");
        }
      }
    }
    sheet_list();
    // Looked up only now, because the popups, Delete and the list above can all change the
    // selection or replace the sheet.
    if (TextureSheet* sheet = state.selected_sheet.empty() ? nullptr : get(texture_sheet_id{state.selected_sheet})) {
      sheet_texture_section(sheet);
    }
  }
  ImGui::End();
}

void sprite_rename_popup(TextureSheet* sheet) {
  if (!ImGui::BeginPopupModal("rename_sprite_popup", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
  editor_separator_text("Sprite Name");
  // The cell can disappear while the modal is open; removing it sets the target to -1, and the
  // modal then closes itself.
  if (!cell_index_valid(sheet, state.rename_target)) {
    state.rename_text.clear();
    state.rename_target = -1;
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return;
  }
  if (!ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
  const bool enter = InputText("Name##sprite_rename", &state.rename_text, ImGuiInputTextFlags_EnterReturnsTrue);
  TextureCell& cell = sheet->cells[state.rename_target];
  const bool unchanged = state.rename_text == cell.name.view();
  // The cell's own index is left out, so its present name is not reported as a duplicate. While
  // the name is taken, Enter does nothing either.
  if (texture_sheet_cell_name_taken(sheet, state.rename_text, state.rename_target)) {
    ImGui::TextColored(EDITOR_WARNING_COLOUR, "A sprite with this name already exists.");
    ImGui::BeginDisabled();
    ImGui::Button("Done##sprite_rename_popup");
    ImGui::EndDisabled();
  } else {
    // Keeping the name the cell has is always allowed; a new one keeps to the id rule.
    const bool allowed = unchanged || editor_name_field_check(state.rename_text);
    ImGui::BeginDisabled(!allowed);
    const bool done = ImGui::Button("Done##sprite_rename_popup");
    ImGui::EndDisabled();
    // Enter is not held back by the disabled button, so the rule is applied again.
    if ((enter || done) && allowed) {
      if (!unchanged) {
        edit_texture_sheet([&] {
          // The new text lives in the editor state, not in the cell, so the old name can be freed
          // first.
          free_owned_asset_name(&cell.name);
          cell.name = owned_asset_name(state.rename_text);
        });
      }
      state.rename_text.clear();
      state.rename_target = -1;
      ImGui::CloseCurrentPopup();
    }
  }
  ImGui::EndPopup();
}

void cell_controls(TextureSheet* sheet, s64 index, const Texture* texture) {
  // The index must be valid. Each slider below works on a copy, and the cell is written only
  // inside edit_texture_sheet.
  TextureCell& cell = sheet->cells[index];
  vec2 st0 = cell.st0;
  // The slider writes two floats starting at x, so it relies on y following x directly in vec2.
  if (ImGui::SliderFloat2("st0", &st0.x, 0.0f, 1.0f, "%.4f")) edit_texture_sheet([&] { cell.st0 = st0; });
  // The corners are put in order only when the slider is let go; doing it during the drag would
  // exchange st0 and st1 under the user's hand.
  if (ImGui::IsItemDeactivatedAfterEdit()) edit_texture_sheet([&] { normalize_texture_cell_bounds(&cell); });
  ImGui::TextDisabled("%s", texture_cell_pixel_lines(cell, texture->width, texture->height).st0.c_str());
  vec2 st1 = cell.st1;
  if (ImGui::SliderFloat2("st1", &st1.x, 0.0f, 1.0f, "%.4f")) edit_texture_sheet([&] { cell.st1 = st1; });
  if (ImGui::IsItemDeactivatedAfterEdit()) edit_texture_sheet([&] { normalize_texture_cell_bounds(&cell); });
  ImGui::TextDisabled("%s", texture_cell_pixel_lines(cell, texture->width, texture->height).st1.c_str());
  vec2 anchor = cell.anchor;
  const bool changed = ImGui::SliderFloat2("Anchor", &anchor.x, 0.0f, 1.0f, "%.4f");
  // An anchor that is already out of range, such as 1.2, goes through the clamp as soon as its
  // cell's controls are shown, even if the slider is not touched.
  const bool outside = anchor.x < 0 || anchor.x > 1 || anchor.y < 0 || anchor.y > 1;
  if (changed || outside) {
    edit_texture_sheet([&] {
      cell.anchor = anchor;
      clamp_texture_cell_anchor(&cell);
    });
  }
  ImGui::TextDisabled("%s", texture_cell_pixel_lines(cell, texture->width, texture->height).anchor.c_str());
}

void sprite_window(TextureSheet* sheet, const Texture* texture) {
  ImGui::SetNextWindowPos(ImVec2(410, 60), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSize(ImVec2(380, 720), ImGuiCond_FirstUseEver);
  // Begin comes first in the test so that it always runs, and the early return still calls End to
  // pair with it.
  if (!ImGui::Begin("Sprite") || !sheet || !texture) {
    ImGui::End();
    return;
  }
  if (ImGui::Button("New Sprite")) {
    // The new cell covers the whole texture and has no name. Selecting it makes its header open in
    // the loop below.
    state.selected_cell = texture_sheet_editor_append_cell(sheet, "", {0, 0}, {1, 1});
    state.dragging_anchor = false;
  }
  // Deleting and opening the rename modal are only noted in the loop and done after it, so the
  // indexes hold while the cells are walked.
  s64 last_open = -1;
  s64 marked_for_deletion = -1;
  bool open_rename = false;
  for (s64 i = 0; i < sheet->cells.count; i++) {
    // Every cell has buttons and sliders with the same labels, so the index keeps their ids apart.
    ImGui::PushID(tprint("sprite%", i).c_str());
    // At most one header is open: the selected cell's; opening another selects it.
    ImGui::SetNextItemOpen(i == state.selected_cell, ImGuiCond_Always);
    // The part after ### alone forms the id, so a changed name does not make it a different
    // header.
    const std::string label = std::string(sheet->cells[i].name.view()) + "###sprite_header";
    if (ImGui::CollapsingHeader(label.c_str())) {
      // The placeholder is not counted, so having it open alone does not cause it to be discarded.
      if (i != state.placeholder_cell) last_open = i;
      // Set within the loop, so later headers see it. With cell 4 selected, opening 1 closes 4 in
      // the same pass. With cell 1 selected, opening 4 leaves both open for this frame, and 4 wins
      // as the later one.
      state.selected_cell = i;
      if (ImGui::Button("Rename")) {
        // Taken before the discard below; if that removes an earlier cell, the removal moves this
        // target down too.
        state.rename_target = i;
        state.rename_text = std::string(sheet->cells[i].name.view());
        open_rename = true;
      }
      ImGui::SameLine();
      if (ImGui::Button("Delete")) marked_for_deletion = i;
      cell_controls(sheet, i, texture);
    } else if (i == state.selected_cell) {
      // Closing the selected cell's header clears the selection.
      state.selected_cell = -1;
    }
    ImGui::PopID();
  }
  if (last_open >= 0) {
    const s64 placeholder = state.placeholder_cell;
    // Opening a real sprite drops an unnamed placeholder left from drawing, and the returned index
    // allows for the cell that went.
    state.selected_cell = discard_pending_placeholder_sprite(sheet, last_open);
    // The discard may have removed a cell before the one marked.
    if (placeholder >= 0 && state.placeholder_cell < 0 && marked_for_deletion >= 0) {
      // The marked cell was the placeholder itself and is already gone; deleting at that index
      // would hit its neighbour.
      if (marked_for_deletion == placeholder) {
        marked_for_deletion = -1;
      } else if (marked_for_deletion > placeholder) {
        // With the placeholder at 2 and cell 5 marked, the marked cell is now at 4.
        marked_for_deletion--;
      }
    }
  }
  if (cell_index_valid(sheet, marked_for_deletion)) {
    texture_sheet_editor_remove_cell(sheet, marked_for_deletion);
    // The removal does not touch the selection or the gesture flags, so they are cleared here, or
    // a drag would carry on with another cell.
    state.selected_cell = -1;
    state.drawing = state.moving = false;
    state.dragging_st0 = state.dragging_st1 = state.dragging_anchor = false;
  }
  // Opened here, outside the cells' id scopes, where the modal is drawn.
  if (open_rename) ImGui::OpenPopup("rename_sprite_popup");
  sprite_rename_popup(sheet);
  ImGui::End();
}

}  // namespace

// Forgets the selection, the rename and any gesture, but keeps the selected sheet and its cells.
// Call it whenever the selection moves to another sheet or the cells are replaced as a whole.
void reset_texture_sheet_editor_sprite_state() {
  state.selected_cell = -1;
  state.rename_target = -1;
  state.placeholder_cell = -1;
  state.rename_text.clear();
  state.rename_text.shrink_to_fit();
  state.drawing = state.moving = false;
  state.dragging_st0 = state.dragging_st1 = state.dragging_anchor = false;
}

// Adds the cell at the end with its own copy of the name and returns its index. It does not select
// the cell; callers do that.
s64 texture_sheet_editor_append_cell(TextureSheet* sheet, std::string_view name, vec2 st0, vec2 st1) {
  TextureCell cell;
  cell.name = owned_asset_name(name);
  cell.st0 = st0;
  cell.st1 = st1;
  edit_texture_sheet([&] {
    // Never the frame's allocator: the cells live as long as the sheet.
    if (!sheet->cells.allocator.allocate) sheet->cells.allocator = heap_allocator();
    array_add(sheet->cells, cell);
  });
  return sheet->cells.count - 1;
}

void texture_sheet_editor_remove_cell(TextureSheet* sheet, s64 index) {
  // An index out of range, or a null sheet, is ignored.
  if (!cell_index_valid(sheet, index)) return;
  edit_texture_sheet([&] {
    // Freed before the move below overwrites the pointer, which would otherwise be lost.
    free_owned_asset_name(&sheet->cells[index].name);
    // Closes the gap by moving the later cells down one place: removing index 1 of 5 moves 3
    // cells. The old last slot still holds a copy of the last cell's bytes, but it lies past the
    // new count, so its name keeps one owner.
    std::memmove(static_cast<void*>(sheet->cells.data + index), sheet->cells.data + index + 1,
                 size_t(sheet->cells.count - index - 1) * sizeof(TextureCell));
    sheet->cells.count--;
  });
  // The remembered indexes follow the cells: one that named the removed cell becomes -1, and a
  // later one drops by 1.
  if (state.placeholder_cell == index) {
    state.placeholder_cell = -1;
  } else if (state.placeholder_cell > index) {
    state.placeholder_cell--;
  }
  if (state.rename_target == index) {
    state.rename_target = -1;
    state.rename_text.clear();
  } else if (state.rename_target > index) {
    state.rename_target--;
  }
}

s64 discard_pending_placeholder_sprite(TextureSheet* sheet, s64 selected) {
  const s64 placeholder = state.placeholder_cell;
  // The placeholder is kept when it is the cell being selected or when the user has renamed it;
  // the index then comes back unchanged.
  if (!cell_index_valid(sheet, placeholder) || placeholder == selected ||
      sheet->cells[placeholder].name.view() != PLACEHOLDER_CELL_NAME) {
    return selected;
  }
  texture_sheet_editor_remove_cell(sheet, placeholder);
  // With the placeholder at 2, a selection of 5 becomes 4.
  if (placeholder < selected) selected--;
  state.placeholder_cell = -1;
  return selected;
}

s32 texture_sheet_editor_hovered_handle(vec2 st0, vec2 st1, vec2 anchor, vec2 mouse) {
  s32 candidate = TEXTURE_SHEET_HANDLE_NONE;
  // Means something only once a candidate has been found, which is why the corner test checks for
  // that first.
  f32 best = 0;
  const f32 to_anchor = distance(anchor, mouse);
  if (to_anchor < ANCHOR_HANDLE_REACH_PX) {
    candidate = TEXTURE_SHEET_HANDLE_ANCHOR;
    best = to_anchor;
  }
  const struct {
    vec2 point;
    s32 handle;
  } corners[] = {{st0, TEXTURE_SHEET_HANDLE_ST0}, {st1, TEXTURE_SHEET_HANDLE_ST1}};
  for (const auto& corner : corners) {
    const f32 to_corner = distance(corner.point, mouse);
    // A corner has to be strictly nearer to win, so a tie goes to the anchor, and between the
    // corners to st0. With the anchor 6 pixels away and st1 4 pixels away, the result is st1.
    if (to_corner < CORNER_HANDLE_REACH_PX && (candidate == TEXTURE_SHEET_HANDLE_NONE || to_corner < best)) {
      candidate = corner.handle;
      best = to_corner;
    }
  }
  return candidate;
}

s64 compare_texture_sheet_names(std::string_view a, std::string_view b) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; i++) {
    // Compared as unsigned bytes, so bytes above 127 sort after ASCII. "Zed" comes before "apple"
    // because 90 - 97 is -7.
    if (a[i] != b[i]) return s64(u8(a[i])) - s64(u8(b[i]));
  }
  // When one name begins the other, the shorter comes first: "rock" against "rocks" gives -1.
  return s64(a.size()) - s64(b.size());
}

vec2 Texture_Sheet_Screen_Map::to_screen(vec2 uv) const {
  // The added 1 is the image's one-pixel inset. With an origin of 100, u = 0.5, a width of 64 and
  // a zoom of 2, x is 100 + 1 + 64 = 165.
  return {image_origin.x + 1 + uv.x * texture_width * zoom, image_origin.y + 1 + uv.y * texture_height * zoom};
}

s64 texture_sheet_pick_cell(const TextureSheet* sheet, const Texture_Sheet_Screen_Map& map, vec2 point) {
  if (!sheet) return -1;
  s64 picked = -1;
  f32 picked_area = 0;
  for (s64 i = 0; i < sheet->cells.count; i++) {
    const vec2 a = map.to_screen(sheet->cells[i].st0);
    const vec2 b = map.to_screen(sheet->cells[i].st1);
    const vec2 lo = {std::min(a.x, b.x), std::min(a.y, b.y)};
    const vec2 hi = {std::max(a.x, b.x), std::max(a.y, b.y)};
    // The edges count as inside, so even a cell of no extent can be hit at its exact point.
    if (point.x < lo.x || point.x > hi.x || point.y < lo.y || point.y > hi.y) continue;
    const f32 area = (hi.x - lo.x) * (hi.y - lo.y);
    // The smallest cell under the point wins, so a sprite within a larger one can still be picked.
    // Of two equal areas the earlier cell is kept.
    if (picked < 0 || area < picked_area) {
      picked = i;
      picked_area = area;
    }
  }
  return picked;
}

bool texture_sheet_cell_name_taken(const TextureSheet* sheet, std::string_view name, s64 except) {
  if (!sheet) return false;
  for (s64 i = 0; i < sheet->cells.count; i++) {
    // An exact comparison that respects case. Passing -1 as `except` leaves no cell out.
    if (i != except && sheet->cells[i].name.view() == name) return true;
  }
  return false;
}

Texture_Cell_Pixel_Lines texture_cell_pixel_lines(const TextureCell& cell, s32 texture_width, s32 texture_height) {
  const f32 w = f32(texture_width);
  const f32 h = f32(texture_height);
  // The conversion drops the fraction, so a corner is reported as the pixel it falls in.
  const s64 x0 = s64(w * cell.st0.x);
  const s64 y0 = s64(h * cell.st0.y);
  const s64 x1 = s64(w * cell.st1.x);
  const s64 y1 = s64(h * cell.st1.y);
  Texture_Cell_Pixel_Lines lines;
  // The absolute value keeps the size positive while the corners are crossed during a drag.
  lines.width = std::abs(x1 - x0);
  lines.height = std::abs(y1 - y0);
  lines.st0 = tprint("st0: (%, %)", x0, y0);
  // st1 is an exclusive bound, so the last pixel inside is shown. In a texture 256 wide, u from
  // 0.25 to 0.5 gives x0 = 64 and x1 = 128: a width of 64, with st1 shown as 127.
  lines.st1 = tprint("st1: (%, %)", x1 - 1, y1 - 1);
  // The anchor is a fraction of the cell, so its pixels count from the cell's corner and not from
  // the texture's.
  lines.anchor = tprint("Anchor: (%, %) px", f32(lines.width) * cell.anchor.x, f32(lines.height) * cell.anchor.y);
  return lines;
}

void ui_texture_sheet_editor() {
  // First, so that a texture just chosen is already used by the lookups and windows below.
  texture_picker_process_pending_result();
  selector_window();
  // Fetched after the selector window, which can delete, rename or reload the sheet; a pointer
  // taken earlier could be stale.
  TextureSheet* sheet = state.selected_sheet.empty() ? nullptr : get(texture_sheet_id{state.selected_sheet});
  const Texture* texture = sheet ? get_texture_or_default(texture_id{sheet->texture.view()}) : nullptr;
  sprite_window(sheet, texture);
  texture_sheet_editor_texture_window(sheet, texture);
}
