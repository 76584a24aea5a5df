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
  MOUSE_DOWN = 2,
  MOUSE_UP = 3,
  MOUSE_MOVE = 4,
  MOUSE_WHEEL = 5,
  TEXT = 6,
  WINDOW_CHANGED = 8,
};

enum class MOUSE_BUTTON : u8 { LEFT = 0, MIDDLE = 1, RIGHT = 2 };

enum INPUT_KEY : u8 {
  KEY_NONE = 0,
  KEY_W = 1,
  KEY_A = 2,
  KEY_S = 3,
  KEY_D = 4,
  KEY_E = 5,
  KEY_F1 = 6,
  KEY_F2 = 7,
  KEY_F3 = 8,
  KEY_F9 = 9,
  KEY_ESCAPE = 10,
  KEY_BACKSPACE = 11,
  KEY_DELETE = 12,
  KEY_LEFT = 13,
  KEY_RIGHT = 14,
  KEY_UP = 15,
  KEY_DOWN = 16,
  KEY_HOME = 17,
  KEY_END = 18,
  KEY_ENTER = 19,
  KEY_PASTE = 20,
  KEY_COPY = 21,
  KEY_CUT = 22,
  KEY_WORD_LEFT = 23,
  KEY_WORD_RIGHT = 24,
  KEY_CTRL_UP = 25,
  KEY_CTRL_DOWN = 26,
};

struct Input_Event {
  INPUT_EVENT_KIND kind = INPUT_EVENT_KIND::KEY_DOWN;
  INPUT_KEY key = KEY_NONE;
  bool shift = false;
  MOUSE_BUTTON button = MOUSE_BUTTON::LEFT;
  vec2 position{};  // window units, as the window system reports the pointer
  vec2 motion{};
  f32 wheel = 0;  // positive: away from the user (up)
  s32 codepoint = 0;
  // Taken by a UI widget this frame; whoever reads the queue after the UI skips it.
  bool consumed = false;
};

// The frame's input events, emptied by the shell's end of frame.
extern std::vector<Input_Event> input_events;
