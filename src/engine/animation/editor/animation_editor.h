#pragma once
// The animation editor: a developer tool drawn with Dear ImGui in the running client. It creates,
// renames and deletes animations, picks an animation's texture sheet, appends cells clicked on a
// zoomable picture of the sheet as frames, reorders and deletes frames on a timeline by drag and
// drop, sets the frame rate and anchor, plays a looping preview and saves. Edits change the
// registered record at once; the disk changes only through Save.
// State: the editor state below, main thread only, inside the frame's UI pass.
#include <string>
#include <string_view>
#include <vector>

#include "engine/base.h"
#include "engine/math.h"

// The drag-and-drop payload of a timeline slot: the frame's index (s64).
inline constexpr const char* ANIMATION_FRAME_PAYLOAD = "ANIM_FRAME_IDX";

struct Animation_Editor_State {
  std::string selected_animation;
  // Mirrors the selected animation's sheet: set when an animation is selected, changed with it.
  std::string selected_sheet;
  // The New and Rename popups' field; a new animation otherwise takes the record's defaults.
  std::string staged_name;
  vec2 pan = {0, 0};
  f32 zoom = 1.0f;
  s32 preview_frame = 0;
  f32 preview_time = 0;
  // Where the last frame put the sheet's canvas and the texture's (0, 0) on screen.
  vec2 canvas_min = {0, 0};
  vec2 canvas_size = {0, 0};
  vec2 image_origin = {0, 0};
};
extern Animation_Editor_State animation_editor;

// Draws the editor's windows (Animation, the sheet's picture, Frames, Preview, Timeline) for this
// frame and applies what the user did.
void ui_animation_editor();

// The timeline's changes: the frames after the one at `from` is dropped on the slot at `to` (taken
// out, then put in at `to` of the shortened list, so a frame dragged right lands after its target
// and one dragged left before it); `from` == `to`, or an index out of range, changes nothing.
std::vector<std::string_view> frames_after_move(std::vector<std::string_view> frames, s64 from, s64 to);
// The timeline's width for `frame_count` slots of 128 px, 10 px apart, with 12 px either side.
f32 timeline_required_width(s64 frame_count);
// The preview's frame index brought into 0..count-1.
s32 wrap_preview_frame(s32 index, s32 count);
// The frame's time the editors advance their previews by: Dear ImGui's, capped as the frame
// loop caps its own, so a stall does not skip the preview ahead.
f32 editor_frame_seconds();

// The five windows (animation_editor_windows.cpp), drawn by ui_animation_editor.
void animation_editor_sheet_window();
void animation_editor_timeline_window(f32 hosting_width);
