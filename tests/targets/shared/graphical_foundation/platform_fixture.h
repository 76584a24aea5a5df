#pragma once
// The platform layer's tests: SDL video brought up once per process on the test display, the
// preferences folder in a temporary game root, and the shell's window, display and input state
// reset around each test.
#include <gtest/gtest.h>

#include <string>

#include "support/game_root_fixture.h"

// False (with a test failure) when there is no test display.
bool platform_test_video();

class Platform_Test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Opens the client's window through create_window, with the settings file as given (none
  // when empty).
  void open_window(const std::string& settings_text = {});
  // The settings file's path (the preferences folder is created by SDL on first use).
  std::string settings_path();
  // Drains the events the display sends about a new window.
  void settle_events();

  Temporary_Game_Root root_;
};
