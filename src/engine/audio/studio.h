#pragma once
// The client's audio layer: one system that loads banks of events (each event an Ogg Vorbis file
// under the game data), plays instances of them and mixes them on SDL's audio thread, or, in the
// offline mode, on the caller's thread into a buffer. Its calls mirror the sound-engine calls the
// music code was written against: every call returns an Audio_Result, and handles are checked by
// generation, so a released instance's handle is refused rather than used.
//
// Instance calls are buffered and reach the mixer at the next studio_system_update, as one batch
// under the mixer's lock; the master channel group's volume reaches it at once. What the mixer
// reports back (timeline positions, instances that ended) is read at the update too.
// State: every call on the main thread; one system at a time. The mixer (audio_mixer.h) owns
// what it plays and meets the main thread only in its locked hand-off.
#include <string>
#include <string_view>

#include "engine/base.h"

// Every call's result: a printable name and a number (format_arg prints the name).
enum class Audio_Result : s32 {
  FMOD_OK = 0,
  FMOD_ERR_FILE_NOTFOUND = 1,         // a bank or an event's audio file does not exist
  FMOD_ERR_FILE_BAD = 2,              // a file exists but cannot be read
  FMOD_ERR_FORMAT = 3,                // a bank that is not ours, or an audio file that is not Ogg Vorbis
  FMOD_ERR_EVENT_NOTFOUND = 4,        // no loaded event (or path table entry) for the path
  FMOD_ERR_EVENT_ALREADY_LOADED = 5,  // a bank whose event paths are loaded already
  FMOD_ERR_INVALID_HANDLE = 6,        // empty, released or from a released system
  FMOD_ERR_INVALID_PARAM = 7,         // a value outside its range, a null out-parameter
  FMOD_ERR_OUTPUT_INIT = 8,           // no output could be opened, not even the dummy one
  FMOD_ERR_HEADER_MISMATCH = 9,       // created for another version of this layer
  FMOD_ERR_UNINITIALIZED = 10,        // the system is not initialised (or not in the offline mode)
  FMOD_ERR_INITIALIZED = 11,          // initialised twice, or a second system
  FMOD_ERR_TRUNCATED = 12,            // a text did not fit the caller's buffer
  FMOD_ERR_CHANNEL_ALLOC = 13,        // every channel is playing
  FMOD_ERR_INTERNAL = 14,             // injected by tests
};
std::string_view audio_result_name(Audio_Result result);
void format_arg(std::string& out, Audio_Result result);

// The version the header was built at (checked by studio_system_create) and the build number.
constexpr u32 STUDIO_HEADER_VERSION = 0x20314;
constexpr u32 STUDIO_BUILD_NUMBER = 164239;

// Initialisation flags. The studio flags have no options (there is no live-update listener).
constexpr u32 STUDIO_INIT_NORMAL = 0;
constexpr u32 CORE_INIT_NORMAL = 0;
// No output device: the caller mixes with studio_system_mix_offline.
constexpr u32 CORE_INIT_OFFLINE = 0x1;

// The mixer's output: interleaved stereo floats.
constexpr s32 AUDIO_OUTPUT_RATE = 48000;
constexpr s32 AUDIO_OUTPUT_CHANNELS = 2;
// How long a stop that allows a fade-out takes to reach silence.
constexpr s32 AUDIO_FADE_OUT_MS = 250;

enum class Studio_Stop_Mode : s32 { ALLOWFADEOUT = 0, IMMEDIATE = 1 };
enum class Studio_Playback_State : s32 { PLAYING = 0, SUSTAINING = 1, STOPPED = 2, STARTING = 3, STOPPING = 4 };

// A generation-checked handle; generations are never reused in a process, so a handle outlives
// neither its object nor its system. An empty handle (generation 0) is "none".
template <typename Tag>
struct Audio_Handle {
  u32 index = 0;
  u32 generation = 0;
  explicit operator bool() const { return generation != 0; }
  bool operator==(const Audio_Handle&) const = default;
};
using Studio_Bank = Audio_Handle<struct Studio_Bank_Tag>;
using Studio_Event_Description = Audio_Handle<struct Studio_Event_Description_Tag>;
using Studio_Event_Instance = Audio_Handle<struct Studio_Event_Instance_Tag>;

struct Studio_System;
struct Core_System;    // the system's mixer as the core calls see it
struct Channel_Group;  // the master group: the volume of everything mixed

// --- the system ---
Audio_Result studio_system_create(Studio_System** system, u32 header_version);
// Opens the output (an SDL audio device; SDL's dummy driver, with one warning, when no device
// opens) unless core_flags has CORE_INIT_OFFLINE. max_channels bounds the instances playing.
Audio_Result studio_system_initialize(Studio_System* system, s32 max_channels, u32 studio_flags, u32 core_flags,
                                      void* extra_driver_data);
// Hands the buffered instance calls to the mixer and takes in what it reported; closes the
// audio files of instances that ended.
Audio_Result studio_system_update(Studio_System* system);
// Closes the output, then unloads every bank; the system and all its handles are gone.
Audio_Result studio_system_release(Studio_System* system);
Audio_Result studio_system_get_core_system(Studio_System* system, Core_System** core);
// A bank file (absolute path). Flags must be 0.
Audio_Result studio_system_load_bank_file(Studio_System* system, const char* path, u32 flags, Studio_Bank* bank);
// By path ("event:/..."): needs the path in a loaded bank's path table.
Audio_Result studio_system_get_event(Studio_System* system, const char* path, Studio_Event_Description* description);
Audio_Result studio_system_get_bank_count(Studio_System* system, s32* count);
Audio_Result studio_system_get_bank_list(Studio_System* system, Studio_Bank* banks, s32 capacity, s32* count);
// Offline mode: mixes `frames` frames (interleaved stereo) into `out` on the calling thread.
Audio_Result studio_system_mix_offline(Studio_System* system, f32* out, s64 frames);
// Frames the mixer has produced since initialisation (tests find their place in an output).
s64 studio_system_mixed_frames(Studio_System* system);

// --- the core side ---
Audio_Result core_system_get_master_channel_group(Core_System* core, Channel_Group** group);
// Instances playing (paused ones included), as of the last update; every channel is real.
Audio_Result core_system_get_channels_playing(Core_System* core, s32* channels, s32* real_channels);
// 0 or more; applies at once, not at the next update.
Audio_Result channel_group_set_volume(Channel_Group* group, f32 volume);

// --- banks ---
// Releases the bank's events' instances (stopping them at once) and its path table.
Audio_Result studio_bank_unload(Studio_Bank bank);
Audio_Result studio_bank_get_event_count(Studio_Bank bank, s32* count);
Audio_Result studio_bank_get_event_list(Studio_Bank bank, Studio_Event_Description* descriptions, s32 capacity,
                                        s32* count);

// --- event descriptions ---
Audio_Result studio_event_description_create_instance(Studio_Event_Description description,
                                                      Studio_Event_Instance* instance);
Audio_Result studio_event_description_get_instance_count(Studio_Event_Description description, s32* count);
Audio_Result studio_event_description_get_instance_list(Studio_Event_Description description,
                                                        Studio_Event_Instance* instances, s32 capacity, s32* count);
// The path with its NUL into `buffer`; *retrieved counts the NUL. FMOD_ERR_EVENT_NOTFOUND when
// no loaded path table names the event; FMOD_ERR_TRUNCATED (with as much as fits) when it is
// longer than the buffer.
Audio_Result studio_event_description_get_path(Studio_Event_Description description, char* buffer, s32 size,
                                               s32* retrieved);
Audio_Result studio_event_description_get_length(Studio_Event_Description description, s32* milliseconds);

// --- event instances ---
// Starts from the beginning (restarts a playing instance).
Audio_Result studio_event_instance_start(Studio_Event_Instance instance);
Audio_Result studio_event_instance_stop(Studio_Event_Instance instance, Studio_Stop_Mode mode);
// The handle is invalid from now on; a voice still sounding plays to its end (or fade's).
Audio_Result studio_event_instance_release(Studio_Event_Instance instance);
bool studio_event_instance_is_valid(Studio_Event_Instance instance);
Audio_Result studio_event_instance_set_paused(Studio_Event_Instance instance, bool paused);
Audio_Result studio_event_instance_get_paused(Studio_Event_Instance instance, bool* paused);
// 0 to 2.
Audio_Result studio_event_instance_set_volume(Studio_Event_Instance instance, f32 volume);
Audio_Result studio_event_instance_get_volume(Studio_Event_Instance instance, f32* volume);
// 0.25 to 2: the file resampled (2 plays it in half the time, an octave up).
Audio_Result studio_event_instance_set_pitch(Studio_Event_Instance instance, f32 pitch);
Audio_Result studio_event_instance_get_pitch(Studio_Event_Instance instance, f32* pitch);
// Milliseconds from the file's start; a looping event wraps.
Audio_Result studio_event_instance_get_timeline_position(Studio_Event_Instance instance, s32* milliseconds);
Audio_Result studio_event_instance_set_timeline_position(Studio_Event_Instance instance, s32 milliseconds);
Audio_Result studio_event_instance_get_playback_state(Studio_Event_Instance instance, Studio_Playback_State* state);
// Always false: every channel is real.
Audio_Result studio_event_instance_is_virtual(Studio_Event_Instance instance, bool* is_virtual);

// Tests: the next call of the named layer procedure (e.g. "studio_system_update") returns
// `result` without doing anything. An empty name forgets every pending injection.
void studio_inject_result(std::string_view procedure, Audio_Result result);
