/*
 * Draws one tab per asset editor. An editor runs only in frames where its BeginTabItem returns
 * true, and EndTabItem is called only then, as Dear ImGui requires.
 */
#include "engine/renderer/texture_sheet/editor/editors_window.h"

#include <imgui.h>

#include "engine/animation/editor/animation_editor.h"
#include "engine/animation/editor/animation_set_editor.h"
#include "engine/renderer/texture_sheet/editor/texture_sheet_editor.h"

void asset_editor_tab_items() {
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
}
