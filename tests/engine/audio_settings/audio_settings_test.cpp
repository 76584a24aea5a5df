// The audio settings file: what loads, what falls back to the defaults and with which line, the
// written text, and a save that cannot finish.
#include "engine/audio_settings/audio_settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "engine/file_io.h"
#include "support/game_root_fixture.h"
#include "support/log_capture.h"

namespace audio_settings_test {

class Audio_Settings_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DATA_HOME", root.path("xdg").c_str(), 1);
    audio_settings_shutdown();
    audio_settings = Audio_Settings{};
    std::filesystem::create_directories(folder());
  }
  void TearDown() override { audio_settings_shutdown(); }

  std::string folder() const { return root.path("xdg/Quorls/Torvane"); }
  std::string path() const { return folder() + "/audio_settings.json"; }

  Temporary_Game_Root root;
};

constexpr const char* INVALID_LINE = "Invalid audio settings at '";

bool same(const Audio_Settings& a, const Audio_Settings& b) {
  return a.version == b.version && a.master_volume == b.master_volume && a.music_volume == b.music_volume;
}

// Each file as the load takes it: as it is, or the defaults with the warning. A missing file
// gives the defaults silently.
TEST_F(Audio_Settings_Test, LoadTakesOnlyValidFiles) {
  struct Case {
    const char* name;
    const char* text;  // null: no file
    bool valid;
    Audio_Settings loaded;
  };
  const Audio_Settings defaults{1, 100, 100};
  const Case cases[] = {
      {"both volumes at their limits", R"({"version": 1, "master_volume": 100, "music_volume": 0})", true, {1, 100, 0}},
      {"other volumes", R"({"version": 1, "master_volume": 35, "music_volume": 70})", true, {1, 35, 70}},
      {"members in another order, an extra one", R"({"music_volume": 5, "extra": 1, "version": 1, "master_volume": 6})",
       true, {1, 6, 5}},
      {"version 2", R"({"version": 2, "master_volume": 50, "music_volume": 50})", false, defaults},
      {"music volume missing", R"({"version": 1, "master_volume": 50})", false, defaults},
      {"version missing", R"({"master_volume": 50, "music_volume": 50})", false, defaults},
      {"master volume 101", R"({"version": 1, "master_volume": 101, "music_volume": 50})", false, defaults},
      {"music volume -1", R"({"version": 1, "master_volume": 50, "music_volume": -1})", false, defaults},
      {"a volume as text", R"({"version": 1, "master_volume": "50", "music_volume": 50})", false, defaults},
      {"not JSON", "master_volume = 50", false, defaults},
      {"empty file", "", false, defaults},
      {"no file", nullptr, true, defaults},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    if (c.text) {
      ASSERT_TRUE(write_entire_file(path(), c.text));
    }
    audio_settings_shutdown();
    Captured_Log log;
    const Audio_Settings loaded = audio_settings_load();
    EXPECT_TRUE(same(loaded, c.loaded));
    EXPECT_TRUE(same(audio_settings, c.loaded));
    EXPECT_EQ(log.count_containing(std::string(INVALID_LINE) + path() + "'; using defaults."), c.valid ? 0u : 1u);
    if (!c.text) {
      EXPECT_TRUE(log.texts().empty());
    }
  }
}

// The file is read once: a later change to it is not seen until the settings are shut down.
TEST_F(Audio_Settings_Test, LoadsOnceUntilShutDown) {
  ASSERT_TRUE(write_entire_file(path(), R"({"version": 1, "master_volume": 10, "music_volume": 20})"));
  EXPECT_EQ(audio_settings_load().master_volume, 10);
  ASSERT_TRUE(write_entire_file(path(), R"({"version": 1, "master_volume": 90, "music_volume": 20})"));
  EXPECT_EQ(audio_settings_load().master_volume, 10);
  audio_settings_shutdown();
  EXPECT_EQ(audio_settings_load().master_volume, 90);
}

// The written file: one object, tab-indented, the three members in order; it loads back. An
// invalid record is refused without a write or a line.
TEST_F(Audio_Settings_Test, SaveWritesTheRecordAndRefusesInvalidOnes) {
  ASSERT_TRUE(audio_settings_save({1, 40, 0}));
  std::string text;
  ASSERT_TRUE(read_entire_file(path(), &text));
  EXPECT_EQ(text, "{\n\t\"version\": 1,\n\t\"master_volume\": 40,\n\t\"music_volume\": 0\n}\n");
  EXPECT_TRUE(same(audio_settings_parse(text).settings, {1, 40, 0}));
  EXPECT_FALSE(std::filesystem::exists(path() + ".partial"));

  Captured_Log log;
  for (const Audio_Settings& invalid : {Audio_Settings{2, 40, 40}, Audio_Settings{1, 101, 40}, Audio_Settings{1, 40, -1}}) {
    EXPECT_FALSE(audio_settings_save(invalid));
  }
  EXPECT_TRUE(log.texts().empty());
  ASSERT_TRUE(read_entire_file(path(), &text));
  EXPECT_TRUE(same(audio_settings_parse(text).settings, {1, 40, 0}));
}

// A save that cannot finish leaves the old file whole: a disk that fills up mid-write (here a
// file-size limit), and a crash after the temporary file was written but before it replaced the
// old one (a temporary file left behind), which the next load ignores and the next save replaces.
TEST_F(Audio_Settings_Test, AnInterruptedSaveKeepsTheOldFile) {
  ASSERT_TRUE(audio_settings_save({1, 30, 60}));
  const std::string old_text = audio_settings_text({1, 30, 60});

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit small = saved;
  small.rlim_cur = 16;  // the new text is longer: its write stops part-way
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  bool saved_ok = true;
  {
    Captured_Log log;
    saved_ok = audio_settings_save({1, 99, 99});
    EXPECT_EQ(log.count_containing("Could not save audio settings to '" + path() + "'."), 1u);
  }
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(sigaction(SIGXFSZ, &previous, nullptr), 0);
  EXPECT_FALSE(saved_ok);
  std::string text;
  ASSERT_TRUE(read_entire_file(path(), &text));
  EXPECT_EQ(text, old_text);

  ASSERT_TRUE(write_entire_file(path() + ".partial", "{\"version\": 1, \"mas"));
  audio_settings_shutdown();
  {
    Captured_Log log;
    EXPECT_TRUE(same(audio_settings_load(), {1, 30, 60}));
    EXPECT_TRUE(log.texts().empty());
  }
  ASSERT_TRUE(audio_settings_save({1, 20, 10}));
  ASSERT_TRUE(read_entire_file(path(), &text));
  EXPECT_EQ(text, audio_settings_text({1, 20, 10}));
  EXPECT_FALSE(std::filesystem::exists(path() + ".partial"));
}

// Without a preferences folder: the warning with SDL's reason, the defaults, saves refused; the
// path is not cached, so the folder is found once it can be.
TEST_F(Audio_Settings_Test, WithoutAPreferencesFolderTheDefaultsStayInMemory) {
  ASSERT_TRUE(write_entire_file(path(), R"({"version": 1, "master_volume": 10, "music_volume": 20})"));
  const std::string home = getenv("HOME") ? getenv("HOME") : "";
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  {
    Captured_Log log;
    EXPECT_TRUE(same(audio_settings_load(), {1, 100, 100}));
    EXPECT_EQ(log.count_containing("SDL_GetPrefPath failed while locating audio settings: "), 1u);
    EXPECT_FALSE(audio_settings_save({1, 50, 50}));
  }
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", root.path("xdg").c_str(), 1);
  EXPECT_EQ(audio_settings_preferences_file(), path());
  audio_settings_shutdown();
  EXPECT_TRUE(same(audio_settings_load(), {1, 10, 20}));
}

}  // namespace audio_settings_test
