#pragma once
// The scratch game root the data-file targets write their input into: a fresh directory with a
// data/ folder, made once per process and removed when it ends, so the readers under test open
// their files by their usual names.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "engine/paths.h"

inline const std::string& fuzz_game_root() {
  // Never destroyed: the exit handler that removes the directory runs after static destructors.
  static const std::string* root = [] {
    // Memory-backed when there is such a place: a disk shared with builds turns every write into
    // a wait that costs ten times the read under test.
    std::filesystem::path base = std::filesystem::temp_directory_path();
    if (!std::getenv("TMPDIR") && std::filesystem::is_directory("/dev/shm")) base = "/dev/shm";
    auto* made = new std::string((base / "quorls-fuzz-XXXXXX").string());
    if (!mkdtemp(made->data())) std::abort();
    std::filesystem::create_directory(*made + "/data");
    set_game_filesystem_root_for_testing(*made);
    std::atexit([] { std::filesystem::remove_all(fuzz_game_root()); });
    return made;
  }();
  return *root;
}

// Replaces the root's data/<name> with exactly these bytes.
inline void fuzz_write_data_file(std::string_view name, std::string_view bytes) {
  std::ofstream out(fuzz_game_root() + "/data/" + std::string(name), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  if (!out) std::abort();
}

inline std::string fuzz_read_data_file(std::string_view name) {
  std::ifstream in(fuzz_game_root() + "/data/" + std::string(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
