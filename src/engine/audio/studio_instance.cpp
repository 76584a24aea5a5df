// Event instances: what the caller sets takes effect in the main-thread record at once and
// reaches the mixer, as a command, at the next update.
#include <cmath>

#include "engine/audio/studio_internal.h"

namespace {

// Both ends are allowed: a volume of 2 passes, while 2.5 or -0.1 gets FMOD_ERR_INVALID_PARAM and
// the old value stays.
constexpr f32 MIN_VOLUME = 0, MAX_VOLUME = 2;
constexpr f32 MIN_PITCH = 0.25f, MAX_PITCH = 2;

bool in_range(f32 value, f32 low, f32 high) { return value >= low && value <= high; }  // false for NaN

// The reference points into the `descriptions` vector, so it holds only until that vector
// reallocates.
const Description_Slot& description_of(const Instance_Slot& instance) {
  return studio_live_system->descriptions[instance.description];
}

// Fills in the voice number from the record, so callers leave it out and must send while the voice
// is still attached. Commands queue in call order.
void send(const Instance_Slot& instance, Mixer_Command command) {
  command.voice = instance.voice;
  studio_live_system->pending.push_back(command);
}

// Detaches the instance from its voice (which the caller has told to stop).
void drop_voice(Instance_Slot* instance) {
  // Erased first, while `voice` still holds the key. From here on a report about the voice finds
  // no owner and cannot touch the instance. `sounding` is left alone: the voice counts until the
  // mixer reports its end.
  studio_live_system->voice_instances.erase(instance->voice);
  instance->voice = 0;
}

}  // namespace

Audio_Result studio_event_instance_start(Studio_Event_Instance handle) {
  // An injected result returns here, before the handle is looked at, so nothing changes.
  STUDIO_INJECTED("studio_event_instance_start");
  Instance_Slot* instance = studio_resolve(handle);
  if (!instance) return Audio_Result::FMOD_ERR_INVALID_HANDLE;
  Studio_System* system = studio_live_system;
  // A restart skips the channel limit. With a limit of 1 it takes `sounding` to 2 until an update
  // sees the old voice end.
  if (instance->voice != 0) {
    // A restart: the old voice goes at once and its channel with it.
    send(*instance, {.kind = Mixer_Command::STOP_NOW});
    drop_voice(instance);
  } else if (system->sounding >= system->max_channels) {
    return Audio_Result::FMOD_ERR_CHANNEL_ALLOC;
  }
  const Description_Slot& description = description_of(*instance);
  Audio_Stream* stream = nullptr;
  // Opened before a voice number is taken or anything is counted, so a failed open leaves no
  // half-started voice. On a restart the old voice is gone by now, hence STOPPED.
  const Audio_Result opened = audio_stream_open(description.file, description.loop, &stream, nullptr);
  if (opened != Audio_Result::FMOD_OK) {
    instance->state = Studio_Playback_State::STOPPED;
    return opened;
  }
  const u64 voice = system->next_voice++;
  // Carries volume, pitch and pause along, since the setters send nothing while there is no voice.
  // The stream goes with the command: an update closes it once the mixer retires it, and a system
  // release closes it if the command was never handed over.
  system->pending.push_back({.kind = Mixer_Command::START,
                             .voice = voice,
                             .stream = stream,
                             .value = instance->volume,
                             .pitch = instance->pitch,
                             .paused = instance->paused});
  system->sounding++;
  system->voice_instances[voice] = handle.index;
  instance->voice = voice;
  // Lasts until the next update turns it into PLAYING; a fading stop before then makes it
  // STOPPING, which that update leaves alone.
  instance->state = Studio_Playback_State::STARTING;
  instance->position = 0;
  // The START goes out with the next batch, so older reports must not move the position. With
  // `batch` at 7 this is 8: a report stamped 7 is ignored, one stamped 8 counts.
  instance->position_batch = system->batch + 1;
  return Audio_Result::FMOD_OK;
}

Audio_Result studio_event_instance_stop(Studio_Event_Instance handle, Studio_Stop_Mode mode) {
  STUDIO_INJECTED("studio_event_instance_stop");
  Instance_Slot* instance = studio_resolve(handle);
  if (!instance) return Audio_Result::FMOD_ERR_INVALID_HANDLE;
  // Checked before the voice, so a bad mode is an error even on a stopped instance.
  if (mode != Studio_Stop_Mode::ALLOWFADEOUT && mode != Studio_Stop_Mode::IMMEDIATE) {
    return Audio_Result::FMOD_ERR_INVALID_PARAM;
  }
  if (instance->voice == 0) return Audio_Result::FMOD_OK;  // stopped already
  if (mode == Studio_Stop_Mode::IMMEDIATE) {
    send(*instance, {.kind = Mixer_Command::STOP_NOW});
    drop_voice(instance);
    instance->state = Studio_Playback_State::STOPPED;
  } else {
    // The voice stays attached while it fades, so its position is still followed and the update
    // that hears of its end sets STOPPED. Until then an IMMEDIATE stop can still cut it off, and a
    // start takes the restart path.
    send(*instance, {.kind = Mixer_Command::STOP_FADE});
    instance->state = Studio_Playback_State::STOPPING;
  }
  return Audio_Result::FMOD_OK;
}

Audio_Result studio_event_instance_release(Studio_Event_Instance handle) {
  STUDIO_INJECTED("studio_event_instance_release");
  if (!studio_resolve(handle)) return Audio_Result::FMOD_ERR_INVALID_HANDLE;
  // `false` lets a sounding voice play on without its instance; the voice keeps its channel until
  // the mixer reports its end.
  studio_free_instance(studio_live_system, handle.index, false);
  return Audio_Result::FMOD_OK;
}

bool studio_event_instance_is_valid(Studio_Event_Instance handle) { return studio_resolve(handle) != nullptr; }

Audio_Result studio_event_instance_set_paused(Studio_Event_Instance handle, bool paused) {
  STUDIO_INJECTED("studio_event_instance_set_paused");
  Instance_Slot* instance = studio_resolve(handle);
  if (!instance) return Audio_Result::FMOD_ERR_INVALID_HANDLE;
  instance->paused = paused;
  // Without a voice the flag just waits in the record, and the next START takes it along.
  if (instance->voice != 0) send(*instance, {.kind = Mixer_Command::PAUSE, .paused = paused});
  return Audio_Result::FMOD_OK;
}

Audio_Result studio_event_instance_get_paused(Studio_Event_Instance handle, bool* paused) {
  STUDIO_INJECTED("studio_event_instance_get_paused");
  const Instance_Slot* instance = studio_resolve(handle);
  if (!instance) return Audio_Result::FMOD_ERR_INVALID_HANDLE;
  if (!paused) return Audio_Result::FMOD_ERR_INVALID_PARAM;
  *paused = instance->paused;
  return Audio_Result::FMOD_OK;
}

Audio_Result studio_event_instance_set_volume(Studio_Event_Instance handle, f32 volume) {
  STUDIO_INJECTED("studio_event_instance_set_volume");
  Instance_Slot* instance = studio_resolve(handle);
  if (!instance) return Audio_Result::FMOD_ERR_INVALID_HANDLE;
  // Refused before the record changes, so the getter and the mixer keep the last good volume.
  if (!in_range(volume, MIN_VOLUME, MAX_VOLUME)) return Audio_Result::FMOD_ERR_INVALID_PARAM;
  instance->volume = volume;
  if (instance->voice != 0) send(*instance, {.kind = Mixer_Command::VOLUME, .value = volume});
  return Audio_Result::FMOD_OK;
}

Audio_Result studio_event_instance_get_volume(Studio_Event_Instance handle, f32* volume) {
  STUDIO_INJECTED("studio_event_instance_get_volume");
  const Instance_Slot* instance = studio_resolve(handle);
  if (!instance) return Audio_Result::FMOD_ERR_INVALID_HANDLE;
  if (!volume) return Audio_Result::FMOD_ERR_INVALID_PARAM;
  *volume = instance->volume;
  return Audio_Result::FMOD_OK;
}

Audio_Result studio_event_instance_set_pitch(Studio_Event_Instance handle, f32 pitch) {
  STUDIO_INJECTED("studio_event_instance_set_pitch");
  Instance_Slot* instance = studio_resolve(handle);
  if (!instance) return Audio_Result::FMOD_ERR_INVALID_HANDLE;
  if (!in_range(pitch, MIN_PITCH, MAX_PITCH)) return Audio_Result::FMOD_ERR_INVALID_PARAM;
  instance->pitch = pitch;
  if (instance->voice != 0) send(*instance, {.kind = Mixer_Command::PITCH, .value = pitch});
  return Audio_Result::FMOD_OK;
}

Audio_Result studio_event_instance_get_pitch(Studio_Event_Instance handle, f32* pitch) {
  STUDIO_INJECTED("studio_event_instance_get_pitch");
  const Instance_Slot* instance = studio_resolve(handle);
  if (!instance) return Audio_Result::FMOD_ERR_INVALID_HANDLE;
  if (!pitch) return Audio_Result::FMOD_ERR_INVALID_PARAM;
  *pitch = instance->pitch;
  return Audio_Result::FMOD_OK;
}

// Multiplies before dividing, so short positions are not lost: at a rate of 44100, frame 100 gives
// 100000 / 44100 = 2 ms, rounded down. The position is as fresh as the last update, start or seek.
Audio_Result studio_event_instance_get_timeline_position(Studio_Event_Instance handle, s32* milliseconds) {
  STUDIO_INJECTED("studio_event_instance_get_timeline_position");
  const Instance_Slot* instance = studio_resolve(handle);
  if (!instance) return Audio_Result::FMOD_ERR_INVALID_HANDLE;
  if (!milliseconds) return Audio_Result::FMOD_ERR_INVALID_PARAM;
  *milliseconds = static_cast<s32>(instance->position * 1000 / description_of(*instance).info.rate);
  return Audio_Result::FMOD_OK;
}

Audio_Result studio_event_instance_set_timeline_position(Studio_Event_Instance handle, s32 milliseconds) {
  STUDIO_INJECTED("studio_event_instance_set_timeline_position");
  Instance_Slot* instance = studio_resolve(handle);
  if (!instance) return Audio_Result::FMOD_ERR_INVALID_HANDLE;
  if (milliseconds < 0) return Audio_Result::FMOD_ERR_INVALID_PARAM;
  const Audio_Stream_Info& info = description_of(*instance).info;
  // Widened to 64 bits before the product, which can exceed 32. At a rate of 44100, 1500 ms gives
  // frame 66150; a time past the end is clamped to the frame count.
  s64 frame = std::min(s64{milliseconds} * info.rate / 1000, info.frames);
  // The end of a looping file is its start, so a seek to or beyond the end begins at 0 instead of
  // wrapping by the excess.
  if (frame == info.frames && description_of(*instance).loop) frame = 0;
  instance->position = frame;
  if (instance->voice != 0) {
    send(*instance, {.kind = Mixer_Command::SEEK, .frame = frame});
    // Reports from before the seek would pull the position back; they are ignored until the batch
    // with the SEEK is in.
    instance->position_batch = studio_live_system->batch + 1;
  }
  return Audio_Result::FMOD_OK;
}

Audio_Result studio_event_instance_get_playback_state(Studio_Event_Instance handle, Studio_Playback_State* state) {
  STUDIO_INJECTED("studio_event_instance_get_playback_state");
  const Instance_Slot* instance = studio_resolve(handle);
  if (!instance) return Audio_Result::FMOD_ERR_INVALID_HANDLE;
  if (!state) return Audio_Result::FMOD_ERR_INVALID_PARAM;
  *state = instance->state;
  return Audio_Result::FMOD_OK;
}

// Answers false for every valid handle, in line with core_system_get_channels_playing, which gives
// the same number for all and for real channels.
Audio_Result studio_event_instance_is_virtual(Studio_Event_Instance handle, bool* is_virtual) {
  STUDIO_INJECTED("studio_event_instance_is_virtual");
  if (!studio_resolve(handle)) return Audio_Result::FMOD_ERR_INVALID_HANDLE;
  if (!is_virtual) return Audio_Result::FMOD_ERR_INVALID_PARAM;
  *is_virtual = false;
  return Audio_Result::FMOD_OK;
}
