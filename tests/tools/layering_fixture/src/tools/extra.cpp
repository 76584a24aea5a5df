// A folder no layer holds.
#include "engine/base.h"
