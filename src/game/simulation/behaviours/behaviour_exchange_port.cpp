// The leaves' view of exchange custody (see behaviour_exchange_port.h).
#include "game/simulation/behaviours/behaviour_exchange_port.h"

Behaviour_Exchange_Port behaviour_exchange_port;
