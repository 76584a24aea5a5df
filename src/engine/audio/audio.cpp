/*
 * Runs the client's music through the FMOD Studio layer, with its handles and flags kept in
 * audio_state. audio_init has to succeed before audio_load_content, which loads two banks and
 * starts two events; audio_update then advances the system, and audio_shutdown takes down the
 * content before the system. The volume setters store a value in audio_settings and call an apply
 * function that pushes it to FMOD, while the pause setter applies first and stores after.
 */
#include "engine/audio/audio.h"

#include <algorithm>
#include <string>

#include "engine/audio_settings/audio_settings.h"
#include "engine/log/log.h"
#include "engine/paths.h"

Audio_State audio_state;

bool audio_fmod_succeeded(std::string_view operation, Audio_Result result) {
  if (result == Audio_Result::FMOD_OK) return true;
  log_error(Log_Subsystem::AUDIO, "% failed: % (code %).", operation, result, static_cast<s32>(result));
  return false;
}

bool audio_init() {
  Audio_State& a = audio_state;
  if (a.initialized) return true;
  // First, so the first master-volume application uses the saved value.
  audio_settings_load();
  // The pointer can outlive the flag: a failed audio_update clears initialized but keeps system.
  // Only audio_shutdown sets the pointer back to null, so it has to run before another audio_init.
  if (a.system) {
    log_error(Log_Subsystem::AUDIO, "FMOD Studio system exists without being initialized.");
    return false;
  }
  Studio_System* system = nullptr;
  if (!audio_fmod_succeeded("Studio::System::create", studio_system_create(&system, STUDIO_HEADER_VERSION))) {
    return false;
  }
  // No live-update listener: the layer has none, so nothing on the network can reach it.
  if (!audio_fmod_succeeded("Studio::System::initialize", studio_system_initialize(system, AUDIO_MAX_CHANNELS,
                                                                                   STUDIO_INIT_NORMAL, CORE_INIT_NORMAL,
                                                                                   nullptr))) {
    // The system was created and so must be released, though its initialization failed.
    // audio_state.system is not set yet, so it stays null and audio_init can be called again.
    audio_fmod_succeeded("Studio::System::release after failed initialization", studio_system_release(system));
    return false;
  }
  // Both fields are set before the volume is applied, because audio_apply_master_volume reads them
  // from audio_state and returns false without them.
  a.system = system;
  a.initialized = true;
  if (!audio_apply_master_volume()) {
    audio_shutdown();
    return false;
  }
  log_info(Log_Subsystem::AUDIO, "FMOD Studio initialized (header version %, build %).", STUDIO_HEADER_VERSION,
           STUDIO_BUILD_NUMBER);
  return true;
}

namespace {

// Gets the event, creates its instance into *instance and starts it; each failure logged with the
// step's name and `which` ("startup", "startup action").
bool start_music_event(const char* path, std::string_view which, Studio_Event_Instance* instance) {
  Studio_Event_Description description;
  if (!audio_fmod_succeeded(tprint("Studio::System::getEvent (%)", which),
                            studio_system_get_event(audio_state.system, path, &description))) {
    return false;
  }
  if (!audio_fmod_succeeded(tprint("Studio::EventDescription::createInstance (%)", which),
                            studio_event_description_create_instance(description, instance))) {
    *instance = {};
    return false;
  }
  // If the start fails, the created instance stays in its slot, and the caller's
  // audio_unload_content stops and releases it.
  return audio_fmod_succeeded(tprint("Studio::EventInstance::start (%)", which), studio_event_instance_start(*instance));
}

}  // namespace

bool audio_load_content() {
  Audio_State& a = audio_state;
  if (a.content_loaded) return true;
  if (!a.initialized || !a.system) {
    log_error(Log_Subsystem::AUDIO, "Cannot load FMOD content before the Studio system is initialized.");
    return false;
  }
  const std::string master_path = game_path(AUDIO_MASTER_BANK_PATH);
  if (!audio_fmod_succeeded("Studio::System::loadBankFile (Master)",
                            studio_system_load_bank_file(a.system, master_path.c_str(), 0, &a.master_bank))) {
    a.master_bank = {};
    return false;
  }
  const std::string strings_path = game_path(AUDIO_MASTER_STRINGS_BANK_PATH);
  if (!audio_fmod_succeeded("Studio::System::loadBankFile (Master strings)",
                            studio_system_load_bank_file(a.system, strings_path.c_str(), 0, &a.strings_bank))) {
    // The failed slot is emptied so that audio_unload_content skips it and unloads only the master
    // bank, the one thing loaded so far.
    a.strings_bank = {};
    audio_unload_content();
    return false;
  }
  if (!start_music_event(AUDIO_TIMELINE_EVENT_PATH, "startup", &a.timeline_instance) ||
      !start_music_event(AUDIO_ACTION_EVENT_PATH, "startup action", &a.action_instance)) {
    audio_unload_content();
    return false;
  }
  // Set before the volume and pause are applied: both apply functions return true at once while
  // this is false, so in the other order the saved volume and the pause choice would be silently
  // left out.
  a.content_loaded = true;
  if (!audio_apply_music_volume() || !audio_apply_music_paused(a.music_paused)) {
    audio_unload_content();
    return false;
  }
  log_info(Log_Subsystem::AUDIO, "FMOD Master bank loaded from %.", master_path);
  log_info(Log_Subsystem::AUDIO, "FMOD Master strings bank loaded from %.", strings_path);
  log_info(Log_Subsystem::AUDIO, "FMOD startup event started: %.", AUDIO_TIMELINE_EVENT_PATH);
  log_info(Log_Subsystem::AUDIO, "FMOD startup event started: %.", AUDIO_ACTION_EVENT_PATH);
  return true;
}

bool audio_update() {
  Audio_State& a = audio_state;
  if (!a.system || !a.initialized) return false;
  if (!audio_fmod_succeeded("Studio::System::update", studio_system_update(a.system))) {
    // The system pointer stays for audio_shutdown to release; clearing the flag makes later calls
    // of audio_update return false at their first test.
    a.initialized = false;
    return false;
  }
  return true;
}

bool audio_apply_master_volume() {
  Audio_State& a = audio_state;
  if (!a.system || !a.initialized) return false;
  Core_System* core = nullptr;
  if (!audio_fmod_succeeded("Studio::System::getCoreSystem (master volume)",
                            studio_system_get_core_system(a.system, &core))) {
    return false;
  }
  Channel_Group* master = nullptr;
  if (!audio_fmod_succeeded("System::getMasterChannelGroup", core_system_get_master_channel_group(core, &master))) {
    return false;
  }
  return audio_fmod_succeeded("ChannelGroup::setVolume (master)",
                              channel_group_set_volume(master, static_cast<f32>(audio_settings.master_volume) / 100));
}

bool audio_apply_music_volume() {
  Audio_State& a = audio_state;
  // Having nothing to apply to counts as success, since audio_load_content applies the volume once
  // the instances exist; audio_apply_master_volume instead returns false when there is no running
  // system.
  if (!a.content_loaded) return true;
  const f32 volume = static_cast<f32>(audio_settings.music_volume) / 100;
  bool ok = true;
  if (a.timeline_instance) {
    // The &= does not short-circuit, so the action instance is still set when the timeline call
    // fails, and one failure makes the result false.
    ok &= audio_fmod_succeeded("Studio::EventInstance::setVolume (music timeline)",
                               studio_event_instance_set_volume(a.timeline_instance, volume));
  }
  if (a.action_instance) {
    ok &= audio_fmod_succeeded("Studio::EventInstance::setVolume (music action)",
                               studio_event_instance_set_volume(a.action_instance, volume));
  }
  return ok;
}

bool audio_apply_music_paused(bool paused) {
  Audio_State& a = audio_state;
  if (!a.content_loaded) return true;
  bool ok = true;
  if (a.timeline_instance) {
    ok &= audio_fmod_succeeded("Studio::EventInstance::setPaused (music timeline)",
                               studio_event_instance_set_paused(a.timeline_instance, paused));
  }
  if (a.action_instance) {
    ok &= audio_fmod_succeeded("Studio::EventInstance::setPaused (music action)",
                               studio_event_instance_set_paused(a.action_instance, paused));
  }
  return ok;
}

bool audio_set_music_paused(bool paused) {
  bool ok = audio_apply_music_paused(paused);
  // The update runs only when the change was applied without failure. If the update fails, it also
  // clears initialized, and the remembered choice stays as it was.
  if (ok && audio_state.initialized) ok = audio_update();
  if (ok) audio_state.music_paused = paused;
  return ok;
}

// Flips the remembered choice, not the instances' own state: after a failed attempt the next
// toggle asks for the same thing again.
bool audio_toggle_music_paused() { return audio_set_music_paused(!audio_state.music_paused); }

bool audio_set_master_volume_percent(s32 percent) {
  audio_settings.master_volume = std::clamp(percent, 0, 100);
  // An uninitialised system counts as applied: the saved value is applied when it starts.
  const bool applied = !audio_state.initialized || audio_apply_master_volume();
  const bool saved = audio_settings_save(audio_settings);
  return applied && saved;
}

bool audio_set_music_volume_percent(s32 percent) {
  audio_settings.music_volume = std::clamp(percent, 0, 100);
  const bool applied = audio_apply_music_volume();
  const bool saved = audio_settings_save(audio_settings);
  return applied && saved;
}

namespace {

// Each handle is cleared before its call, so a failure never leaves one to be used again.
void stop_and_release(Studio_Event_Instance* slot, std::string_view which) {
  // An empty slot is skipped, so audio_unload_content can run twice or after a load that stopped
  // halfway.
  if (!*slot) return;
  const Studio_Event_Instance instance = *slot;
  *slot = {};
  audio_fmod_succeeded(tprint("Studio::EventInstance::stop (%)", which),
                       studio_event_instance_stop(instance, Studio_Stop_Mode::IMMEDIATE));
  audio_fmod_succeeded(tprint("Studio::EventInstance::release (%)", which), studio_event_instance_release(instance));
}

void unload_bank(Studio_Bank* slot, std::string_view operation, std::string_view unloaded_line) {
  if (!*slot) return;
  const Studio_Bank bank = *slot;
  *slot = {};
  if (audio_fmod_succeeded(operation, studio_bank_unload(bank))) log_info(Log_Subsystem::AUDIO, "%", unloaded_line);
}

}  // namespace

// The instances are stopped and released before the banks are unloaded, so no music is still
// playing from a bank that is going away.
void audio_unload_content() {
  Audio_State& a = audio_state;
  a.content_loaded = false;
  stop_and_release(&a.timeline_instance, "startup");
  stop_and_release(&a.action_instance, "startup action");
  unload_bank(&a.master_bank, "Studio::Bank::unload (Master)", "FMOD Master bank unloaded.");
  unload_bank(&a.strings_bank, "Studio::Bank::unload (Master strings)", "FMOD Master strings bank unloaded.");
}

void audio_shutdown() {
  Audio_State& a = audio_state;
  a.initialized = false;
  audio_unload_content();
  if (a.system) {
    Studio_System* system = a.system;
    // Cleared whether or not the release succeeds, so a later audio_init passes its test for a
    // leftover system.
    a.system = nullptr;
    if (audio_fmod_succeeded("Studio::System::release", studio_system_release(system))) {
      log_info(Log_Subsystem::AUDIO, "FMOD Studio released.");
    }
  }
  a.music_paused = false;
  audio_settings_shutdown();
}
