// Tuning variables and the variables file (see tuning_vars.h).
#include "presentation/developer_tools/tuning_vars.h"

void load_vars_file() {}
bool write_vars_file() { return false; }
