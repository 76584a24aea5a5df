#pragma once
// The window as the display settings, the display-change machine and the metrics sync see it:
// its flags, position, sizes and display, the usable area of a display, and the four calls that
// change it. SDL's window by default; the display-change tests install a fake window, because a
// window manager's answers (or their absence) cannot be arranged on the test display.
// State: main thread only; installed once per program (or per test).
#include "engine/base.h"
#include "engine/ports/port_tables.h"

struct Display_Rect;

struct Window_Port {
  bool (*exists)();
  // With no window: not fullscreen, not maximised, no position, sizes 0, display 0.
  bool (*fullscreen)();
  bool (*maximized)();
  bool (*position)(s32* x, s32* y);
  void (*size)(s32* width, s32* height);            // logical
  void (*size_in_pixels)(s32* width, s32* height);  // framebuffer
  u32 (*display)();                                 // 0 when unknown
  bool (*usable_bounds)(u32 display, Display_Rect* bounds);
  // The changes; false when refused, with error() saying why.
  bool (*set_fullscreen)(bool fullscreen);  // borderless on the desktop's mode, or windowed
  bool (*restore)();                        // un-maximise
  bool (*set_size)(s32 width, s32 height);
  bool (*set_position)(s32 x, s32 y);
  const char* (*error)();
};
QUORLS_PORT_SLOTS(Window_Port, exists, fullscreen, maximized, position, size, size_in_pixels, display, usable_bounds,
                  set_fullscreen, restore, set_size, set_position, error);
extern Window_Port window_port;
Window_Port sdl_window_port();
