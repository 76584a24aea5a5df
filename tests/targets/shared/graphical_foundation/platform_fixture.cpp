/*
 * Gives each platform test a real SDL display and a known starting state. SetUp brings video up,
 * moves the preferences folder into the test's temporary root and resets the shell's globals.
 * TearDown destroys the window and resets much of the same state, because the tests of one process
 * share these globals. open_window writes the settings before it creates the window, then
 * settle_events discards the input the new window caused.
 */
#include "targets/shared/graphical_foundation/platform_fixture.h"

#include <SDL2/SDL.h>
#include <stdlib.h>

#include "engine/file_io.h"
#include "targets/client/network/client_network.h"
#include "targets/shared/graphical_foundation/client_hooks.h"
#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/display_change.h"
#include "targets/shared/graphical_foundation/display_settings.h"
#include "targets/shared/graphical_foundation/window.h"
#include "targets/shared/graphical_foundation/window_port.h"

bool platform_test_video() {
  if (!std::getenv("DISPLAY")) {
    ADD_FAILURE() << "No DISPLAY: the platform tests run under the virtual display scripts/test starts.";
    return false;
  }
  // Once per process: opening the display again and again now and then finds it refusing.
  static bool video_up = false;
  // The flag is set after a successful start, so a failed attempt is tried again by the next test.
  if (!video_up) {
    // SDL picks its video driver during initialisation, so the hint has to come first.
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
      ADD_FAILURE() << "SDL video: " << SDL_GetError();
      return false;
    }
    video_up = true;
  }
  return true;
}

void Platform_Test::SetUp() {
  // A fatal failure here makes GoogleTest skip the test body but still run TearDown, which
  // therefore checks window for null.
  ASSERT_TRUE(platform_test_video());
  setenv("XDG_DATA_HOME", root_.path("preferences").c_str(), 1);
  display_settings_shutdown();
  display_state = {};
  display_change = {};
  display_mode_source = sdl_display_mode_source();
  window_port = sdl_window_port();
  window_metrics = {};
  window_renderable = true;
  window_metric_event_count = window_size_event_count = window_restore_event_count = window_fullscreen_event_count = 0;
  input_events.clear();
  frame_input = {};
  client_hooks = {};
  game_state = GAME_STATE::LOADING;
  running = true;
}

void Platform_Test::TearDown() {
  if (window) {
    SDL_DestroyWindow(window);
    window = nullptr;
  }
  window_refuse_borderless_for_testing = false;
  display_settings_shutdown();
  display_state = {};
  display_change = {};
  display_mode_source = sdl_display_mode_source();
  window_port = sdl_window_port();
  input_events.clear();
  client_hooks = {};
  game_state = GAME_STATE::LOADING;
  running = true;
}

std::string Platform_Test::settings_path() {
  std::string path = display_settings_preferences_file();
  EXPECT_FALSE(path.empty());
  return path;
}

void Platform_Test::open_window(const std::string& settings_text) {
  if (!settings_text.empty()) {
    ASSERT_TRUE(write_entire_file(settings_path(), settings_text));
  }
  ASSERT_TRUE(create_window());
  settle_events();
}

void Platform_Test::settle_events() {
  // The X server answers asynchronously, so one pass could miss late events; ten rounds wait at
  // least 100 ms.
  for (int i = 0; i < 10; i++) {
    SDL_Delay(10);
    process_messages();
  }
  input_events.clear();
}
