// ns per log line on the producer's thread while the writer drains to a file, beside a plain
// fwrite of the same formatted line to a file (the baseline). The logger's figure counts lines
// that found the ring full too; the "delivered" counter says which share reached the file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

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

void BM_LoggerLineToFile(benchmark::State& state) {
  const std::string logs = bench_root().root + "/logs";
  install_project_logger(false);
  if (!log_file_open("bench")) {
    state.SkipWithError("could not open the log file");
    return;
  }
  for (auto _ : state) project_logger(MESSAGE, 0, Log_Subsystem::NETWORK | LOG_TO_FILE);
  log_file_close(false);
  u64 delivered = 0, dropped = 0;
  count_delivered(logs, delivered, dropped);
  state.SetItemsProcessed(state.iterations());
  state.counters["delivered"] = static_cast<double>(delivered) / static_cast<double>(state.iterations());
  state.counters["dropped"] = static_cast<double>(dropped);
}
BENCHMARK(BM_LoggerLineToFile);

void BM_BaselineFwriteLineToFile(benchmark::State& state) {
  const std::string path = bench_root().root + "/baseline.log";
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    state.SkipWithError("could not open the baseline file");
    return;
  }
  const std::string line = log_format_line(MESSAGE, 0, Log_Subsystem::NETWORK);
  for (auto _ : state) std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineFwriteLineToFile);

}  // namespace
