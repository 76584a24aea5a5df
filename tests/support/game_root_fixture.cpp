/*
 * Sets up a throwaway game root and makes it the process-wide one, remembering the previous root
 * so that the destructor can put it back. The default data is copied in only on request.
 */
#include "game_root_fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "engine/paths.h"

Temporary_Game_Root::Temporary_Game_Root() {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "quorls-root-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real directory name
  // afterwards.
  if (!mkdtemp(pattern.data())) {
    ADD_FAILURE() << "mkdtemp failed for " << pattern;
    return;
  }
  root_ = pattern;
  fs::create_directories(root_ + "/data");
  fs::create_directories(root_ + "/logs");
  saved_root_ = game_filesystem_initialized() ? game_filesystem_root() : std::string();
  set_game_filesystem_root_for_testing(root_);
}

Temporary_Game_Root::~Temporary_Game_Root() {
  // The old root is restored before the removal, so the game root does not point at a directory
  // that is being deleted.
  set_game_filesystem_root_for_testing(saved_root_);
  std::error_code error;
  if (!root_.empty()) std::filesystem::remove_all(root_, error);
}

void Temporary_Game_Root::add_default_data() const { copy_default_data(root_); }

std::string default_data_directory() { return QUORLS_DEFAULT_DATA_DIR; }

bool copy_default_data(const std::string& game_root) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::create_directories(game_root + "/data", error);
  fs::copy(default_data_directory(), game_root + "/data",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing, error);
  if (error) ADD_FAILURE() << "copying the default data into " << game_root << ": " << error.message();
  return !error;
}
