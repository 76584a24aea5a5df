// The debug menu bar and the developer windows (see debug_menu.h).
#include "presentation/developer_tools/debug_menu.h"

#include <imgui.h>

#include <string>

#include "engine/audio/audio.h"
#include "engine/format.h"
#include "engine/log/log.h"
#include "engine/renderer/fog/fog_of_war.h"
#include "engine/renderer/texture/asset_fallback.h"
#include "engine/renderer/texture_sheet/editor/editors_window.h"
#include "game/world/chunk.h"
#include "presentation/developer_tools/console.h"
#include "presentation/developer_tools/entity_editor.h"
#include "presentation/developer_tools/tuning_vars.h"
#include "presentation/developer_tools/world_state_panel.h"
#include "presentation/diagnostics/coordinates_panel.h"
#include "presentation/interaction/input_fold.h"
#include "presentation/world_view/camera.h"
#include "presentation/world_view/chunk_lifecycle.h"
#include "presentation/world_view/chunk_render_data.h"
#include "presentation/world_view/day_night.h"
#include "presentation/world_view/game_view.h"
#include "presentation/world_view/lighting_inputs.h"
#include "targets/client/calls/command_sink.h"
#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/frame_timing.h"

// Draws the developer menu bar and its windows, rebuilt each frame through Dear ImGui. The menu
// items flip flags in debug_windows, draw_debug_ui calls the window function for each flag that is
// set, and the window's close button clears the same flag through the open pointer. Most windows
// are tab bars that call panels from here or from other modules. The panels keep no copies: their
// widgets read and write the live camera, tilemap, clock and fog objects, so an edit takes effect
// without an apply step.
Debug_Windows debug_windows;

namespace debug_menu {

// Prints without format parsing, so a percent sign in the text is harmless.
void text_line(const std::string& text) { ImGui::TextUnformatted(text.c_str()); }

// Dear ImGui 1.86 has no separator text: a separator, then the title as a line of its own.
void separator_text(const char* title) {
  ImGui::Separator();
  ImGui::TextUnformatted(title);
}

void draw_menu_bar() {
  // EndMainMenuBar may be called only after a true result; the same pairing holds for BeginMenu
  // and EndMenu below.
  if (!ImGui::BeginMainMenuBar()) return;
  if (ImGui::BeginMenu("Debug")) {
    // Given a pointer, MenuItem shows the flag as a check mark and flips it on a click.
    ImGui::MenuItem("World Inspector", nullptr, &debug_windows.world_inspector);
    ImGui::MenuItem("Diagnostics", nullptr, &debug_windows.diagnostics);
    ImGui::MenuItem("Tuning", nullptr, &debug_windows.tuning);
    ImGui::EndMenu();
  }
  if (ImGui::BeginMenu("Tests")) {
    // No confirmation and nothing changed here: the server's reset arrives by its own messages.
    if (ImGui::MenuItem("Reset World")) submit_debug_world_reset();
    ImGui::EndMenu();
  }
  // Sits directly on the bar, so one click toggles the window without opening a menu.
  ImGui::MenuItem("Editors", nullptr, &debug_windows.editors);
  if (ImGui::BeginMenu("Engine")) {
    ImGui::MenuItem("Audio", nullptr, &debug_windows.audio);
    ImGui::Separator();
    ImGui::MenuItem("ImGui Metrics", nullptr, &debug_windows.imgui_metrics);
    ImGui::MenuItem("ID Stack Tool", nullptr, &debug_windows.id_stack_tool);
    ImGui::MenuItem("ImGui Demo", nullptr, &debug_windows.imgui_demo);
    ImGui::EndMenu();
  }
  ImGui::EndMainMenuBar();
}

}  // namespace debug_menu

using debug_menu::separator_text;
using debug_menu::text_line;

void draw_debug_ui() {
  if (!debug_ui_visible) return;
  // The menu comes before the windows, so one ticked here is drawn in the same frame.
  debug_menu::draw_menu_bar();
  if (debug_windows.world_inspector) debug_world_inspector_window(&debug_windows.world_inspector);
  if (debug_windows.diagnostics) debug_diagnostics_window(&debug_windows.diagnostics);
  if (debug_windows.tuning) debug_tuning_window(&debug_windows.tuning);
  if (debug_windows.editors) debug_editors_window(&debug_windows.editors);
  // Has no flag in debug_windows, so it is drawn whenever the debug UI is visible.
  game_view_window();
  if (debug_windows.audio) debug_audio_window(&debug_windows.audio);
  if (debug_windows.imgui_metrics) ImGui::ShowMetricsWindow(&debug_windows.imgui_metrics);
  if (debug_windows.id_stack_tool) ImGui::ShowStackToolWindow(&debug_windows.id_stack_tool);
  if (debug_windows.imgui_demo) ImGui::ShowDemoWindow(&debug_windows.imgui_demo);
}

void debug_world_inspector_window(bool* open) {
  // Begin returns false for a collapsed window, and the && then skips the tab bar. EndTabBar
  // belongs inside the block, as it is valid only after a true BeginTabBar, whereas End must
  // follow Begin whatever it returned. The other tabbed windows follow the same pattern.
  if (ImGui::Begin("World Inspector", open) && ImGui::BeginTabBar("WorldInspectorTabs")) {
    // True only for the selected tab, so the panels of the other tabs don't run.
    if (ImGui::BeginTabItem("Overview")) {
      debug_world_overview_panel();
      ImGui::EndTabItem();
    }
    if (ImGui::BeginTabItem("State")) {
      debug_world_state_panel();
      ImGui::EndTabItem();
    }
    if (ImGui::BeginTabItem("Coordinates")) {
      coordinate_diagnostics_panel();
      ImGui::EndTabItem();
    }
    ImGui::EndTabBar();
  }
  ImGui::End();
}

void debug_diagnostics_window(bool* open) {
  if (ImGui::Begin("Diagnostics", open) && ImGui::BeginTabBar("DiagnosticsTabs")) {
    if (ImGui::BeginTabItem("Log")) {
      // Lines and filters live in log_console, so they survive a change of tab or a closed window.
      render_console_panel(log_console, "Log messages", 0);
      ImGui::EndTabItem();
    }
    if (ImGui::BeginTabItem("Assets")) {
      render_asset_diagnostics_panel();
      ImGui::EndTabItem();
    }
    if (ImGui::BeginTabItem("Performance")) {
      debug_performance_panel();
      ImGui::EndTabItem();
    }
    if (ImGui::BeginTabItem("Logging")) {
      debug_logging_panel();
      ImGui::EndTabItem();
    }
    ImGui::EndTabBar();
  }
  ImGui::End();
}

void debug_tuning_window(bool* open) {
  // The panels of one tab share an ID scope. Widgets in them need different labels unless a panel
  // pushes an ID of its own, or Dear ImGui would take two of them for the same widget.
  if (ImGui::Begin("Tuning", open) && ImGui::BeginTabBar("TuningTabs")) {
    if (ImGui::BeginTabItem("View")) {
      separator_text("Camera");
      debug_camera_panel();
      separator_text("Terrain LOD");
      debug_terrain_lod_panel();
      ImGui::EndTabItem();
    }
    if (ImGui::BeginTabItem("Environment")) {
      separator_text("Day/Night");
      world_clock_debug_panel();
      separator_text("Fog Shader");
      debug_fog_shader_panel();
      separator_text("Global Illumination");
      debug_radiance_cascade_panel();
      ImGui::EndTabItem();
    }
    ImGui::EndTabBar();
  }
  ImGui::End();
}

void debug_editors_window(bool* open) {
  // The asset editors add tabs of their own to this bar, so their call has to stay between
  // BeginTabBar and EndTabBar.
  if (ImGui::Begin("Editors", open) && ImGui::BeginTabBar("EditorsTabs")) {
    if (ImGui::BeginTabItem("Entity")) {
      ui_entity_editor();
      ImGui::EndTabItem();
    }
    // "TextureSheet", "Animation", "Animation Set".
    asset_editor_tab_items();
    ImGui::EndTabBar();
  }
  ImGui::End();
}

void debug_audio_window(bool* open) {
  // Applies only while Dear ImGui has no saved size for this window; later the user's own size
  // wins.
  ImGui::SetNextWindowSize(ImVec2(1040, 480), ImGuiCond_FirstUseEver);
  // There is no tab bar here, so Begin's result guards just the panel and End still runs for a
  // collapsed window.
  if (ImGui::Begin("Audio", open)) audio_debug_panel();
  ImGui::End();
}

void debug_camera_panel() {
  ImGui::SliderFloat("Acceleration", &camera.acceleration, 0.0f, 10000.0f, "%.3f");
  ImGui::SliderFloat("Drag", &camera.drag, 0.0f, 20.0f, "%.3f");
}

void debug_terrain_lod_panel() {
  if (ImGui::Button("k := 1.0")) frame_clock.rate = 1.0;
  // The button's label names the current mode, and a press switches to the other one.
  if (tilemap.terrain_lod_auto) {
    // Leaving automatic selection keeps the level on screen.
    if (ImGui::Button("Terrain LOD: Auto")) {
      tilemap.terrain_lod_auto = false;
      // With level 3 resolved, the press makes 3 the manual level, so the terrain doesn't jump.
      tilemap.manual_terrain_lod = tilemap.resolved_terrain_lod;
    }
  } else if (ImGui::Button("Terrain LOD: Manual")) {
    tilemap.terrain_lod_auto = true;
  }
  // Drawn in both modes. A level chosen during automatic selection is overwritten when that mode
  // is left by the button above.
  ImGui::SliderInt("Manual LOD", &tilemap.manual_terrain_lod, 0, 5, "%d");
  text_line(tprint("Resolved terrain LOD: %", tilemap.resolved_terrain_lod));
  text_line(tprint("Auto terrain LOD: %", tilemap.auto_terrain_lod));
  // A zoom of 1.5 shows 48.
  text_line(tprint("Canonical tile screen px: %", camera.zoom * 32.0f));
}

void debug_fog_shader_panel() {
  // A reference, so the sliders change the fog settings in use and not a copy.
  FogOfWar& fog = fog_of_war;
  ImGui::SliderFloat("Scale (lower = bigger puffs)", &fog.scale, 0.01f, 0.5f, "%.3f");
  ImGui::SliderFloat("Coverage (lower = less background)", &fog.coverage, 0.0f, 1.0f, "%.3f");
  ImGui::SliderFloat("Opacity", &fog.opacity, 0.0f, 1.0f, "%.3f");
  ImGui::SliderFloat("Edge Softness", &fog.edge_softness, 0.0f, 1.0f, "%.3f");
  ImGui::SliderFloat("Chunk Reveal Inset", &fog.chunk_reveal_inset, -512.0f, 1024.0f, "%.3f");
  ImGui::SliderFloat("Light Strength", &fog.light_strength, 0.0f, 1.0f, "%.3f");
  ImGui::SliderFloat("Drift Speed", &fog.drift_speed, 0.0f, 0.1f, "%.3f");
  ImGui::SliderFloat("Perspective", &fog.perspective, 0.0f, 1.0f, "%.3f");
  ImGui::SliderFloat("Cloud Depth", &fog.cloud_depth, 0.15f, 0.8f, "%.3f");
  ImGui::SliderFloat("Camera Height", &fog.camera_height, 0.5f, 2.0f, "%.3f");
  // The widget writes four floats starting at x, so the colour's components must lie next to each
  // other with x first. The two colours below rely on this too.
  ImGui::SliderFloat4("Light Colour", &fog.lightcol.x, 0.0f, 2.0f, "%.3f");
  ImGui::SliderFloat4("Background Colour", &fog.bgcol.x, 0.0f, 2.0f, "%.3f");
  ImGui::SliderFloat4("Volume Colour", &fog.volcol.x, 0.0f, 2.0f, "%.3f");
  if (ImGui::Button("Save Fog Vars")) {
    // The sliders have already changed the live values; this only makes them last beyond the run.
    // The outcome is reported through the log alone.
    if (write_vars_file()) {
      log_info(Log_Subsystem::CONTENT, "Saved variable tuning to data/variables.vars.");
    } else {
      log_error(Log_Subsystem::CONTENT, "Failed to save variable tuning to data/variables.vars.");
    }
  }
}

void debug_world_overview_panel() {
  const Frame_Stats_Snapshot& stats = last_frame_stats_snapshot;
  // A step of 0.02 s gives 50. A zero step would divide by zero, so it shows 0.
  const f64 instant_fps = frame_clock.dt > 0 ? 1.0 / frame_clock.dt : 0.0;
  const Chunk_Rect visible = bounding_box_to_render();
  // Both corners are inclusive, hence the + 1: x from 2 to 5 and y from 1 to 3 give 4 * 3 = 12.
  // This counts positions in the rectangle, whether or not a chunk is loaded there.
  const s64 visible_chunks = (visible.max.x - visible.min.x + 1) * (visible.max.y - visible.min.y + 1);
  text_line(tprint("FPS: %", stats.fps));
  // The first percent sign is part of the label.
  text_line("1% Low: " + tprint("%", stats.low_fps));
  text_line(tprint("Instant FPS: %", instant_fps));
  text_line(tprint("Real time: %", frame_clock.elapsed));
  text_line(tprint("Game time: %", frame_clock.simulated));
  text_line(tprint("Authoritative chunks: %", tilemap.chunks.count()));
  text_line(tprint("Render cache: % / %", chunk_render_cache.render_data.count(), CHUNK_RENDER_DATA_KEEP));
  text_line(tprint("Visible chunks: %", visible_chunks));
}
