#include "pre_flight/update_install.h"

Update_Installer update_installer;
std::string update_install_executable_path;

// PLACEHOLDER (install helpers replace)
std::string_view update_install_state_name(Update_Install_State) { return "IDLE"; }
void update_install_begin() {}
void update_install_poll() {}
void update_install_cancel() {}
Update_Install_State update_install_state() { return update_installer.state.load(); }
void update_install_set_state(Update_Install_State state) { update_installer.state.store(state); }
bool update_install_busy() { return false; }
void update_install_clear_message() {}
void update_install_fail(std::string_view) {}
bool update_install_has_staged_update() { return false; }
void update_install_worker() {}
void update_install_fail_from_worker(std::string_view) {}
std::string update_install_staging_root() { return {}; }
std::string update_install_marker_path() { return {}; }
bool update_install_install_root_is_writable() { return false; }
bool update_install_extract(const std::string&, const std::string&) { return false; }
void update_install_clear_staging(const std::string&, bool) {}
void update_install_reset() {}
