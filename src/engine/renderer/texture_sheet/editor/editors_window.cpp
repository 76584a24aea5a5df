#include "engine/renderer/texture_sheet/editor/editors_window.h"

#include <imgui.h>

#include "engine/animation/editor/animation_editor.h"
#include "engine/animation/editor/animation_set_editor.h"
#include "engine/renderer/texture_sheet/editor/texture_sheet_editor.h"

void debug_editors_window(bool* open) {
  if (ImGui::Begin("Editors", open)) {
    if (ImGui::BeginTabBar("EditorsTabs")) {
      if (ImGui::BeginTabItem("TextureSheet")) {
        ui_texture_sheet_editor();
        ImGui::EndTabItem();
      }
      if (ImGui::BeginTabItem("Animation")) {
        ui_animation_editor();
        ImGui::EndTabItem();
      }
      if (ImGui::BeginTabItem("Animation Set")) {
        ui_animation_set_editor();
        ImGui::EndTabItem();
      }
      ImGui::EndTabBar();
    }
  }
  ImGui::End();
}
