// The audio layer's CPU cost: the offline mix of the client's two streamed music events, looping,
// for 60 s of output (decoding, resampling the 44.1 kHz one to 48 kHz, gains, the master volume
// and the per-block hand-off with an update every device block), beside decoding the same two Ogg
// Vorbis streams for the same 60 s with libvorbisfile alone. Both on the calling thread, timed by
// its CPU clock; x_decode is the mix's time over the decoding's (target: at most 1.5).
//
// The files are sine waves the benchmark encodes first (20 s each: a stereo 48 kHz timeline
// track and a mono 44.1 kHz action track), so each loops twice.
#include <benchmark/benchmark.h>
#include <time.h>

#define OV_EXCLUDE_STATIC_CALLBACKS
#include <vorbis/vorbisfile.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/audio/studio.h"
#include "engine/file_io.h"
#include "engine/log/log.h"
#include "engine/paths.h"
#include "support/audio_content/audio_content.h"

namespace {

constexpr f64 OUTPUT_SECONDS = 60;
constexpr s64 BLOCK_FRAMES = 1024;

f64 thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<f64>(now.tv_sec) + static_cast<f64>(now.tv_nsec) * 1e-9;
}

struct Bench_Content {
  std::string root;
  std::string bank;
  std::vector<std::string> files;

  Bench_Content() {
    root = (std::filesystem::temp_directory_path() / "quorls-audio-mix-bench").string();
    std::filesystem::create_directories(root + "/data");
    set_game_filesystem_root_for_testing(root);
    files = {root + "/data/timeline.ogg", root + "/data/action.ogg"};
    write_sine_ogg(files[0], {440, 0.25f, 48000, 2, 20});
    write_sine_ogg(files[1], {660, 0.25f, 44100, 1, 20});
    bank = root + "/data/music.bank";
    write_entire_file(bank, bank_text({{"event:/Music/Timeline", "timeline.ogg", true},
                                       {"event:/Music/Action", "action.ogg", true}},
                                      {"event:/Music/Timeline", "event:/Music/Action"}));
  }
  ~Bench_Content() {
    std::error_code error;
    std::filesystem::remove_all(root, error);
  }
};

Bench_Content& content() {
  static Bench_Content c;
  return c;
}

// The mix: a fresh system each time, both events started, 60 s mixed in device blocks.
f64 mix_seconds(f32* checksum) {
  Studio_System* system = nullptr;
  studio_system_create(&system, STUDIO_HEADER_VERSION);
  studio_system_initialize(system, 8, STUDIO_INIT_NORMAL, CORE_INIT_OFFLINE, nullptr);
  Studio_Bank bank;
  studio_system_load_bank_file(system, content().bank.c_str(), 0, &bank);
  for (const char* path : {"event:/Music/Timeline", "event:/Music/Action"}) {
    Studio_Event_Description description;
    Studio_Event_Instance instance;
    studio_system_get_event(system, path, &description);
    studio_event_description_create_instance(description, &instance);
    studio_event_instance_set_volume(instance, 0.8f);
    studio_event_instance_start(instance);
  }
  std::vector<f32> block(static_cast<size_t>(BLOCK_FRAMES * AUDIO_OUTPUT_CHANNELS));
  const s64 frames = static_cast<s64>(OUTPUT_SECONDS * AUDIO_OUTPUT_RATE);
  const f64 start = thread_cpu_seconds();
  for (s64 at = 0; at < frames; at += BLOCK_FRAMES) {
    studio_system_update(system);
    studio_system_mix_offline(system, block.data(), BLOCK_FRAMES);
    *checksum += block[0];
  }
  const f64 seconds = thread_cpu_seconds() - start;
  studio_system_release(system);
  return seconds;
}

// The baseline: each file decoded for 60 s of its own frames, looping, into libvorbisfile's own
// buffers and nothing more.
f64 decode_seconds(f32* checksum) {
  const f64 start = thread_cpu_seconds();
  for (const std::string& path : content().files) {
    OggVorbis_File file;
    if (ov_fopen(path.c_str(), &file) != 0) continue;
    const s64 frames = static_cast<s64>(OUTPUT_SECONDS * ov_info(&file, -1)->rate);
    for (s64 done = 0; done < frames;) {
      float** pcm = nullptr;
      int section = 0;
      const long got = ov_read_float(&file, &pcm, static_cast<int>(BLOCK_FRAMES), &section);
      if (got <= 0) {
        ov_pcm_seek(&file, 0);
        continue;
      }
      *checksum += pcm[0][0];
      done += got;
    }
    ov_clear(&file);
  }
  return thread_cpu_seconds() - start;
}

void BM_Audio_Mix(benchmark::State& state) {
  content();
  f64 mixing = 0, decoding = 0;
  f32 checksum = 0;
  for (auto _ : state) {
    mixing += mix_seconds(&checksum);
    decoding += decode_seconds(&checksum);
  }
  benchmark::DoNotOptimize(checksum);
  const f64 n = static_cast<f64>(state.iterations());
  state.counters["mix_cpu_ms"] = mixing / n * 1e3;
  state.counters["decode_cpu_ms"] = decoding / n * 1e3;
  state.counters["x_decode"] = mixing / decoding;
  state.counters["output_s"] = OUTPUT_SECONDS;
  state.SetLabel("target x_decode <= 1.5");
}
BENCHMARK(BM_Audio_Mix)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
