#pragma once
// The animation-set editor: a developer tool drawn with Dear ImGui into its tab of the "Editors"
// window (it opens no windows of its own). It creates sets, adds state keys, chooses each key's
// animation with a small looping preview, removes keys and saves. Edits change the registered
// set at once; the disk changes only through Save.
// State: the editor state below, main thread only, inside the frame's UI pass.
#include <string>

#include "engine/base.h"

struct Animation_Set_Editor_State {
  std::string selected_set;
  char new_set_name[128] = {};
  char new_key[128] = {};
  f64 preview_clock = 0;  // seconds the editor has been drawn; never reset
};
extern Animation_Set_Editor_State animation_set_editor;

// Draws the editor into the current window for this frame and applies what the user did.
void ui_animation_set_editor();
// The frame a preview shows after `clock` seconds: trunc(rate × clock) brought into
// 0..count-1 (0 for an animation without frames).
s64 animation_preview_frame(s32 frames_per_second, s64 frame_count, f64 clock);
