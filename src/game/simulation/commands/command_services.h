#pragma once
// The lone-node defaults of the command queue's port into the cluster, the client sessions and
// the store (Simulation_Command_Port, simulation_ports.h): default_simulation_command_port.
// The command executors call the simulation's own procedures directly.
// State: main thread only.
#include "game/simulation/simulation_ports.h"
