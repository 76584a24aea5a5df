// The picture read-back fixture (see picture_pixels_fixture.h).
#include "support/picture_pixels/picture_pixels_fixture.h"

#include "engine/graphics/encode/encode_common.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/graphics/vulkan/pipelines.h"
#include "engine/renderer/shader.h"
#include "engine/renderer/texture/asset_fallback.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"

void Picture_Pixels_Test::SetUp() {
  Graphics_Test::SetUp();
  // A fatal assertion leaves only the function it is in, so the failure has to be asked for after
  // each step that may raise one.
  if (HasFatalFailure()) return;
  bring_up_renderer_with_pipelines();
  if (HasFatalFailure()) return;
  asset_fallback_reset();
  init_texture_manager();
  install_frame_encoder();
  bring_up_extras();
  renderer_set_frame_state(window_, WIDTH, HEIGHT, 1, 1, {0, 0}, frame_camera(), 1, 0, 0.5f, 0);
  begin_frame();
  set_default_render_target(nullptr, 0);
  render_clip = {};
}

void Picture_Pixels_Test::TearDown() {
  dx_set_frame_encoder({});
  begin_frame();
  render_clip = {};
  // TearDown also runs after a SetUp that failed part way, hence the checks for graphics that
  // never came up. The wait comes before the releases because the GPU may still be using what they
  // free.
  if (graphics_initialized) graphics_wait_idle();
  release_extras();
  if (graphics_initialized) {
    deinit_texture_sheets();
    deinit_texture_manager();
    dx_release_pipelines();
  }
  asset_fallback_reset();
  dx_batch_free(frame_batch);
  deinit_shader_manager();
  Graphics_Test::TearDown();
}
