#pragma once
// The toolkit drawn for real on the test display with the client's font and read back: the
// shared set-up (textures, the frame encoder, an 800 × 600 frame, an empty toolkit with the mouse
// away) and the teardown every toolkit pixel test needs.
#include <gtest/gtest.h>

#include "engine/graphics/encode/encode_common.h"
#include "engine/renderer/gpu_text/gpu_text_fixture.h"
#include "engine/renderer/texture/asset_fallback.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_node.h"
#include "engine/ui/ui_ports.h"

struct UI_Pixels_Fixture : Gpu_Text_Test {
  static constexpr s32 WIDTH = 800, HEIGHT = 600;

  void SetUp() override {
    Gpu_Text_Test::SetUp();
    if (HasFatalFailure()) return;
    asset_fallback_reset();
    init_texture_manager();
    install_frame_encoder();
    renderer_set_frame_state(window_, WIDTH, HEIGHT, 1, 1, {0, 0}, {0, 0, 0}, 1, 0, 0.5f, 0);
    begin_frame();
    set_default_render_target(nullptr, 0);
    render_clip = {};
    ui_reset();
    ui_world_port().mouse = [] { return vec2{-100, -100}; };
  }
  void TearDown() override {
    ui_reset();
    ui_world_port() = {};
    dx_set_frame_encoder({});
    begin_frame();
    if (graphics_initialized) {
      graphics_wait_idle();
      deinit_texture_sheets();
      deinit_texture_manager();
    }
    asset_fallback_reset();
    Gpu_Text_Test::TearDown();
  }
};
