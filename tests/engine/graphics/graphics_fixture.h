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
  // The core, its first frame (which copies the white texture) and the renderer's pipelines.
  void bring_up_renderer_with_pipelines();
  // A one-time command list on the upload pair; `finish` submits it and waits for the GPU.
  Dx_Command_List begin_commands();
  void finish(Dx_Command_List list);
  // The texels of an image in `state` (rows of width × texel bytes, tightly packed).
  std::vector<u8> read_back(Dx_Resource* image, u32 state, u32 texel_bytes);
  // Runs one frame and returns its back buffer as BGRA8.
  std::vector<u8> capture_frame(s32* width, s32* height);
  // An offscreen target of this size and format, released at teardown.
  void make_offscreen_target(s32 width, s32 height, RenderTargetFormat format);
  // Resizes the test window and waits (bounded) until its drawable has the new size.
  void resize_test_window(s32 width, s32 height);
  // Draws `count` vertices of one stream with one draw group (the white texture bound) into the
  // offscreen target, cleared to zero or to ones, and reads the target back.
  std::vector<u8> draw_offscreen(VkPipeline pso, const void* uniforms, u64 size, u8 source, s32 count,
                                 u32 texel_bytes, bool clear_to_ones = false);

  RenderTarget offscreen_target_;

  SDL_Window* window_ = nullptr;
  u64 validation_errors_at_start_ = 0;
};

// Two triangles of the main vertex layout (position, colour, texture coordinates 0..1) over
// (x0, y0)-(x1, y1), written at vertex `first` of this frame's main stream.
void write_main_quad(u32 first, f32 x0, f32 y0, f32 x1, f32 y1, const f32 colour[4]);

// Opens the test display's window (800 × 600, Vulkan); fails the test without a display.
SDL_Window* open_test_window(s32 width = 800, s32 height = 600);
void close_test_window(SDL_Window* window);
