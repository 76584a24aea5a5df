// The animation editor's state, its pure helpers and three of its windows: the animation list
// with its sheet, rate and anchor ("Animation"), the frame ids ("Frames") and the looping preview
// ("Preview"); the sheet's picture and the timeline are animation_editor_windows.cpp.
#include "engine/animation/editor/animation_editor.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "engine/animation/animation.h"
#include "engine/format.h"
#include "engine/imguiui/imgui_input_text.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/editor/editor_canvas.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"

Animation_Editor_State animation_editor;

namespace {

Animation_Editor_State& animation_state = animation_editor;

// The frame loop's cap on one frame's time.
constexpr f32 MAX_EDITOR_FRAME_SECONDS = 0.25f;
// The lists leave this much of the window's height to the controls below them.
constexpr f32 ANIMATION_LIST_RESERVED_HEIGHT = 360.0f;
constexpr f32 ANIMATION_PREVIEW_SIDE = 128.0f;

Animation* selected_animation() {
  return animation_state.selected_animation.empty() ? nullptr : get(animation_id{animation_state.selected_animation});
}

// A bordered list as wide as the window, as tall as its rows up to the height left above the
// controls; this Dear ImGui sizes no child to its content.
bool begin_animation_list(const char* id, size_t rows) {
  const ImVec2 available = ImGui::GetContentRegionAvail();
  const f32 max_height = std::max(available.y - ANIMATION_LIST_RESERVED_HEIGHT, 1.0f);
  const ImGuiStyle& style = ImGui::GetStyle();
  const f32 content_height =
      f32(rows) * ImGui::GetTextLineHeightWithSpacing() + 2 * style.WindowPadding.y + style.ScrollbarSize;
  return ImGui::BeginChild(id, ImVec2(available.x, std::clamp(content_height, 1.0f, max_height)), true,
                           ImGuiWindowFlags_HorizontalScrollbar);
}

void animation_name_popups() {
  if (ImGui::BeginPopup("new_animation_popup")) {
    editor_separator_text("Animation");
    if (!ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
    const bool enter = InputText("Name##animation", &animation_state.staged_name, ImGuiInputTextFlags_EnterReturnsTrue);
    const bool valid = editor_name_field_check(animation_state.staged_name);
    ImGui::BeginDisabled(!valid);
    const bool create = ImGui::Button("Create##animation_editor");
    ImGui::EndDisabled();
    if ((enter || create) && valid) {
      // A fresh record with the defaults, replacing one of that name in memory; nothing is written.
      Animation fresh;
      fresh.name = string_view_of(animation_state.staged_name);
      set(animation_id{animation_state.staged_name}, fresh);
      animation_state.selected_animation = animation_state.staged_name;
      animation_state.staged_name.clear();
      ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
  }
  if (ImGui::BeginPopup("rename_animation_popup")) {
    editor_separator_text("Animation");
    InputText("Name##animation", &animation_state.staged_name);
    const bool valid = editor_name_field_check(animation_state.staged_name);
    ImGui::BeginDisabled(!valid);
    const bool rename = ImGui::Button("Rename##popup");
    ImGui::EndDisabled();
    if (rename && valid) {
      if (Animation* animation = selected_animation()) {
        // The copy is stored before the old record (whose strings it views) goes. The old file
        // stays on disk.
        const std::string name = animation_state.staged_name;
        if (name != animation_state.selected_animation) {
          Animation renamed = *animation;
          renamed.name = string_view_of(name);
          set(animation_id{name}, renamed);
          delete_animation(animation_id{animation_state.selected_animation});
        }
        animation_state.selected_animation = name;
      }
      ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
  }
}

void animation_list() {
  const Asset_Id_Table<Animation>& table = animations();
  if (begin_animation_list("animations_list", table.size())) {
    int row = 0;
    for (const auto& [key, animation] : table) {
      const bool selected = key == animation_state.selected_animation;
      ImGui::PushID(row++);
      if (ImGui::Selectable(std::string(animation.name.view()).c_str(), selected)) {
        animation_state.selected_animation = key;
        animation_state.selected_sheet = std::string(animation.texture_sheet.view());
      }
      if (selected) ImGui::SetItemDefaultFocus();
      ImGui::PopID();
    }
  }
  ImGui::EndChild();
}

// Picking a sheet changes the animation's sheet; the frames stay as they are.
void animation_sheet_list(Animation* animation) {
  const std::vector<std::string> ids = texture_sheet_ids();
  std::string chosen;
  bool picked = false;
  if (begin_animation_list("animation_texture_sheets_list", ids.size())) {
    for (size_t i = 0; i < ids.size(); i++) {
      const TextureSheet* sheet = get(texture_sheet_id{ids[i]});
      const std::string label = sheet ? std::string(sheet->name.view()) : ids[i];
      ImGui::PushID(int(i));
      if (ImGui::Selectable(label.c_str(), ids[i] == animation_state.selected_sheet)) {
        animation_state.selected_sheet = ids[i];
        chosen = label;
        picked = true;
      }
      ImGui::PopID();
    }
  }
  ImGui::EndChild();
  if (picked) {
    Animation changed = *animation;
    changed.texture_sheet = string_view_of(chosen);
    set(animation_id{animation_state.selected_animation}, changed);
  }
}

void animation_controls(Animation* animation) {
  animation_sheet_list(animation);
  s32 rate = animation->frames_per_second;
  if (ImGui::InputInt("Frame rate (FPS)", &rate, 1, 100)) {
    animation->frames_per_second = std::max(rate, 1);
    animation_state.preview_time = 0;
  }
  vec2 anchor = animation->anchor;
  if (ImGui::SliderFloat2("Anchor", &anchor.x, 0.0f, 1.0f, "%.4f")) {
    animation->anchor = {std::clamp(anchor.x, 0.0f, 1.0f), std::clamp(anchor.y, 0.0f, 1.0f)};
  }
  // A refusal is in the log.
  if (ImGui::Button("Save")) save_animation(animation);
}

void animation_window() {
  ImGui::SetNextWindowPos(ImVec2(40, 60), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSize(ImVec2(360, 720), ImGuiCond_FirstUseEver);
  if (ImGui::Begin("Animation")) {
    ImGui::TextUnformatted(tprint("Animations path: \"%\"", ANIMATION_DIRECTORY).c_str());
    animation_name_popups();
    if (ImGui::Button("New")) ImGui::OpenPopup("new_animation_popup");
    if (selected_animation()) {
      ImGui::SameLine();
      if (ImGui::Button("Delete")) {
        // The file stays on disk.
        delete_animation(animation_id{animation_state.selected_animation});
        animation_state.selected_animation.clear();
      } else {
        ImGui::SameLine();
        if (ImGui::Button("Rename")) ImGui::OpenPopup("rename_animation_popup");
      }
    }
    animation_list();
    if (Animation* animation = selected_animation()) animation_controls(animation);
  }
  ImGui::End();
}

void frames_window() {
  ImGui::SetNextWindowPos(ImVec2(1140, 60), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSize(ImVec2(200, 320), ImGuiCond_FirstUseEver);
  if (ImGui::Begin("Frames")) {
    if (const Animation* animation = selected_animation()) {
      for (const String& frame : animation->sprites) {
        const std::string_view id = frame.view();
        ImGui::TextUnformatted(id.data(), id.data() + id.size());
      }
    }
  }
  ImGui::End();
}

void preview_window() {
  ImGui::SetNextWindowPos(ImVec2(1140, 390), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSize(ImVec2(200, 190), ImGuiCond_FirstUseEver);
  if (ImGui::Begin("Preview")) {
    const Animation* animation = selected_animation();
    TextureSheet* sheet = animation_state.selected_sheet.empty() ? nullptr : get(texture_sheet_id{animation_state.selected_sheet});
    if (animation && animation->sprites.count > 0 && sheet) {
      const s32 count = s32(animation->sprites.count);
      animation_state.preview_frame = wrap_preview_frame(animation_state.preview_frame, count);
      // A frame the sheet lacks shows nothing and holds the preview.
      if (const TextureCell* cell = get(sheet, texture_cell_id{animation->sprites[animation_state.preview_frame].view()})) {
        const ImVec2 at = ImGui::GetCursorScreenPos();
        const vec2 p0 = {at.x, at.y};
        editor_draw_image(ImGui::GetWindowDrawList(), get(texture_id{sheet->texture.view()}), p0,
                          p0 + vec2{ANIMATION_PREVIEW_SIDE, ANIMATION_PREVIEW_SIDE}, cell->st0, cell->st1);
        ImGui::Dummy(ImVec2(ANIMATION_PREVIEW_SIDE, ANIMATION_PREVIEW_SIDE));
        // One frame at most per editor frame; the time over is dropped.
        animation_state.preview_time += editor_frame_seconds();
        if (animation_state.preview_time > 1.0f / f32(std::max(animation->frames_per_second, 1))) {
          animation_state.preview_time = 0;
          animation_state.preview_frame = (animation_state.preview_frame + 1) % count;
        }
      }
    }
  }
  ImGui::End();
}

}  // namespace

std::vector<std::string_view> frames_after_move(std::vector<std::string_view> frames, s64 from, s64 to) {
  const s64 count = s64(frames.size());
  if (from == to || from < 0 || from >= count || to < 0 || to >= count) return frames;
  const std::string_view moved = frames[size_t(from)];
  frames.erase(frames.begin() + from);
  frames.insert(frames.begin() + to, moved);
  return frames;
}

f32 timeline_required_width(s64 frame_count) {
  return f32(frame_count) * 128 + 24 + f32(std::max<s64>(frame_count - 1, 0)) * 10;
}

s32 wrap_preview_frame(s32 index, s32 count) {
  if (count <= 0) return 0;
  return ((index % count) + count) % count;
}

f32 editor_frame_seconds() { return std::min(ImGui::GetIO().DeltaTime, MAX_EDITOR_FRAME_SECONDS); }

void ui_animation_editor() {
  // The tab's own width decides whether the timeline scrolls.
  const f32 hosting_width = ImGui::GetContentRegionAvail().x;
  animation_window();
  animation_editor_sheet_window();
  frames_window();
  preview_window();
  animation_editor_timeline_window(hosting_width);
}
