// Draw submission and passes: the scissor rule, one draw group end to end through the uniform
// ring onto an offscreen target, the ring's bound, and the barriers and clears of passes.
#include <cmath>
#include <cstring>

#include "engine/graphics/graphics_fixture.h"

namespace rhi_test {

// Checks how a clip becomes a scissor rectangle, how a draw gets its colour from a uniform block,
// and which barriers and clears a pass records. The scissor test is plain arithmetic and needs no
// device; the other two use Dx_Draw_Test, which brings up the renderer and a 16x8 offscreen
// target. Those record between begin_commands and finish, and move the target to the
// shader-resource state before finish, because read_back is told to expect it there.
struct Scissor_Case {
  const char* name;
  ClipRect clip;
  Dx_Scissor expected;
};

TEST(Dx_Scissor, ClipsAreClampedToThePass) {
  // A clip is x, y, width, height and an enable flag; a scissor is left, top, right, bottom. The
  // edge is added up before it is truncated: 10.7 + 5.6 = 16.3 gives 16, where truncating first
  // would give 15. For the clip at x 900 the right edge is limited to 800 and then raised to the
  // left one, so the width is zero and not negative.
  const Scissor_Case cases[] = {
      {"off the top left", {-10, -10, 50, 50, 1}, {0, 0, 40, 40}},
      {"off the bottom right", {790, 590, 50, 50, 1}, {790, 590, 800, 600}},
      {"wholly outside: empty", {900, 0, 10, 10, 1}, {900, 0, 900, 10}},
      {"disabled: the whole pass", {5, 5, 1, 1, 0}, {0, 0, 800, 600}},
      {"fractions truncate", {10.7f, 20.2f, 5.6f, 0.5f, 1}, {10, 20, 16, 20}},
  };
  for (const Scissor_Case& c : cases) EXPECT_EQ(dx_scissor_rect(c.clip, 800, 600), c.expected) << c.name;
}

// A pipeline drawing the uniform colour times texture t0, built from HLSL at run time with the
// renderer's register bindings (b0 and s0-s2 in set 0, t0 and t1 in set 1).
const char* const SHADER = R"(
cbuffer Uniforms : register(b0) { float4 colour; };
Texture2D t0 : register(t0);
SamplerState s0 : register(s0);
struct VSIn { float3 pos : POSITION; float4 col : DATA_COLOUR; float2 st : DATA_TEX; };
struct VSOut { float4 pos : SV_Position; float2 st : TEXCOORD0; };
VSOut vertex_main(VSIn i) { VSOut o; o.pos = float4(i.pos, 1.0); o.st = i.st; return o; }
float4 fragment_main(VSOut i) : SV_Target { return colour * t0.Sample(s0, i.st); }
)";

VkShaderModule compile(bool pixel_stage, const char* entry) {
  std::string error;
  VkShaderModule module = dx_compile_hlsl(SHADER, "draw_test.hlsl", pixel_stage, entry, &error);
  // Not fatal: the compiler's message is reported and the null module goes back to the caller.
  EXPECT_NE(module, VK_NULL_HANDLE) << error;
  return module;
}

VkPipeline make_pipeline(VkFormat target_format) {
  // The offsets follow from the sizes: 3 floats end at byte 12, 4 more at 28 and the last 2 at 36,
  // the stride given in the binding. VSIn and the nine floats per vertex in
  // write_covering_triangle have to match this.
  const VkVertexInputAttributeDescription attributes[3] = {{0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0},
                                                           {1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 12},
                                                           {2, 0, VK_FORMAT_R32G32_SFLOAT, 28}};
  Dx_Pipeline_Desc desc;
  desc.vertex = compile(false, "vertex_main");
  desc.pixel = compile(true, "fragment_main");
  desc.pixel_entry = "fragment_main";
  desc.binding = {0, 36, VK_VERTEX_INPUT_RATE_VERTEX};
  desc.attributes = attributes;
  desc.attribute_count = 3;
  desc.layout = dx.root_signature;
  desc.target_format = target_format;
  // The topology is passed with each draw, so it is not fixed in the pipeline.
  desc.dynamic_topology = true;
  VkPipeline pipeline = dx_create_graphics_pipeline(desc, "draw test");
  EXPECT_NE(pipeline, VK_NULL_HANDLE);
  // A pipeline does not need its shader modules once it has been created, and destroying a null
  // module is allowed, so this also holds after a failed compile.
  vkDestroyShaderModule(dx.device, desc.vertex, nullptr);
  vkDestroyShaderModule(dx.device, desc.pixel, nullptr);
  return pipeline;
}

struct Dx_Draw_Test : Graphics_Test {
  void SetUp() override {
    Graphics_Test::SetUp();
    if (HasFatalFailure()) return;
    bring_up_renderer_core();
    ASSERT_EQ(end_frame(), Dx_Submit_Result::SUBMITTED);  // copies the white texture
    ASSERT_TRUE(dx_flush_gpu());
    make_offscreen_target(16, 8, RenderTargetFormat::RGBA8);
  }
  void TearDown() override {
    // Stays null in tests that make no pipeline, and has to go before the base fixture's teardown.
    if (pipeline_) vkDestroyPipeline(dx.device, pipeline_, nullptr);
    Graphics_Test::TearDown();
  }
  // One triangle covering the whole target, written into the frame slot's main stream.
  void write_covering_triangle() {
    // The long edge from (3, -1) to (-1, 3) passes through (1, 1), so the triangle covers the
    // whole -1 to 1 square. Texture coordinates reach 2 at the far corners and so run from 0 to 1
    // over the visible part.
    const f32 vertices[3][9] = {{-1, -1, 0, 1, 1, 1, 1, 0, 0}, {3, -1, 0, 1, 1, 1, 1, 2, 0}, {-1, 3, 0, 1, 1, 1, 1, 0, 2}};
    // Goes into the current frame's buffer, so the draw has to be recorded in the same frame.
    std::memcpy(dx_renderer.frames[dx.frame_index].main_vertices.cpu, vertices, sizeof vertices);
  }
  RenderTarget& target_ = offscreen_target_;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
};

TEST_F(Dx_Draw_Test, AGroupDrawsWithItsUniformBlockAndTheRingHoldsFourThousandAndNinetySixBlocks) {
  pipeline_ = make_pipeline(VK_FORMAT_R8G8B8A8_UNORM);
  ASSERT_NE(pipeline_, VK_NULL_HANDLE);
  write_covering_triangle();
  Dx_Command_List list = begin_commands();
  ASSERT_TRUE(dx_begin_offscreen_pass(list, &target_, 0));
  dx_set_scissor(list, ClipRect{}, target_.width, target_.height);
  const f32 colour[4] = {0.25f, 0.5f, 0.75f, 1.0f};
  uniform_offset = 0;
  ASSERT_TRUE(rhi_draw_group(list, pipeline_, colour, sizeof colour, dx_renderer.white_texture._.gpu_handle,
                             static_cast<u8>(VertexSource::MAIN), DX_TOPOLOGY_TRIANGLE_LIST, 0, 3));
  // Up to the 4096th block of the frame; the 4097th is refused before anything is recorded.
  uniform_offset = 4095 * DX_UNIFORM_SLOT_SIZE;
  const f32 other[4] = {1, 0, 0, 1};
  // A vertex count of 0 takes a block but draws nothing, so the red must not show in the pixels.
  EXPECT_TRUE(rhi_draw_group(list, pipeline_, other, sizeof other, dx_renderer.white_texture._.gpu_handle,
                             static_cast<u8>(VertexSource::MAIN), DX_TOPOLOGY_TRIANGLE_LIST, 0, 0));
  EXPECT_EQ(uniform_offset, 4096 * DX_UNIFORM_SLOT_SIZE);
  // This one asks for three vertices: had it been recorded, the whole target would be red.
  EXPECT_FALSE(rhi_draw_group(list, pipeline_, other, sizeof other, dx_renderer.white_texture._.gpu_handle,
                              static_cast<u8>(VertexSource::MAIN), DX_TOPOLOGY_TRIANGLE_LIST, 0, 3));
  EXPECT_EQ(uniform_offset, 4096 * DX_UNIFORM_SLOT_SIZE);
  dx_transition_render_target(list, &target_, DX_STATE_PIXEL_SHADER_RESOURCE);
  finish(list);
  std::vector<u8> pixels = read_back(target_.resource, DX_STATE_PIXEL_SHADER_RESOURCE, 4);
  ASSERT_EQ(pixels.size(), 16u * 8u * 4u);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    // The white texel leaves the colour as it is: 0.25 * 255 = 63.75, 0.5 gives 127.5 and 0.75
    // gives 191.25. The tolerance of 1 allows for rounding either way.
    EXPECT_NEAR(pixels[i], 64, 1);
    EXPECT_NEAR(pixels[i + 1], 128, 1);
    EXPECT_NEAR(pixels[i + 2], 191, 1);
    EXPECT_EQ(pixels[i + 3], 255);
  }
}

TEST_F(Dx_Draw_Test, PassesMoveAndClearATargetOnlyWhenTheyMust) {
  Dx_Command_List list = begin_commands();
  // Copied by value, so the checks compare differences and do not depend on what SetUp recorded.
  Dx_Counters start = dx_counters;
  // The last argument chooses between clearing (0) and keeping (1) what the target holds.
  ASSERT_TRUE(dx_begin_offscreen_pass(list, &target_, 0));
  EXPECT_EQ(dx_counters.barriers, start.barriers + 1);
  EXPECT_EQ(dx_counters.clears, start.clears + 1);
  EXPECT_EQ(target_.state, DX_STATE_RENDER_TARGET);

  // Already a render target: no barrier; keep: no clear.
  Dx_Counters again = dx_counters;
  ASSERT_TRUE(dx_begin_offscreen_pass(list, &target_, 1));
  EXPECT_EQ(dx_counters.barriers, again.barriers);
  EXPECT_EQ(dx_counters.clears, again.clears);

  dx_transition_render_target(list, &target_, DX_STATE_PIXEL_SHADER_RESOURCE);
  dx_transition_render_target(list, &target_, DX_STATE_PIXEL_SHADER_RESOURCE);  // no change: nothing
  EXPECT_EQ(dx_counters.barriers, again.barriers + 1);

  RenderTarget none;
  // A target without an image and a null one are both refused before a barrier is recorded, as the
  // unchanged count below shows.
  EXPECT_FALSE(dx_begin_offscreen_pass(list, &none, 0));
  EXPECT_FALSE(dx_begin_offscreen_pass(list, nullptr, 0));
  EXPECT_EQ(dx_counters.barriers, again.barriers + 1);
  finish(list);
  // Cleared to transparent black.
  std::vector<u8> pixels = read_back(target_.resource, DX_STATE_PIXEL_SHADER_RESOURCE, 4);
  for (u8 v : pixels) ASSERT_EQ(v, 0);
}

}  // namespace rhi_test
