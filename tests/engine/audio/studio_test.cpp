// The audio layer in its offline mode: banks and lookups, the mix of instances (loop seam,
// timeline, pitch, stops), handles after release, and the hand-off's ordering of positions.
#include "engine/audio/studio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "engine/audio/audio_result_print.h"
#include "engine/file_io.h"
#include "support/audio_content/audio_content.h"
#include "support/game_root_fixture.h"

namespace studio_test {

using R = Audio_Result;

constexpr s64 RATE = AUDIO_OUTPUT_RATE;
constexpr s64 DEVICE_BLOCK = 1024;

class Studio_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(studio_system_create(&system, STUDIO_HEADER_VERSION), R::FMOD_OK);
    ASSERT_EQ(studio_system_initialize(system, 4, STUDIO_INIT_NORMAL, CORE_INIT_OFFLINE, nullptr), R::FMOD_OK);
  }
  void TearDown() override {
    studio_inject_result("", R::FMOD_OK);
    if (system) {
      EXPECT_EQ(studio_system_release(system), R::FMOD_OK);
    }
  }

  // Writes the wave as data/<file> and a bank with the one event and its path; loads it.
  Studio_Event_Description load_event(const std::string& path, const std::string& file, const Sine_Wave& wave,
                                      bool loop) {
    EXPECT_TRUE(write_sine_ogg(root.path("data/" + file), wave));
    const std::string bank = root.path("data/" + file + ".bank");
    EXPECT_TRUE(write_entire_file(bank, bank_text({{path, file, loop}}, {path})));
    Studio_Bank loaded;
    EXPECT_EQ(studio_system_load_bank_file(system, bank.c_str(), 0, &loaded), R::FMOD_OK);
    Studio_Event_Description description;
    EXPECT_EQ(studio_system_get_event(system, path.c_str(), &description), R::FMOD_OK);
    return description;
  }

  Studio_Event_Instance started(Studio_Event_Description description) {
    Studio_Event_Instance instance;
    EXPECT_EQ(studio_event_description_create_instance(description, &instance), R::FMOD_OK);
    EXPECT_EQ(studio_event_instance_start(instance), R::FMOD_OK);
    EXPECT_EQ(studio_system_update(system), R::FMOD_OK);
    return instance;
  }

  // `frames` of output, mixed in device-sized blocks.
  std::vector<f32> mix(s64 frames) {
    std::vector<f32> out(static_cast<size_t>(frames * 2));
    for (s64 at = 0; at < frames; at += DEVICE_BLOCK) {
      EXPECT_EQ(studio_system_mix_offline(system, out.data() + at * 2, std::min(DEVICE_BLOCK, frames - at)), R::FMOD_OK);
    }
    return out;
  }

  s32 position_ms(Studio_Event_Instance instance) {
    s32 ms = -1;
    EXPECT_EQ(studio_event_instance_get_timeline_position(instance, &ms), R::FMOD_OK);
    return ms;
  }
  Studio_Playback_State state(Studio_Event_Instance instance) {
    Studio_Playback_State s{};
    EXPECT_EQ(studio_event_instance_get_playback_state(instance, &s), R::FMOD_OK);
    return s;
  }

  Temporary_Game_Root root;
  Studio_System* system = nullptr;
};

f32 sine(f64 frequency, f32 amplitude, s64 frame) {
  return amplitude * static_cast<f32>(std::sin(2 * std::numbers::pi * frequency * static_cast<f64>(frame) / RATE));
}

// The largest difference between the left channel and the sine, over [from, to).
f32 worst_error(const std::vector<f32>& out, s64 from, s64 to, f64 frequency, f32 amplitude, s64 phase_frame = 0) {
  f32 worst = 0;
  for (s64 n = from; n < to; n++) {
    worst = std::max(worst, std::abs(out[static_cast<size_t>(n * 2)] - sine(frequency, amplitude, n + phase_frame)));
  }
  return worst;
}

// The last frame louder than `level` (-1: none).
s64 last_loud_frame(const std::vector<f32>& out, f32 level) {
  for (s64 n = static_cast<s64>(out.size() / 2) - 1; n >= 0; n--) {
    if (std::abs(out[static_cast<size_t>(n * 2)]) > level) return n;
  }
  return -1;
}

bool silent(const std::vector<f32>& out, s64 from, s64 to) {
  for (s64 i = from * 2; i < to * 2; i++) {
    if (out[static_cast<size_t>(i)] != 0) return false;
  }
  return true;
}

// A 1 s loop of a whole number of cycles, played for 3 s, is the sine without a break: no gap
// or jump at either seam. The timeline advances with the mix and wraps at the loop.
TEST_F(Studio_Test, ALoopPlaysOnWithoutAGapAndItsTimelineWraps) {
  const Studio_Event_Description loop = load_event("event:/Test/Loop", "loop.ogg", {440, 0.5f, 48000, 2, 1}, true);
  s32 length = 0;
  ASSERT_EQ(studio_event_description_get_length(loop, &length), R::FMOD_OK);
  EXPECT_EQ(length, 1000);
  const Studio_Event_Instance instance = started(loop);
  EXPECT_EQ(state(instance), Studio_Playback_State::PLAYING);

  std::vector<f32> out = mix(RATE * 3 / 4);
  ASSERT_EQ(studio_system_update(system), R::FMOD_OK);
  EXPECT_EQ(position_ms(instance), 750);
  const std::vector<f32> more = mix(RATE * 9 / 4);
  ASSERT_EQ(studio_system_update(system), R::FMOD_OK);
  EXPECT_EQ(position_ms(instance), 0) << "3 s into a 1 s loop";
  out.insert(out.end(), more.begin(), more.end());

  // Decoded Ogg Vorbis is within about a hundredth of the sine; each pass after a seam repeats
  // the first frame for frame, so nothing was dropped, repeated or left silent at the seam.
  EXPECT_LT(worst_error(out, 0, RATE, 440, 0.5f), 0.02f);
  for (s64 pass : {1, 2}) {
    s64 differing = 0;
    for (s64 n = 0; n < RATE * 2; n++) differing += out[static_cast<size_t>(pass * RATE * 2 + n)] != out[static_cast<size_t>(n)];
    EXPECT_EQ(differing, 0) << "pass " << pass;
  }
  const std::vector<f32> wrapped = mix(RATE / 4);
  ASSERT_EQ(studio_system_update(system), R::FMOD_OK);
  EXPECT_EQ(position_ms(instance), 250);
}

// Pitch resamples: 2 plays the 1 s file in half a second (an octave up), 0.5 in two; the
// instance stops at the file's end.
TEST_F(Studio_Test, PitchPlaysTheFileFasterOrSlower) {
  const Studio_Event_Description once = load_event("event:/Test/Once", "once.ogg", {440, 0.5f, 48000, 2, 1}, false);
  struct Case {
    f32 pitch;
    s64 end_frame;
  };
  for (const Case c : {Case{2, RATE / 2}, Case{1, RATE}, Case{0.5f, RATE * 2}}) {
    SCOPED_TRACE(c.pitch);
    Studio_Event_Instance instance;
    ASSERT_EQ(studio_event_description_create_instance(once, &instance), R::FMOD_OK);
    ASSERT_EQ(studio_event_instance_set_pitch(instance, c.pitch), R::FMOD_OK);
    ASSERT_EQ(studio_event_instance_start(instance), R::FMOD_OK);
    ASSERT_EQ(studio_system_update(system), R::FMOD_OK);
    const std::vector<f32> out = mix(RATE * 5 / 2);
    ASSERT_EQ(studio_system_update(system), R::FMOD_OK);
    EXPECT_EQ(state(instance), Studio_Playback_State::STOPPED);
    // The sine crosses zero every 1/880 s of the file: its last loud frame falls within one
    // crossing of the end, and nothing sounds after it.
    const s64 last = last_loud_frame(out, 0.05f);
    EXPECT_GT(last, c.end_frame - static_cast<s64>(RATE / 880 / c.pitch) - 2);
    EXPECT_LE(last, c.end_frame);
    EXPECT_TRUE(silent(out, c.end_frame + 2, RATE * 5 / 2));
    EXPECT_LT(worst_error(out, 0, c.end_frame - 100, 440 * c.pitch, 0.5f), 0.02f);
    EXPECT_EQ(studio_event_instance_release(instance), R::FMOD_OK);
  }
}

// A stop that allows a fade-out ramps the voice down to silence over the fade time (STOPPING,
// then STOPPED); an immediate stop is silent from the next frame on.
TEST_F(Studio_Test, AFadeStopRampsDownAndAStopNowIsSilentAtOnce) {
  const Studio_Event_Description loop = load_event("event:/Test/Loop", "loop.ogg", {440, 0.5f, 48000, 2, 1}, true);
  const Studio_Event_Instance fading = started(loop);
  mix(RATE / 10);
  ASSERT_EQ(studio_event_instance_stop(fading, Studio_Stop_Mode::ALLOWFADEOUT), R::FMOD_OK);
  EXPECT_EQ(state(fading), Studio_Playback_State::STOPPING);
  ASSERT_EQ(studio_system_update(system), R::FMOD_OK);
  const s64 fade = s64{AUDIO_FADE_OUT_MS} * RATE / 1000;
  const std::vector<f32> out = mix(fade + RATE / 10);
  // The loudest frame of each 20 ms window falls with the ramp.
  constexpr s64 WINDOW = RATE / 50;
  f32 previous = 1;
  for (s64 w = 0; w + WINDOW <= fade; w += WINDOW) {
    f32 peak = 0;
    for (s64 n = w; n < w + WINDOW; n++) peak = std::max(peak, std::abs(out[static_cast<size_t>(n * 2)]));
    const f32 ramp = 0.5f * static_cast<f32>(fade - w) / static_cast<f32>(fade);
    EXPECT_NEAR(peak, ramp, 0.05f) << "window at " << w;
    EXPECT_LT(peak, previous);
    previous = peak;
  }
  EXPECT_TRUE(silent(out, fade, fade + RATE / 10));
  ASSERT_EQ(studio_system_update(system), R::FMOD_OK);
  EXPECT_EQ(state(fading), Studio_Playback_State::STOPPED);

  const Studio_Event_Instance stopped = started(loop);
  EXPECT_GT(last_loud_frame(mix(RATE / 10), 0.4f), 0);
  ASSERT_EQ(studio_event_instance_stop(stopped, Studio_Stop_Mode::IMMEDIATE), R::FMOD_OK);
  EXPECT_EQ(state(stopped), Studio_Playback_State::STOPPED);
  ASSERT_EQ(studio_system_update(system), R::FMOD_OK);
  const std::vector<f32> after = mix(RATE / 10);
  EXPECT_TRUE(silent(after, 0, RATE / 10));
}

// Paused voices are silent and keep their place; volumes scale and sum; the master group's
// volume scales everything and applies without an update.
TEST_F(Studio_Test, PauseVolumeAndMasterVolumeShapeTheMix) {
  const Studio_Event_Description loop = load_event("event:/Test/Loop", "loop.ogg", {440, 0.5f, 48000, 2, 1}, true);
  const Studio_Event_Instance a = started(loop);
  const Studio_Event_Instance b = started(loop);
  EXPECT_LT(worst_error(mix(RATE / 10), 0, RATE / 10, 440, 1.0f), 0.04f) << "two voices in phase sum";

  ASSERT_EQ(studio_event_instance_set_paused(a, true), R::FMOD_OK);
  ASSERT_EQ(studio_event_instance_set_volume(b, 0.5f), R::FMOD_OK);
  ASSERT_EQ(studio_system_update(system), R::FMOD_OK);
  EXPECT_LT(worst_error(mix(RATE / 10), 0, RATE / 10, 440, 0.25f, RATE / 10), 0.02f);
  ASSERT_EQ(studio_system_update(system), R::FMOD_OK);
  EXPECT_EQ(position_ms(a), 100) << "a paused voice keeps its place";
  EXPECT_EQ(position_ms(b), 200);

  Core_System* core = nullptr;
  Channel_Group* master = nullptr;
  ASSERT_EQ(studio_system_get_core_system(system, &core), R::FMOD_OK);
  ASSERT_EQ(core_system_get_master_channel_group(core, &master), R::FMOD_OK);
  ASSERT_EQ(channel_group_set_volume(master, 0), R::FMOD_OK);
  EXPECT_TRUE(silent(mix(RATE / 10), 0, RATE / 10));
  ASSERT_EQ(channel_group_set_volume(master, 2), R::FMOD_OK);
  EXPECT_LT(worst_error(mix(RATE / 10), 0, RATE / 10, 440, 0.5f, RATE * 3 / 10), 0.02f);
  s32 channels = 0, real = 0;
  ASSERT_EQ(core_system_get_channels_playing(core, &channels, &real), R::FMOD_OK);
  EXPECT_EQ(channels, 2);
  EXPECT_EQ(real, 2);
}

// A position set while the mixer's last report is older than the seek is not overwritten by
// that report; the next mix's report goes on from the new place.
TEST_F(Studio_Test, ASetTimelinePositionHoldsAgainstOlderReports) {
  const Studio_Event_Description loop = load_event("event:/Test/Loop", "loop.ogg", {440, 0.5f, 48000, 2, 1}, true);
  const Studio_Event_Instance instance = started(loop);
  mix(RATE / 10);
  ASSERT_EQ(studio_event_instance_set_timeline_position(instance, 500), R::FMOD_OK);
  EXPECT_EQ(position_ms(instance), 500);
  ASSERT_EQ(studio_system_update(system), R::FMOD_OK);
  EXPECT_EQ(position_ms(instance), 500) << "the report of the mix before the seek";
  const std::vector<f32> out = mix(RATE / 10);
  ASSERT_EQ(studio_system_update(system), R::FMOD_OK);
  EXPECT_EQ(position_ms(instance), 600);
  EXPECT_LT(worst_error(out, 0, RATE / 10, 440, 0.5f, RATE / 2), 0.01f) << "played from 500 ms";
  EXPECT_EQ(studio_event_instance_set_timeline_position(instance, -1), R::FMOD_ERR_INVALID_PARAM);
}

// A released instance's handle is refused by every call, also once its slot holds a new
// instance; so is a handle from a released system.
TEST_F(Studio_Test, ReleasedHandlesAreRefused) {
  const Studio_Event_Description loop = load_event("event:/Test/Loop", "loop.ogg", {440, 0.5f, 48000, 2, 1}, true);
  const Studio_Event_Instance released = started(loop);
  ASSERT_EQ(studio_event_instance_release(released), R::FMOD_OK);
  Studio_Event_Instance reused;
  ASSERT_EQ(studio_event_description_create_instance(loop, &reused), R::FMOD_OK);
  EXPECT_EQ(reused.index, released.index) << "the freed slot is taken again";
  EXPECT_TRUE(studio_event_instance_is_valid(reused));
  EXPECT_FALSE(studio_event_instance_is_valid(released));

  bool flag = false;
  f32 value = 0;
  s32 ms = 0;
  Studio_Playback_State playback{};
  const std::vector<std::pair<const char*, R>> calls = {
      {"start", studio_event_instance_start(released)},
      {"stop", studio_event_instance_stop(released, Studio_Stop_Mode::IMMEDIATE)},
      {"release", studio_event_instance_release(released)},
      {"set_paused", studio_event_instance_set_paused(released, true)},
      {"get_paused", studio_event_instance_get_paused(released, &flag)},
      {"set_volume", studio_event_instance_set_volume(released, 1)},
      {"get_volume", studio_event_instance_get_volume(released, &value)},
      {"set_pitch", studio_event_instance_set_pitch(released, 1)},
      {"get_pitch", studio_event_instance_get_pitch(released, &value)},
      {"get_timeline_position", studio_event_instance_get_timeline_position(released, &ms)},
      {"set_timeline_position", studio_event_instance_set_timeline_position(released, 0)},
      {"get_playback_state", studio_event_instance_get_playback_state(released, &playback)},
      {"is_virtual", studio_event_instance_is_virtual(released, &flag)},
  };
  for (const auto& [name, result] : calls) EXPECT_EQ(result, R::FMOD_ERR_INVALID_HANDLE) << name;
  s32 count = 0;
  ASSERT_EQ(studio_event_description_get_instance_count(loop, &count), R::FMOD_OK);
  EXPECT_EQ(count, 1) << "only the new instance is listed";

  // The released instance was still sounding: it plays on until the system goes. Then a new
  // system refuses the old handles.
  ASSERT_EQ(studio_system_release(system), R::FMOD_OK);
  ASSERT_EQ(studio_system_create(&system, STUDIO_HEADER_VERSION), R::FMOD_OK);
  ASSERT_EQ(studio_system_initialize(system, 4, STUDIO_INIT_NORMAL, CORE_INIT_OFFLINE, nullptr), R::FMOD_OK);
  EXPECT_FALSE(studio_event_instance_is_valid(reused));
  EXPECT_EQ(studio_event_description_get_length(loop, &ms), R::FMOD_ERR_INVALID_HANDLE);
}

// What a bank load refuses, and with which result.
TEST_F(Studio_Test, BankLoadResults) {
  ASSERT_TRUE(write_sine_ogg(root.path("data/music/ok.ogg"), {}));
  ASSERT_TRUE(write_sine_ogg(root.path("data/music/three.ogg"), {440, 0.5f, 48000, 3, 0.1}));
  ASSERT_TRUE(write_entire_file(root.path("data/music/text.ogg"), "not an Ogg Vorbis file"));
  struct Case {
    const char* name;
    std::string text;  // empty: no bank file at all
    R result;
  };
  const std::vector<Case> cases = {
      {"no bank file", "", R::FMOD_ERR_FILE_NOTFOUND},
      {"not a bank", "RIFF....WAVE", R::FMOD_ERR_FORMAT},
      {"a newer bank", "quorls audio bank 2\n", R::FMOD_ERR_FORMAT},
      {"unknown line", "quorls audio bank 1\nsound\tevent:/A\n", R::FMOD_ERR_FORMAT},
      {"no loop flag", "quorls audio bank 1\nevent\tevent:/A\tmusic/ok.ogg\n", R::FMOD_ERR_FORMAT},
      {"not an event path", bank_text({{"music/A", "music/ok.ogg"}}, {}), R::FMOD_ERR_FORMAT},
      {"file outside the data", bank_text({{"event:/A", "../ok.ogg"}}, {}), R::FMOD_ERR_FORMAT},
      {"absolute file", bank_text({{"event:/A", root.path("data/music/ok.ogg")}}, {}), R::FMOD_ERR_FORMAT},
      {"an event twice", bank_text({{"event:/A", "music/ok.ogg"}, {"event:/A", "music/ok.ogg"}}, {}),
       R::FMOD_ERR_FORMAT},
      {"missing audio file", bank_text({{"event:/A", "music/gone.ogg"}}, {}), R::FMOD_ERR_FILE_NOTFOUND},
      {"audio file not Ogg Vorbis", bank_text({{"event:/A", "music/text.ogg"}}, {}), R::FMOD_ERR_FORMAT},
      {"three channels", bank_text({{"event:/A", "music/three.ogg"}}, {}), R::FMOD_ERR_FORMAT},
      {"a good bank", bank_text({{"event:/A", "music/ok.ogg"}}, {"event:/A"}), R::FMOD_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = root.path("data/case.bank");
    std::filesystem::remove(path);
    if (!c.text.empty()) {
      ASSERT_TRUE(write_entire_file(path, c.text));
    }
    Studio_Bank bank{7, 7};
    EXPECT_EQ(studio_system_load_bank_file(system, path.c_str(), 0, &bank), c.result);
    EXPECT_EQ(static_cast<bool>(bank), c.result == R::FMOD_OK);
    if (bank) {
      Studio_Bank again;
      EXPECT_EQ(studio_system_load_bank_file(system, path.c_str(), 0, &again), R::FMOD_ERR_EVENT_ALREADY_LOADED);
      EXPECT_EQ(studio_bank_unload(bank), R::FMOD_OK);
      EXPECT_EQ(studio_bank_unload(bank), R::FMOD_ERR_INVALID_HANDLE);
    }
  }
}

// Events are found by path only through a loaded path table, which may come in a bank of its
// own; enumeration lists what is loaded; unloading a bank releases its instances.
TEST_F(Studio_Test, PathTablesListsAndUnloading) {
  ASSERT_TRUE(write_sine_ogg(root.path("data/music/a.ogg"), {}));
  const std::string events = root.path("data/events.bank"), strings = root.path("data/strings.bank");
  ASSERT_TRUE(write_entire_file(events, bank_text({{"event:/A", "music/a.ogg"}}, {})));
  ASSERT_TRUE(write_entire_file(strings, bank_text({}, {"event:/A"})));
  Studio_Bank events_bank, strings_bank;
  ASSERT_EQ(studio_system_load_bank_file(system, events.c_str(), 0, &events_bank), R::FMOD_OK);
  Studio_Event_Description a;
  EXPECT_EQ(studio_system_get_event(system, "event:/A", &a), R::FMOD_ERR_EVENT_NOTFOUND) << "no path table yet";
  Studio_Event_Description listed[4];
  s32 count = 0;
  ASSERT_EQ(studio_bank_get_event_list(events_bank, listed, 4, &count), R::FMOD_OK);
  ASSERT_EQ(count, 1);
  char path[64];
  EXPECT_EQ(studio_event_description_get_path(listed[0], path, sizeof path, nullptr), R::FMOD_ERR_EVENT_NOTFOUND);

  ASSERT_EQ(studio_system_load_bank_file(system, strings.c_str(), 0, &strings_bank), R::FMOD_OK);
  ASSERT_EQ(studio_system_get_event(system, "event:/A", &a), R::FMOD_OK);
  EXPECT_EQ(a, listed[0]);
  EXPECT_EQ(studio_system_get_event(system, "event:/B", &a), R::FMOD_ERR_EVENT_NOTFOUND);
  s32 retrieved = 0;
  ASSERT_EQ(studio_event_description_get_path(listed[0], path, sizeof path, &retrieved), R::FMOD_OK);
  EXPECT_STREQ(path, "event:/A");
  EXPECT_EQ(retrieved, 9);
  EXPECT_EQ(studio_event_description_get_path(listed[0], path, 5, &retrieved), R::FMOD_ERR_TRUNCATED);
  EXPECT_STREQ(path, "even");

  Studio_Bank banks[4];
  ASSERT_EQ(studio_system_get_bank_list(system, banks, 4, &count), R::FMOD_OK);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(banks[0], events_bank);
  EXPECT_EQ(banks[1], strings_bank);
  ASSERT_EQ(studio_system_get_bank_list(system, banks, 1, &count), R::FMOD_OK);
  EXPECT_EQ(count, 1);

  const Studio_Event_Instance instance = started(listed[0]);
  Studio_Event_Instance instances[4];
  ASSERT_EQ(studio_event_description_get_instance_list(listed[0], instances, 4, &count), R::FMOD_OK);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(instances[0], instance);

  ASSERT_EQ(studio_bank_unload(strings_bank), R::FMOD_OK);
  EXPECT_EQ(studio_system_get_event(system, "event:/A", &a), R::FMOD_ERR_EVENT_NOTFOUND);
  EXPECT_TRUE(studio_event_instance_is_valid(instance));
  ASSERT_EQ(studio_bank_unload(events_bank), R::FMOD_OK);
  EXPECT_FALSE(studio_event_instance_is_valid(instance));
  EXPECT_EQ(studio_event_description_get_length(listed[0], &count), R::FMOD_ERR_INVALID_HANDLE);
  ASSERT_EQ(studio_system_update(system), R::FMOD_OK);
  EXPECT_TRUE(silent(mix(DEVICE_BLOCK), 0, DEVICE_BLOCK)) << "the unloaded bank's instance stopped";
}

// The system's own checks: its version, one system at a time, its initialisation, the ranges of
// volumes and pitches, and the channels it was given.
TEST_F(Studio_Test, SystemAndValueChecks) {
  Studio_System* other = nullptr;
  EXPECT_EQ(studio_system_create(&other, STUDIO_HEADER_VERSION + 1), R::FMOD_ERR_HEADER_MISMATCH);
  EXPECT_EQ(studio_system_create(&other, STUDIO_HEADER_VERSION), R::FMOD_ERR_INITIALIZED);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(studio_system_initialize(system, 4, STUDIO_INIT_NORMAL, CORE_INIT_OFFLINE, nullptr),
            R::FMOD_ERR_INITIALIZED);

  const Studio_Event_Description loop = load_event("event:/Test/Loop", "loop.ogg", {440, 0.5f, 48000, 2, 0.1}, true);
  Studio_Event_Instance instance;
  ASSERT_EQ(studio_event_description_create_instance(loop, &instance), R::FMOD_OK);
  struct Case {
    f32 value;
    R volume, pitch;
  };
  const Case cases[] = {
      {-0.01f, R::FMOD_ERR_INVALID_PARAM, R::FMOD_ERR_INVALID_PARAM},
      {0, R::FMOD_OK, R::FMOD_ERR_INVALID_PARAM},
      {0.25f, R::FMOD_OK, R::FMOD_OK},
      {2, R::FMOD_OK, R::FMOD_OK},
      {2.01f, R::FMOD_ERR_INVALID_PARAM, R::FMOD_ERR_INVALID_PARAM},
      {std::nanf(""), R::FMOD_ERR_INVALID_PARAM, R::FMOD_ERR_INVALID_PARAM},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(studio_event_instance_set_volume(instance, c.value), c.volume) << c.value;
    EXPECT_EQ(studio_event_instance_set_pitch(instance, c.value), c.pitch) << c.value;
  }
  f32 volume = 0, pitch = 0;
  ASSERT_EQ(studio_event_instance_get_volume(instance, &volume), R::FMOD_OK);
  ASSERT_EQ(studio_event_instance_get_pitch(instance, &pitch), R::FMOD_OK);
  EXPECT_EQ(volume, 2);
  EXPECT_EQ(pitch, 2);

  // Four channels: a fifth start is refused until one ends.
  std::vector<Studio_Event_Instance> playing;
  for (s32 i = 0; i < 4; i++) playing.push_back(started(loop));
  Studio_Event_Instance fifth;
  ASSERT_EQ(studio_event_description_create_instance(loop, &fifth), R::FMOD_OK);
  EXPECT_EQ(studio_event_instance_start(fifth), R::FMOD_ERR_CHANNEL_ALLOC);
  EXPECT_EQ(studio_event_instance_start(playing[0]), R::FMOD_OK) << "a restart keeps its channel";
  ASSERT_EQ(studio_event_instance_stop(playing[1], Studio_Stop_Mode::IMMEDIATE), R::FMOD_OK);
  ASSERT_EQ(studio_system_update(system), R::FMOD_OK);
  mix(DEVICE_BLOCK);
  ASSERT_EQ(studio_system_update(system), R::FMOD_OK);
  EXPECT_EQ(studio_event_instance_start(fifth), R::FMOD_OK);

  std::vector<f32> out(16);
  EXPECT_EQ(studio_system_mix_offline(system, nullptr, 4), R::FMOD_ERR_INVALID_PARAM);
  studio_inject_result("studio_system_update", R::FMOD_ERR_INTERNAL);
  EXPECT_EQ(studio_system_update(system), R::FMOD_ERR_INTERNAL);
  EXPECT_EQ(studio_system_update(system), R::FMOD_OK) << "an injection is used once";
}

}  // namespace studio_test
