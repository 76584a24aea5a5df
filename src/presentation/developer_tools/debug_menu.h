#pragma once
// The debug menu bar and the developer windows it opens while the debug UI is on (F1,
// debug_ui_visible): World Inspector, Diagnostics, Tuning, Editors, Audio and Dear ImGui's own
// tool windows; and the camera, terrain-LOD, fog-shader and world-overview panels they hold.
// State: main thread only, inside the Dear ImGui frame; the window flags live for the whole run.

// Once per frame, inside the Dear ImGui frame.
void draw_debug_ui();
