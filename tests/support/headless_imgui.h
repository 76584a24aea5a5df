#pragma once
// A Dear ImGui context for tests that drive the library without a window: its font atlas built,
// no layout file, the display size given. The caller destroys it.
#include <string>

#include "engine/memory.h"
#include "imgui.h"
#include "imgui_internal.h"

inline ImGuiContext* create_headless_imgui_context(ImVec2 display_size = ImVec2(800, 600)) {
  ImGuiContext* context = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = display_size;
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  return context;
}

// One panel drawn alone in a window of the current context, its shown text captured and its
// widgets clicked through the library's own mouse handling, found by their labels.
class Headless_Panel_Window {
 public:
  Headless_Panel_Window(const char* title, ImVec2 size, void (*panel)()) : title_(title), size_(size), panel_(panel) {}

  // One frame of the panel; the text it showed. The frame's temporary storage is emptied after.
  std::string frame() {
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(size_);
    ImGui::Begin(title_);
    window_ = ImGui::GetCurrentWindow();
    ImGui::LogToBuffer();
    panel_();
    std::string text = GImGui->LogBuffer.c_str();
    ImGui::LogFinish();
    ImGui::End();
    ImGui::Render();
    reset_temporary_storage();
    return text;
  }
  void hover(float x, float y) {
    ImGui::GetIO().MousePos = ImVec2(x, y);
    frame();
  }
  // Clicks the widget `label`: searched down the window's left content edge and along each line
  // whose first item is a widget (rows of buttons). False when it is not there.
  bool click(const char* label) {
    frame();
    ImGuiContext& g = *GImGui;
    const ImGuiID id = window_->GetID(label);
    const float left = window_->Pos.x + g.Style.WindowPadding.x + 2;
    const float right = window_->Pos.x + window_->Size.x;
    for (float y = window_->Pos.y; y < window_->Pos.y + window_->Size.y; y += 3) {
      for (float x = left; x < right; x += 6) {
        hover(x, y);
        if (g.HoveredId == id) {
          ImGui::GetIO().MouseDown[0] = true;
          frame();
          ImGui::GetIO().MouseDown[0] = false;
          frame();
          return true;
        }
        if (x == left && g.HoveredId == 0) break;  // text or nothing here: the next line
      }
    }
    return false;
  }

 private:
  const char* title_;
  ImVec2 size_;
  void (*panel_)();
  ImGuiWindow* window_ = nullptr;
};
