#include "pre_flight/svn_client.h"

Svn_Stage_State svn_stage;
std::vector<std::string> svn_standard_candidates = {"/usr/bin/svn", "/usr/local/bin/svn"};

// PLACEHOLDER (detection helper replaces)
std::string_view svn_status_name(Svn_Status) { return "NOT_FOUND"; }
void stage_svn_enter() {}
Pre_Flight_Result stage_svn_tick() { return Pre_Flight_Result::PASSED; }
void stage_svn_ui() {}
void stage_svn_detect() {}
void stage_svn_deinit() {}
Svn_Detection svn_detect() { return {}; }
std::vector<std::string> svn_collect_candidates() { return {}; }
void svn_add_candidate(std::vector<std::string>*, std::string_view) {}
Svn_Status svn_probe(const std::string&) { return Svn_Status::BROKEN; }
std::string svn_environment_string(const char*) { return {}; }
bool svn_path_is_absolute(std::string_view) { return false; }
bool svn_paths_equal(std::string_view a, std::string_view b) { return a == b; }
bool svn_data_is_working_copy() { return false; }
std::string svn_data_directory() { return {}; }
