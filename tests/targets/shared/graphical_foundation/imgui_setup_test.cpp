/*
 * Checks how Dear ImGui is set up and taken down here: style scale and colours, the fallback font,
 * when font bytes may be released, the layout file at shutdown, and the zeroing of freed memory.
 * Tests on the fixture start with a fresh headless context and compare the library's global style,
 * font and log state after a call. The last two tests make their own context, because one chooses
 * how it is destroyed and the other must swap the allocator functions before it exists.
 */
#include "targets/shared/graphical_foundation/imgui_setup.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/memory.h"
#include "engine/paths.h"
#include "engine/renderer/colourspace.h"
#include "support/game_root_fixture.h"
#include "support/log_capture.h"
#include "support/headless_imgui.h"
#include "engine/renderer/texture/asset_fallback.h"
#include "engine/imguiui/imgui_input_text.h"
#include "targets/shared/graphical_foundation/secure_allocator.h"

namespace imgui_setup_test {

// A Dear ImGui context with its fonts built, no layout file, destroyed with the fixture.
class Imgui_Context_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    create_headless_imgui_context();
  }
  void TearDown() override {
    // A test may already have destroyed the context itself. Where one is left it goes first, since
    // the font bytes are not released while a context lives.
    if (ImGui::GetCurrentContext()) ImGui::DestroyContext();
    imgui_release_font_assets();
  }
};

TEST_F(Imgui_Context_Test, ScaleIsAppliedToTheUnscaledStyleAndZeroMeansOne) {
  struct Case {
    f32 scale;
    f32 applied;
  };
  // The repeated 2 catches compounding: WindowPadding.x must be 24 both times, where scaling the
  // already scaled style would give 48. Zero and negative scales count as 1, so the last case
  // starts from 12 again and gives 18.
  const Case cases[] = {{2, 2}, {2, 2}, {0, 1}, {-3, 1}, {1.5f, 1.5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    apply_imgui_scale(c.scale);
    const ImGuiStyle& style = ImGui::GetStyle();
    EXPECT_FLOAT_EQ(style.WindowPadding.x, 12 * c.applied) << "scaling must not compound";
    EXPECT_FLOAT_EQ(style.ItemSpacing.y, 6 * c.applied);
    EXPECT_FLOAT_EQ(style.ScrollbarSize, 14 * c.applied);
    EXPECT_FLOAT_EQ(ImGui::GetIO().FontGlobalScale, c.applied);
  }
}

TEST_F(Imgui_Context_Test, StyleColoursAreConvertedToLinearEveryOne) {
  imgui_apply_default_style();
  const ImVec4* colours = ImGui::GetStyle().Colors;
  // A colour of the light style: red, green and blue converted, alpha kept.
  EXPECT_FLOAT_EQ(colours[ImGuiCol_Text].x, srgb_to_linear(0.12f));
  EXPECT_FLOAT_EQ(colours[ImGuiCol_TitleBgCollapsed].y, srgb_to_linear(0.92f));
  EXPECT_FLOAT_EQ(colours[ImGuiCol_TitleBgCollapsed].w, 0.75f);
  EXPECT_FLOAT_EQ(colours[ImGuiCol_Button].z, srgb_to_linear(0.59f));
  EXPECT_FLOAT_EQ(colours[ImGuiCol_Button].w, 0.08f);
  // A colour the light style leaves at the library's value is converted too.
  ImGuiStyle library;
  EXPECT_FLOAT_EQ(colours[ImGuiCol_ResizeGrip].x, srgb_to_linear(library.Colors[ImGuiCol_ResizeGrip].x));
  EXPECT_FLOAT_EQ(colours[ImGuiCol_ResizeGrip].w, library.Colors[ImGuiCol_ResizeGrip].w);
  EXPECT_FLOAT_EQ(ImGui::GetStyle().WindowRounding, 2);
  EXPECT_FLOAT_EQ(ImGui::GetStyle().CellPadding.x, 6);
}

TEST_F(Imgui_Context_Test, AMissingUiFontFallsBackToTheBuiltInFontAndSaysSoOnce) {
  Temporary_Game_Root root;
  asset_fallback_reset();
  Captured_Log log;
  EXPECT_FALSE(imgui_apply_vollkorn());
  EXPECT_FALSE(imgui_apply_vollkorn());
  std::string path = data_path("data/fonts/Vollkorn/static/Vollkorn-Regular.ttf");
  EXPECT_EQ(log.count_containing(tprint("Missing font '%'; using fallback '<ImGui built-in>'.", path)), 1u);
  // The broader count also rules out a report under another path, and the second call adds none.
  EXPECT_EQ(log.count_containing("Missing font"), 1u);
  ASSERT_NE(ImGui::GetIO().Fonts->Fonts.Size, 0);
  EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 1) << "only the built-in font";
  asset_fallback_reset();
}

TEST_F(Imgui_Context_Test, FontBytesStayWhileAContextLives) {
  Captured_Log log;
  // The fixture's context is still alive, so this call must be refused and logged.
  imgui_release_font_assets();
  EXPECT_EQ(log.count_containing("ImGui: refusing to release font bytes while a context is still alive."), 1u);
  ImGui::DestroyContext();
  EXPECT_FALSE(imgui_apply_vollkorn());
  EXPECT_EQ(log.count_containing("ImGui: cannot apply Vollkorn without a current context."), 1u);
  // With the context gone the release goes through, so the refusal count stays at 1.
  imgui_release_font_assets();
  EXPECT_EQ(log.count_containing("refusing to release"), 1u);
}

// The library writes its layout file when its context goes; shutting down without saving must
// stop it.
TEST(Imgui_Shutdown, WithoutSaveTheLayoutFileIsNotWritten) {
  Temporary_Game_Root root;
  std::string ini = root.path("imgui.ini");
  // The first pass is the control: it shows that the library does write the file, so its absence
  // in the second pass means something.
  for (bool through_shutdown : {false, true}) {
    SCOPED_TRACE(through_shutdown ? "shutdown_imgui(false)" : "the library's own destroy");
    // The first pass leaves a file behind, which would fail the second.
    std::filesystem::remove(ini);
    create_headless_imgui_context();
    // The library keeps only this pointer, so the string must outlive the context.
    ImGui::GetIO().IniFilename = ini.c_str();
    // Without a frame begun the library has no loaded settings and would skip the save in both
    // passes.
    ImGui::NewFrame();
    ImGui::Begin("Loading");
    ImGui::End();
    ImGui::Render();
    if (through_shutdown) {
      shutdown_imgui(false);
    } else {
      ImGui::DestroyContext();
    }
    EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
    EXPECT_EQ(std::filesystem::exists(ini), !through_shutdown);
  }
}

namespace {
struct Counted_Blocks {
  s64 allocated = 0;
  s64 released = 0;
  s64 released_dirty = 0;
};
Counted_Blocks counted;

void* counting_allocate(void*, size_t size, size_t) { return counted.allocated++, std::malloc(size); }
// The bytes are scanned before the block is handed back, and a block counts as dirty once however
// many bytes are left. Dear ImGui's free callback carries no size, so the size has to come from
// the secure functions.
void counting_release(void*, void* memory, size_t size) {
  counted.released++;
  const unsigned char* bytes = static_cast<const unsigned char*>(memory);
  for (size_t i = 0; i < size; i++) {
    if (bytes[i] != 0) {
      counted.released_dirty++;
      break;
    }
  }
  std::free(memory);
}
}  // namespace

// Everything the library frees went through the secure functions: zero-filled, header included.
TEST(Imgui_Secure_Allocator, EveryBlockTheLibraryFreesIsZeroed) {
  ImGuiMemAllocFunc saved_alloc = nullptr;
  ImGuiMemFreeFunc saved_free = nullptr;
  void* saved_data = nullptr;
  ImGui::GetAllocatorFunctions(&saved_alloc, &saved_free, &saved_data);
  counted = {};
  static const Allocator counting = {counting_allocate, nullptr, counting_release, nullptr};
  // Set before the context is created, so that each of its blocks is allocated and freed by the
  // same pair.
  ImGui::SetAllocatorFunctions(secure_allocator_alloc, secure_allocator_free, const_cast<Allocator*>(&counting));

  create_headless_imgui_context();
  std::string password = "correct horse battery staple";
  // Frame 0 asks for keyboard focus; frames 1 to 3 each type one 'x' into the password field.
  for (int frame = 0; frame < 4; frame++) {
    if (frame > 0) ImGui::GetIO().AddInputCharacter('x');
    ImGui::NewFrame();
    ImGui::Begin("Login");
    if (frame == 0) ImGui::SetKeyboardFocusHere();
    InputText("password", &password, ImGuiInputTextFlags_Password, nullptr, nullptr, true);
    ImGui::End();
    ImGui::Render();
  }
  // Must come before the saved functions return, or the remaining blocks would be freed by the
  // wrong ones.
  ImGui::DestroyContext();
  ImGui::SetAllocatorFunctions(saved_alloc, saved_free, saved_data);

  // Without this, a run that bypassed the counting allocator would pass the next two checks with
  // zeros.
  EXPECT_GT(counted.allocated, 0);
  EXPECT_EQ(counted.released, counted.allocated);
  EXPECT_EQ(counted.released_dirty, 0);
}

}  // namespace imgui_setup_test
