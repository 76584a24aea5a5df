#pragma once
// A game root of the run's own, in the temporary folder, with Debian's copy of the client's font
// where GPU text looks for it and nothing else: the pipelines take their built-in sources.
// Benchmarks that bring the renderer up with real text use it; they remove the folder at exit.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/paths.h"
#include "engine/renderer/gpu_text/gpu_text.h"

inline constexpr const char* DEBIAN_VOLLKORN_REGULAR = "/usr/share/fonts/truetype/vollkorn/Vollkorn-Regular.ttf";

// Makes "<temp>/<prefix><pid>" with the font linked in and points the game's files at it. False,
// with `error` set, when the font is not installed or the link cannot be made.
inline bool make_font_game_root(std::string_view prefix, std::string* root, std::string* error) {
  namespace fs = std::filesystem;
  *root = (fs::temp_directory_path() / (std::string(prefix) + std::to_string(getpid()))).string();
  const fs::path font = fs::path(*root) / std::string(GPU_TEXT_FONT_PATH);
  std::error_code failed;
  fs::create_directories(font.parent_path(), failed);
  if (!failed) fs::create_symlink(DEBIAN_VOLLKORN_REGULAR, font, failed);
  if (failed || !fs::exists(DEBIAN_VOLLKORN_REGULAR)) {
    *error = "the client's font could not be linked from Debian's fonts-vollkorn";
    return false;
  }
  set_game_filesystem_root_for_testing(*root);
  return true;
}
