// Asset hot reload on the test display with the renderer up: files saved, renamed and removed
// under a temporary data folder reach the watcher's callback once per merged change; shaders are
// recompiled and the pipelines rebuilt, other files go to the catalog; screen messages are
// captured from their port.
#include "targets/shared/graphical_foundation/asset_watcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/assets/catalog/asset_catalog.h"
#include "engine/graphics/graphics_fixture.h"
#include "engine/graphics/vulkan/pipelines.h"
#include "engine/renderer/builtin_shaders.h"
#include "engine/renderer/renderer.h"
#include "engine/renderer/shader.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "engine/startup.h"
#include "support/game_root_fixture.h"
#include "support/log_capture.h"
#include "targets/shared/graphical_foundation/client_hooks.h"
#include "targets/shared/graphical_foundation/client_startup.h"

namespace asset_watcher_test {

namespace fs = std::filesystem;

struct Screen_Message {
  std::string text;
  vec4 colour;
};
std::vector<Screen_Message> screen;

constexpr vec4 ANNOUNCEMENT = {0.8f, 0.8f, 0.8f, 1};
constexpr vec4 FAILURE = {1, 0.25f, 0.25f, 1};

bool same_colour(vec4 a, vec4 b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; }

void write_file(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A textured-quad shader that paints every pixel one colour, given as HLSL float literals.
std::string solid_shader(const char* rgba) {
  return std::string(R"(
struct VSIn { float3 pos : POSITION; float4 colour : DATA_COLOUR; float2 st : DATA_TEX; };
struct PSIn { float4 pos : SV_Position; float4 colour : COLOR0; };
PSIn vertex_main(VSIn i) { PSIn o; o.pos = float4(i.pos.xy, 0, 1); o.colour = i.colour; return o; }
float4 fragment_main(PSIn i) : SV_Target { return float4()") +
         rgba + "); }\n";
}

class Asset_Watcher_Test : public Graphics_Test {
 protected:
  void SetUp() override {
    saved_phase_ = startup_phase.load();
    startup_phase = Startup_Phase::INITIALIZING;
    runtime_assets_initialized = true;
    screen.clear();
    client_hooks = Client_Hooks{};
    client_hooks.push_screen_message = [](std::string_view text, vec4 colour) {
      screen.push_back({std::string(text), colour});
    };
    Graphics_Test::SetUp();
  }
  void TearDown() override {
    if (asset_watcher_running) stop_asset_watcher();
    asset_watcher_file_watcher_init = file_watcher_init;
    asset_catalog_ports = Asset_Catalog_Ports{};
    if (graphics_initialized) graphics_wait_idle();
    if (texture_manager_up_) {
      deinit_texture_sheets();
      deinit_texture_manager();
    }
    renderer_deinit();
    client_hooks = Client_Hooks{};
    runtime_assets_initialized = false;
    startup_phase = saved_phase_;
    Graphics_Test::TearDown();
  }

  void bring_up(bool texture_manager = false) {
    ASSERT_TRUE(renderer_init());
    if (texture_manager) {
      init_texture_manager();
      texture_manager_up_ = true;
    }
    ASSERT_TRUE(start_asset_watcher());
    ASSERT_TRUE(asset_watcher_running);
  }

  // Polls as the frame loop does until `done` holds; false after `seconds`.
  static bool poll_until(const std::function<bool()>& done, f64 seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<f64>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      asset_watcher_poll();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Polls for `seconds` more (to see that nothing further arrives).
  static void poll_for(f64 seconds) {
    poll_until([] { return false; }, seconds);
  }

  Startup_Phase saved_phase_ = Startup_Phase::START;
  bool texture_manager_up_ = false;
  Temporary_Game_Root root_;
};

// A file no loader knows is announced and logged at verbose level; two saves within the merge
// window are one event; a removal is only logged; a rename into place counts as a change.
TEST_F(Asset_Watcher_Test, EventsAreMergedRemovalsIgnoredAndUnknownFilesOnlyAnnounced) {
  Captured_Log log(VERBOSE);
  bring_up();
  const std::string notes = root_.path("data/notes/today.txt");
  write_file(notes, "one");
  write_file(notes, "two");
  const std::string event = "Asset watcher event: " + notes + " (events=";
  ASSERT_TRUE(poll_until([&] { return log.count_containing(event) > 0; }));
  poll_for(0.3);
  EXPECT_EQ(log.count_containing(event), 1u) << "two saves within 0.1 s made more than one event";
  EXPECT_EQ(log.count_containing("Asset watcher: no reload handler for extension 'txt' ('" + notes + "')."), 1u);
  ASSERT_EQ(screen.size(), 1u);
  EXPECT_EQ(screen[0].text, "Asset changed: today.txt");
  EXPECT_TRUE(same_colour(screen[0].colour, ANNOUNCEMENT));

  screen.clear();
  log.clear();
  std::remove(notes.c_str());
  const std::string removal = "Asset watcher: ignoring pure removal of '" + notes + "'.";
  ASSERT_TRUE(poll_until([&] { return log.count_containing(removal) > 0; }));
  EXPECT_TRUE(screen.empty());

  // Renamed into place: a moved-to change, handled like a save.
  const std::string staged = root_.path("data/notes/draft.tmp");
  write_file(staged, "three");
  ASSERT_TRUE(poll_until([&] { return log.count_containing("('" + staged + "')") > 0; }));
  screen.clear();
  log.clear();
  ASSERT_EQ(std::rename(staged.c_str(), notes.c_str()), 0);
  ASSERT_TRUE(poll_until([&] { return !screen.empty(); }));
  // The old name is gone from its path: only logged.
  ASSERT_TRUE(poll_until([&] { return log.count_containing("ignoring pure removal of '" + staged + "'.") > 0; }));
  ASSERT_EQ(screen.size(), 1u);
  EXPECT_EQ(screen[0].text, "Asset changed: today.txt");
}

// Other files go to the catalog: a reloaded kind is logged with the base name, a failed one is
// shown in red with the base name and logged with the full path.
TEST_F(Asset_Watcher_Test, CatalogFilesAreReloadedAndFailuresShownInRed) {
  Captured_Log log(VERBOSE);
  const std::string sheet = root_.path("data/texture_sheets/trees.sheet");
  write_file(sheet, "{\"name\": \"trees\"}");
  asset_catalog_ports.reload_animation = [](std::string_view) { return false; };
  bring_up(true);

  write_file(sheet, "{\"name\": \"trees\", \"cell_width\": 16}");
  ASSERT_TRUE(poll_until([&] { return log.count_containing("Hot reloaded texture sheet 'trees'.") > 0; }));
  ASSERT_EQ(screen.size(), 1u);
  EXPECT_EQ(screen[0].text, "Asset changed: trees.sheet");

  screen.clear();
  const std::string walk = root_.path("data/animations/walk.animation");
  write_file(walk, "{}");
  const std::string failed = "Hot reload failed for animation '" + walk + "'.";
  ASSERT_TRUE(poll_until([&] { return log.count_containing(failed) > 0; }));
  ASSERT_EQ(screen.size(), 2u);
  EXPECT_EQ(screen[0].text, "Asset changed: walk.animation");
  EXPECT_EQ(screen[1].text, "Hot reload failed for animation 'walk'.");
  EXPECT_TRUE(same_colour(screen[1].colour, FAILURE));
}

// A watcher that cannot be set up is reported, leaves the watcher down and fails the start.
TEST_F(Asset_Watcher_Test, AWatcherThatCannotStartFailsTheStart) {
  ASSERT_TRUE(renderer_init());
  Captured_Log log;
  asset_watcher_file_watcher_init = [](File_Watcher*, File_Change_Callback, void*, const File_Watcher_Settings&) {
    return false;
  };
  EXPECT_FALSE(start_asset_watcher());
  EXPECT_EQ(log.count_containing("Could not initialize the development asset watcher."), 1u);
  EXPECT_FALSE(asset_watcher_running);
  asset_watcher_poll();  // down: nothing to read
}

// A shader saved with a syntax error is announced in red with the compiler's first line, keeps
// its last good pipeline and the pipelines are still rebuilt; fixed, everything compiles again.
TEST_F(Asset_Watcher_Test, AShaderSavedBrokenThenFixedIsRecompiledAndThePipelinesRebuilt) {
  // Every program the reload recompiles has a file (a missing one counts as a failure); the
  // others are the built-ins written out.
  const std::pair<const char*, Builtin_Shader> others[] = {
      {"render_target_quad_d3d12", Builtin_Shader::RENDER_TARGET_QUAD}, {"panel", Builtin_Shader::PANEL},
      {"text", Builtin_Shader::TEXT}, {"fog", Builtin_Shader::FOG}, {"chunk", Builtin_Shader::CHUNK},
      {"line", Builtin_Shader::LINE}};
  for (const auto& [name, which] : others) {
    write_file(root_.path(std::string("data/shaders/") + name + ".hlsl"), std::string(builtin_shader_source(which)));
  }
  const std::string source = root_.path("data/shaders/textured_quad.hlsl");
  write_file(source, solid_shader("1, 0, 0, 1"));
  Captured_Log log(VERBOSE);
  bring_up();
  make_offscreen_target(4, 4, RenderTargetFormat::RGBA8);
  const f32 white[4] = {1, 1, 1, 1};
  // The pixels of the textured-quad pipeline over the whole target (the solid shader ignores the
  // matrices and the texture).
  auto drawn = [&] {
    write_main_quad(0, -1, -1, 1, 1, white);
    u8 uniforms[208] = {};
    std::vector<u8> pixels = draw_offscreen(dx_pipelines.pso_textured_quad_rgba8, uniforms, sizeof uniforms,
                            static_cast<u8>(VertexSource::MAIN), 6, 4);
    return std::vector<u8>(pixels.begin(), pixels.begin() + 4);
  };
  EXPECT_EQ(drawn(), (std::vector<u8>{255, 0, 0, 255}));
  const Shader* shader = get_shader("textured_quad");
  ASSERT_NE(shader, nullptr);
  ASSERT_TRUE(shader->compiled);

  const std::string broken = solid_shader("0, 1, 0, 1") + "float4 oops(PSIn i) : SV_Target { return 1 }\n";
  write_file(source, broken);
  const std::string rebuilt_broken = "Hot reloaded shaders from '" + source + "' (all_compiled=false).";
  ASSERT_TRUE(poll_until([&] { return log.count_containing(rebuilt_broken) > 0; }));
  // The compiler's first line for the same source, from a shader of its own.
  Shader probe;
  probe.path = "data/shaders";
  probe.module_name = "textured_quad";
  probe.vertex_entry = "vertex_main";
  probe.fragment_entry = "fragment_main";
  std::string error;
  ASSERT_FALSE(compile_shader(&probe, &error));
  const std::string first_line = error.substr(0, error.find('\n'));
  ASSERT_FALSE(first_line.empty());
  bool shown = false;
  for (const Screen_Message& m : screen) {
    if (m.text == "Shader 'textured_quad' failed to compile: " + first_line) {
      shown = true;
      EXPECT_TRUE(same_colour(m.colour, FAILURE));
    }
  }
  EXPECT_TRUE(shown) << "no failure message with the compiler's first line: " << first_line;
  EXPECT_EQ(log.count_containing("Shader hot reload: 'textured_quad' failed to compile; keeping its last-good pipeline."),
            1u);
  EXPECT_EQ(screen.front().text, "Asset changed: textured_quad.hlsl");

  screen.clear();
  log.clear();
  write_file(source, solid_shader("0, 0, 1, 1"));
  const std::string rebuilt = "Hot reloaded shaders from '" + source + "' (all_compiled=true).";
  ASSERT_TRUE(poll_until([&] { return log.count_containing(rebuilt) > 0; }));
  ASSERT_EQ(screen.size(), 1u);
  EXPECT_EQ(screen[0].text, "Asset changed: textured_quad.hlsl");
  EXPECT_TRUE(get_shader("textured_quad")->compiled);
  EXPECT_EQ(drawn(), (std::vector<u8>{0, 0, 255, 255})) << "the rebuilt pipeline draws with the new source";
}

}  // namespace asset_watcher_test
