#pragma once
// The mixer: voices decoding their Ogg Vorbis files as they play, resampled to the output rate
// by their pitch, summed with their gains and the master volume.
// State: `mixer_mix` runs on one thread at a time (SDL's audio thread, or the caller's in the
// offline mode) and alone touches the voices it plays. The main thread reaches the mixer only
// through `mixer_exchange`, `mixer_set_master_volume` and `mixer_mixed_frames`, which take the
// hand-off lock; the mixer takes it twice per mix, briefly: to take the commands in and to
// publish its reports. A voice is an open stream: the main thread opens it and hands it over
// with START; the mixer hands it back when it ends, and the main thread closes it.
#include <mutex>
#include <string>
#include <vector>

#include "engine/audio/studio.h"
#include "engine/base.h"

// One event's audio file, opened for streaming, with its voice's playing state.
struct Audio_Stream;

struct Audio_Stream_Info {
  s32 channels = 0;  // 1 or 2
  s32 rate = 0;      // frames per second
  s64 frames = 0;    // the file's length
};

// Opens `path`: FMOD_ERR_FILE_NOTFOUND, FMOD_ERR_FILE_BAD, or FMOD_ERR_FORMAT for anything but a
// mono or stereo Ogg Vorbis file of at least one frame. `stream` may be null (only the info is
// wanted). Main thread.
Audio_Result audio_stream_open(const std::string& path, bool loop, Audio_Stream** stream, Audio_Stream_Info* info);
void audio_stream_close(Audio_Stream* stream);

struct Mixer_Command {
  enum Kind : u8 { START, STOP_FADE, STOP_NOW, PAUSE, VOLUME, PITCH, SEEK };
  Kind kind = START;
  u64 voice = 0;
  Audio_Stream* stream = nullptr;  // START: the mixer plays it until the voice ends
  f32 value = 0;                   // START and VOLUME: the gain; PITCH: the pitch
  f32 pitch = 1;                   // START
  bool paused = false;             // START, PAUSE
  s64 frame = 0;                   // SEEK: the file frame to play from
};

// A voice as the last mix left it.
struct Voice_Report {
  u64 voice = 0;
  s64 position = 0;  // file frames from the start, wrapped for a looping file
  u64 batch = 0;     // the newest command batch the position reflects
};

struct Mixer_Exchange_Result {
  std::vector<Voice_Report> live;      // every voice still sounding
  std::vector<u64> ended;              // voices that ended since the last exchange
  std::vector<Audio_Stream*> retired;  // their streams, now the caller's to close
  s32 voices = 0;                      // voices sounding (paused ones included)
};

struct Audio_Mixer {
  // --- the hand-off, under `lock` ---
  std::mutex lock;
  std::vector<Mixer_Command> inbox;
  u64 inbox_batch = 0;  // the number of the newest batch in the inbox
  std::vector<Voice_Report> live;
  std::vector<u64> ended;
  std::vector<Audio_Stream*> retired;
  f32 master_volume = 1;
  s64 mixed_frames = 0;
  // --- the mixing thread's own ---
  std::vector<Audio_Stream*> voices;
  std::vector<Mixer_Command> work;
  std::vector<u64> work_ended;
  std::vector<Audio_Stream*> work_retired;
  u64 applied_batch = 0;
};

// Room for `max_voices` voices, so a mix never allocates. Before the first mix.
void mixer_reserve(Audio_Mixer* mixer, s32 max_voices);
// Appends `commands` (numbered `batch`) to the inbox, empties them and fills `result` with what
// the mixer reported since the last exchange. Main thread.
void mixer_exchange(Audio_Mixer* mixer, std::vector<Mixer_Command>* commands, u64 batch,
                    Mixer_Exchange_Result* result);
// Applies at the start of the next mix. Main thread.
void mixer_set_master_volume(Audio_Mixer* mixer, f32 volume);
s64 mixer_mixed_frames(Audio_Mixer* mixer);
// Mixes `frames` frames of interleaved stereo into `out` (overwritten). The mixing thread.
void mixer_mix(Audio_Mixer* mixer, f32* out, s64 frames);
// Once no mix can run any more (the device is closed): closes every stream the mixer holds,
// playing, handed over or retired. Main thread.
void mixer_discard(Audio_Mixer* mixer);
