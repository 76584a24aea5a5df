/*
 * Fills the window port with functions that answer from SDL2. Each one that needs the global
 * `window` reads it when called, not when the table is built, so the table can exist before the
 * window does. Without a window the queries about it give zeros or false, and the changes return
 * false before reaching SDL. Other code calls through `window_port`, which starts out as SDL's
 * table and can be overwritten with another.
 */
#include "targets/shared/graphical_foundation/window_port.h"

#include <SDL2/SDL.h>

#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/display_settings.h"

namespace {

bool sdl_window_exists() { return window != nullptr; }

bool sdl_window_has_flag(u32 flag) { return window && (SDL_GetWindowFlags(window) & flag) != 0; }

// SDL_WINDOW_FULLSCREEN_DESKTOP includes SDL_WINDOW_FULLSCREEN: one test covers both.
bool sdl_window_fullscreen() { return sdl_window_has_flag(SDL_WINDOW_FULLSCREEN); }

bool sdl_window_maximized() { return sdl_window_has_flag(SDL_WINDOW_MAXIMIZED); }

bool sdl_window_position(s32* x, s32* y) {
  *x = *y = 0;
  if (!window) return false;
  SDL_GetWindowPosition(window, x, y);
  return true;
}

void sdl_window_size(s32* width, s32* height) {
  *width = *height = 0;
  if (window) SDL_GetWindowSize(window, width, height);
}

void sdl_window_size_in_pixels(s32* width, s32* height) {
  *width = *height = 0;
  if (window) SDL_GetWindowSizeInPixels(window, width, height);
}

u32 sdl_window_display() { return window_display_id(window); }

// Display ids here start at 1 so that 0 can mean unknown, while SDL2 counts displays from 0: id 1
// asks SDL for index 0. On failure `bounds` is left untouched.
bool sdl_display_usable_bounds(u32 display, Display_Rect* bounds) {
  SDL_Rect rect{};
  if (display == 0 || SDL_GetDisplayUsableBounds(static_cast<int>(display) - 1, &rect) != 0) return false;
  *bounds = {rect.x, rect.y, rect.w, rect.h};
  return true;
}

bool sdl_window_set_fullscreen(bool fullscreen) {
  if (!window) return false;
  // The flag 0 means back to windowed. SDL returns 0 on success, hence the comparison.
  return SDL_SetWindowFullscreen(window, fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0) == 0;
}

// SDL2 reports nothing from these three: a refusal shows only as the event that never comes.
bool sdl_window_restore() {
  if (!window) return false;
  SDL_RestoreWindow(window);
  return true;
}

bool sdl_window_set_size(s32 width, s32 height) {
  if (!window) return false;
  SDL_SetWindowSize(window, width, height);
  return true;
}

bool sdl_window_set_position(s32 x, s32 y) {
  if (!window) return false;
  SDL_SetWindowPosition(window, x, y);
  return true;
}

// SDL's latest error text. SDL owns the string and a later SDL call may overwrite it, so copy it
// to keep it.
const char* sdl_window_error() { return SDL_GetError(); }

}  // namespace

Window_Port sdl_window_port() {
  return {.exists = sdl_window_exists,
          .fullscreen = sdl_window_fullscreen,
          .maximized = sdl_window_maximized,
          .position = sdl_window_position,
          .size = sdl_window_size,
          .size_in_pixels = sdl_window_size_in_pixels,
          .display = sdl_window_display,
          .usable_bounds = sdl_display_usable_bounds,
          .set_fullscreen = sdl_window_set_fullscreen,
          .restore = sdl_window_restore,
          .set_size = sdl_window_set_size,
          .set_position = sdl_window_set_position,
          .error = sdl_window_error};
}

Window_Port window_port = sdl_window_port();
QUORLS_REGISTER_PORT(Window_Port, window_port);
