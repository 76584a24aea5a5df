// The client's running time (see client_time.h).
#include "targets/client/client_time.h"

f64 client_time = 0;
