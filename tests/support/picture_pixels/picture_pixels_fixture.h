#pragma once
// The test window with what drawing pictures and reading them back needs: the renderer and its
// pipelines, the texture manager, the frame encoder and the frame state of an 800 × 600 view,
// with a frame begun on the swap chain. A test adds its own pieces around these through the two
// hooks; TearDown releases everything in order.
#include "engine/graphics/graphics_fixture.h"
#include "engine/math.h"

class Picture_Pixels_Test : public Graphics_Test {
 public:
  static constexpr s32 WIDTH = 800, HEIGHT = 600;

 protected:
  void SetUp() override;
  void TearDown() override;

  // Where the view looks (world pixels), at zoom 1.
  virtual vec3 frame_camera() const { return {0, 0, 0}; }
  // After the texture manager and the encoder are up, before the first frame begins.
  virtual void bring_up_extras() {}
  // After the encoder is taken away and the GPU is idle, before the pictures and the pipelines go.
  virtual void release_extras() {}
};
