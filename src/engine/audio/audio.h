#pragma once
// The client's music: one audio system, the master bank and its strings bank from the game data,
// and two looping music events (a timeline track and an action track) started at load and at
// once paused, as the player's pause choice starts true. Play and Pause come from the HUD, the
// master and music volumes from the game menu; both volumes are kept in the audio settings file.
// Every audio-layer call is checked: a failure logs "% failed: % (code %)." in the Audio section.
// State: main thread only (`audio_state`).
#include <string_view>

#include "engine/audio/studio.h"
#include "engine/base.h"

constexpr const char* AUDIO_MASTER_BANK_PATH = "data/banks/Desktop/Master.bank";
constexpr const char* AUDIO_MASTER_STRINGS_BANK_PATH = "data/banks/Desktop/Master.strings.bank";
constexpr const char* AUDIO_TIMELINE_EVENT_PATH = "event:/Music/Test Timeline";
constexpr const char* AUDIO_ACTION_EVENT_PATH = "event:/Music/Test Action";
constexpr s32 AUDIO_MAX_CHANNELS = 1024;

struct Audio_State {
  Studio_System* system = nullptr;
  bool initialized = false;     // audio_init succeeded and no update has failed since
  bool content_loaded = false;  // the banks loaded and both music instances started
  Studio_Bank master_bank;
  Studio_Bank strings_bank;
  Studio_Event_Instance timeline_instance;
  Studio_Event_Instance action_instance;
  bool music_paused = true;             // the player's choice; the music starts paused
  bool show_stopped_instances = false;  // the debug panel's filter
};
extern Audio_State audio_state;

// True for FMOD_OK; otherwise logs "% failed: % (code %)." with the operation's name.
bool audio_fmod_succeeded(std::string_view operation, Audio_Result result);

// Loads the audio settings, creates and initialises the system and applies the master volume.
// False fails the client's start-up.
bool audio_init();
// Loads both banks, starts both music events and applies the music volume and the pause choice.
// True at once when loaded already; false (with everything it loaded unloaded) fails start-up.
bool audio_load_content();
// The per-frame update; false (the system then counts as not initialised) ends the client.
bool audio_update();
void audio_unload_content();
// Unloads the content, releases the system and forgets the audio settings. Safe at any stage.
void audio_shutdown();

// The game menu's volume controls: clamp to 0..100, apply, save the settings file; true only
// when both the application and the save succeeded.
bool audio_set_master_volume_percent(s32 percent);
bool audio_set_music_volume_percent(s32 percent);
// The HUD's Play/Pause: applies the choice to both music instances with an immediate update and
// remembers it only when that succeeded.
bool audio_set_music_paused(bool paused);
bool audio_toggle_music_paused();

bool audio_apply_master_volume();
bool audio_apply_music_volume();
bool audio_apply_music_paused(bool paused);

// The developer audio window's contents (Dear ImGui): channels, banks and a table of every live
// event instance with its controls.
void audio_debug_panel();
