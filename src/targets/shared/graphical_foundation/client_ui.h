#pragma once
// The client's side of its UI toolkit: what the world view will own (the mouse in canvas
// pixels, its motion, the held buttons, screen-to-world), answered for now from the frame's own
// input events.
// State: main thread only.
#include "engine/base.h"
#include "engine/math.h"

struct Client_UI_Input {
  vec2 mouse{0, 0};        // UI canvas pixels
  vec2 mouse_delta{0, 0};  // this frame's motion, canvas pixels
  bool left_held = false, right_held = false;
};
extern Client_UI_Input client_ui_input;

// Fills the toolkit's world port from client_ui_input and the camera.
void install_client_ui_ports();
// Folds this frame's input events into client_ui_input: the last pointer position, the summed
// motion, the buttons pressed and released.
void fold_client_ui_input();
// A point in window units (as the window system reports the pointer) in UI canvas pixels.
vec2 window_to_canvas(vec2 window_point);
