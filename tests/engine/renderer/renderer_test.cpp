// Renderer set-up and teardown on the test display: the phases and preconditions it refuses, a
// good start with its timed steps, a failing core released again, and the teardown that leaves
// no object for the validation layer to report.
#include "engine/renderer/renderer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "engine/graphics/graphics_fixture.h"
#include "engine/metrics.h"
#include "engine/renderer/gpu_text/gpu_text_fixture.h"
#include "engine/renderer/shader.h"
#include "engine/startup.h"
#include "support/game_root_fixture.h"
#include "support/log_capture.h"

namespace {

// Samples per timed start-up step, keyed "procedure:label" (the file and line left out).
std::map<std::string, s64> step_samples() {
  std::map<std::string, s64> samples;
  for (const Metric_Sample& row : metric_registry_rows()) {
    const std::string label(row.label);
    // "file:procedure:line:label"
    const size_t procedure = label.find(':') + 1;
    const size_t line = label.find(':', procedure);
    const size_t step = label.find(':', line + 1);
    if (step == std::string::npos) continue;
    samples[label.substr(procedure, line - procedure) + ":" + label.substr(step + 1)] += row.count;
  }
  return samples;
}

const std::map<std::string, s64> GOOD_START_STEPS = {
    {"renderer_init:D3D12 Init Shader Manager", 1},  {"renderer_init:D3D12 Init Core", 1},
    {"renderer_init:D3D12 Init Offscreen RTV Heap", 1}, {"renderer_init:D3D12 Init Render Targets", 1},
    {"d3d12_renderer_init:D3D12 Init Root Signature", 1}, {"d3d12_renderer_init:D3D12 Init Pipelines", 1},
    {"d3d12_renderer_init:D3D12 Init White Texture", 1},  {"d3d12_renderer_init:D3D12 Init Frame Buffers", 1},
    {"d3d12_renderer_init:D3D12 Init GPU Text", 1},
    {"dx_gpu_text_init:D3D12 GPU Text HarfBuzz Setup", 1}, {"dx_gpu_text_init:D3D12 GPU Text Create Atlas", 1},
    {"dx_gpu_text_init:D3D12 GPU Text Create Atlas Staging", 1}, {"dx_gpu_text_init:D3D12 GPU Text Build Pipeline", 1},
    {"dx_gpu_build_pipeline:D3D12 GPU Text Compile Vertex Shader", 1},
    {"dx_gpu_build_pipeline:D3D12 GPU Text Compile Fragment Shader", 1},
    {"dx_gpu_build_pipeline:D3D12 GPU Text Create Pipeline", 1},
};

class Renderer_Test : public Graphics_Test {
 protected:
  void SetUp() override {
    saved_phase_ = startup_phase.load();
    startup_phase = Startup_Phase::INITIALIZING;
    metric_registry_clear_for_testing();
    // The shader caches go into this test's game root.
    reset_shader_manager_for_testing();
    link_gpu_text_font(root_);
    Graphics_Test::SetUp();
  }
  void TearDown() override {
    renderer_deinit();
    renderer_ports = Renderer_Ports{};
    startup_phase = saved_phase_;
    Graphics_Test::TearDown();
  }

  Startup_Phase saved_phase_ = Startup_Phase::START;
  // data/ with the font and without shaders: the pipelines come from the built-in sources
  Temporary_Game_Root root_;
};

}  // namespace

// Outside INITIALIZING and RUNNING, or without the graphics context, set-up refuses with its line
// and changes nothing, not even a timed step.
TEST(Renderer_Setup, RefusesOutsideItsPhasesAndWithoutGraphics) {
  struct Case {
    Startup_Phase phase;
    const char* line;
  };
  const Case cases[] = {
      {Startup_Phase::START, "D3D12 renderer initialization is only valid during INITIALIZING or RUNNING."},
      {Startup_Phase::PRE_FLIGHT, "D3D12 renderer initialization is only valid during INITIALIZING or RUNNING."},
      {Startup_Phase::SHUTTING_DOWN, "D3D12 renderer initialization is only valid during INITIALIZING or RUNNING."},
      {Startup_Phase::INITIALIZING, "D3D12 renderer initialization requires graphics initialization first."},
      {Startup_Phase::RUNNING, "D3D12 renderer initialization requires graphics initialization first."},
  };
  ASSERT_FALSE(graphics_initialized);
  const Startup_Phase saved = startup_phase.load();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(startup_phase_name(c.phase)));
    startup_phase = c.phase;
    metric_registry_clear_for_testing();
    Captured_Log log;
    EXPECT_FALSE(renderer_init());
    EXPECT_EQ(log.count_containing(c.line), 1u);
    EXPECT_EQ(log.texts().size(), 1u);
    EXPECT_FALSE(renderer_initialized);
    EXPECT_TRUE(step_samples().empty());
  }
  startup_phase = saved;
  // Down already: nothing to release, so the graphics teardown may follow directly.
  renderer_deinit();
  EXPECT_FALSE(renderer_initialized);
}

// A good start: every step timed once, the 13 pipelines created, the frame buffers and the
// white texture made, "D3D12 renderer ready." last; a second call succeeds without timing
// anything; teardown releases all of it (the fixture checks the validation layer's reports).
TEST_F(Renderer_Test, AGoodStartTimesEveryStepOnceAndASecondCallDoesNothing) {
  Captured_Log log(VERBOSE);
  ASSERT_TRUE(renderer_init());
  EXPECT_TRUE(renderer_initialized);
  EXPECT_EQ(step_samples(), GOOD_START_STEPS);
  const std::vector<std::string> lines = log.texts();
  size_t created = 0;
  for (const std::string& line : lines) {
    if (line.find("D3D12 PSO '") != std::string::npos && line.find("': created ") != std::string::npos) created++;
  }
  EXPECT_EQ(created, 13u);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("D3D12 renderer ready."), std::string::npos) << lines.back();
  // Without data/shaders the built-ins are used silently; GPU text comes up with its line.
  EXPECT_EQ(log.count_containing("shader failed to compile"), 0u);
  EXPECT_EQ(log.count_containing("D3D12 GPU text"), 0u);
  EXPECT_EQ(log.count_containing("D3D12 HarfBuzz GPU text pipeline ready."), 1u);
  EXPECT_TRUE(dx_gpu_text_ready());
  EXPECT_NE(dx_renderer.white_texture._.resource, nullptr);
  for (const Dx_Frame_Slot& slot : dx_renderer.frames) EXPECT_NE(slot.uniforms.resource, nullptr);
  EXPECT_TRUE(dx_renderer.offscreen_rtv_heap);

  log.clear();
  EXPECT_TRUE(renderer_init());
  EXPECT_EQ(step_samples(), GOOD_START_STEPS) << "the second call timed a step";
  EXPECT_TRUE(log.texts().empty());

  const u64 signals = dx_counters.signals;
  renderer_deinit();
  EXPECT_FALSE(renderer_initialized);
  EXPECT_EQ(dx_counters.signals, signals + 1) << "teardown drains the queue once";
  EXPECT_EQ(dx_renderer.white_texture._.resource, nullptr);
  for (const Dx_Frame_Slot& slot : dx_renderer.frames) EXPECT_EQ(slot.uniforms.resource, nullptr);
  renderer_deinit();  // down: nothing happens
  EXPECT_EQ(dx_counters.signals, signals + 1);

  // Up again after a teardown.
  ASSERT_TRUE(renderer_init());
  EXPECT_EQ(log.count_containing("D3D12 renderer ready."), 1u);
}

// A core step that fails ends the set-up with false after its step was timed; what was made
// before it is released (the validation layer would report a leaked pipeline or buffer), and
// the renderer stays down, ready for another attempt.
TEST_F(Renderer_Test, AFailingCoreStepIsTimedAndReleasesWhatWasMade) {
  struct Case {
    const char* failing_call;
    const char* last_step;  // the last timed core step
  };
  const Case cases[] = {
      {"CreateCommittedResource(texture)", "d3d12_renderer_init:D3D12 Init White Texture"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing_call);
    metric_registry_clear_for_testing();
    Captured_Log log;
    dx_inject_check_result(c.failing_call, VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_FALSE(renderer_init());
    EXPECT_FALSE(renderer_initialized);
    EXPECT_EQ(log.count_containing(std::string("D3D12: ") + c.failing_call + " failed (HRESULT 0x"), 1u);
    EXPECT_EQ(log.count_containing("D3D12 renderer ready."), 0u);
    const std::map<std::string, s64> steps = step_samples();
    EXPECT_EQ(steps.count("renderer_init:D3D12 Init Core"), 1u);
    EXPECT_EQ(steps.count(c.last_step), 1u);
    EXPECT_EQ(steps.count("renderer_init:D3D12 Init Offscreen RTV Heap"), 0u);
    EXPECT_EQ(dx_renderer.white_texture._.resource, nullptr);
    for (const Dx_Frame_Slot& slot : dx_renderer.frames) EXPECT_EQ(slot.main_vertices.resource, nullptr);
    // The shader manager went down with the core: no shader keeps code.
    for (const char* name : {"textured_quad", "render_target_quad", "panel"}) {
      const Shader* shader = get_shader(name);
      if (shader) {
        EXPECT_FALSE(shader->compiled) << name;
      }
    }
  }
  ASSERT_TRUE(renderer_init());
}

// GPU text that cannot start is not fatal: its step's line, then the renderer's warning, then the
// renderer comes up without text. Drawing appends nothing and measuring falls back to the 0.8 /
// 0.2 defaults; what the failed set-up made goes at teardown (the validation layer reports any
// object left).
TEST_F(Renderer_Test, GpuTextThatCannotStartLeavesTheRendererReadyWithoutText) {
  struct Case {
    const char* name;
    bool font;
    const char* failing_call;  // injected; null for none
    const char* line;
  };
  const Case cases[] = {
      {"missing font", false, nullptr,
       "D3D12 GPU text: could not load font 'data/fonts/Vollkorn/static/Vollkorn-Regular.ttf'."},
      {"atlas texture", true, "CreateCommittedResource(atlas)",
       "D3D12: CreateCommittedResource(atlas) failed (HRESULT 0x"},
      {"pipeline", true, "CreateGraphicsPipelineState(GpuText)",
       "D3D12: CreateGraphicsPipelineState(GpuText) failed (HRESULT 0x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(root_.path(std::string(GPU_TEXT_FONT_PATH)));
    if (c.font) link_gpu_text_font(root_);
    if (c.failing_call) dx_inject_check_result(c.failing_call, VK_ERROR_OUT_OF_DEVICE_MEMORY);
    Captured_Log log;
    ASSERT_TRUE(renderer_init());
    EXPECT_TRUE(renderer_initialized);
    const std::vector<std::string> lines = log.texts();
    auto index_of = [&](std::string_view needle) {
      for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].find(needle) != std::string::npos) return static_cast<s64>(i);
      }
      return s64{-1};
    };
    const s64 failure = index_of(c.line);
    const s64 warning = index_of("D3D12 GPU text init failed; HarfBuzz GPU text disabled.");
    const s64 ready = index_of("D3D12 renderer ready.");
    EXPECT_EQ(log.count_containing(c.line), 1u);
    EXPECT_GE(failure, 0);
    EXPECT_GT(warning, failure);
    EXPECT_GT(ready, warning);
    EXPECT_EQ(log.count_containing("D3D12 HarfBuzz GPU text pipeline ready."), 0u);
    EXPECT_FALSE(dx_gpu_text_ready());
    std::vector<HbGpuVertex> vertices;
    EXPECT_EQ(dx_gpu_build_quads(vertices, "Hello", {0, 0}, 20), 0);
    EXPECT_TRUE(vertices.empty());
    const GpuTextMetrics m = gpu_text_measure_pixels("Hello", 20);
    EXPECT_FLOAT_EQ(m.ascent, 16);
    EXPECT_FLOAT_EQ(m.line_height, 20);
    renderer_deinit();
  }
}
