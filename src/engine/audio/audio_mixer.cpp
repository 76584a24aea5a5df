#include "engine/audio/audio_mixer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

// The library's static callback tables are unused here (files are opened by name).
#define OV_EXCLUDE_STATIC_CALLBACKS
#include <vorbis/vorbisfile.h>

namespace {

// Decoded frames a voice keeps ahead of its read position: about 85 ms at 48 kHz, so a voice
// decodes a few times per mix.
constexpr s64 STREAM_BUFFER_FRAMES = 4096;
constexpr s64 FADE_OUT_FRAMES = s64{AUDIO_FADE_OUT_MS} * AUDIO_OUTPUT_RATE / 1000;

}  // namespace

struct Audio_Stream {
  OggVorbis_File file{};
  Audio_Stream_Info info;
  bool loop = false;
  // The resampler's window: decoded frames as interleaved stereo, the frame under the read
  // position (`index`) and the fraction of the way to the next one.
  std::vector<f32> frames;
  s64 count = 0;
  s64 index = 0;
  f64 fraction = 0;
  bool decoded_to_end = false;  // a non-looping file is decoded whole; its last frame is silence
  s64 consumed = 0;             // file frames passed, counting on across loops
  // The voice.
  u64 voice = 0;
  f32 gain = 1;
  f32 pitch = 1;
  bool paused = false;
  s64 fade_left = -1;  // frames of the fade-out still to play; -1: not fading
  bool finished = false;
};

Audio_Result audio_stream_open(const std::string& path, bool loop, Audio_Stream** out, Audio_Stream_Info* info) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? Audio_Result::FMOD_ERR_FILE_NOTFOUND : Audio_Result::FMOD_ERR_FILE_BAD;
  }
  if (!S_ISREG(status.st_mode)) return Audio_Result::FMOD_ERR_FILE_BAD;
  auto* stream = new Audio_Stream;
  const int opened = ov_fopen(path.c_str(), &stream->file);
  if (opened != 0) {
    delete stream;
    return opened == OV_EREAD || opened == OV_FALSE ? Audio_Result::FMOD_ERR_FILE_BAD : Audio_Result::FMOD_ERR_FORMAT;
  }
  const vorbis_info* vorbis = ov_info(&stream->file, -1);
  const ogg_int64_t frames = ov_pcm_total(&stream->file, -1);
  if (!vorbis || vorbis->channels < 1 || vorbis->channels > 2 || vorbis->rate <= 0 || frames <= 0) {
    audio_stream_close(stream);
    return Audio_Result::FMOD_ERR_FORMAT;
  }
  stream->info = {vorbis->channels, static_cast<s32>(vorbis->rate), static_cast<s64>(frames)};
  stream->loop = loop;
  if (info) *info = stream->info;
  if (out) {
    stream->frames.resize(static_cast<size_t>(STREAM_BUFFER_FRAMES * 2));
    *out = stream;
  } else {
    audio_stream_close(stream);
  }
  return Audio_Result::FMOD_OK;
}

void audio_stream_close(Audio_Stream* stream) {
  if (!stream) return;
  ov_clear(&stream->file);
  delete stream;
}

namespace {

// Moves the window on: keeps the frames from the read position, then decodes after them until
// the window is full. A looping file starts again at its end; a finished one ends with a
// silent frame, so its last frame fades out over one step.
void refill(Audio_Stream* s) {
  if (s->index < s->count) {
    const s64 keep = s->count - s->index;
    std::memmove(s->frames.data(), s->frames.data() + s->index * 2, static_cast<size_t>(keep * 2) * sizeof(f32));
    s->count = keep;
    s->index = 0;
  } else {
    // The read position jumped past the window: the frames in between are decoded and dropped.
    s->index -= s->count;
    s->count = 0;
  }
  bool wrapped_empty = false;  // a wrap that decoded nothing: a file that yields no frames
  while (s->count < STREAM_BUFFER_FRAMES && !s->decoded_to_end) {
    float** pcm = nullptr;
    int section = 0;
    const long got = ov_read_float(&s->file, &pcm, static_cast<int>(STREAM_BUFFER_FRAMES - s->count), &section);
    if (got > 0) {
      wrapped_empty = false;
      const vorbis_info* vorbis = ov_info(&s->file, section);
      const f32* left = pcm[0];
      const f32* right = vorbis && vorbis->channels > 1 ? pcm[1] : pcm[0];
      f32* to = s->frames.data() + s->count * 2;
      for (long i = 0; i < got; i++) {
        to[2 * i] = left[i];
        to[2 * i + 1] = right[i];
      }
      s->count += got;
      continue;
    }
    if (got == OV_HOLE) continue;  // damaged data skipped; decoding goes on after it
    if (got == 0 && s->loop && !wrapped_empty && ov_pcm_seek(&s->file, 0) == 0) {
      wrapped_empty = true;
      continue;
    }
    s->frames[static_cast<size_t>(s->count * 2)] = 0;
    s->frames[static_cast<size_t>(s->count * 2 + 1)] = 0;
    s->count++;
    s->decoded_to_end = true;
  }
}

Audio_Stream* find_voice(Audio_Mixer* mixer, u64 voice) {
  for (Audio_Stream* s : mixer->voices) {
    if (s->voice == voice) return s;
  }
  return nullptr;
}

void apply(Audio_Mixer* mixer, const Mixer_Command& c) {
  if (c.kind == Mixer_Command::START) {
    Audio_Stream* s = c.stream;
    s->voice = c.voice;
    s->gain = c.value;
    s->pitch = c.pitch;
    s->paused = c.paused;
    mixer->voices.push_back(s);
    return;
  }
  Audio_Stream* s = find_voice(mixer, c.voice);
  if (!s) return;  // it ended on its own meanwhile
  switch (c.kind) {
    case Mixer_Command::STOP_FADE:
      // A paused voice is silent already: there is nothing to fade.
      if (s->paused) s->finished = true;
      else if (s->fade_left < 0) s->fade_left = FADE_OUT_FRAMES;
      break;
    case Mixer_Command::STOP_NOW: s->finished = true; break;
    case Mixer_Command::PAUSE: s->paused = c.paused; break;
    case Mixer_Command::VOLUME: s->gain = c.value; break;
    case Mixer_Command::PITCH: s->pitch = c.value; break;
    case Mixer_Command::SEEK:
      if (ov_pcm_seek(&s->file, c.frame) != 0) {
        s->finished = true;
        break;
      }
      s->count = 0;
      s->index = 0;
      s->fraction = 0;
      s->decoded_to_end = false;
      s->consumed = c.frame;
      break;
    case Mixer_Command::START: break;
  }
}

// Output frames, from the read position on, that the window can give before its last frame: the
// k-th such frame reads window frames floor(p) and floor(p) + 1, p = fraction + k * step.
s64 frames_in_window(const Audio_Stream* s, f64 step) {
  const f64 room = static_cast<f64>(s->count - 1 - s->index);
  s64 run = static_cast<s64>(std::ceil((room - s->fraction) / step));
  // The same arithmetic as the mixing loops, so rounding cannot take the last frame past the end.
  while (run > 0 && s->fraction + static_cast<f64>(run - 1) * step >= room) run--;
  while (s->fraction + static_cast<f64>(run) * step < room) run++;
  return run;
}

// Adds `run` frames read at `step` with the gain falling by `gain_step` a frame, and moves the
// read position on.
void mix_run(Audio_Stream* s, f32* out, s64 run, f64 step, f32 gain, f32 gain_step) {
  const f32* window = s->frames.data() + s->index * 2;
  if (step == 1 && s->fraction == 0 && gain_step == 0) {
    // The file's own rate at pitch 1: no resampling.
    for (s64 i = 0; i < run * 2; i++) out[i] += window[i] * gain;
  } else {
    for (s64 k = 0; k < run; k++) {
      const f64 p = s->fraction + static_cast<f64>(k) * step;
      const s64 i = static_cast<s64>(p);
      const f32 t = static_cast<f32>(p - static_cast<f64>(i));
      const f32* a = window + i * 2;
      const f32 g = gain - gain_step * static_cast<f32>(k);
      out[2 * k] += (a[0] + (a[2] - a[0]) * t) * g;
      out[2 * k + 1] += (a[1] + (a[3] - a[1]) * t) * g;
    }
  }
  const f64 end = s->fraction + static_cast<f64>(run) * step;
  const s64 advance = static_cast<s64>(end);
  s->fraction = end - static_cast<f64>(advance);
  s->index += advance;
  s->consumed += advance;
}

// Adds the voice's next `frames` output frames to `out`.
void mix_voice(Audio_Stream* s, f32* out, s64 frames) {
  const f64 step = static_cast<f64>(s->info.rate) / AUDIO_OUTPUT_RATE * s->pitch;
  for (s64 n = 0; n < frames;) {
    while (s->index + 1 >= s->count && !s->decoded_to_end) refill(s);
    if (s->index + 1 >= s->count) {
      s->finished = true;
      return;
    }
    s64 run = std::min(frames_in_window(s, step), frames - n);
    f32 gain = s->gain, gain_step = 0;
    if (s->fade_left >= 0) {
      if (s->fade_left == 0) {
        s->finished = true;
        return;
      }
      run = std::min(run, s->fade_left);
      gain = s->gain * static_cast<f32>(s->fade_left) / static_cast<f32>(FADE_OUT_FRAMES);
      gain_step = s->gain / static_cast<f32>(FADE_OUT_FRAMES);
      s->fade_left -= run;
    }
    mix_run(s, out + n * 2, run, step, gain, gain_step);
    n += run;
  }
}

s64 report_position(const Audio_Stream* s) {
  return s->loop ? s->consumed % s->info.frames : std::min(s->consumed, s->info.frames);
}

}  // namespace

void mixer_reserve(Audio_Mixer* mixer, s32 max_voices) {
  mixer->voices.reserve(static_cast<size_t>(max_voices));
  mixer->work_ended.reserve(static_cast<size_t>(max_voices));
  mixer->work_retired.reserve(static_cast<size_t>(max_voices));
  std::lock_guard<std::mutex> hold(mixer->lock);
  mixer->live.reserve(static_cast<size_t>(max_voices));
}

void mixer_exchange(Audio_Mixer* mixer, std::vector<Mixer_Command>* commands, u64 batch,
                    Mixer_Exchange_Result* result) {
  result->ended.clear();
  result->retired.clear();
  {
    std::lock_guard<std::mutex> hold(mixer->lock);
    mixer->inbox.insert(mixer->inbox.end(), commands->begin(), commands->end());
    mixer->inbox_batch = batch;
    result->live = mixer->live;
    result->ended.swap(mixer->ended);
    result->retired.swap(mixer->retired);
    result->voices = static_cast<s32>(mixer->live.size());
  }
  commands->clear();
}

void mixer_set_master_volume(Audio_Mixer* mixer, f32 volume) {
  std::lock_guard<std::mutex> hold(mixer->lock);
  mixer->master_volume = volume;
}

s64 mixer_mixed_frames(Audio_Mixer* mixer) {
  std::lock_guard<std::mutex> hold(mixer->lock);
  return mixer->mixed_frames;
}

void mixer_mix(Audio_Mixer* mixer, f32* out, s64 frames) {
  f32 master = 1;
  u64 batch = 0;
  {
    std::lock_guard<std::mutex> hold(mixer->lock);
    mixer->work.swap(mixer->inbox);
    batch = mixer->inbox_batch;
    master = mixer->master_volume;
  }
  for (const Mixer_Command& c : mixer->work) apply(mixer, c);
  mixer->work.clear();
  mixer->applied_batch = batch;

  std::fill(out, out + frames * AUDIO_OUTPUT_CHANNELS, 0.0f);
  for (Audio_Stream* s : mixer->voices) {
    if (!s->finished && !s->paused) mix_voice(s, out, frames);
  }
  if (master != 1) {
    for (s64 i = 0; i < frames * AUDIO_OUTPUT_CHANNELS; i++) out[i] *= master;
  }
  // Voices that ended leave the list; their streams go back to the main thread to be closed.
  std::erase_if(mixer->voices, [mixer](Audio_Stream* s) {
    if (!s->finished) return false;
    mixer->work_ended.push_back(s->voice);
    mixer->work_retired.push_back(s);
    return true;
  });

  std::lock_guard<std::mutex> hold(mixer->lock);
  mixer->live.clear();
  for (const Audio_Stream* s : mixer->voices) mixer->live.push_back({s->voice, report_position(s), batch});
  mixer->ended.insert(mixer->ended.end(), mixer->work_ended.begin(), mixer->work_ended.end());
  mixer->retired.insert(mixer->retired.end(), mixer->work_retired.begin(), mixer->work_retired.end());
  mixer->work_ended.clear();
  mixer->work_retired.clear();
  mixer->mixed_frames += frames;
}

void mixer_discard(Audio_Mixer* mixer) {
  std::lock_guard<std::mutex> hold(mixer->lock);
  for (Audio_Stream* s : mixer->voices) audio_stream_close(s);
  for (const Mixer_Command& c : mixer->inbox) {
    if (c.kind == Mixer_Command::START) audio_stream_close(c.stream);
  }
  for (Audio_Stream* s : mixer->retired) audio_stream_close(s);
  mixer->voices.clear();
  mixer->inbox.clear();
  mixer->retired.clear();
  mixer->live.clear();
  mixer->ended.clear();
}
