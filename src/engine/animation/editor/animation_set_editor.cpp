/*
 * Draws the animation-set editor and turns the user's actions into replacements of registered
 * sets. Each frame the clock advances first, then the popup and the list settle the selected name,
 * and only then is the set looked up, so a new choice shows at once. Edits to an existing set take
 * one path: copy its rows, change the copy, and pass it to store_entries, which registers it under
 * the selected name. The previews share one clock, so animations with equal rates and frame counts
 * run in step.
 */
#include "engine/animation/editor/animation_set_editor.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/animation/animation.h"
#include "engine/animation/editor/animation_editor.h"
#include "engine/format.h"
#include "engine/renderer/texture/texture_fallback.h"
#include "engine/renderer/texture_sheet/editor/editor_canvas.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"

Animation_Set_Editor_State animation_set_editor;

namespace {

Animation_Set_Editor_State& set_state = animation_set_editor;

constexpr f32 MIN_SET_LIST_WIDTH = 220.0f;
constexpr f32 PREVIEW_SIDE = 32.0f;

// Stops at the first zero byte, or at `size` if there is none. The view borrows the buffer, so
// callers copy it into a string before using it as a name.
std::string_view field_text(const char* buffer, size_t size) { return {buffer, strnlen(buffer, size)}; }

// The registered set with other entries: a copy with the new rows replaces it.
void store_entries(const AnimationSet& set, const std::vector<AnimationSetEntry>& entries) {
  // Fields other than the entries carry over. The new entries are only viewed, so the caller's
  // vector must live until the set call returns.
  AnimationSet changed = set;
  changed.entries = array_view(entries.data(), s64(entries.size()));
  set_animation_set(animation_set_id{set_state.selected_set}, changed);
}

// Rows are copied out, so erasing or editing them leaves the registered set alone until
// store_entries is called.
std::vector<AnimationSetEntry> entry_views(const AnimationSet& set) {
  return std::vector<AnimationSetEntry>(set.entries.begin(), set.entries.end());
}

void new_set_popup() {
  if (ImGui::Button("New Set")) {
    // Clears the name typed last time, so the popup opens with an empty field.
    std::memset(set_state.new_set_name, 0, sizeof set_state.new_set_name);
    ImGui::OpenPopup("new_animation_set_popup");
  }
  // Unlike a window or child, a popup that returned false must not be ended, hence the plain
  // return.
  if (!ImGui::BeginPopup("new_animation_set_popup")) return;
  editor_separator_text("Animation Set");
  const bool enter = ImGui::InputText("Name##animation_set", set_state.new_set_name, sizeof set_state.new_set_name,
                                      ImGuiInputTextFlags_EnterReturnsTrue);
  const std::string name(field_text(set_state.new_set_name, sizeof set_state.new_set_name));
  const bool valid = editor_name_field_check(name);
  // This disables the button only. Enter in the text field still comes through, which is why
  // `valid` is tested again before the set is created.
  ImGui::BeginDisabled(!valid);
  const bool create = ImGui::Button("Create##animation_set");
  ImGui::EndDisabled();
  if ((enter || create) && valid) {
    // One entry, the default playing the fallback; replaces a set of that name in memory.
    AnimationSetEntry entry;
    entry.key = string_view_of(DEFAULT_ANIMATION_KEY);
    entry.animation = string_view_of(MISSING_ANIMATION);
    AnimationSet set;
    set.name = string_view_of(name);
    // The set views a local entry and a local name, so it has to be registered before this block
    // ends.
    set.entries = array_view(&entry, 1);
    set_animation_set(animation_set_id{name}, set);
    set_state.selected_set = name;
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

void set_list() {
  const Asset_Id_Table<AnimationSet>& table = animation_sets();
  const ImGuiStyle& style = ImGui::GetStyle();
  f32 width = MIN_SET_LIST_WIDTH;
  // The child needs its width when it begins, so a first pass measures every label and a second
  // one draws them. A 250 px label with 4 px padding and a 14 px scrollbar gives 272, while a 100
  // px label gives 122 and the 220 minimum stands.
  for (const auto& [key, set] : table) {
    const std::string label = set.name.count > 0 ? std::string(set.name.view()) : key;
    width = std::max(width, ImGui::CalcTextSize(label.c_str()).x + 2 * style.FramePadding.x + style.ScrollbarSize);
  }
  if (ImGui::BeginChild("animation_sets", ImVec2(width, 0), true)) {
    int row = 0;
    for (const auto& [key, set] : table) {
      // A set without a name is listed under its table key.
      const std::string label = set.name.count > 0 ? std::string(set.name.view()) : key;
      // The row number keeps ids distinct even if two labels read the same.
      ImGui::PushID(row++);
      if (ImGui::Selectable(label.c_str(), label == set_state.selected_set)) set_state.selected_set = label;
      ImGui::PopID();
    }
  }
  // Called whatever BeginChild returned, as Dear ImGui requires for child windows.
  ImGui::EndChild();
}

// The button that opens this popup is in ui_animation_set_editor. Dear ImGui ties a popup to the
// id stack, so both have to stay at the same level of it.
void add_key_popup(const AnimationSet& set) {
  if (!ImGui::BeginPopup("new_animation_key_popup")) return;
  editor_separator_text("Animation Key");
  const bool enter = ImGui::InputText("Key##animation_set", set_state.new_key, sizeof set_state.new_key,
                                      ImGuiInputTextFlags_EnterReturnsTrue);
  const std::string key(field_text(set_state.new_key, sizeof set_state.new_key));
  const bool valid = editor_name_field_check(key);
  ImGui::BeginDisabled(!valid);
  const bool add = ImGui::Button("Add##animation_set_key");
  ImGui::EndDisabled();
  // An exact comparison, so keys that differ only in letter case count as two keys.
  const bool taken = std::any_of(set.entries.begin(), set.entries.end(),
                                 [&](const AnimationSetEntry& entry) { return entry.key.view() == key; });
  // A key the set has already does nothing, and the popup stays.
  if ((enter || add) && valid && !taken) {
    std::vector<AnimationSetEntry> entries = entry_views(set);
    AnimationSetEntry entry;
    entry.key = string_view_of(key);
    entry.animation = string_view_of(MISSING_ANIMATION);
    // The new key goes last and plays the fallback until an animation is chosen in its row.
    entries.push_back(entry);
    store_entries(set, entries);
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

// The animation's frame at the editor's clock, 32 x 32, through the sheet and cell fallbacks.
void entry_preview(std::string_view animation_name) {
  const Animation* animation = get(animation_id{animation_name});
  // A record whose own name is not the one asked for is not previewed, so the row stays blank
  // instead of showing a different animation. The count check keeps the index below valid.
  if (!animation || animation->name.view() != animation_name || animation->sprites.count < 1) return;
  // The result lies within 0..count-1, so it can index the sprites directly.
  const s64 frame = animation_preview_frame(animation->frames_per_second, animation->sprites.count,
                                            set_state.preview_clock);
  const Texture_Sheet_Cell found = get_texture_sheet_cell_or_default(
      texture_sheet_id{animation->texture_sheet.view()}, texture_cell_id{animation->sprites[frame].view()});
  if (!found.sheet || !found.cell) return;
  const Texture* texture = get_texture_or_default(texture_id{found.sheet->texture.view()});
  if (!editor_texture_drawable(texture)) return;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const vec2 p0 = {at.x, at.y};
  editor_draw_image(ImGui::GetWindowDrawList(), texture, p0, p0 + vec2{PREVIEW_SIDE, PREVIEW_SIDE}, found.cell->st0,
                    found.cell->st1);
  // Painting into the draw list takes no layout space, so this reserves the square and makes the
  // table row tall enough.
  ImGui::Dummy(ImVec2(PREVIEW_SIDE, PREVIEW_SIDE));
}

void entries_table(const AnimationSet& set) {
  const ImGuiTableFlags flags =
      ImGuiTableFlags_Resizable | ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInner | ImGuiTableFlags_BordersOuter;
  if (!ImGui::BeginTable("animation_set_entries", 4, flags)) return;
  ImGui::TableSetupColumn("Key", ImGuiTableColumnFlags_WidthStretch);
  ImGui::TableSetupColumn("Animation", ImGuiTableColumnFlags_WidthStretch);
  ImGui::TableSetupColumn("Preview", ImGuiTableColumnFlags_WidthFixed, 48.0f);
  ImGui::TableSetupColumn("", ImGuiTableColumnFlags_WidthFixed, 40.0f);
  ImGui::TableHeadersRow();
  // Changes wait until the rows are drawn: storing one replaces the entries being walked.
  s64 chosen_row = -1;
  std::string chosen_animation;
  s64 marked_for_removal = -1;
  for (s64 i = 0; i < set.entries.count; i++) {
    const AnimationSetEntry& entry = set.entries[i];
    // Every row uses the same "##animation" and "X" labels, and the row index is what tells their
    // widgets apart.
    ImGui::PushID(int(i));
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    const std::string_view key = entry.key.view();
    ImGui::TextUnformatted(key.data(), key.data() + key.size());
    ImGui::TableNextColumn();
    // In Dear ImGui a tiny negative width means stretching to the right edge, so the combo fills
    // its column.
    ImGui::SetNextItemWidth(-FLT_MIN);
    const std::string current(entry.animation.view());
    if (ImGui::BeginCombo("##animation", current.c_str())) {
      for (const auto& [animation_key_text, animation] : animations()) {
        const std::string name(animation.name.view());
        const bool selected = name == current;
        if (ImGui::Selectable(name.c_str(), selected)) {
          chosen_row = i;
          // Copied into a string that outlives the loop, because the choice is stored only after
          // the table has ended.
          chosen_animation = name;
        }
        if (selected) ImGui::SetItemDefaultFocus();
      }
      ImGui::EndCombo();
    }
    ImGui::TableNextColumn();
    entry_preview(entry.animation.view());
    ImGui::TableNextColumn();
    if (ImGui::SmallButton("X")) marked_for_removal = i;
    ImGui::PopID();
  }
  ImGui::EndTable();
  // At most one change is stored per frame, and a removal wins over a choice. The index still fits
  // because the entries were not touched since the rows were drawn.
  if (marked_for_removal >= 0) {
    std::vector<AnimationSetEntry> entries = entry_views(set);
    entries.erase(entries.begin() + marked_for_removal);
    store_entries(set, entries);
  } else if (chosen_row >= 0) {
    std::vector<AnimationSetEntry> entries = entry_views(set);
    entries[size_t(chosen_row)].animation = string_view_of(chosen_animation);
    store_entries(set, entries);
  }
}

}  // namespace

s64 animation_preview_frame(s32 frames_per_second, s64 frame_count, f64 clock) {
  // Also keeps the remainder below from dividing by zero.
  if (frame_count <= 0) return 0;
  const s64 frame = s64(std::trunc(f64(frames_per_second) * clock));
  // A C++ remainder takes the sign of its left side, so the count is added and the remainder taken
  // again. At 12 frames a second, 1.3 s gives 15, and with 4 frames that is frame 3. A rate of -12
  // at 0.1 s gives -1, which also becomes 3, so a negative rate plays backwards.
  return ((frame % frame_count) + frame_count) % frame_count;
}

void ui_animation_set_editor() {
  // Advanced once, before anything is drawn, so all previews of this frame use the same time.
  set_state.preview_clock += editor_frame_seconds();
  ImGui::TextUnformatted(tprint("Animation sets path: \"%\"", ANIMATION_SET_DIRECTORY).c_str());
  new_set_popup();
  set_list();
  ImGui::SameLine();
  // The group keeps everything that follows stacked to the right of the list, where otherwise only
  // the first item would sit beside it.
  ImGui::BeginGroup();
  // Looked up after the popup and the list have run, since either may have just changed the
  // selected name.
  const AnimationSet* set = set_state.selected_set.empty() ? nullptr : get(animation_set_id{set_state.selected_set});
  if (set) {
    ImGui::TextUnformatted(tprint("Set: %", set->name.view()).c_str());
    // A refusal is in the log.
    if (ImGui::Button("Save")) save_animation_set(get(animation_set_id{set_state.selected_set}));
    ImGui::SameLine();
    if (ImGui::Button("Add Key")) {
      std::memset(set_state.new_key, 0, sizeof set_state.new_key);
      ImGui::OpenPopup("new_animation_key_popup");
    }
    add_key_popup(*set);
    entries_table(*set);
  } else {
    ImGui::TextDisabled("Select an animation set.");
  }
  ImGui::EndGroup();
}
