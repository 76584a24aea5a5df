#pragma once
// The audio settings file: the player's master and music volumes in "audio_settings.json" in the
// per-user preferences folder (the display settings' folder). Loaded once, before the audio
// system starts; written whole, beside the old file and renamed over it, by every volume change.
// State: main thread only: the process-wide record, its loaded flag and the cached path.
#include <string>
#include <string_view>

#include "generated/records.h"

constexpr const char* AUDIO_SETTINGS_FILE_NAME = "audio_settings.json";

// The settings in memory (one process-wide instance); the volume procedures of the audio module
// change it and save it.
extern Audio_Settings audio_settings;

// The file's path, cached once found; empty (and not cached, so the next call tries again) when
// SDL cannot give the preferences folder, with the warning "SDL_GetPrefPath failed while
// locating audio settings: %".
std::string audio_settings_preferences_file();

struct Audio_Settings_Parse {
  Audio_Settings settings;  // the defaults unless ok
  bool ok = false;
};
// JSON text to settings: ok only for version 1 and both volumes 0..100, every member present.
Audio_Settings_Parse audio_settings_parse(std::string_view text);

// True for a record that may be used and saved: version 1, both volumes 0..100.
bool audio_settings_valid(const Audio_Settings& settings);

// The first call reads the file into `audio_settings` (the defaults, silently, when there is no
// file; the defaults and a warning when it is not valid); later calls return the loaded record.
Audio_Settings audio_settings_load();

// Writes `settings` as tab-indented JSON. False without writing for an invalid record or an
// unknown path; false with the warning "Could not save audio settings to '%'." when the write
// fails, which leaves the old file as it was.
bool audio_settings_save(const Audio_Settings& settings);

// Forgets the cached path and the loaded flag: a later load reads the file again.
void audio_settings_shutdown();

// The file's text for `settings` (what a save writes).
std::string audio_settings_text(const Audio_Settings& settings);
