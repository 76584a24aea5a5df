/*
 * Keeps the volume settings in one process-wide record backed by a JSON file. A load finds the
 * path, parses the text into a wire record and accepts it only if the version and both volumes
 * pass the same check that guards a save. Anything else yields the defaults, so callers get a
 * usable record. The loaded flag and the cached path are shared state that shutdown resets. Saving
 * writes the record it is given and does not touch the one in memory.
 */
#include "engine/audio_settings/audio_settings.h"

#include <sys/stat.h>

#include "engine/file_io.h"
#include "engine/json/json.h"
#include "engine/log/log.h"
#include "engine/preferences/preferences_folder.h"

Audio_Settings audio_settings;

namespace {

bool settings_loaded = false;
std::string settings_path;

// Compared as unsigned, so a negative value (a member missing from the file) fails too.
bool volume_valid(s32 percent) { return static_cast<u32>(percent) <= 100; }

}  // namespace

bool audio_settings_valid(const Audio_Settings& settings) {
  return settings.version == 1 && volume_valid(settings.master_volume) && volume_valid(settings.music_volume);
}

std::string audio_settings_preferences_file() {
  if (!settings_path.empty()) return settings_path;
  std::string error;
  std::string path = preferences_folder_file(AUDIO_SETTINGS_FILE_NAME, &error);
  if (path.empty()) {
    log_warning(Log_Subsystem::AUDIO, "SDL_GetPrefPath failed while locating audio settings: %", error);
    return {};
  }
  settings_path = path;
  return path;
}

Audio_Settings_Parse audio_settings_parse(std::string_view text) {
  Audio_Settings_Wire wire{};
  Audio_Settings_Parse result;
  if (!json_read_value(text, &wire, type_of<Audio_Settings_Wire>(), {.source = AUDIO_SETTINGS_FILE_NAME})) {
    return result;
  }
  const Audio_Settings parsed{wire.version, wire.master_volume, wire.music_volume};
  // `result` still holds the defaults here, so a file with one bad volume is refused whole.
  if (!audio_settings_valid(parsed)) return result;
  result.settings = parsed;
  result.ok = true;
  return result;
}

Audio_Settings audio_settings_load() {
  if (settings_loaded) return audio_settings;
  Audio_Settings settings{};
  const std::string path = audio_settings_preferences_file();
  struct stat status {};
  // A missing file skips the block without a warning, as on a first run.
  if (!path.empty() && stat(path.c_str(), &status) == 0) {
    std::string text;
    // A failed read may leave part of the text; clearing it keeps that part from being parsed.
    if (!read_entire_file(path, &text)) text.clear();
    const Audio_Settings_Parse parsed = audio_settings_parse(text);
    if (parsed.ok) {
      settings = parsed.settings;
    } else {
      log_warning(Log_Subsystem::AUDIO, "Invalid audio settings at '%'; using defaults.", path);
    }
  }
  audio_settings = settings;
  // Set after a fallback to the defaults too, so a bad file is warned about once.
  settings_loaded = true;
  return audio_settings;
}

std::string audio_settings_text(const Audio_Settings& settings) {
  std::string text;
  json_write_value(text, &settings, type_of<Audio_Settings>());
  text += '\n';
  return text;
}

bool audio_settings_save(const Audio_Settings& settings) {
  if (!audio_settings_valid(settings)) return false;
  const std::string path = audio_settings_preferences_file();
  if (path.empty()) return false;
  // Written beside the file and renamed over it: a crash or a full disk mid-write leaves the
  // old volumes, not an empty file that would load as the defaults.
  if (!write_entire_file_replacing(path, audio_settings_text(settings))) {
    log_warning(Log_Subsystem::AUDIO, "Could not save audio settings to '%'.", path);
    return false;
  }
  return true;
}

void audio_settings_shutdown() {
  settings_path.clear();
  settings_path.shrink_to_fit();
  // `audio_settings` keeps its values until the next load overwrites them.
  settings_loaded = false;
}
