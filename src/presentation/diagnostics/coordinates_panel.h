#pragma once
// The World Inspector's "Coordinates" tab: the camera, the visible world rectangle, the window
// and drawable sizes, the mouse through every coordinate space and the hovered chunk's
// simulation unit, read-only.
// State: none; main thread only, inside the Dear ImGui frame.
#include "engine/base.h"
#include "engine/math.h"

// A world rectangle in world pixels (+y down): its top-left and bottom-right corners.
struct World_Rect {
  vec2 top_left;
  vec2 bottom_right;
};

// The world rectangle the game view shows: the camera position ∓ half the game resolution over
// the zoom.
World_Rect camera_visible_world_rect();
// A game-view pixel to world pixels by the direct formula (s − resolution / 2) / zoom + camera,
// the reference the camera's matrix path (screen_to_world) is checked against.
vec2 screen_to_world_reference(vec2 screen);

// The tab's lines, into the current Dear ImGui window.
void coordinate_diagnostics_panel();
