// The updater's download of a 200 MiB archive from the test server on 127.0.0.1 followed by its
// SHA-256 (http_download_to_file, then sha256_file), beside the command-line tools doing the same
// work in the same iteration: curl of the same address to /dev/null, then sha256sum of the file
// the updater wrote. The archive (pseudo-random bytes) is made once in a temporary folder.
//
// Counters per iteration: download_ms and hash_ms (ours), curl_ms and sha256sum_ms (the
// baselines), and vs_baseline = (curl_ms + sha256sum_ms) / (download_ms + hash_ms), our speed as a
// share of the baselines'. Target: vs_baseline at least 0.70.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/http/http_client.h"
#include "engine/quiet_log.h"
#include "support/http_test_server.h"

extern char** environ;

namespace {

constexpr s64 ARCHIVE_BYTES = 200LL * 1024 * 1024;

using Clock = std::chrono::steady_clock;

// The folder first, so the server stops before the folder goes.
struct Temporary_Folder {
  std::string path;
  Temporary_Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorls-updater-bench-XXXXXX").string();
    if (mkdtemp(pattern.data())) path = pattern;
  }
  ~Temporary_Folder() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

bool write_archive(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  std::vector<u64> block(1 << 17);  // 1 MiB
  u64 x = 0x9E3779B97F4A7C15ull;
  bool ok = true;
  for (s64 written = 0; written < ARCHIVE_BYTES && ok; written += 8 * static_cast<s64>(block.size())) {
    for (u64& word : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      word = x;
    }
    ok = std::fwrite(block.data(), 8, block.size(), file) == block.size();
  }
  return std::fclose(file) == 0 && ok;
}

struct Bench_Site {
  Temporary_Folder folder;
  bool archive_ok = write_archive(folder.path + "/quorls-0-2-0.tar.gz");
  Http_Test_Server server{folder.path};
  std::string url() const { return server.base_url() + "quorls-0-2-0.tar.gz"; }
  std::string destination() const { return folder.path + "/downloaded.tar.gz"; }
};

Bench_Site& bench_site() {
  static Bench_Site site;
  return site;
}

// Runs a program from the search path with its output thrown away; true when it exits with 0.
bool run_quietly(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

f64 milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<f64, std::milli>(Clock::now() - start).count();
}

void BM_UpdaterDownload_VsCurlAndSha256sum(benchmark::State& state) {
  Bench_Site& site = bench_site();
  if (site.folder.path.empty() || !site.archive_ok || !site.server.ok()) {
    state.SkipWithError("could not make the archive or start the server");
    return;
  }
  Quiet_Log quiet;
  f64 download_ms = 0, hash_ms = 0, curl_ms = 0, sha256sum_ms = 0;
  for (auto _ : state) {
    Http_Download_Progress progress;
    Clock::time_point start = Clock::now();
    const Http_Download_Result download = http_download_to_file(site.url(), site.destination(), &progress);
    const f64 this_download_ms = milliseconds_since(start);
    start = Clock::now();
    const Sha256_Result hash = sha256_file(site.destination());
    const f64 this_hash_ms = milliseconds_since(start);
    state.SetIterationTime((this_download_ms + this_hash_ms) / 1000.0);
    if (!download.ok || !hash.ok || progress.downloaded.load() != ARCHIVE_BYTES) {
      state.SkipWithError("the download or its hash failed");
      return;
    }
    download_ms += this_download_ms;
    hash_ms += this_hash_ms;

    start = Clock::now();
    const bool curl_ok = run_quietly({"curl", "-s", "-o", "/dev/null", site.url()});
    curl_ms += milliseconds_since(start);
    start = Clock::now();
    const bool sha256sum_ok = run_quietly({"sha256sum", site.destination()});
    sha256sum_ms += milliseconds_since(start);
    if (!curl_ok || !sha256sum_ok) {
      state.SkipWithError("curl or sha256sum failed");
      return;
    }
  }
  const f64 n = static_cast<f64>(state.iterations());
  state.counters["download_ms"] = download_ms / n;
  state.counters["hash_ms"] = hash_ms / n;
  state.counters["curl_ms"] = curl_ms / n;
  state.counters["sha256sum_ms"] = sha256sum_ms / n;
  state.counters["vs_baseline"] = (curl_ms + sha256sum_ms) / (download_ms + hash_ms);
  state.SetBytesProcessed(state.iterations() * ARCHIVE_BYTES);
}

}  // namespace

BENCHMARK(BM_UpdaterDownload_VsCurlAndSha256sum)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
