#include "pre_flight/update_install.h"

Update_Installer update_installer;
std::string update_install_executable_path;

// PLACEHOLDER (install helpers replace)
bool update_install_apply_pending() { return false; }
bool update_install_apply_and_relaunch() { return false; }
Update_Install_Layout update_install_layout() { return {}; }
bool update_install_swap(const Update_Install_Layout&) { return false; }
bool update_install_swap_files(const Update_Install_Layout&) { return false; }
void update_install_remove_previous_version() {}
bool update_install_relaunch(const Update_Install_Layout&) { return false; }
void update_install_remember_executable() {}
