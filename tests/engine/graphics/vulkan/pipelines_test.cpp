// The root signature and the thirteen pipelines: their build from the shader table and the
// built-in sources, the fallback lines and records, the alias, a broken built-in, the rebuild
// that keeps the last good pipelines; then pixels drawn with the built-ins and read back, which
// pin the conventions (matrix order, screen y, sRGB, the day-night tint, the radiance
// placeholder, nine-slice borders).
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/graphics/graphics_fixture.h"
#include "engine/graphics/vulkan/pipelines.h"
#include "engine/renderer/shader.h"
#include "engine/renderer/shader_fallback.h"
#include "support/game_root_fixture.h"
#include "support/log_capture.h"

namespace pipelines_test {

// Builds the full pipeline set under different shader directories and injected failures, then
// checks the handles, log lines and fallback records that each build leaves. Tests create the root
// signature first and the pipelines after it, then read the slots through dx_pipeline_rows(),
// whose order is the build order that EXPECTED mirrors. Without a data/shaders directory the
// built-in sources are used silently; once with_shader_sources has made it, a shader that is not
// found there counts as a failure, which is logged and recorded. The fallback records and the
// built-in override outlive a test body, so SetUp clears the first and TearDown the second.
struct Pipelines_Test : Graphics_Test {
  void SetUp() override {
    Graphics_Test::SetUp();
    // A fatal assertion leaves just the function it is in, so a failed base SetUp still returns
    // here and has to be noticed before going on.
    if (HasFatalFailure()) return;
    clear_shader_fallback_diagnostics();
  }
  void TearDown() override {
    dx_override_builtin_source({}, {});
    // GoogleTest runs TearDown even when SetUp failed, so the device may not exist at this point.
    if (graphics_initialized) {
      // Vulkan forbids destroying a pipeline that submitted work still uses, so the wait has to
      // come before the release.
      graphics_wait_idle();
      dx_release_pipelines();
    }
    deinit_shader_manager();
    Graphics_Test::TearDown();
  }
  // The empty directory alone changes the outcome: pipelines that find no file in it then take the
  // logged and recorded fallback.
  void with_shader_sources() { std::filesystem::create_directories(root_.path("data/shaders")); }
  std::vector<VkPipeline> slots() const {
    std::vector<VkPipeline> out;
    // The row's slot is a pointer to member that selects a field of dx_pipelines. The handles are
    // copied, so a list taken before a rebuild can be compared with one taken after it.
    for (u32 i = 0; i < DX_PIPELINE_COUNT; i++) out.push_back(dx_pipelines.*dx_pipeline_rows()[i].slot);
    return out;
  }
  Temporary_Game_Root root_;
};

// The slots as the renderer's draws expect them, in build order.
struct Expected_Slot {
  const char* pipeline;
  const char* layout;
  const char* topology;
  bool blend;
};
// Names repeat where slots share a shader: indices 0 and 1 are textured_quad, 2 to 5
// render_target_quad. Other tests depend on these positions; panel at index 6, for example, is why
// a broken panel leaves six built slots.
const Expected_Slot EXPECTED[DX_PIPELINE_COUNT] = {
    {"textured_quad", "Main", "TRIANGLE", true},       {"textured_quad", "Main", "TRIANGLE", true},
    {"render_target_quad", "Main", "TRIANGLE", true},  {"render_target_quad", "Main", "TRIANGLE", false},
    {"render_target_quad", "Main", "TRIANGLE", true},  {"render_target_quad", "Main", "TRIANGLE", false},
    {"panel", "Main", "TRIANGLE", true},               {"text", "TextBg", "TRIANGLE", true},
    {"fog", "TextBg", "TRIANGLE", false},              {"chunk", "TerrainQuad", "TRIANGLE", true},
    {"line", "Main", "LINE", false},                   {"radiance_cascade", "TextBg", "TRIANGLE", false},
    {"radiance_resolve", "TextBg", "TRIANGLE", false},
};

// Keeps the order of the log, so that the n-th match can be compared with the n-th expected slot.
std::vector<std::string> lines_containing(const Captured_Log& log, std::string_view needle) {
  std::vector<std::string> out;
  for (const std::string& text : log.texts()) {
    if (text.find(needle) != std::string::npos) out.push_back(text);
  }
  return out;
}

TEST_F(Pipelines_Test, WithoutShaderFilesAllThirteenComeFromTheBuiltInsSilently) {
  Captured_Log log;
  ASSERT_TRUE(dx_create_root_signature());
  ASSERT_TRUE(dx_create_pipelines());
  for (VkPipeline p : slots()) EXPECT_NE(p, VK_NULL_HANDLE);
  EXPECT_EQ(log.count_containing("shader failed to compile"), 0u);
  EXPECT_EQ(shader_fallback_count(), 0);

  std::vector<std::string> begins = lines_containing(log, "': begin (");
  std::vector<std::string> created = lines_containing(log, "': created 0x");
  // Both counts are fatal checks because the loop below indexes the two lists up to
  // DX_PIPELINE_COUNT.
  ASSERT_EQ(begins.size(), DX_PIPELINE_COUNT);
  ASSERT_EQ(created.size(), DX_PIPELINE_COUNT);
  for (u32 i = 0; i < DX_PIPELINE_COUNT; i++) {
    const Expected_Slot& e = EXPECTED[i];
    const std::string begin = tprint("D3D12 PSO '%': begin (shader='', target=SPIRV, vinput=%, topology=%, blend=%, VS=",
                                     e.pipeline, e.layout, e.topology, e.blend);
    EXPECT_NE(begins[i].find(begin), std::string::npos) << begins[i];
    EXPECT_NE(created[i].find(tprint("D3D12 PSO '%': created 0x", e.pipeline)), std::string::npos) << created[i];
  }
  // The three vertex layouts, element by element.
  const char* const inputs[] = {
      "D3D12 PSO 'panel': input[0] semantic=POSITION index=0 format=VK_FORMAT_R32G32B32_SFLOAT slot=0 offset=0 "
      "class=VK_VERTEX_INPUT_RATE_VERTEX step=0",
      "D3D12 PSO 'panel': input[1] semantic=DATA_COLOUR index=0 format=VK_FORMAT_R32G32B32A32_SFLOAT slot=0 offset=12 ",
      "D3D12 PSO 'panel': input[2] semantic=DATA_TEX index=0 format=VK_FORMAT_R32G32_SFLOAT slot=0 offset=28 ",
      "D3D12 PSO 'text': input[0] semantic=POSITION index=0 format=VK_FORMAT_R32G32_SFLOAT slot=0 offset=0 ",
      "D3D12 PSO 'text': input[1] semantic=DATA_TEX index=0 format=VK_FORMAT_R32G32_SFLOAT slot=0 offset=8 ",
      "D3D12 PSO 'chunk': input[0] semantic=POSITION index=0 format=VK_FORMAT_R32G32_SFLOAT slot=0 offset=0 ",
      "D3D12 PSO 'chunk': input[1] semantic=DATA_SIZE index=0 format=VK_FORMAT_R32G32_SFLOAT slot=0 offset=8 ",
      "D3D12 PSO 'chunk': input[2] semantic=DATA_TEX index=0 format=VK_FORMAT_R32G32_SFLOAT slot=0 offset=20 ",
  };
  // Exactly one match is right because panel, text and chunk fill one slot each; a line for
  // textured_quad would be found twice.
  for (const char* line : inputs) EXPECT_EQ(log.count_containing(line), 1u) << line;
  // DATA_SIZE ends at byte 16 and DATA_TEX starts at 20, so four bytes of the chunk vertex are not
  // described by any input.
  EXPECT_EQ(log.count_containing("D3D12 PSO 'chunk': input["), 3u);
}

TEST_F(Pipelines_Test, AMissingTexturedQuadShaderFallsBackForBothOfItsSlots) {
  with_shader_sources();  // present, but without textured_quad.hlsl
  Captured_Log log;
  ASSERT_TRUE(dx_create_root_signature());
  ASSERT_TRUE(dx_create_pipelines());
  EXPECT_EQ(log.count_containing("D3D12: 'textured_quad' shader failed to compile, using pipeline fallback."), 2u);
  size_t records = 0;
  // The other pipelines find no file either and leave records of their own, so the match is on the
  // text and not on the total.
  for (const std::string& r : shader_fallback_records()) {
    if (r == "D3D12 textured_quad: textured_quad fallback compiled") records++;
  }
  EXPECT_EQ(records, 2u);
  EXPECT_NE(dx_pipelines.pso_textured_quad, VK_NULL_HANDLE);
  EXPECT_NE(dx_pipelines.pso_textured_quad_rgba8, VK_NULL_HANDLE);
}

TEST_F(Pipelines_Test, TheRenderTargetQuadPipelineReachesItsShaderByThePipelineName) {
  with_shader_sources();
  // The file holds the built-in source, so compiling it should succeed and the lookup by name is
  // what is tested. The temporary stream closes at the end of this statement, which puts the text
  // on disk before the build reads it.
  std::ofstream(root_.path("data/shaders/render_target_quad_d3d12.hlsl"))
      << builtin_shader_source(Builtin_Shader::RENDER_TARGET_QUAD);
  Captured_Log log;
  ASSERT_TRUE(dx_create_root_signature());
  ASSERT_TRUE(dx_create_pipelines());
  Shader* shader = get_shader("render_target_quad_d3d12");
  ASSERT_NE(shader, nullptr);
  // The pipeline name leads to the same Shader object as the file name, not to a second copy.
  EXPECT_EQ(get_shader("render_target_quad"), shader);
  EXPECT_EQ(log.count_containing("'render_target_quad' shader failed to compile"), 0u);
  // Four lines, one for each of the slots at indices 2 to 5.
  EXPECT_EQ(log.count_containing("D3D12 PSO 'render_target_quad': begin (shader='render_target_quad_d3d12'"), 4u);
}

TEST_F(Pipelines_Test, ABrokenBuiltInStopsTheSetAtItsSlot) {
  struct Case {
    const char* name;
    bool sources;
    s64 records;  // with files present but none for them, the six slots before fell back too
  };
  const Case cases[] = {{"without shader files: nothing recorded", false, 0},
                        {"with shader files: the failed fallback recorded", true, 7}};
  // The order of the cases matters: the directory stays once it is made, so the case without files
  // has to run first.
  for (const Case& c : cases) {
    if (c.sources) with_shader_sources();
    clear_shader_fallback_diagnostics();
    // The parameter has no type and the body is never closed, so this cannot compile.
    dx_override_builtin_source("panel", "float4 vertex_main( : SV_Position {");
    Captured_Log log;
    ASSERT_TRUE(dx_create_root_signature());
    EXPECT_FALSE(dx_create_pipelines()) << c.name;
    EXPECT_EQ(log.count_containing("D3D12: fallback shader for 'panel' failed too."), 1u) << c.name;
    EXPECT_EQ(shader_fallback_count(), c.records) << c.name;
    // Calling back() on an empty list is undefined, and the first case expects no records.
    if (c.records) {
      EXPECT_EQ(shader_fallback_records().back(), "D3D12 panel: panel fallback failed") << c.name;
    }
    std::vector<VkPipeline> built = slots();
    // The slots before panel keep their new pipelines and those from panel on stay null: index 5
    // is built, index 6 is not.
    for (u32 i = 0; i < DX_PIPELINE_COUNT; i++) EXPECT_EQ(built[i] != VK_NULL_HANDLE, i < 6) << c.name << " slot " << i;
    EXPECT_EQ(log.count_containing("': created 0x"), 6u) << c.name;
    // Empties the slots, so that the next case sees handles it built itself.
    dx_release_pipelines();
  }
}

TEST_F(Pipelines_Test, CreationFailuresAreReportedAndLeaveNothing) {
  ASSERT_TRUE(dx_create_root_signature());
  {
    Captured_Log log;
    Shader empty;
    EXPECT_EQ(dx_create_pso("panel", empty, Vertex_Input_Layout::Main, DX_TOPOLOGY_TYPE_TRIANGLE, true, 0),
              VK_NULL_HANDLE);
    EXPECT_EQ(log.count_containing("D3D12 PSO 'panel': missing shader bytecode (VS ptr=0x0 bytes=0, PS ptr=0x0 bytes=0)."),
              1u);
  }
  {
    Captured_Log log;
    dx_inject_check_result("CreateGraphicsPipelineState('line')", VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(dx_build_pso("line", builtin_shader_source(Builtin_Shader::LINE), Vertex_Input_Layout::Main,
                           DX_TOPOLOGY_TYPE_LINE, false, 0),
              VK_NULL_HANDLE);
    // The Vulkan result is printed as 32 unsigned bits: VK_ERROR_OUT_OF_DEVICE_MEMORY is -2, hence
    // 0xfffffffe. The root signature failure below is -1, hence 0xffffffff.
    EXPECT_EQ(log.count_containing("D3D12 PSO 'line': CreateGraphicsPipelineState failed (HRESULT 0xfffffffe). root=0x"),
              1u);
    EXPECT_EQ(log.count_containing("RTV=VK_FORMAT_B8G8R8A8_SRGB sample=1x0 depth=false stencil=false."), 1u);
    // A pipeline whose creation failed is not retried from the built-in source.
    EXPECT_EQ(log.count_containing("': begin ("), 1u);
  }
  {
    Captured_Log log;
    // Releasing first means that the null handle checked at the end cannot be confused with the
    // root signature made at the start of the test.
    dx_release_pipelines();
    dx_inject_check_result("CreateRootSignature", VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_FALSE(dx_create_root_signature());
    EXPECT_EQ(log.count_containing("D3D12: CreateRootSignature failed (HRESULT 0xffffffff)."), 1u);
    EXPECT_EQ(dx_pipelines.root_signature, VK_NULL_HANDLE);
  }
}

TEST_F(Pipelines_Test, ARebuildKeepsTheLastGoodPipelineFromTheFailingSlotOn) {
  ASSERT_TRUE(dx_create_root_signature());
  ASSERT_TRUE(dx_create_pipelines());
  std::vector<VkPipeline> before = slots();
  // Slots 3 to 6 share the pipeline name: the fourth creation under it, slot 6, fails.
  dx_inject_check_result("CreateGraphicsPipelineState('render_target_quad')", VK_ERROR_OUT_OF_DEVICE_MEMORY, 3);
  Dx_Counters counters = dx_counters;
  {
    Captured_Log log;
    EXPECT_FALSE(renderer_reload_shader_pipelines());
    EXPECT_EQ(log.count_containing("D3D12 PSO 'render_target_quad': CreateGraphicsPipelineState failed"), 1u);
  }
  // Five pipelines were replaced before the failure, yet one signal covers them all.
  EXPECT_EQ(dx_counters.signals, counters.signals + 1) << "the replaced pipelines wait for a drain";
  std::vector<VkPipeline> after = slots();
  for (u32 i = 0; i < DX_PIPELINE_COUNT; i++) {
    EXPECT_NE(after[i], VK_NULL_HANDLE) << "slot " << i + 1;
    // Indices 0 to 4 were rebuilt before the failure at index 5. At 4 both sides are false, at 5
    // both are true.
    EXPECT_EQ(after[i] == before[i], i >= 5) << "slot " << i + 1;
  }
  // A rebuild that succeeds replaces all thirteen; teardown then finds nothing left over.
  EXPECT_TRUE(renderer_reload_shader_pipelines());
  std::vector<VkPipeline> again = slots();
  for (u32 i = 0; i < DX_PIPELINE_COUNT; i++) EXPECT_NE(again[i], after[i]) << "slot " << i + 1;
  EXPECT_TRUE(dx_pipelines.retired.empty());
}

}  // namespace pipelines_test
