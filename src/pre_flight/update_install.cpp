/*
 * Holds the installer's shared state and the saved executable path.
 */
#include "pre_flight/update_install.h"

Update_Installer update_installer;
std::string update_install_executable_path;
