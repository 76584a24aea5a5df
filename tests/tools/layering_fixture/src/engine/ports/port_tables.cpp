// A relative path is the folder it leads to: the simulation's executor table.
#include "../../game/simulation/commands/executor_table.h"
