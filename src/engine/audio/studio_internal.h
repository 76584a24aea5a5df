#pragma once
// The system's main-thread records behind the handles, shared by the layer's files (not for
// callers). State: main thread only.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/audio/audio_mixer.h"
#include "engine/audio/audio_output.h"
#include "engine/audio/studio.h"

struct Bank_Slot {
  u32 generation = 0;  // 0: free
  std::string file;
  std::vector<u32> descriptions;  // its events, in file order
  std::vector<std::string> paths;  // its path table
};

struct Description_Slot {
  u32 generation = 0;
  u32 bank = 0;
  std::string path;
  std::string file;  // the audio file, absolute
  bool loop = false;
  Audio_Stream_Info info;
  std::vector<u32> instances;  // in creation order
};

struct Instance_Slot {
  u32 generation = 0;
  u32 description = 0;
  Studio_Playback_State state = Studio_Playback_State::STOPPED;
  bool paused = false;
  f32 volume = 1;
  f32 pitch = 1;
  s64 position = 0;         // file frames
  u64 position_batch = 0;   // mixer reports older than this batch do not move the position
  u64 voice = 0;            // the voice playing it; 0: none
};

struct Core_System {
  Studio_System* system = nullptr;
};
struct Channel_Group {
  Studio_System* system = nullptr;
};

struct Studio_System {
  bool initialized = false;
  bool offline = false;
  s32 max_channels = 0;
  std::vector<Bank_Slot> banks;
  std::vector<u32> bank_order;  // loaded banks, in load order
  std::vector<Description_Slot> descriptions;
  std::vector<Instance_Slot> instances;
  std::unordered_map<u64, u32> voice_instances;  // a sounding voice's instance, while it has one
  s32 sounding = 0;  // voices started and not yet reported ended (the channels in use)
  s32 voices_reported = 0;  // voices sounding at the last update
  std::vector<Mixer_Command> pending;  // instance calls since the last update
  u64 batch = 0;  // the number of the last batch handed to the mixer
  u64 next_voice = 1;
  Mixer_Exchange_Result exchange;
  Audio_Mixer mixer;
  Audio_Output output;
  Core_System core{this};
  Channel_Group master{this};
};

// The one live system (null when there is none) and the process-wide generation counter.
extern Studio_System* studio_live_system;
u32 studio_next_generation();

// True (with *result set) when a test injected a result for this procedure; the injection is
// used up.
bool studio_injected(std::string_view procedure, Audio_Result* result);

Bank_Slot* studio_resolve(Studio_Bank bank);
Description_Slot* studio_resolve(Studio_Event_Description description);
Instance_Slot* studio_resolve(Studio_Event_Instance instance);

// Whether a loaded bank's path table holds `path`.
bool studio_path_known(const Studio_System* system, std::string_view path);
// Frees the instance's slot: its handle is invalid from now on. Its voice, if it has one, is
// stopped at once (`stop_voice`) or left to play to its end.
void studio_free_instance(Studio_System* system, u32 index, bool stop_voice);

// The result of a call, through the injection check first.
#define STUDIO_INJECTED(name)                          \
  do {                                                 \
    Audio_Result injected_result{};                    \
    if (studio_injected(name, &injected_result)) {     \
      return injected_result;                          \
    }                                                  \
  } while (0)
