// The once-only log of asset substitutes (keys, kinds, threads, the silent case without game
// data), the shader records and the developer panel's text.
#include "engine/renderer/texture/asset_fallback.h"

#include <imgui_internal.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "support/game_root_fixture.h"
#include "support/headless_imgui.h"
#include "support/log_capture.h"

namespace asset_fallback_test {

// The record of reported pairs, the counter and the shader records outlive a single test, so they
// are cleared on both sides of it. The temporary root supplies the data folder without which
// nothing would be logged.
struct Asset_Fallback_Test : ::testing::Test {
  void SetUp() override { asset_fallback_reset(); }
  void TearDown() override {
    asset_fallback_reset();
    clear_shader_fallback_diagnostics();
  }
  Temporary_Game_Root root_;
  Captured_Log log_;
};

// The key hashes kind and name back to back with no separator, so ("ab", "c") and ("a", "bc")
// share one key and the second report is swallowed. Two empty strings leave the hash at its FNV-1a
// starting value.
TEST_F(Asset_Fallback_Test, OnePairLogsOnceWhateverSplitsItsBytes) {
  EXPECT_EQ(asset_fallback_log_key("ab", "c"), asset_fallback_log_key("a", "bc"));
  EXPECT_EQ(asset_fallback_log_key("", ""), 0xcbf29ce484222325ull);
  EXPECT_EQ(asset_fallback_log_key("a", ""), 0xaf63dc4c8601ec8cull);  // FNV-1a 64 of "a"
  log_asset_fallback_once("ab", "c", "x");
  log_asset_fallback_once("a", "bc", "x");
  log_asset_fallback_once("texture", "oak", "__missing_texture", "exists=false, stbi=can't fopen");
  log_asset_fallback_once("texture sheet", "oak", "__missing_texture");
  log_asset_fallback_once("texture", "oak", "__missing_texture");
  // Five reports, three keys: the second repeats the first one's bytes, and the last repeats
  // "texture" and "oak". The detail text is not part of the key, so leaving it out does not make a
  // new report.
  EXPECT_EQ(asset_fallback_count(), 3);
  std::vector<std::string> texts = log_.texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_NE(texts[0].find("Missing ab 'c'; using fallback 'x'."), std::string::npos);
  EXPECT_NE(texts[1].find("Missing texture 'oak'; using fallback '__missing_texture' (exists=false, stbi=can't fopen)."),
            std::string::npos);
  EXPECT_NE(texts[2].find("Missing texture sheet 'oak'; using fallback '__missing_texture'."), std::string::npos);
}

// 8 threads × 200 rounds make 1600 identical reports. Checking the key and recording it must be
// one step under contention, or two threads could both find it new and log it twice.
TEST_F(Asset_Fallback_Test, OneReportFromManyThreadsAtOnceIsLoggedAndCountedOnce) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([] {
      for (int round = 0; round < 200; round++) log_asset_fallback_once("texture cell", "trees.oak", "__missing_cell");
    });
  }
  // The count and the log are read after every thread has ended, so no report can still be on its
  // way.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(asset_fallback_count(), 1);
  EXPECT_EQ(log_.count_containing("Missing texture cell 'trees.oak'"), 1u);
}

// The data folder is looked for when the report is made, so removing it after the fixture is up is
// enough. The report is not counted either.
TEST_F(Asset_Fallback_Test, WithoutGameDataNothingIsLogged) {
  std::filesystem::remove_all(root_.path("data"));
  log_asset_fallback_once("texture", "rock", "__missing_texture");
  EXPECT_EQ(asset_fallback_count(), 0);
  EXPECT_TRUE(log_.texts().empty());
}

// The panel's text as Dear ImGui's capture of one frame gives it.
std::string panel_text() {
  // Each call builds and destroys its own context, so no window or log state carries over from one
  // panel text to the next.
  ImGuiContext* context = create_headless_imgui_context();
  ImGui::NewFrame();
  ImGui::Begin("Diagnostics");
  ImGui::LogToBuffer();
  render_asset_diagnostics_panel();
  // Copied before LogFinish, which empties the buffer.
  std::string text = GImGui->LogBuffer.c_str();
  ImGui::LogFinish();
  ImGui::End();
  ImGui::EndFrame();
  ImGui::DestroyContext(context);
  return text;
}

TEST_F(Asset_Fallback_Test, PanelShowsCountsLegendAndShaderRecords) {
  EXPECT_NE(panel_text().find("No asset or shader fallbacks recorded."), std::string::npos);

  log_asset_fallback_once("texture", "rock", "__missing_texture");
  std::string assets_only = panel_text();
  EXPECT_NE(assets_only.find("Asset fallbacks: 1"), std::string::npos) << assets_only;
  EXPECT_NE(assets_only.find("Shader fallbacks: 0"), std::string::npos);
  EXPECT_NE(assets_only.find("Fallback Colors"), std::string::npos);
  EXPECT_NE(assets_only.find("UI cyan | sprites pink | terrain green | fonts yellow"), std::string::npos);
  EXPECT_NE(assets_only.find("art orange | data blue | generic magenta"), std::string::npos);
  // The "Shaders" heading belongs to the record list and appears once there is a record. The
  // counter line above reads "Shader fallbacks", so it does not match this search.
  EXPECT_EQ(assets_only.find("Shaders"), std::string::npos);

  // The last argument tells whether the substitute shader compiled, and selects "fallback
  // compiled" or "fallback failed" in the panel.
  record_shader_fallback("terrain", "terrain.hlsl", true);
  record_shader_fallback("fog", "fog.hlsl", false);
  EXPECT_EQ(shader_fallback_count(), 2);
  std::string with_shaders = panel_text();
  EXPECT_NE(with_shaders.find("Shader fallbacks: 2"), std::string::npos);
  size_t first = with_shaders.find("terrain: terrain.hlsl fallback compiled");
  size_t second = with_shaders.find("fog: fog.hlsl fallback failed");
  ASSERT_NE(first, std::string::npos) << with_shaders;
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second) << "in the order recorded";

  // Asset and shader records are kept apart and cleared by separate calls; the empty message needs
  // both to be gone.
  clear_shader_fallback_diagnostics();
  asset_fallback_reset();
  EXPECT_NE(panel_text().find("No asset or shader fallbacks recorded."), std::string::npos);
}

}  // namespace asset_fallback_test
