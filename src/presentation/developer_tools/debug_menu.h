#pragma once
// The debug menu bar and the developer windows it opens while the debug UI is on (F1,
// debug_ui_visible): World Inspector, Diagnostics, Tuning, Editors, Audio and Dear ImGui's own
// tool windows; and the camera, terrain-LOD, fog-shader and world-overview panels they hold.
// State: main thread only, inside the Dear ImGui frame; the window flags live for the whole run.

// Which developer windows are open: the check marks of their menu items, cleared by the windows'
// close buttons. Not saved; Dear ImGui's settings file keeps the windows' places and sizes.
struct Debug_Windows {
  bool world_inspector = true;
  bool diagnostics = false;
  bool tuning = false;
  bool editors = false;
  bool audio = false;
  bool imgui_metrics = false;
  bool id_stack_tool = false;
  bool imgui_demo = false;
};
extern Debug_Windows debug_windows;

// Once per frame, inside the Dear ImGui frame: nothing at all while the debug UI is off;
// otherwise the menu bar, the open windows and the "Game View" window.
void draw_debug_ui();

// Each draws its window with `open` as the window's close flag.
void debug_world_inspector_window(bool* open);
void debug_diagnostics_window(bool* open);
void debug_tuning_window(bool* open);
void debug_editors_window(bool* open);
void debug_audio_window(bool* open);

// Draw into the current window.
// Acceleration and drag of the camera.
void debug_camera_panel();
// The frame-time scale reset, the automatic or manual terrain level of detail and its figures.
void debug_terrain_lod_panel();
// The live fog settings and "Save Fog Vars", which writes the variables file.
void debug_fog_shader_panel();
// Frame rates, real and game time, and the chunk counts.
void debug_world_overview_panel();
