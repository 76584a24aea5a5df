#pragma once
// SDL's video on the test display (X11 under Xvfb), brought up once per process, for tests that
// push window-system events; a missing display is the test's failure, not a skip.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>

inline bool test_video_up() {
  if (!std::getenv("DISPLAY")) {
    ADD_FAILURE() << "No DISPLAY: these tests push window-system events on the test display.";
    return false;
  }
  static bool up = false;
  if (!up) {
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
      ADD_FAILURE() << "SDL video: " << SDL_GetError();
      return false;
    }
    up = true;
  }
  return true;
}
