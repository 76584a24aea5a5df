#pragma once
// GPU text set up on the test display: the renderer started in a temporary game root that holds
// Debian's copy of the client's font, linked where the client looks for it; or the font alone,
// without a display, for command lists whose texts are measured.
#include <hb.h>

#include <filesystem>
#include <string>

#include "engine/graphics/graphics_fixture.h"
#include "engine/renderer/gpu_text/gpu_text.h"
#include "engine/renderer/renderer.h"
#include "engine/renderer/shader.h"
#include "engine/startup.h"
#include "support/game_root_fixture.h"

constexpr const char* DEBIAN_VOLLKORN_REGULAR = "/usr/share/fonts/truetype/vollkorn/Vollkorn-Regular.ttf";

inline void link_gpu_text_font(const Temporary_Game_Root& root) {
  namespace fs = std::filesystem;
  const fs::path font = root.path(std::string(GPU_TEXT_FONT_PATH));
  fs::create_directories(font.parent_path());
  fs::create_symlink(DEBIAN_VOLLKORN_REGULAR, font);
}

// The font's glyph for a character (0 when it has none).
inline u32 gpu_text_glyph_of(char32_t character) {
  hb_codepoint_t glyph = 0;
  hb_font_get_nominal_glyph(gpu_text.font, character, &glyph);
  return glyph;
}

class Gpu_Text_Test : public Graphics_Test {
 protected:
  void SetUp() override {
    saved_phase_ = startup_phase.load();
    startup_phase = Startup_Phase::INITIALIZING;
    link_gpu_text_font(root_);
    // The shader caches go into this test's game root.
    reset_shader_manager_for_testing();
    Graphics_Test::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(renderer_init());
    ASSERT_TRUE(dx_gpu_text_ready()) << "GPU text did not come up";
  }
  void TearDown() override {
    dx_gpu_text_set_atlas_cap_for_testing(0);
    renderer_deinit();
    startup_phase = saved_phase_;
    Graphics_Test::TearDown();
  }

  Startup_Phase saved_phase_ = Startup_Phase::START;
  Temporary_Game_Root root_;  // the font, and no data/shaders: the pipelines' built-in sources
};

// GPU text's font opened without a window or device and marked ready: measuring uses the font's
// real extents and advances and text commands queue, so a command list carries the positions its
// texts really get. Nothing may be encoded while it is up: there is no atlas and no pipeline.
class Gpu_Text_Font_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    link_gpu_text_font(root_);
    ASSERT_TRUE(dx_gpu_text_open_font());
    gpu_text.ready = true;
  }
  void TearDown() override {
    gpu_text.ready = false;
    dx_gpu_text_close_font();
  }

  Temporary_Game_Root root_;
};
