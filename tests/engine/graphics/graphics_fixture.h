#pragma once
// A window under the test display with the graphics context on it, the validation layer on: a
// test fails on any validation error the layer reports while it runs. Helpers record one-time
// command lists, read images back and bring up the renderer's frame buffers.
#include <gtest/gtest.h>

#include <vector>

#include "engine/graphics/vulkan/context.h"

struct SDL_Window;

class Graphics_Test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The frame buffers and white texture renderer set-up makes, and the renderer marked up.
  void bring_up_renderer_core();
  // A one-time command list on the upload pair; `finish` submits it and waits for the GPU.
  Dx_Command_List begin_commands();
  void finish(Dx_Command_List list);
  // The texels of an image in `state` (rows of width × texel bytes, tightly packed).
  std::vector<u8> read_back(Dx_Resource* image, u32 state, u32 texel_bytes);
  // Runs one frame and returns its back buffer as BGRA8.
  std::vector<u8> capture_frame(s32* width, s32* height);

  SDL_Window* window_ = nullptr;
  u64 validation_errors_at_start_ = 0;
};

// Opens the test display's window (800 × 600, Vulkan); fails the test without a display.
SDL_Window* open_test_window(s32 width = 800, s32 height = 600);
void close_test_window(SDL_Window* window);
