#pragma once
// Music content made by the tests themselves: sine waves encoded as Ogg Vorbis files, and banks
// in the audio layer's text format naming them, under a game root's data folder.
// No state; safe from any thread.
#include <string>
#include <vector>

#include "engine/base.h"

struct Sine_Wave {
  f64 frequency = 440;
  f32 amplitude = 0.5f;
  s32 rate = 48000;
  s32 channels = 2;
  f64 seconds = 1;
};

// The wave as an Ogg Vorbis file's bytes.
std::string encode_sine_ogg(const Sine_Wave& wave);
// Writes the file, making its folders; false when it cannot be written.
bool write_sine_ogg(const std::string& path, const Sine_Wave& wave);

// One "event" line of a bank: the event's path, its file under the data folder, whether it loops.
struct Bank_Event {
  std::string path;
  std::string file;
  bool loop = true;
};
// A bank's text: the header, one "event" line per event and one "path" line per path.
std::string bank_text(const std::vector<Bank_Event>& events, const std::vector<std::string>& paths);

// The client's music as the tests give it: the timeline event (stereo, 440 Hz) and the action
// event (mono, 660 Hz), both looping, in data/music, and the master bank and its strings bank in
// data/banks/Desktop.
struct Music_Content {
  Sine_Wave timeline{440, 0.25f, 48000, 2, 1};
  Sine_Wave action{660, 0.25f, 48000, 1, 1};
  bool strings_bank = true;  // false: Master.strings.bank is left out
};
constexpr const char* TEST_TIMELINE_FILE = "music/test_timeline.ogg";
constexpr const char* TEST_ACTION_FILE = "music/test_action.ogg";
// Writes the content under `game_root`; false when a file cannot be written.
bool write_music_content(const std::string& game_root, const Music_Content& content = {});
