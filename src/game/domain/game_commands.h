#pragma once
// Game commands: the one form in which a player's intention reaches the authoritative
// simulation. Plain data; any thread.
#include <span>

#include "engine/math.h"
#include "generated/records.h"

constexpr s64 GAME_COMMAND_CONTRACT_TERM_CAPACITY = 16;

// The constructors, predicates and target lookups of the other commands are generated from the
// command table (game_commands.records, into generated/records.h). This one clamps its terms.
// Copies at most 16 terms; further terms are dropped.
GameCommand make_propose_player_contract_command(u64 liege_id, u64 vassal_id, std::span<const PlayerContractTerm> terms,
                                                 u64 supersedes_contract_id);
