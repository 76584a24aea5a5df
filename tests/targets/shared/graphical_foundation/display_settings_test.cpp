/*
 * Checks the stored display settings and the values derived from them: what a settings file may
 * contain, how the first window completes or overrides it, how a save replaces it, and how size
 * lists and window positions are computed. The load tests write a file, let the settings code read
 * it and then compare both the returned record and display_state. Expected sizes are computed from
 * the test display's usable area where they depend on it. The list test replaces the source of
 * display modes with fakes, so its results do not depend on the modes of the real display.
 */
#include "targets/shared/graphical_foundation/display_settings.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/file_io.h"
#include "support/log_capture.h"
#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/platform_fixture.h"
#include "targets/shared/graphical_foundation/window.h"

namespace display_settings_test {

// Fills the placeholders in order into one line of JSON. It checks nothing, so tests can write
// values that display_settings_save() would refuse.
std::string settings_file(const char* mode, Window_Size windowed, Window_Size game) {
  return tprint(R"({"mode": "%", "windowed_size": {"width": %, "height": %}, "game_resolution": {"width": %, "height": %}})",
                mode, windowed.width, windowed.height, game.width, game.height);
}

// The beginning of the warning, up to the path; on its own it also serves to check that no such
// warning was logged.
constexpr const char* INVALID_LINE = "Invalid display settings at '";

TEST_F(Platform_Test, SettingsFileLoadsOnlyWithinTheLimits) {
  Display_Rect usable;
  ASSERT_TRUE(display_settings_get_usable_bounds(0, &usable)) << "the test display has no usable area";
  // The test display's size is not fixed, so the clamped result is computed and not written out.
  const Window_Size usable_size = {usable.w, usable.h};
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
    Window_Size windowed;  // after load, clamped
    Window_Size game;
  };
  // The limits are tried from both sides: 8192x4320 loads, while 8193 columns or 4321 rows do not;
  // 32768 loads and is clamped, 32769 is rejected. A game resolution of 0x0 means not chosen, but
  // a single zero, as in 0x600, is invalid.
  const Case cases[] = {
      {"game resolution not chosen", settings_file("WINDOWED", {800, 600}, {0, 0}), true, {800, 600}, {0, 0}},
      {"largest game resolution", settings_file("WINDOWED", {800, 600}, {8192, 4320}), true, {800, 600}, {8192, 4320}},
      {"one row too many", settings_file("WINDOWED", {800, 600}, {8192, 4321}), false, {}, {}},
      {"one column too wide", settings_file("WINDOWED", {800, 600}, {8193, 1}), false, {}, {}},
      {"half a game resolution", settings_file("WINDOWED", {800, 600}, {0, 600}), false, {}, {}},
      {"widest windowed size, clamped to the display", settings_file("WINDOWED", {32768, 32768}, {0, 0}), true,
       usable_size, {0, 0}},
      {"windowed size too wide", settings_file("WINDOWED", {32769, 600}, {0, 0}), false, {}, {}},
      {"windowed size of zero", settings_file("WINDOWED", {0, 0}, {0, 0}), false, {}, {}},
      {"unknown mode", settings_file("SIDEWAYS", {800, 600}, {0, 0}), false, {}, {}},
      {"not JSON", "mode = windowed", false, {}, {}},
      {"empty file", "", false, {}, {}},
  };
  // The fallback size is clamped as well, so a display smaller than 1920x1080 gets a smaller
  // default.
  const Window_Size defaults = display_settings_clamp_size({1920, 1080}, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_entire_file(settings_path(), c.text));
    Captured_Log log;
    Display_Settings loaded = display_settings_load_before_window();
    // The first placeholder takes INVALID_LINE and the second the path; the quote after them
    // closes the one that INVALID_LINE opens.
    EXPECT_EQ(log.count_containing(tprint("%%'; using windowed defaults.", INVALID_LINE, settings_path())),
              c.accepted ? 0u : 1u);
    EXPECT_EQ(loaded.mode, WINDOW_MODE::WINDOWED);
    // One bad field discards the whole file: with 8192x4321 as game resolution, the valid 800x600
    // is not used either.
    EXPECT_EQ(loaded.windowed_size, c.accepted ? c.windowed : defaults);
    EXPECT_EQ(loaded.game_resolution, (c.accepted ? c.game : Window_Size{0, 0}));
    // Loading also fills display_state, before any window exists.
    EXPECT_EQ(display_state.current.windowed_size, loaded.windowed_size);
    EXPECT_EQ(display_state.logical_width, loaded.windowed_size.width);
  }
}

// A missing file is a normal first start and must stay silent, unlike a broken one. The test
// writes no file, so the path from the fixture must not name one yet.
TEST_F(Platform_Test, NoSettingsFileMeansWindowedDefaultsWithoutAWarning) {
  Captured_Log log;
  Display_Settings loaded = display_settings_load_before_window();
  EXPECT_EQ(log.count_containing(INVALID_LINE), 0u);
  EXPECT_EQ(loaded.mode, WINDOW_MODE::WINDOWED);
  EXPECT_EQ(loaded.windowed_size, display_settings_clamp_size({1920, 1080}, 0));
  EXPECT_EQ(loaded.game_resolution, (Window_Size{0, 0}));
}

TEST_F(Platform_Test, TheFirstFramebufferBecomesTheUnchosenGameResolution) {
  // The size 0x0 leaves the choice open, so the framebuffer of the real window decides.
  open_window(settings_file("WINDOWED", {800, 600}, {0, 0}));
  EXPECT_EQ(display_state.current.game_resolution,
            (Window_Size{window_metrics.framebuffer_width, window_metrics.framebuffer_height}));
  EXPECT_TRUE(display_state.display_initialized);
  EXPECT_TRUE(display_state.last_windowed_placement.valid);

  Display_Settings chosen = display_state.current;
  chosen.game_resolution = {0, 0};
  Captured_Log log;
  // A framebuffer that stands in for the choice must keep to the same limits; 8193 is one column
  // too many, and the start fails instead of clamping it.
  EXPECT_FALSE(display_settings_after_window_created(chosen, {8193, 600}, false));
  EXPECT_EQ(log.count_containing("Initial framebuffer 8193x600 is outside the supported game-resolution range."), 1u);
}

TEST_F(Platform_Test, ARefusedBorderlessWindowRunsWindowedAndLeavesTheFileAlone) {
  std::string saved = settings_file("FULLSCREEN_BORDERLESS", {1024, 768}, {1280, 720});
  // Must be set before open_window(), which creates the window.
  window_refuse_borderless_for_testing = true;
  Captured_Log log;
  open_window(saved);
  EXPECT_EQ(log.count_containing("SDL_CreateWindow borderless failed: "), 1u);
  EXPECT_EQ(log.count_containing("Saved borderless mode could not be created; running windowed for this session."), 1u);
  EXPECT_EQ(SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN, 0u);
  EXPECT_EQ(display_state.current.mode, WINDOW_MODE::WINDOWED);
  EXPECT_EQ(display_state.current.game_resolution, (Window_Size{1280, 720}));
  std::string after;
  ASSERT_TRUE(read_entire_file(settings_path(), &after));
  // The session runs windowed but the file still says borderless, so the saved choice outlives the
  // failure.
  EXPECT_EQ(after, saved);
}

TEST_F(Platform_Test, SaveWritesTheTabIndentedRecordAndReadsBackTheSame) {
  Display_Settings settings{WINDOW_MODE::FULLSCREEN_BORDERLESS, {1600, 900}, {1280, 720}};
  ASSERT_TRUE(display_settings_save(settings));
  std::string text;
  ASSERT_TRUE(read_entire_file(settings_path(), &text));
  // Compared byte for byte: tabs, the order of the fields and the closing newline are part of the
  // format.
  EXPECT_EQ(text,
            "{\n\t\"mode\": \"FULLSCREEN_BORDERLESS\",\n\t\"windowed_size\": {\n\t\t\"width\": 1600,\n\t\t\"height\": "
            "900\n\t},\n\t\"game_resolution\": {\n\t\t\"width\": 1280,\n\t\t\"height\": 720\n\t}\n}\n");
  Display_Settings_Parse parsed = display_settings_parse(text);
  ASSERT_TRUE(parsed.ok);
  EXPECT_EQ(parsed.settings.mode, settings.mode);
  EXPECT_EQ(parsed.settings.windowed_size, settings.windowed_size);
  EXPECT_EQ(parsed.settings.game_resolution, settings.game_resolution);

  Captured_Log log;
  // The unchosen 0x0 is accepted when loading but not when saving; it has to be resolved first.
  EXPECT_FALSE(display_settings_save({WINDOW_MODE::WINDOWED, {1600, 900}, {0, 0}}));
  EXPECT_EQ(log.count_containing("Refusing to save invalid or unresolved display settings."), 1u);
  ASSERT_TRUE(read_entire_file(settings_path(), &text));
  EXPECT_TRUE(display_settings_parse(text).ok) << "a refused save must not touch the file";
}

// The file is replaced whole: a longer old file leaves no tail behind, and a save that cannot
// write leaves the old file as it was.
TEST_F(Platform_Test, SaveReplacesTheFileWholeOrNotAtAll) {
  std::string path = settings_path();
  // The 4096 spaces make the old file longer than the new text, so writing over it in place would
  // leave a tail.
  std::string old_text = settings_file("WINDOWED", {800, 600}, {640, 480}) + std::string(4096, ' ');
  ASSERT_TRUE(write_entire_file(path, old_text));
  Display_Settings settings{WINDOW_MODE::WINDOWED, {1024, 768}, {1024, 768}};
  ASSERT_TRUE(display_settings_save(settings));
  std::string text;
  ASSERT_TRUE(read_entire_file(path, &text));
  EXPECT_EQ(text, display_settings_text(settings));
  // The new text goes through this neighbouring file, which must be gone once the save has
  // succeeded.
  EXPECT_FALSE(std::filesystem::exists(path + ".partial"));

  // The partial file cannot be created: the save fails before the old file is touched.
  ASSERT_TRUE(std::filesystem::create_directory(path + ".partial"));
  Captured_Log log;
  EXPECT_FALSE(display_settings_save({WINDOW_MODE::WINDOWED, {640, 480}, {640, 480}}));
  EXPECT_EQ(log.count_containing(tprint("Could not save display settings to '%'.", path)), 1u);
  ASSERT_TRUE(read_entire_file(path, &text));
  // The file still holds the earlier save of 1024x768, not the refused 640x480.
  EXPECT_EQ(text, display_settings_text(settings));
}

namespace {
std::vector<Display_Mode> fake_modes;
bool fake_desktop_known = false;
Display_Mode fake_desktop;
// The mode is written even when the desktop counts as unknown; the return value is what tells the
// caller whether to use it.
bool fake_desktop_mode(u32, Display_Mode* mode) {
  *mode = fake_desktop;
  return fake_desktop_known;
}
void fake_fullscreen_modes(u32, std::vector<Display_Mode>* modes) { *modes = fake_modes; }
}  // namespace

TEST_F(Platform_Test, SizeListsComeSortedByAreaWithoutRepeats) {
  display_mode_source = {fake_desktop_mode, fake_fullscreen_modes};
  Display_Rect usable;
  ASSERT_TRUE(display_settings_get_usable_bounds(0, &usable));
  // The rows expect windowed sizes up to 1600 wide and 1024 high, which must fit the display or
  // they would be missing from the list.
  ASSERT_GE(usable.w, 1600);
  ASSERT_GE(usable.h, 1024);
  struct Case {
    const char* name;
    bool desktop_known;
    Display_Mode desktop;
    std::vector<Display_Mode> modes;
    Window_Size windowed;  // current windowed size
    Window_Size game;      // current game resolution
    std::vector<Window_Size> windowed_list;
    std::vector<Window_Size> game_list;
  };
  // Area decides the order: 1600 x 800 is 1,280,000 and 1280 x 1024 is 1,310,720, so the wider
  // size comes first. A density of 2 turns 800x600 into 1600x1200 for the game list and leaves the
  // windowed size alone. With no usable windowed size the list falls back to 1920x1080, while the
  // game list may stay empty.
  const Case cases[] = {
      {"area orders 1280 x 1024 after 1600 x 800",
       true,
       {1600, 800, 1},
       {{1600, 800, 1}, {1280, 1024, 1}, {800, 600, 1}},
       {0, 0},
       {0, 0},
       {{800, 600}, {1600, 800}, {1280, 1024}},
       {{800, 600}, {1600, 800}, {1280, 1024}}},
      {"no modes and no current size", false, {}, {}, {0, 0}, {0, 0}, {{1920, 1080}}, {}},
      {"modes that repeat the desktop",
       true,
       {1024, 768, 1},
       {{1024, 768, 1}, {1024, 768, 1}},
       {0, 0},
       {0, 0},
       {{1024, 768}},
       {{1024, 768}}},
      {"pixel density doubles the game resolution; current sizes join",
       true,
       {800, 600, 2},
       {},
       {700, 500},
       {320, 200},
       {{700, 500}, {800, 600}},
       {{320, 200}, {1600, 1200}}},
      {"windowed sizes stay within the usable area",
       true,
       {usable.w + 1, usable.h, 1},
       {},
       {0, 0},
       {0, 0},
       {{1920, 1080}},
       {{usable.w + 1, usable.h}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_desktop_known = c.desktop_known;
    fake_desktop = c.desktop;
    fake_modes = c.modes;
    // The refresh reads the current sizes from here and adds them to the lists; 0x0 adds nothing.
    display_state.current.windowed_size = c.windowed;
    display_state.current.game_resolution = c.game;
    u64 revision = display_state.windowed_sizes_revision;
    display_settings_refresh_resolutions();
    EXPECT_EQ(display_state.windowed_sizes, c.windowed_list);
    EXPECT_EQ(display_state.game_resolutions, c.game_list);
    EXPECT_EQ(display_state.windowed_sizes_revision, revision + 1);
    // Compared with the windowed list's old revision, so the two counters must be equal before the
    // refresh.
    EXPECT_EQ(display_state.game_resolutions_revision, revision + 1);
    for (size_t i = 0; i < c.windowed_list.size(); i++) {
      EXPECT_EQ(display_windowed_size_index(c.windowed_list[i]), static_cast<s64>(i));
    }
    for (size_t i = 0; i < c.game_list.size(); i++) {
      EXPECT_EQ(display_game_resolution_index(c.game_list[i]), static_cast<s64>(i));
    }
    EXPECT_EQ(display_game_resolution_index({1, 1}), -1);
  }
}

TEST_F(Platform_Test, APositionKeepsTheWindowInsideTheUsableArea) {
  Display_Rect b;
  ASSERT_TRUE(display_settings_get_usable_bounds(0, &b));
  struct Case {
    const char* name;
    Window_Placement placement;
    Window_Size size;
    s32 x, y;
  };
  // In the second row the centre is 200 from the corner, so a window of 100 starts at 200 - 50 =
  // 150. In the third the centre lies on the far corner and the window would reach 50 past it, so
  // it is pushed back to end there. A window larger than the area cannot fit and takes the area's
  // own corner.
  const Case cases[] = {
      {"no placement: centred", {}, {b.w / 2, b.h / 2}, b.x + (b.w - b.w / 2) / 2, b.y + (b.h - b.h / 2) / 2},
      {"keeps the placement's centre", {b.x + 100, b.y + 100, 200, 200, 1, true}, {100, 100}, b.x + 150, b.y + 150},
      {"pushed back from the far edge", {b.x + b.w - 50, b.y + b.h - 50, 100, 100, 1, true}, {100, 100},
       b.x + b.w - 100, b.y + b.h - 100},
      {"larger than the area: at its corner", {b.x - 500, b.y - 500, 10, 10, 1, true}, {b.w + 10, b.h + 10}, b.x,
       b.y},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window_Position p = display_settings_clamped_position(c.placement, c.size, 0);
    EXPECT_EQ(p.x, c.x);
    EXPECT_EQ(p.y, c.y);
  }
}

}  // namespace display_settings_test
