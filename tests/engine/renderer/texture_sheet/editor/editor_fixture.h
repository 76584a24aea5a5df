#pragma once
// The asset editors driven through Dear ImGui frames without a window: the texture-sheet test
// world (temporary game root, captured log, texture manager without a GPU), a headless Dear ImGui
// context, the mouse and the Enter key fed through `io`, and an open-file dialog port that records
// each request so a test answers it itself, from any thread.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <vector>

#include "engine/renderer/texture_sheet/editor/open_file_dialog.h"
#include "engine/renderer/texture_sheet/editor/texture_picker.h"
#include "engine/renderer/texture_sheet/editor/texture_sheet_editor.h"
#include "engine/renderer/texture_sheet/texture_sheet_fixture.h"
#include "support/headless_imgui.h"

namespace asset_editor_testing {

// One request the recording port took.
struct Dialog_Request {
  Dialog_File_Callback callback = nullptr;
  void* userdata = nullptr;
  SDL_Window* window = nullptr;
  std::vector<std::string> filter_names;
  std::vector<std::string> filter_patterns;
  std::string default_location;
  bool allow_many = true;
  bool answered = false;
};
inline std::vector<Dialog_Request> dialog_requests;

inline void record_dialog(Dialog_File_Callback callback, void* userdata, SDL_Window* window,
                          const Dialog_File_Filter* filters, int nfilters, const char* default_location,
                          bool allow_many) {
  Dialog_Request request;
  request.callback = callback;
  request.userdata = userdata;
  request.window = window;
  for (int i = 0; i < nfilters; i++) {
    request.filter_names.push_back(filters[i].name);
    request.filter_patterns.push_back(filters[i].pattern);
  }
  request.default_location = default_location;
  request.allow_many = allow_many;
  dialog_requests.push_back(request);
}

// Answers a recorded request as the dialog would: one chosen path, or an empty list.
inline void answer(Dialog_Request& request, const char* path) {
  const char* const list[] = {path, nullptr};
  request.answered = true;
  request.callback(request.userdata, path ? list : list + 1, path ? 0 : -1);
}

constexpr int ENTER_KEY = 13;

class Editor_World : public texture_sheet_testing::Texture_Sheet_World {
 protected:
  void SetUp() override {
    Texture_Sheet_World::SetUp();
    context_ = create_headless_imgui_context(ImVec2(1600, 900));
    ImGui::GetIO().KeyMap[ImGuiKey_Enter] = ENTER_KEY;
    texture_sheet_editor = Texture_Sheet_Editor_State{};
    saved_port_ = open_file_dialog_port;
    open_file_dialog_port.show_open_file_dialog = record_dialog;
    dialog_requests.clear();
  }
  void TearDown() override {
    // Every request is answered, so each record is freed, then the answers are dropped.
    for (Dialog_Request& request : dialog_requests) {
      if (!request.answered) answer(request, nullptr);
    }
    dialog_requests.clear();
    open_file_dialog_cancel();
    reset_texture_picker();
    open_file_dialog_port = saved_port_;
    texture_sheet_editor = Texture_Sheet_Editor_State{};
    ImGui::DestroyContext(context_);
    Texture_Sheet_World::TearDown();
  }

  // One client frame of the editor: the editor, then the dialog's modal, as the UI pass does.
  void frame() {
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = frame_seconds_;
    ImGui::NewFrame();
    draw_();
    ui_open_file_dialog();
    ImGui::Render();
    io.MouseWheel = 0;
    io.KeysDown[ENTER_KEY] = false;
  }
  // A frame in which the popup `popup` of the window `window` is opened, as its button would.
  void frame_opening(const char* window, const char* popup) {
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    draw_();
    ImGui::Begin(window);
    ImGui::OpenPopup(popup);
    ImGui::End();
    ui_open_file_dialog();
    ImGui::Render();
  }
  void frames(int count) {
    for (int i = 0; i < count; i++) frame();
  }
  static void mouse_to(vec2 point) { ImGui::GetIO().MousePos = ImVec2(point.x, point.y); }
  void press(int button = 0) {
    ImGui::GetIO().MouseDown[button] = true;
    frame();
  }
  void release(int button = 0) {
    ImGui::GetIO().MouseDown[button] = false;
    frame();
  }
  void press_enter() {
    ImGui::GetIO().KeysDown[ENTER_KEY] = true;
    frame();
  }
  // The screen point over the middle of a texture pixel, as the last frame placed the canvas.
  static vec2 over_pixel(f32 x, f32 y) {
    const Texture_Sheet_Editor_State& s = texture_sheet_editor;
    return {s.image_origin.x + (x + 0.5f) * s.zoom, s.image_origin.y + (y + 0.5f) * s.zoom};
  }
  // Where the last frame drew a point given in texture coordinates of a W x H texture.
  static vec2 on_screen(vec2 uv, f32 width, f32 height) {
    const Texture_Sheet_Editor_State& s = texture_sheet_editor;
    return Texture_Sheet_Screen_Map{s.image_origin, width, height, s.zoom}.to_screen(uv);
  }
  static bool any_popup_open() { return ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopup); }
  // Clicks the item `label` of a window, found by moving the mouse down the window's left content
  // edge until the library reports it hovered (disabled ones too); false when none of that label
  // is there.
  bool click_in_window(ImGuiWindow* window, const char* label) {
    if (!window) return false;
    ImGuiContext& g = *GImGui;
    const ImGuiID id = window->GetID(label);
    frame();  // a popup sizes itself to what it holds in its first frames
    const f32 x = window->Pos.x + g.Style.WindowPadding.x + 2;
    for (f32 y = window->Pos.y; y < window->Pos.y + window->Size.y; y += 2) {
      mouse_to({x, y});
      frame();
      if (g.HoveredId != id) continue;
      press();
      release();
      return true;
    }
    return false;
  }
  bool click_in_top_popup(const char* label) {
    ImGuiContext& g = *GImGui;
    frame();  // a popup opened in the last frame has its window from the next
    if (g.OpenPopupStack.empty()) return false;
    return click_in_window(g.OpenPopupStack.back().Window, label);
  }
  static void type(const char* text) {
    for (const char* c = text; *c; c++) ImGui::GetIO().AddInputCharacter(static_cast<unsigned char>(*c));
  }
  static void close_popups() {
    if (any_popup_open()) ImGui::ClosePopupToLevel(0, false);
  }

  // What a frame draws: the sheet editor unless a test says otherwise.
  void (*draw_)() = ui_texture_sheet_editor;
  f32 frame_seconds_ = 1.0f / 60.0f;
  ImGuiContext* context_ = nullptr;
  Open_File_Dialog_Port saved_port_;
};

}  // namespace asset_editor_testing
