#pragma once
// The frame's input events: what the window-event pump saw this frame (keys, buttons, wheel,
// typed text), in order. The client's shell fills the queue; the UI toolkit marks the mouse
// messages it takes as consumed, and the world input skips those. The shell empties the queue at
// the end of every frame.
// State: main thread only.
#include <vector>

#include "engine/base.h"
#include "engine/math.h"

enum class INPUT_EVENT_KIND : u8 {
  KEY_DOWN = 0,
  KEY_UP = 1,
  BUTTON_DOWN = 2,
  BUTTON_UP = 3,
  MOUSE_MOTION = 4,
  MOUSE_WHEEL = 5,
  TEXT = 6,
  WINDOW_CHANGED = 8,  // 7 is not used
};

enum class MOUSE_BUTTON : u8 { LEFT = 0, MIDDLE = 1, RIGHT = 2 };

// Physical key positions, named as on a US layout. With Ctrl held, V, C and X give PASTE, COPY
// and CUT and the arrows give CTRL_LEFT .. CTRL_DOWN; every other key keeps its code.
enum class GAME_KEY : u8 {
  NONE = 0,
  UP = 1,     // W
  LEFT = 2,   // A
  DOWN = 3,   // S
  RIGHT = 4,  // D
  SPAWN = 5,  // E
  DEBUG_UI = 6,         // F1
  UI_DEBUG_FRAMES = 7,  // F2
  DEBUG_OVERLAY = 8,    // F3
  INSET_GRAPH = 9,      // F9
  ESCAPE = 10,
  BACKSPACE = 11,
  DELETE = 12,
  ARROW_LEFT = 13,
  ARROW_RIGHT = 14,
  ARROW_UP = 15,
  ARROW_DOWN = 16,
  HOME = 17,
  END = 18,
  RETURN = 19,
  PASTE = 20,
  COPY = 21,
  CUT = 22,
  CTRL_LEFT = 23,
  CTRL_RIGHT = 24,
  CTRL_UP = 25,
  CTRL_DOWN = 26,
};

struct InputEvent {
  INPUT_EVENT_KIND kind = INPUT_EVENT_KIND::KEY_DOWN;
  // Taken by a UI widget or the input folding this frame; whoever reads the queue later skips it.
  bool consumed = false;
  GAME_KEY key = GAME_KEY::NONE;
  bool shift = false;  // key presses: a shift key was held
  // Key presses: the window system's auto-repeat of a key still held, not a press of its own.
  bool repeat = false;
  MOUSE_BUTTON button = MOUSE_BUTTON::LEFT;
  // Button, motion and wheel events: the pointer in window units, as the window system reports it.
  f32 x = 0, y = 0;
  // Button, motion and wheel events the input folding has placed: the pointer at this event in
  // the game view's canvas pixels. A slow frame holds many events, and each is hit-tested where
  // it happened, not where the pointer ended the frame.
  bool placed = false;
  vec2 canvas{0, 0};
  f32 dx = 0, dy = 0;  // motion events: relative motion, window units
  f32 wheel = 0;       // positive: away from the user (up)
  u32 codepoint = 0;   // text events: one code point
};

// The frame's input events, emptied by the shell's end of frame.
extern std::vector<InputEvent> input_events;
