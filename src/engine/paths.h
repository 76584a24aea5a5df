#pragma once
// Runtime paths: every file the programs open is found relative to the game root. The client's is
// the parent of the directory that holds the running executable; a server node's is the folder
// it is started in (or the one it is told), so nodes sharing one binary keep their own files.
// State: three process-wide values computed once under a mutex on first use and read-only
// afterwards; safe from any thread.
#include <string>
#include <string_view>

// Works out the executable directory and the game root once; later calls do nothing.
void init_game_filesystem();
// The same with the game root given: a relative `root` is taken from the working directory, an
// empty one is the working directory itself. Later calls, and init_game_filesystem, do nothing.
void init_game_filesystem_at(std::string_view root);
bool game_filesystem_initialized();
std::string game_executable_directory();
std::string game_filesystem_root();

// An absolute path ('/' first) unchanged; any other path joined to the game root with '/'.
std::string game_path(std::string_view path);
// `path` without the game root and its '/' when it lies under the root; otherwise `path` itself.
// What a file is called inside the game, whatever the install folder's own name.
std::string_view path_relative_to_game_root(std::string_view path);
// The same as game_path; callers name the data folder themselves ("data/recipes.json").
std::string data_path(std::string_view path);
// True when game_path("data") is an existing directory.
bool runtime_data_available();

// The two paths as init_game_filesystem derives them from the executable's path (and the
// working directory, used when that path has no directory part).
struct Game_Filesystem_Paths {
  std::string executable_directory;
  std::string root;
};
Game_Filesystem_Paths game_filesystem_paths_for(std::string_view executable_path, std::string_view working_directory);

// Tests point the game root at a directory of their own; an empty root forgets the override so
// the next use works the paths out again.
void set_game_filesystem_root_for_testing(std::string_view root);
