// The exchange code's ports (see exchange_ports.h).
#include "game/economy/exchange_ports.h"

// Wraps the player and task storage lookups so that an unset port, or player id 0, gives null.
Exchange_Ports exchange_ports;

Player* exchange_get_player(u64 id) { return exchange_ports.get_player && id != 0 ? exchange_ports.get_player(id) : nullptr; }

TaskStorage* exchange_task_storage() { return exchange_ports.task_storage ? exchange_ports.task_storage() : nullptr; }
