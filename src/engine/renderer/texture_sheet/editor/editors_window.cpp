#include "engine/renderer/texture_sheet/editor/editors_window.h"

#include <imgui.h>

#include "engine/renderer/texture_sheet/editor/texture_sheet_editor.h"

void debug_editors_window(bool* open) {
  if (ImGui::Begin("Editors", open)) {
    if (ImGui::BeginTabBar("EditorsTabs")) {
      if (ImGui::BeginTabItem("TextureSheet")) {
        ui_texture_sheet_editor();
        ImGui::EndTabItem();
      }
      ImGui::EndTabBar();
    }
  }
  ImGui::End();
}
