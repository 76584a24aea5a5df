#pragma once
// The replies that tell a command's actor what became of its timetable, contract, exchange and
// loan commands, once the command ran (here or, forwarded, on another node). Other commands are
// answered only when refused (GAME_COMMAND_RESULT with the error): their effects reach the client
// through replication. Only an actor with a player record and a session on this node is
// answered; nothing waits for a later login.
// State: main thread only (the command drain inside the tick, or the node-call dispatch).
#include "generated/records.h"

// The actor's result calls for one executed command; contract refusals are also logged.
void consume_authoritative_game_command_result(const AuthenticatedGameCommand& command,
                                               const AuthoritativeCommandResult& result);

// Installs the above as the command services' reply port.
void install_call_results();
