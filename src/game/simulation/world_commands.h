#pragma once
// Executors of the world commands: placement, area work, target work and craft orders, and the
// craft scheduler. Each takes the command as drained and returns its one result.
// State: main thread only (the command phase and the work-scheduling phase of the tick, before
// the unit workers start); no locks.
#include "generated/records.h"

AuthoritativeCommandResult execute_authoritative_place_block(const AuthenticatedGameCommand& command);
AuthoritativeCommandResult execute_authoritative_create_stockpile(const AuthenticatedGameCommand& command);
AuthoritativeCommandResult execute_authoritative_spawn_entity(const AuthenticatedGameCommand& command);
