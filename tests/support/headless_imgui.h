#pragma once
// A Dear ImGui context for tests that drive the library without a window: its font atlas built,
// no layout file, the display size given. The caller destroys it.
#include "imgui.h"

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
