// The system: create, initialise, update, release; the core side; results and test injections.
#include <algorithm>
#include <cmath>

#include "engine/audio/studio_internal.h"

Studio_System* studio_live_system = nullptr;

namespace {

// Nothing sets it back, not even a system release, so until it wraps a new slot gets a number that
// no earlier slot had.
u32 generation_counter = 0;

struct Injection {
  std::string procedure;
  Audio_Result result;
};
// Served in the order they were added, each one once. They belong to no system, so they can be set
// before one is created and they outlive its release.
std::vector<Injection> injections;

// Indexed by the numeric value of the result, so the order must follow the enum and a new result
// needs its name at the same place.
constexpr std::string_view RESULT_NAMES[] = {
    "FMOD_OK",
    "FMOD_ERR_FILE_NOTFOUND",
    "FMOD_ERR_FILE_BAD",
    "FMOD_ERR_FORMAT",
    "FMOD_ERR_EVENT_NOTFOUND",
    "FMOD_ERR_EVENT_ALREADY_LOADED",
    "FMOD_ERR_INVALID_HANDLE",
    "FMOD_ERR_INVALID_PARAM",
    "FMOD_ERR_OUTPUT_INIT",
    "FMOD_ERR_HEADER_MISMATCH",
    "FMOD_ERR_UNINITIALIZED",
    "FMOD_ERR_INITIALIZED",
    "FMOD_ERR_TRUNCATED",
    "FMOD_ERR_CHANNEL_ALLOC",
    "FMOD_ERR_INTERNAL",
};

// Compares the pointer without reading through it, so null or the address of a released system can
// be passed in.
bool live(const Studio_System* system) { return system && system == studio_live_system; }

}  // namespace

std::string_view audio_result_name(Audio_Result result) {
  const auto index = static_cast<size_t>(result);
  // A value beyond the table, or a negative one turned into a huge index, gets the fallback name.
  return index < std::size(RESULT_NAMES) ? RESULT_NAMES[index] : std::string_view("FMOD_RESULT_UNKNOWN");
}

void format_arg(std::string& out, Audio_Result result) { out.append(audio_result_name(result)); }

u32 studio_next_generation() {
  // Wraps only after four billion objects; 0 stays "none".
  if (++generation_counter == 0) ++generation_counter;
  return generation_counter;
}

void studio_inject_result(std::string_view procedure, Audio_Result result) {
  // An empty name is the reset: it drops every injection still waiting.
  if (procedure.empty()) {
    injections.clear();
    return;
  }
  injections.push_back({std::string(procedure), result});
}

bool studio_injected(std::string_view procedure, Audio_Result* result) {
  for (auto it = injections.begin(); it != injections.end(); ++it) {
    if (it->procedure == procedure) {
      *result = it->result;
      // The result is copied out before the erase, which invalidates `it`; the loop must return
      // here and not step on.
      injections.erase(it);
      return true;
    }
  }
  return false;
}

Audio_Result studio_system_create(Studio_System** system, u32 header_version) {
  STUDIO_INJECTED("studio_system_create");
  if (!system) return Audio_Result::FMOD_ERR_INVALID_PARAM;
  *system = nullptr;
  // The caller's pointer is null by now, so a mismatch or a second create leaves no stale system
  // in it.
  if (header_version != STUDIO_HEADER_VERSION) return Audio_Result::FMOD_ERR_HEADER_MISMATCH;
  if (studio_live_system) return Audio_Result::FMOD_ERR_INITIALIZED;
  studio_live_system = new Studio_System;
  *system = studio_live_system;
  return Audio_Result::FMOD_OK;
}

Audio_Result studio_system_initialize(Studio_System* system, s32 max_channels, u32 studio_flags, u32 core_flags,
                                      void* extra_driver_data) {
  STUDIO_INJECTED("studio_system_initialize");
  if (!live(system)) return Audio_Result::FMOD_ERR_INVALID_HANDLE;
  if (system->initialized) return Audio_Result::FMOD_ERR_INITIALIZED;
  // CORE_INIT_OFFLINE is the one core flag accepted; any other bit fails the call, as does a
  // non-null driver pointer.
  if (max_channels < 1 || studio_flags != STUDIO_INIT_NORMAL || (core_flags & ~CORE_INIT_OFFLINE) != 0 ||
      extra_driver_data) {
    return Audio_Result::FMOD_ERR_INVALID_PARAM;
  }
  system->max_channels = max_channels;
  // Done before the output opens, because mixes can run from then on.
  mixer_reserve(&system->mixer, max_channels);
  system->offline = (core_flags & CORE_INIT_OFFLINE) != 0;
  if (!system->offline) {
    const Audio_Result opened = audio_output_open(&system->output, &system->mixer);
    // `initialized` is still false here, so after a failed open the update keeps answering
    // FMOD_ERR_UNINITIALIZED.
    if (opened != Audio_Result::FMOD_OK) return opened;
  }
  system->initialized = true;
  return Audio_Result::FMOD_OK;
}

Audio_Result studio_system_update(Studio_System* system) {
  STUDIO_INJECTED("studio_system_update");
  if (!live(system)) return Audio_Result::FMOD_ERR_INVALID_HANDLE;
  if (!system->initialized) return Audio_Result::FMOD_ERR_UNINITIALIZED;
  // Raised before the exchange, so the commands queued since the last update go out under the
  // number that start and seek stored as `batch + 1`.
  system->batch++;
  mixer_exchange(&system->mixer, &system->pending, system->batch, &system->exchange);
  // Everything started before this update is now the mixer's to play.
  for (Instance_Slot& instance : system->instances) {
    if (instance.generation != 0 && instance.state == Studio_Playback_State::STARTING) {
      instance.state = Studio_Playback_State::PLAYING;
    }
  }
  for (const Voice_Report& report : system->exchange.live) {
    auto owner = system->voice_instances.find(report.voice);
    // A voice dropped by a restart or a stop may still be reported; it has no owner and moves
    // nothing.
    if (owner == system->voice_instances.end()) continue;
    Instance_Slot& instance = system->instances[owner->second];
    if (report.batch >= instance.position_batch) instance.position = report.position;
  }
  for (u64 voice : system->exchange.ended) {
    // Counted down before the owner is looked up: a voice whose instance was restarted, stopped or
    // released held a channel too.
    system->sounding--;
    auto owner = system->voice_instances.find(voice);
    if (owner == system->voice_instances.end()) continue;
    Instance_Slot& instance = system->instances[owner->second];
    instance.state = Studio_Playback_State::STOPPED;
    instance.voice = 0;
    system->voice_instances.erase(owner);
  }
  for (Audio_Stream* stream : system->exchange.retired) audio_stream_close(stream);
  // Emptied once closed, so that no later pass closes the same streams again.
  system->exchange.retired.clear();
  system->voices_reported = system->exchange.voices;
  return Audio_Result::FMOD_OK;
}

Audio_Result studio_system_release(Studio_System* system) {
  STUDIO_INJECTED("studio_system_release");
  if (!live(system)) return Audio_Result::FMOD_ERR_INVALID_HANDLE;
  // The output first: once it is closed no mix runs, and everything the mixer held is ours.
  audio_output_close(&system->output);
  mixer_discard(&system->mixer);
  for (const Mixer_Command& c : system->pending) {
    // A START still pending never reached the mixer, so mixer_discard cannot know its stream and
    // it is closed here. Other commands carry none.
    if (c.kind == Mixer_Command::START) audio_stream_close(c.stream);
  }
  // The core system and master group handed out to callers are members of this object and end with
  // it.
  delete system;
  studio_live_system = nullptr;
  return Audio_Result::FMOD_OK;
}

Audio_Result studio_system_get_core_system(Studio_System* system, Core_System** core) {
  STUDIO_INJECTED("studio_system_get_core_system");
  if (!live(system)) return Audio_Result::FMOD_ERR_INVALID_HANDLE;
  if (!core) return Audio_Result::FMOD_ERR_INVALID_PARAM;
  if (!system->initialized) return Audio_Result::FMOD_ERR_UNINITIALIZED;
  *core = &system->core;
  return Audio_Result::FMOD_OK;
}

Audio_Result studio_system_mix_offline(Studio_System* system, f32* out, s64 frames) {
  STUDIO_INJECTED("studio_system_mix_offline");
  if (!live(system)) return Audio_Result::FMOD_ERR_INVALID_HANDLE;
  // Frames can be pulled by hand only in offline mode; otherwise the opened output drives the
  // mixer. Zero frames is a valid request.
  if (!system->initialized || !system->offline) return Audio_Result::FMOD_ERR_UNINITIALIZED;
  if (!out || frames < 0) return Audio_Result::FMOD_ERR_INVALID_PARAM;
  mixer_mix(&system->mixer, out, frames);
  return Audio_Result::FMOD_OK;
}

s64 studio_system_mixed_frames(Studio_System* system) {
  return live(system) ? mixer_mixed_frames(&system->mixer) : 0;
}

Audio_Result core_system_get_master_channel_group(Core_System* core, Channel_Group** group) {
  STUDIO_INJECTED("core_system_get_master_channel_group");
  if (!core || !live(core->system)) return Audio_Result::FMOD_ERR_INVALID_HANDLE;
  if (!group) return Audio_Result::FMOD_ERR_INVALID_PARAM;
  *group = &core->system->master;
  return Audio_Result::FMOD_OK;
}

Audio_Result core_system_get_channels_playing(Core_System* core, s32* channels, s32* real_channels) {
  STUDIO_INJECTED("core_system_get_channels_playing");
  if (!core || !live(core->system)) return Audio_Result::FMOD_ERR_INVALID_HANDLE;
  // Either pointer may be null. The count is from the last update, so a voice started since then
  // is not in it yet.
  if (channels) *channels = core->system->voices_reported;
  if (real_channels) *real_channels = core->system->voices_reported;
  return Audio_Result::FMOD_OK;
}

Audio_Result channel_group_set_volume(Channel_Group* group, f32 volume) {
  STUDIO_INJECTED("channel_group_set_volume");
  if (!group || !live(group->system)) return Audio_Result::FMOD_ERR_INVALID_HANDLE;
  // The negated comparison catches NaN as well as negatives, and isfinite catches infinity. Unlike
  // an instance's volume there is no upper limit.
  if (!(volume >= 0) || !std::isfinite(volume)) return Audio_Result::FMOD_ERR_INVALID_PARAM;
  // Goes straight to the mixer instead of into `pending`, so it is not tied to a batch.
  mixer_set_master_volume(&group->system->mixer, volume);
  return Audio_Result::FMOD_OK;
}
