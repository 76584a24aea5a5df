// A test client obeys the client's rules.
#include "targets/client/main.h"
#include "targets/server/database/database_state.h"
