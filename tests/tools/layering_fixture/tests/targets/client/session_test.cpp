// A test of the client obeys the client's rules, its support included.
#include "targets/client/main.h"
#include "targets/server/database/database_state.h"
#include "support/log_capture.h"
#include "support/world_seed/world_seed.h"
