// The main thread starts, pauses, changes and releases instances, sets the master volume and
// updates while SDL's audio thread mixes without pause (the disk driver writing to /dev/null
// with no delay). Also built alone under ThreadSanitizer (scripts/test), where a race between
// the two threads is a failure.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/audio_result_print.h"
#include "engine/audio/studio.h"
#include "engine/file_io.h"
#include "support/audio_content/audio_content.h"
#include "support/game_root_fixture.h"

namespace audio_mixer_race_test {

using R = Audio_Result;

// Each round waits for one mix: about 20 ms under the race checker, a millisecond without.
constexpr s64 ROUNDS = 60;

TEST(Audio_Mixer_Race, MainThreadCallsWhileTheMixerRuns) {
  Temporary_Game_Root root;
  ASSERT_TRUE(write_sine_ogg(root.path("data/loop.ogg"), {440, 0.25f, 48000, 2, 0.5}));
  ASSERT_TRUE(write_sine_ogg(root.path("data/once.ogg"), {660, 0.25f, 44100, 1, 0.05}));
  const std::string bank = root.path("data/test.bank");
  ASSERT_TRUE(write_entire_file(
      bank, bank_text({{"event:/Loop", "loop.ogg", true}, {"event:/Once", "once.ogg", false}}, {"event:/Loop", "event:/Once"})));
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
  setenv("SDL_DISKAUDIODELAY", "0", 1);

  Studio_System* system = nullptr;
  ASSERT_EQ(studio_system_create(&system, STUDIO_HEADER_VERSION), R::FMOD_OK);
  ASSERT_EQ(studio_system_initialize(system, 64, STUDIO_INIT_NORMAL, CORE_INIT_NORMAL, nullptr), R::FMOD_OK);
  Studio_Bank loaded;
  ASSERT_EQ(studio_system_load_bank_file(system, bank.c_str(), 0, &loaded), R::FMOD_OK);
  Studio_Event_Description loop, once;
  ASSERT_EQ(studio_system_get_event(system, "event:/Loop", &loop), R::FMOD_OK);
  ASSERT_EQ(studio_system_get_event(system, "event:/Once", &once), R::FMOD_OK);
  Core_System* core = nullptr;
  Channel_Group* master = nullptr;
  ASSERT_EQ(studio_system_get_core_system(system, &core), R::FMOD_OK);
  ASSERT_EQ(core_system_get_master_channel_group(core, &master), R::FMOD_OK);

  // Rounds of calls, each handed over by an update, one round per mix, for 60 mixes
  // (bounded in time, so a stuck mixer fails rather than hangs).
  std::vector<Studio_Event_Instance> instances;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  s64 rounds = 0;
  s64 mixed = 0;
  while (rounds < ROUNDS && std::chrono::steady_clock::now() < deadline) {
    if (studio_system_mixed_frames(system) == mixed) {
      std::this_thread::yield();
      continue;
    }
    mixed = studio_system_mixed_frames(system);
    const Studio_Event_Description description = rounds % 3 == 0 ? once : loop;
    Studio_Event_Instance instance;
    ASSERT_EQ(studio_event_description_create_instance(description, &instance), R::FMOD_OK);
    EXPECT_EQ(studio_event_instance_start(instance), R::FMOD_OK);
    instances.push_back(instance);
    for (size_t i = 0; i < instances.size(); i++) {
      const Studio_Event_Instance each = instances[i];
      switch ((rounds + static_cast<s64>(i)) % 6) {
        case 0: EXPECT_EQ(studio_event_instance_set_paused(each, rounds % 2 == 0), R::FMOD_OK); break;
        case 1: EXPECT_EQ(studio_event_instance_set_volume(each, static_cast<f32>(rounds % 5) / 4), R::FMOD_OK); break;
        case 2: EXPECT_EQ(studio_event_instance_set_pitch(each, 0.5f + static_cast<f32>(rounds % 4) / 4), R::FMOD_OK); break;
        case 3: EXPECT_EQ(studio_event_instance_set_timeline_position(each, static_cast<s32>(rounds % 40)), R::FMOD_OK); break;
        case 4: EXPECT_EQ(studio_event_instance_stop(each, Studio_Stop_Mode::ALLOWFADEOUT), R::FMOD_OK); break;
        default: break;
      }
    }
    EXPECT_EQ(channel_group_set_volume(master, static_cast<f32>(rounds % 3) / 2), R::FMOD_OK);
    // The oldest go: stopped at once, or released while their fade-out still sounds.
    while (instances.size() > 4) {
      const Studio_Stop_Mode mode = rounds % 2 == 0 ? Studio_Stop_Mode::IMMEDIATE : Studio_Stop_Mode::ALLOWFADEOUT;
      EXPECT_EQ(studio_event_instance_stop(instances.front(), mode), R::FMOD_OK);
      EXPECT_EQ(studio_event_instance_release(instances.front()), R::FMOD_OK);
      instances.erase(instances.begin());
    }
    s32 position = 0;
    for (const Studio_Event_Instance each : instances) {
      EXPECT_EQ(studio_event_instance_get_timeline_position(each, &position), R::FMOD_OK);
    }
    ASSERT_EQ(studio_system_update(system), R::FMOD_OK);
    rounds++;
  }
  EXPECT_EQ(rounds, ROUNDS) << "the mixer stalled";
  // Releasing the system while voices sound, and instance calls waiting for an update.
  ASSERT_EQ(studio_event_instance_start(instances.back()), R::FMOD_OK);
  EXPECT_EQ(studio_system_release(system), R::FMOD_OK);
  unsetenv("SDL_AUDIODRIVER");
}

}  // namespace audio_mixer_race_test
