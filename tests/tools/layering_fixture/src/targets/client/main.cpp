// The client may use the game model, but nothing of the server's side.
#include "game/domain/game_commands.h"
#include "targets/client/calls/call_results.h"
  #  include "targets/server/runtime.h"
#include "game/simulation/commands/command_queue.h"
