// The client may use the game model and the shared target code only.
#include "game/domain/game_commands.h"
#include "targets/shared/command_line.h"
  #  include "targets/server/runtime.h"
#include "game/simulation/commands/command_queue.h"
