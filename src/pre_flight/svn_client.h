#pragma once
// The version-control client stage: whether the game data needs the Subversion command-line
// client and, if so, a usable one (1.10 or newer, which reads the password from its standard
// input), found in the standard bin folders and the absolute PATH entries. Also the path rules
// and the working-copy test the data stage uses.
// State: main thread only.
#include <string>
#include <string_view>
#include <vector>

#include "pre_flight/pre_flight.h"

enum class Svn_Status : u8 {
  NOT_FOUND = 0,    // no candidate executable exists
  UNSUPPORTED = 1,  // a candidate runs but lacks "--password-from-stdin"
  BROKEN = 2,       // a candidate could not be run, timed out or failed
  AVAILABLE = 3,
};
std::string_view svn_status_name(Svn_Status status);

struct Svn_Stage_State {
  Svn_Status status = Svn_Status::NOT_FOUND;
  std::string executable;  // full path; empty unless AVAILABLE
  bool redetect_requested = false;
};
extern Svn_Stage_State svn_stage;

// The fixed candidates searched before PATH, in order ("/usr/bin/svn", "/usr/local/bin/svn");
// tests replace them.
extern std::vector<std::string> svn_standard_candidates;

void stage_svn_enter();
Pre_Flight_Result stage_svn_tick();
void stage_svn_ui();
void stage_svn_detect();
void stage_svn_deinit();

struct Svn_Detection {
  Svn_Status status = Svn_Status::NOT_FOUND;
  std::string executable;
};
Svn_Detection svn_detect();
std::vector<std::string> svn_collect_candidates();
void svn_add_candidate(std::vector<std::string>* list, std::string_view path);
Svn_Status svn_probe(const std::string& executable);
// The variable's bytes, or empty when unset.
std::string svn_environment_string(const char* name);
// A path that starts with "/".
bool svn_path_is_absolute(std::string_view path);
// Byte for byte (paths are compared after realpath).
bool svn_paths_equal(std::string_view a, std::string_view b);
// The data folder, or a folder above it, holds a ".svn" folder.
bool svn_data_is_working_copy();
// The data folder's path ("data" under the game root).
std::string svn_data_directory();
