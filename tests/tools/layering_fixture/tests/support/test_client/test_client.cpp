// The test client is shared: it may not reach into the server program.
#include "support/log_capture.h"
#include "targets/server/adapters/sessions/session.h"
