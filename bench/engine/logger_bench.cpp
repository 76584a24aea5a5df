// The producer's cost per log line that reached the session file, while the writer thread drains
// to it, beside a plain fwrite of the same formatted line to a file (the baseline), in the same
// run. A line that found the ring full costs the producer time but is not written, so the
// figure is the producer's time in the loop divided by the lines found in the file afterwards
// (ns_per_written_line), and items_per_second counts written lines only; written_share and
// dropped say how much was lost. The baseline reports the same counters (every line is
// written). Target: none; the figure shows what a line really costs a producer that outruns
// the writer.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "engine/format.h"
#include "engine/log/log.h"
#include "engine/log/log_file.h"
#include "engine/paths.h"

namespace {

namespace fs = std::filesystem;

// One temporary game root for the whole run, removed at exit.
struct Bench_Root {
  std::string root;
  Bench_Root() {
    std::string pattern = (fs::temp_directory_path() / "quorls-bench-XXXXXX").string();
    if (mkdtemp(pattern.data())) root = pattern;
    set_game_filesystem_root_for_testing(root);
  }
  ~Bench_Root() {
    std::error_code error;
    if (!root.empty()) fs::remove_all(root, error);
  }
};
Bench_Root& bench_root() {
  static Bench_Root r;
  return r;
}

constexpr const char* MESSAGE = "chunk hydrated key=(12,-7) entities=184 items=1022 elapsed_ms=0.734";

// Lines of the newest session file that reached it, and the drops its reports counted.
void count_delivered(const std::string& logs, u64& delivered, u64& dropped) {
  fs::path newest;
  for (const auto& e : fs::directory_iterator(logs)) {
    if (newest.empty() || e.path().filename() > newest.filename()) newest = e.path();
  }
  std::ifstream in(newest);
  std::regex drop_form(R"(\[Warning\] \[Logging\] dropped (\d+) .*)");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (line.starts_with("[Info] [Network] chunk hydrated")) ++delivered;
    else if (std::regex_match(line, m, drop_form)) dropped += std::stoull(m[1]);
  }
}

// The producer's time in the loop beside the lines that reached the file.
void report_written(benchmark::State& state, f64 loop_ns, u64 written, u64 dropped) {
  state.SetItemsProcessed(static_cast<s64>(written));
  state.counters["ns_per_written_line"] = written ? loop_ns / static_cast<f64>(written) : 0.0;
  state.counters["written_share"] = static_cast<f64>(written) / static_cast<f64>(state.iterations());
  state.counters["dropped"] = static_cast<f64>(dropped);
  if (written == 0) state.SkipWithError("no line reached the file");
}

f64 ns_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<f64, std::nano>(std::chrono::steady_clock::now() - start).count();
}

void BM_LoggerLineToFile(benchmark::State& state) {
  const std::string logs = bench_root().root + "/logs";
  install_project_logger(false);
  if (!log_file_open("bench")) {
    state.SkipWithError("could not open the log file");
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) project_logger(MESSAGE, 0, Log_Subsystem::NETWORK | LOG_TO_FILE);
  const f64 loop_ns = ns_since(start);
  log_file_close(false);
  u64 written = 0, dropped = 0;
  count_delivered(logs, written, dropped);
  if (written + dropped != static_cast<u64>(state.iterations())) {
    const s64 logged = state.iterations();
    state.SkipWithError(tprint("% lines written and % dropped of % logged", written, dropped, logged).c_str());
  }
  report_written(state, loop_ns, written, dropped);
}
BENCHMARK(BM_LoggerLineToFile)->UseRealTime();

void BM_BaselineFwriteLineToFile(benchmark::State& state) {
  const std::string path = bench_root().root + "/baseline.log";
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    state.SkipWithError("could not open the baseline file");
    return;
  }
  const std::string line = log_format_line(MESSAGE, 0, Log_Subsystem::NETWORK);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) std::fwrite(line.data(), 1, line.size(), f);
  const f64 loop_ns = ns_since(start);
  std::fclose(f);
  report_written(state, loop_ns, static_cast<u64>(fs::file_size(path) / line.size()), 0);
}
BENCHMARK(BM_BaselineFwriteLineToFile)->UseRealTime();

}  // namespace
