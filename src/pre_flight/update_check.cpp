#include "pre_flight/update_check.h"

Update_Check_State update_check;
// Empty until the release key exists: without it no manifest verifies and nothing installs.
const std::string_view UPDATE_BUILT_IN_PUBLIC_KEY = "";

// PLACEHOLDER (update-check helper replaces)
void update_check_start() {}
void update_check_poll() {}
std::string update_check_base_url() { return {}; }
std::string update_check_platform_url() { return {}; }
std::string update_check_megabytes(s64) { return {}; }
void update_check_worker() {}
bool update_check_try_manifest() { return false; }
bool update_check_apply_manifest_body(std::string_view, std::string_view) { return false; }
void update_check_try_listing() {}
Parsed_Version parse_latest_version_from_listing(std::string_view) { return {}; }
Parsed_Version parse_version_string(std::string_view) { return {}; }
bool update_archive_name_allowed(std::string_view) { return false; }
void update_check_reset() {}
