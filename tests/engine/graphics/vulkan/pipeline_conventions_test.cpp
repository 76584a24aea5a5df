// Pixels drawn with the built-in pipelines through draw groups and hand-made uniform blocks, read
// back: matrices stored row by row and applied to column vectors, screen pixel (0, 0) at the top
// left, sRGB texels through the sRGB swap chain unchanged, the day-night tint and nine-slice
// borders that keep their width.
#include "engine/graphics/graphics_fixture.h"
#include "engine/graphics/vulkan/pipelines.h"
#include "engine/renderer/shader.h"
#include "support/game_root_fixture.h"

namespace pipeline_conventions_test {

// Element (row, column) is m[row × 4 + column], so a translation sits in m[3] and m[7]. Storing it
// by columns instead would put those values in the bottom row.
struct Matrix {
  f32 m[16];
};
Matrix identity() { return {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}; }
Matrix translation(f32 x, f32 y) { return {{1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, 0, 0, 0, 0, 1}}; }
// Pixels of a W × H pass to clip space, y down.
Matrix screen_projection(f32 w, f32 h) { return {{2 / w, 0, 0, -1, 0, -2 / h, 0, 1, 0, 0, -0.5f, 0.5f, 0, 0, 0, 1}}; }

struct Quad_Uniforms {
  Matrix model = identity(), view = identity(), proj = identity();
  f32 day_phase = 0, day_night_mix = 0, pad[2] = {};
};
// Three matrices of 64 bytes and four floats make 192 + 16 = 208. The bytes are handed to the
// shader as they lie, so a changed field must keep the layout of its uniform block.
static_assert(sizeof(Quad_Uniforms) == 208);
struct Panel_Uniforms {
  Matrix model = identity(), view = identity(), proj = identity();
  s32 texturewidth = 0, textureheight = 0, ninepatchtextureinset = 0, ninepatchedgesize = 0;
  f32 size[2] = {}, pad[2] = {};
};
// 192 bytes of matrices, 16 of integers and 16 for the size with its padding.
static_assert(sizeof(Panel_Uniforms) == 224);

struct Rect {
  f32 x0, y0, x1, y1;
};
// Two triangles of the Main layout at `first`.
void write_quad(u32 first, Rect r, const f32 colour[4]) { write_main_quad(first, r.x0, r.y0, r.x1, r.y1, colour); }

struct Conventions_Test : Graphics_Test {
  void SetUp() override {
    Graphics_Test::SetUp();
    // A fatal failure in the base set-up returns only from that call; without this check the
    // pipelines would be built with no device.
    if (HasFatalFailure()) return;
    bring_up_renderer_with_pipelines();
    if (HasFatalFailure()) return;
  }
  void TearDown() override {
    // Teardown also runs after a failed set-up, when there may be no context. With one, the GPU
    // must be idle before the pipelines go, and they must go before the base class takes the
    // device down.
    if (graphics_initialized) {
      graphics_wait_idle();
      dx_release_pipelines();
    }
    deinit_shader_manager();
    Graphics_Test::TearDown();
  }
  void make_target(s32 width, s32 height, RenderTargetFormat format) { make_offscreen_target(width, height, format); }
  // As a member it exists before SetUp and outlasts TearDown, so the shaders are looked up in this
  // root for the whole test.
  Temporary_Game_Root root_;  // no data/shaders: the built-ins
};

struct Placement_Case {
  const char* name;
  f32 tx, ty;
  s32 x0, y0;  // the 4 × 4 block the quad at (0, 0)-(4, 4) covers
};

// Under the 64 × 32 projection the corner (20, 8) goes to x = 40 / 64 - 1 = -0.375 and y = 1 - 16
// / 32 = 0.5, which is column 20 and row 8 counted from the top left.
TEST_F(Conventions_Test, AQuadLandsWhereItsMatricesPutIt) {
  make_target(64, 32, RenderTargetFormat::RGBA8);
  const Placement_Case cases[] = {
      {"untranslated: pixel (0, 0) is the top left", 0, 0, 0, 0},
      {"translated by (20, 8): the translation is the last column", 20, 8, 20, 8},
  };
  const f32 red[4] = {1, 0, 0, 1};
  for (const Placement_Case& c : cases) {
    Quad_Uniforms u;
    u.model = translation(c.tx, c.ty);
    u.proj = screen_projection(64, 32);
    write_quad(0, {0, 0, 4, 4}, red);
    std::vector<u8> pixels = draw_offscreen(dx_pipelines.pso_textured_quad_rgba8, &u, sizeof u,
                                            static_cast<u8>(VertexSource::MAIN), 6, 4);
    ASSERT_EQ(pixels.size(), 64u * 32u * 4u);
    s32 wrong = 0;
    for (s32 y = 0; y < 32; y++) {
      for (s32 x = 0; x < 64; x++) {
        bool inside = x >= c.x0 && x < c.x0 + 4 && y >= c.y0 && y < c.y0 + 4;
        const u8* p = &pixels[static_cast<size_t>(y * 64 + x) * 4];
        // Checks red and alpha in each pixel, inside and outside the block, so a quad that is
        // shifted, too large or missing is caught. Wrong pixels are counted to give one failure
        // and not up to 2048.
        if (p[0] != (inside ? 255 : 0) || p[3] != (inside ? 255 : 0)) wrong++;
      }
    }
    EXPECT_EQ(wrong, 0) << c.name;
  }
}

struct Tint_Case {
  const char* name;
  f32 day_phase, day_night_mix;
  f32 tint[3];
};

// The expected value is colour × tint × 255. At dawn that is 0.5 × 0.82 × 255 = 104.6 for red,
// 42.1 for green and 142.8 for blue. Phase 1.25 lies past one full day, so that row also needs the
// phase to wrap.
TEST_F(Conventions_Test, TheTexturedQuadTintFollowsTheHourOnlyAsFarAsTheMixSays) {
  make_target(8, 8, RenderTargetFormat::RGBA8);
  const Tint_Case cases[] = {
      {"mix 0 at midnight: untouched", 0.0f, 0.0f, {1, 1, 1}},
      {"mix 1 at noon: daylight is white", 0.5f, 1.0f, {1, 1, 1}},
      {"mix 1 at phase 1.25: dawn", 1.25f, 1.0f, {0.82f, 0.66f, 0.56f}},
  };
  const f32 colour[4] = {0.5f, 0.25f, 1.0f, 1.0f};
  for (const Tint_Case& c : cases) {
    Quad_Uniforms u;
    u.proj = screen_projection(8, 8);
    u.day_phase = c.day_phase;
    u.day_night_mix = c.day_night_mix;
    write_quad(0, {0, 0, 8, 8}, colour);
    std::vector<u8> pixels = draw_offscreen(dx_pipelines.pso_textured_quad_rgba8, &u, sizeof u,
                                            static_cast<u8>(VertexSource::MAIN), 6, 4);
    ASSERT_FALSE(pixels.empty());
    for (int channel = 0; channel < 3; channel++) {
      // The quad covers the whole target, so the first pixel stands for all of it.
      EXPECT_NEAR(pixels[static_cast<size_t>(channel)], colour[channel] * c.tint[channel] * 255.0f, 1.0f)
          << c.name << ", channel " << channel;
    }
    EXPECT_EQ(pixels[3], 255) << c.name;
  }
}

// What the swap-chain tests draw over the cleared back buffer, inside the frame's pass.
struct Swapchain_Draw {
  VkPipeline pso = VK_NULL_HANDLE;
  Dx_Gpu_Handle texture;
  std::vector<Rect> quads;
  std::vector<Panel_Uniforms> panel_uniforms;  // one per quad, for the panel pipeline
};
// The overlay callback receives only the command list, so each test leaves its input here before
// it captures a frame.
Swapchain_Draw swapchain_draw;

void draw_over_frame(Dx_Command_List list) {
  dx_set_scissor(list, ClipRect{}, dx.swapchain_width, dx.swapchain_height);
  const f32 white[4] = {1, 1, 1, 1};
  for (u32 i = 0; i < swapchain_draw.quads.size(); i++) {
    // Every quad gets its own six vertices. The GPU reads them after the whole list is recorded,
    // so writing each quad at vertex 0 would make all draws show the last one.
    write_quad(i * 6, swapchain_draw.quads[i], white);
    // Without panel uniforms for this index, the quad is drawn with plain quad uniforms that cover
    // the swap chain.
    if (i < swapchain_draw.panel_uniforms.size()) {
      rhi_draw_group(list, swapchain_draw.pso, &swapchain_draw.panel_uniforms[i], sizeof(Panel_Uniforms),
                     swapchain_draw.texture, static_cast<u8>(VertexSource::MAIN), DX_TOPOLOGY_TRIANGLE_LIST,
                     static_cast<s32>(i * 6), 6);
    } else {
      Quad_Uniforms u;
      u.proj = screen_projection(static_cast<f32>(dx.swapchain_width), static_cast<f32>(dx.swapchain_height));
      rhi_draw_group(list, swapchain_draw.pso, &u, sizeof u, swapchain_draw.texture,
                     static_cast<u8>(VertexSource::MAIN), DX_TOPOLOGY_TRIANGLE_LIST, static_cast<s32>(i * 6), 6);
    }
  }
}

// Sampling decodes 128 to about 0.216 and writing encodes it back to 128. If only one of the two
// took place, the result would be near 55 or 188.
TEST_F(Conventions_Test, AnSrgbTexelComesThroughTheSwapChainUnchanged) {
  Texture texture;
  texture.srgb = true;
  const u8 texel[4] = {128, 128, 128, 255};
  ASSERT_TRUE(dx_upload_texture(1, 1, texel, &texture));
  swapchain_draw = {dx_pipelines.pso_render_target_quad, texture._.gpu_handle, {{0, 0, 64, 64}}, {}};
  dx_set_imgui_renderer(draw_over_frame);
  s32 width = 0, height = 0;
  std::vector<u8> frame = capture_frame(&width, &height);
  ASSERT_GE(width, 64);
  for (int channel = 0; channel < 3; channel++) EXPECT_NEAR(frame[static_cast<size_t>(10 * width + 10) * 4 + channel], 128, 1);
  // Destroyed only after the capture, because the frame samples it.
  destroy_texture(&texture);
}

// Stretched as a plain image, the 2 of 8 border texels would be 25 pixels wide on the 100-pixel
// panel and 80 on the 320-pixel one. Nine slices keep both at the edge size of 12.
TEST_F(Conventions_Test, PanelsOfDifferentWidthsShowBordersOfEqualWidth) {
  // 8 × 8: a 2-texel red frame around green.
  std::vector<u8> texels(8 * 8 * 4);
  for (int y = 0; y < 8; y++) {
    for (int x = 0; x < 8; x++) {
      bool border = x < 2 || x >= 6 || y < 2 || y >= 6;
      u8* p = &texels[static_cast<size_t>(y * 8 + x) * 4];
      p[0] = border ? 255 : 0;
      p[1] = border ? 0 : 255;
      p[3] = 255;
    }
  }
  Texture texture;
  ASSERT_TRUE(dx_upload_texture(8, 8, texels.data(), &texture));
  const Rect narrow{10, 10, 110, 70}, wide{10, 100, 330, 160};
  swapchain_draw = {dx_pipelines.pso_panel, texture._.gpu_handle, {narrow, wide}, {}};
  for (const Rect& r : swapchain_draw.quads) {
    Panel_Uniforms u;
    u.proj = screen_projection(800, 600);
    u.texturewidth = 8;
    u.textureheight = 8;
    u.ninepatchtextureinset = 2;
    u.ninepatchedgesize = 12;
    // The size must be the quad's own extent in pixels, as the edge size is given in pixels too.
    u.size[0] = r.x1 - r.x0;
    u.size[1] = r.y1 - r.y0;
    swapchain_draw.panel_uniforms.push_back(u);
  }
  dx_set_imgui_renderer(draw_over_frame);
  s32 width = 0, height = 0;
  std::vector<u8> frame = capture_frame(&width, &height);
  ASSERT_EQ(width, 800);
  // Along the middle row of each panel: red pixels from the left edge, then green.
  auto left_border = [&](const Rect& r) {
    // The middle row, 40 for the narrow panel, is clear of the top and bottom borders, so red
    // there comes from the left and right ones.
    s32 y = static_cast<s32>((r.y0 + r.y1) / 2);
    s32 red = 0;
    for (s32 x = static_cast<s32>(r.x0); x < static_cast<s32>(r.x1); x++) {
      const u8* p = &frame[static_cast<size_t>(y * width + x) * 4];  // B, G, R, A
      if (p[2] > p[1]) red++;
    }
    return red / 2;  // both sides
  };
  EXPECT_NEAR(left_border(narrow), 12, 1);
  EXPECT_NEAR(left_border(wide), 12, 1);
  // Needed besides the two checks above, which would let 11 and 13 pass together.
  EXPECT_NEAR(left_border(narrow), left_border(wide), 1);
  destroy_texture(&texture);
}

}  // namespace pipeline_conventions_test
