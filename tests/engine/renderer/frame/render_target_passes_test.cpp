// The clear pass (one screen-space quad over the whole of a valid target, nothing for a target
// that is not valid; on the test display, a frame fills a registry target with the colour) and
// the registry's ports into the drawing layer: its teardown clears the radiance-cascade handles
// and sends the default render target back to the swap chain.
#include "engine/renderer/frame/render_target_passes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/graphics/encode/encode_common.h"
#include "engine/graphics/encode/immediate.h"
#include "engine/graphics/graphics_fixture.h"
#include "engine/graphics/vulkan/pipelines.h"
#include "engine/renderer/colourspace.h"
#include "engine/renderer/shader.h"
#include "support/game_root_fixture.h"
#include "engine/renderer/radiance/radiance_cascades.h"
#include "engine/renderer/render_target.h"
#include "engine/renderer/render_target_stand_in.h"

namespace {

RenderTarget complete_target(s32 width, s32 height) { return stand_in_render_target(width, height); }

class Render_Target_Passes : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override {
    reset();
    rc_targets = Rc_Targets{};
    render_target_ports = Render_Target_Ports{};
  }
  static void reset() {
    immediate_session = Immediate_Session{};
    begin_frame();
    render_clip = {};
    render_target_state = {};
  }
};

}  // namespace

TEST_F(Render_Target_Passes, AClearCoversTheWholeValidTargetInItsColourAndOrder) {
  RenderTarget target = complete_target(96, 54);
  // Drawn while another target is current: the clear still goes to its own target.
  RenderTarget other = complete_target(8, 8);
  set_default_render_target(&other, 1);
  const vec4 colour{0.25f, 0.5f, 0.75f, 1};
  clear_render_target_pass(&target, {0, -1000000}, colour);

  ASSERT_EQ(render_commands.size(), 1u);
  const RenderCommand& command = render_commands[0];
  EXPECT_EQ(command.kind, static_cast<u8>(RenderCommandKind::Immediate));
  EXPECT_EQ(command.order, (RenderOrder{0, -1000000}));
  EXPECT_EQ(command.target, &target);
  EXPECT_EQ(command.keep, 0);
  EXPECT_EQ(command.immediate.space, COMMAND_SPACE_SCREEN);
  EXPECT_EQ(command.immediate.primitive, IMMEDIATE_TRIANGLES);
  EXPECT_EQ(command.immediate.texture, nullptr);
  ASSERT_EQ(command.immediate.count, 6);
  f32 min_x = 1e9f, min_y = 1e9f, max_x = -1e9f, max_y = -1e9f;
  for (s64 i = 0; i < 6; i++) {
    const MainVertex& v = immediate_vertices[static_cast<size_t>(command.immediate.first + i)];
    min_x = std::min(min_x, v.position.x);
    min_y = std::min(min_y, v.position.y);
    max_x = std::max(max_x, v.position.x);
    max_y = std::max(max_y, v.position.y);
    EXPECT_EQ(v.colour.x, colour.x);
    EXPECT_EQ(v.colour.y, colour.y);
    EXPECT_EQ(v.colour.z, colour.z);
    EXPECT_EQ(v.colour.w, colour.w);
    EXPECT_EQ(v.uv.x, v.position.x / 96.0f);
    EXPECT_EQ(v.uv.y, v.position.y / 54.0f);
  }
  EXPECT_EQ(min_x, 0);
  EXPECT_EQ(min_y, 0);
  EXPECT_EQ(max_x, 96);
  EXPECT_EQ(max_y, 54);
}

TEST_F(Render_Target_Passes, ATargetThatIsNotValidIsNotCleared) {
  struct Case {
    const char* name;
    std::function<void(RenderTarget&)> spoil;
  };
  const Case cases[] = {
      {"no resource", [](RenderTarget& t) { t.resource = nullptr; }},
      {"no render-target view", [](RenderTarget& t) { t.rtv_handle = {}; }},
      {"no shader-visible view", [](RenderTarget& t) { t.srv_gpu_handle = {}; }},
      {"zero width", [](RenderTarget& t) { t.width = 0; }},
  };
  for (const Case& c : cases) {
    RenderTarget target = complete_target(4, 4);
    c.spoil(target);
    clear_render_target_pass(&target, {0, 0}, {1, 1, 1, 1});
    EXPECT_TRUE(render_commands.empty()) << c.name;
  }
  clear_render_target_pass(nullptr, {0, 0}, {1, 1, 1, 1});
  EXPECT_TRUE(render_commands.empty());
  EXPECT_TRUE(immediate_vertices.empty());
}

// Without a device the registry still tears down: what the drawing layer holds into it goes.
TEST_F(Render_Target_Passes, TheRegistryTeardownResetsTheFrameTargetsAndTheCascadeHandles) {
  install_render_target_ports();
  RenderTarget game_view = complete_target(4, 4);
  set_default_render_target(&game_view, 0);
  rc_targets.scene = &game_view;
  rc_targets.fields[3] = &game_view;
  destroy_managed_render_targets(true);
  EXPECT_EQ(render_target_state.default_target, nullptr);
  EXPECT_EQ(render_target_state.current_target, nullptr);
  EXPECT_EQ(render_target_state.default_keep, 1);
  EXPECT_EQ(rc_targets.scene, nullptr);
  EXPECT_EQ(rc_targets.fields[3], nullptr);
}

namespace {

class Clear_Pass_Pixels : public Graphics_Test {
 protected:
  void SetUp() override {
    Graphics_Test::SetUp();
    if (HasFatalFailure()) return;
    bring_up_renderer_with_pipelines();
    if (HasFatalFailure()) return;
    install_frame_encoder();
    renderer_set_frame_state(window_, 800, 600, 1, 1, {0, 0}, {0, 0, 0}, 1, 0, 0.5f, 0);
    begin_frame();
    install_render_target_ports();
    set_default_render_target(nullptr, 0);
  }
  void TearDown() override {
    dx_set_frame_encoder({});
    begin_frame();
    if (graphics_initialized) {
      graphics_wait_idle();
      destroy_managed_render_targets(false);
      dx_release_pipelines();
    }
    render_target_ports = Render_Target_Ports{};
    dx_batch_free(frame_batch);
    deinit_shader_manager();
    Graphics_Test::TearDown();
  }

  Temporary_Game_Root root_;  // no data/shaders: the built-ins
};

}  // namespace

// A target smaller than the frame and of another shape is filled edge to edge: the quad is
// placed in the target's own pixels. The colour is linear; the sRGB target stores it encoded.
TEST_F(Clear_Pass_Pixels, AFrameFillsTheWholeTargetWithTheColour) {
  RenderTarget* target =
      request_render_target({"cleared", RenderTargetFormat::SRGBA8, RenderTargetSizing::EXPLICIT, 64, 32});
  ASSERT_TRUE(render_target_valid(target));
  clear_render_target_pass(target, {0, -1000000}, srgb_to_linear(vec4{1, 128.0f / 255.0f, 0, 1}));
  ASSERT_EQ(end_frame(), Dx_Submit_Result::SUBMITTED);
  ASSERT_TRUE(dx_flush_gpu());
  const std::vector<u8> texels = read_back(target->resource, target->state, 4);
  ASSERT_EQ(texels.size(), 64u * 32u * 4u);
  s32 wrong = 0;
  for (size_t i = 0; i < texels.size(); i += 4) {
    // Blue, green, red, alpha.
    wrong += texels[i] != 0 || std::abs(texels[i + 1] - 128) > 1 || texels[i + 2] != 255 || texels[i + 3] != 255;
  }
  EXPECT_EQ(wrong, 0) << "texel 0: " << s32(texels[0]) << " " << s32(texels[1]) << " " << s32(texels[2]) << " "
                      << s32(texels[3]);
}
