// The client's music on SDL's disk driver, whose output file holds exactly what the mixer made:
// start-up and its lines, silence while paused, Play and Pause, the volumes with their clamps
// and saves, the failure paths and their lines, and what the output needs of the machine.
#include "engine/audio/audio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/audio_result_print.h"
#include "engine/audio_settings/audio_settings.h"
#include "engine/file_io.h"
#include "support/audio_content/audio_content.h"
#include "support/game_root_fixture.h"
#include "support/log_capture.h"

namespace audio_test {

using R = Audio_Result;

class Audio_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The preferences folder (audio_settings.json) under the test's root, never the user's own.
    setenv("XDG_DATA_HOME", root.path("xdg").c_str(), 1);
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", output_path().c_str(), 1);
    // A device buffer every 5 ms, about four times faster than it would play.
    setenv("SDL_DISKAUDIODELAY", "5", 1);
    audio_state = Audio_State{};
    audio_settings_shutdown();
  }
  void TearDown() override {
    audio_shutdown();
    audio_state = Audio_State{};
    studio_inject_result("", R::FMOD_OK);
    unsetenv("SDL_AUDIODRIVER");
  }

  std::string output_path() const { return root.path("mix.raw"); }
  std::string settings_path() const { return root.path("xdg/Quorls/Torvane/audio_settings.json"); }

  void start_music() {
    ASSERT_TRUE(write_music_content(root.root()));
    ASSERT_TRUE(audio_init());
    ASSERT_TRUE(audio_load_content());
  }

  // The next `frames` frames (left channel) the device plays once everything mixed before this
  // call has reached the file: two mixes after now, the first of which may have begun before.
  std::vector<f32> output_from_now(s64 frames) {
    const s64 mixed = studio_system_mixed_frames(audio_state.system);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (studio_system_mixed_frames(audio_state.system) < mixed + 2 * 1024) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the mixer did not run";
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const s64 frame_bytes = sizeof(f32) * 2;
    const s64 start = static_cast<s64>(std::filesystem::file_size(output_path())) / frame_bytes;
    while (static_cast<s64>(std::filesystem::file_size(output_path())) < (start + frames) * frame_bytes) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the output did not grow";
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::string bytes;
    EXPECT_TRUE(read_entire_file(output_path(), &bytes));
    std::vector<f32> left(static_cast<size_t>(frames));
    const auto* samples = reinterpret_cast<const f32*>(bytes.data()) + start * 2;
    for (s64 n = 0; n < frames; n++) left[static_cast<size_t>(n)] = samples[n * 2];
    return left;
  }

  Temporary_Game_Root root;
};

f32 rms(const std::vector<f32>& samples) {
  f64 sum = 0;
  for (f32 s : samples) sum += f64{s} * s;
  return samples.empty() ? -1 : static_cast<f32>(std::sqrt(sum / static_cast<f64>(samples.size())));
}

bool silent(const std::vector<f32>& samples) {
  if (samples.empty()) return false;
  for (f32 s : samples) {
    if (s != 0) return false;
  }
  return true;
}

s64 socket_count() {
  s64 sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string().starts_with("socket:")) sockets++;
  }
  return sockets;
}

constexpr s64 CAPTURE = 4096;

// Start-up logs the system's and the content's lines; the music starts paused, so the device
// plays silence until Play. Both tracks (0.25 each, 440 and 660 Hz) then sound at their summed
// level, scaled by the music volume; master 0 silences everything; Pause is silent again. No
// socket is opened on the way.
TEST_F(Audio_Test, StartsPausedThenPlaysAtTheVolumesAndPausesAgain) {
  const s64 sockets_before = socket_count();
  Captured_Log log;
  start_music();
  const std::vector<std::string> lines = log.texts();
  EXPECT_EQ(log.count_containing("FMOD Studio initialized (header version 131860, build 164239)."), 1u);
  EXPECT_EQ(log.count_containing("FMOD Master bank loaded from " + root.path("data/banks/Desktop/Master.bank") + "."),
            1u);
  EXPECT_EQ(log.count_containing("FMOD Master strings bank loaded from " +
                                 root.path("data/banks/Desktop/Master.strings.bank") + "."),
            1u);
  EXPECT_EQ(log.count_containing("FMOD startup event started: event:/Music/Test Timeline."), 1u);
  EXPECT_EQ(log.count_containing("FMOD startup event started: event:/Music/Test Action."), 1u);
  EXPECT_EQ(log.count_containing("Live Update"), 0u) << "there is no live-update listener";
  EXPECT_TRUE(audio_state.music_paused);

  ASSERT_TRUE(audio_update());
  EXPECT_TRUE(silent(output_from_now(CAPTURE)));

  ASSERT_TRUE(audio_set_music_paused(false));
  const f32 full = rms(output_from_now(CAPTURE));
  EXPECT_NEAR(full, 0.25f, 0.0125f);

  ASSERT_TRUE(audio_set_music_volume_percent(50));
  ASSERT_TRUE(audio_update());
  EXPECT_NEAR(rms(output_from_now(CAPTURE)) / full, 0.5f, 0.025f);

  ASSERT_TRUE(audio_set_master_volume_percent(0));
  EXPECT_TRUE(silent(output_from_now(CAPTURE)));
  ASSERT_TRUE(audio_set_master_volume_percent(100));
  EXPECT_FALSE(silent(output_from_now(CAPTURE)));
  ASSERT_TRUE(audio_set_music_paused(true));
  EXPECT_TRUE(silent(output_from_now(CAPTURE)));

  EXPECT_EQ(socket_count(), sockets_before);
  std::string saved;
  ASSERT_TRUE(read_entire_file(settings_path(), &saved));
  EXPECT_EQ(saved, audio_settings_text({1, 100, 50}));
  EXPECT_EQ(log.count_containing("failed"), 0u);

  audio_shutdown();
  EXPECT_EQ(log.count_containing("FMOD Master bank unloaded."), 1u);
  EXPECT_EQ(log.count_containing("FMOD Master strings bank unloaded."), 1u);
  EXPECT_EQ(log.count_containing("FMOD Studio released."), 1u);
  EXPECT_FALSE(audio_state.initialized);
  EXPECT_EQ(audio_state.system, nullptr);
}

// The saved master volume is the first one applied: start-up with master 0 on file is silent
// even once the music plays.
TEST_F(Audio_Test, TheSavedMasterVolumeAppliesFromTheStart) {
  std::filesystem::create_directories(std::filesystem::path(settings_path()).parent_path());
  ASSERT_TRUE(write_entire_file(settings_path(), audio_settings_text({1, 0, 100})));
  start_music();
  ASSERT_TRUE(audio_set_music_paused(false));
  EXPECT_TRUE(silent(output_from_now(CAPTURE)));
  EXPECT_EQ(audio_settings.master_volume, 0);
}

// A missing strings bank: its load fails with the layer's result, the master bank is unloaded
// again and the content is not loaded. A bank that is not ours fails with FMOD_ERR_FORMAT.
TEST_F(Audio_Test, ABankThatCannotLoadUnloadsWhatWasLoaded) {
  Music_Content content;
  content.strings_bank = false;
  ASSERT_TRUE(write_music_content(root.root(), content));
  ASSERT_TRUE(audio_init());
  Captured_Log log;
  EXPECT_FALSE(audio_load_content());
  const std::vector<std::string> lines = log.texts();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Studio::System::loadBankFile (Master strings) failed: FMOD_ERR_FILE_NOTFOUND (code 1)."),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("FMOD Master bank unloaded."), std::string::npos) << lines[1];
  EXPECT_FALSE(audio_state.content_loaded);
  EXPECT_FALSE(audio_state.master_bank);

  ASSERT_TRUE(write_entire_file(root.path("data/banks/Desktop/Master.bank"), "{\"events\": []}"));
  log.clear();
  EXPECT_FALSE(audio_load_content());
  EXPECT_EQ(log.count_containing("Studio::System::loadBankFile (Master) failed: FMOD_ERR_FORMAT (code 3)."), 1u);
}

// Content before the system: refused with its line. Once loaded, a second load does nothing.
// A start of an event that fails unloads everything it loaded.
TEST_F(Audio_Test, ContentLoadsOnlyOnAnInitialisedSystemAndOnce) {
  ASSERT_TRUE(write_music_content(root.root()));
  {
    Captured_Log log;
    EXPECT_FALSE(audio_load_content());
    EXPECT_EQ(log.count_containing("Cannot load FMOD content before the Studio system is initialized."), 1u);
  }
  ASSERT_TRUE(audio_init());
  studio_inject_result("studio_event_instance_start", R::FMOD_ERR_INTERNAL);
  {
    Captured_Log log;
    EXPECT_FALSE(audio_load_content());
    EXPECT_EQ(log.count_containing("Studio::EventInstance::start (startup) failed: FMOD_ERR_INTERNAL (code 14)."),
              1u);
    EXPECT_EQ(log.count_containing("FMOD Master strings bank unloaded."), 1u);
    EXPECT_FALSE(audio_state.timeline_instance);
  }
  ASSERT_TRUE(audio_load_content());
  Captured_Log log;
  EXPECT_TRUE(audio_load_content());
  EXPECT_TRUE(log.texts().empty());
}

// An update that fails logs the call's line and drops the system to uninitialised; later
// updates return false without calling the layer.
TEST_F(Audio_Test, AFailedUpdateLeavesTheSystemUninitialised) {
  start_music();
  studio_inject_result("studio_system_update", R::FMOD_ERR_INTERNAL);
  Captured_Log log;
  EXPECT_FALSE(audio_update());
  EXPECT_EQ(log.count_containing("Studio::System::update failed: FMOD_ERR_INTERNAL (code 14)."), 1u);
  EXPECT_FALSE(audio_state.initialized);
  EXPECT_TRUE(audio_state.content_loaded) << "the content stays marked loaded until shutdown";
  EXPECT_FALSE(audio_update());
  EXPECT_EQ(log.texts().size(), 1u);
}

// Volumes are clamped to 0..100, stored and saved at once, with or without a running system.
TEST_F(Audio_Test, VolumesAreClampedStoredAndSaved) {
  struct Case {
    s32 asked, stored;
  };
  for (bool running : {false, true}) {
    if (running) start_music();
    for (const Case c : {Case{150, 100}, Case{-5, 0}, Case{37, 37}}) {
      SCOPED_TRACE(testing::Message() << (running ? "running, " : "not running, ") << c.asked);
      EXPECT_TRUE(audio_set_master_volume_percent(c.asked));
      EXPECT_EQ(audio_settings.master_volume, c.stored);
      EXPECT_TRUE(audio_set_music_volume_percent(c.asked + 1));
      EXPECT_EQ(audio_settings.music_volume, std::clamp(c.asked + 1, 0, 100));
      std::string saved;
      ASSERT_TRUE(read_entire_file(settings_path(), &saved));
      EXPECT_EQ(saved, audio_settings_text({1, c.stored, std::clamp(c.asked + 1, 0, 100)}));
    }
  }
  f32 volume = 0;
  ASSERT_EQ(studio_event_instance_get_volume(audio_state.timeline_instance, &volume), R::FMOD_OK);
  EXPECT_FLOAT_EQ(volume, 0.38f);
  // A failed application is reported even though the save went through.
  studio_inject_result("channel_group_set_volume", R::FMOD_ERR_INTERNAL);
  Captured_Log log;
  EXPECT_FALSE(audio_set_master_volume_percent(80));
  EXPECT_EQ(log.count_containing("ChannelGroup::setVolume (master) failed: FMOD_ERR_INTERNAL (code 14)."), 1u);
  EXPECT_EQ(audio_settings.master_volume, 80);
}

// The pause choice: without content no instance is touched and the result is the immediate
// update's (true without a system); it is remembered only when the call succeeded; toggling
// twice comes back to where it was.
TEST_F(Audio_Test, ThePauseChoiceIsKeptOnlyWhenApplied) {
  EXPECT_TRUE(audio_set_music_paused(false)) << "no system";
  EXPECT_FALSE(audio_state.music_paused);
  audio_state.music_paused = true;

  ASSERT_TRUE(write_music_content(root.root()));
  ASSERT_TRUE(audio_init());
  studio_inject_result("studio_system_update", R::FMOD_ERR_INTERNAL);
  {
    Captured_Log log;
    EXPECT_FALSE(audio_set_music_paused(false)) << "the immediate update failed";
    EXPECT_EQ(log.count_containing("Studio::System::update failed: FMOD_ERR_INTERNAL (code 14)."), 1u);
    EXPECT_TRUE(audio_state.music_paused);
  }
  audio_shutdown();
  audio_state = Audio_State{};

  start_music();
  studio_inject_result("studio_event_instance_set_paused", R::FMOD_ERR_INTERNAL);
  {
    Captured_Log log;
    EXPECT_FALSE(audio_set_music_paused(false));
    EXPECT_EQ(log.count_containing("Studio::EventInstance::setPaused (music timeline) failed"), 1u);
    EXPECT_TRUE(audio_state.music_paused);
    bool action_paused = true;
    ASSERT_EQ(studio_event_instance_get_paused(audio_state.action_instance, &action_paused), R::FMOD_OK);
    EXPECT_FALSE(action_paused) << "both instances are tried";
  }
  for (bool expected : {false, true}) {
    ASSERT_TRUE(audio_toggle_music_paused());
    EXPECT_EQ(audio_state.music_paused, expected);
    for (Studio_Event_Instance instance : {audio_state.timeline_instance, audio_state.action_instance}) {
      bool paused = !expected;
      ASSERT_EQ(studio_event_instance_get_paused(instance, &paused), R::FMOD_OK);
      EXPECT_EQ(paused, expected);
    }
  }
}

// The one line of every failed call, with the result's name and number.
TEST_F(Audio_Test, FailuresArePrintedWithTheResultsNameAndCode) {
  Captured_Log log;
  EXPECT_TRUE(audio_fmod_succeeded("Anything", R::FMOD_OK));
  EXPECT_FALSE(audio_fmod_succeeded("Studio::System::getEvent (startup)", R::FMOD_ERR_EVENT_NOTFOUND));
  EXPECT_FALSE(audio_fmod_succeeded("Studio::System::create", R::FMOD_ERR_HEADER_MISMATCH));
  const std::vector<std::string> lines = log.texts();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Studio::System::getEvent (startup) failed: FMOD_ERR_EVENT_NOTFOUND (code 4)."),
            std::string::npos);
  EXPECT_NE(lines[1].find("Studio::System::create failed: FMOD_ERR_HEADER_MISMATCH (code 9)."), std::string::npos);
}

// Start-up failures of the system itself, each with its line and no system left behind.
TEST_F(Audio_Test, ASystemThatCannotStartIsNotKept) {
  struct Case {
    const char* procedure;
    const char* line;
  };
  const Case cases[] = {
      {"studio_system_create", "Studio::System::create failed: FMOD_ERR_INTERNAL (code 14)."},
      {"studio_system_initialize", "Studio::System::initialize failed: FMOD_ERR_INTERNAL (code 14)."},
      {"channel_group_set_volume", "ChannelGroup::setVolume (master) failed: FMOD_ERR_INTERNAL (code 14)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.procedure);
    studio_inject_result(c.procedure, R::FMOD_ERR_INTERNAL);
    Captured_Log log;
    EXPECT_FALSE(audio_init());
    EXPECT_EQ(log.count_containing(c.line), 1u);
    EXPECT_EQ(audio_state.system, nullptr);
    EXPECT_FALSE(audio_state.initialized);
    audio_state = Audio_State{};
  }
  ASSERT_TRUE(audio_init()) << "nothing was left behind by the failures";
}

// Without a sound device the system still starts, on SDL's dummy output, with one warning.
TEST_F(Audio_Test, WithoutASoundDeviceTheDummyOutputIsUsed) {
  setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  Captured_Log log;
  ASSERT_TRUE(audio_init());
  EXPECT_EQ(log.count_containing("No audio device could be opened ("), 1u);
  EXPECT_EQ(log.count_containing("); using SDL's dummy output."), 1u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (studio_system_mixed_frames(audio_state.system) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_GT(studio_system_mixed_frames(audio_state.system), 0) << "the dummy output runs the mixer";
}

}  // namespace audio_test
