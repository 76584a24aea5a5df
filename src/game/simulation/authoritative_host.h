#pragma once
// The authoritative host: the game-command queue with its routing checks, the per-tick drain
// that gives every queued command exactly one result, the dispatcher, the host journal and the
// commit step that folds every unit journal into it and hands the batch on.
// State: main thread only (enqueue from packet handling and node traffic, the drain in the
// command phase, the commit at the tick's commit points); no locks.
#include <string_view>

#include "engine/base.h"
#include "engine/math.h"
#include "generated/records.h"

struct AuthoritativeHost;

// On first use the queue and the host journal adopt the calling context's allocator.
void ensure_authoritative_host();

// Queues the command here or hands it to routing; true when queued or forwarded. Local callers
// pass zeros and an empty source node id; node receivers pass what arrived over the wire.
bool enqueue_authoritative_game_command(u64 actor_id, const GameCommand& command, u64 request_id, u64 target_unit_id,
                                        u64 authority_epoch, u64 topology_revision, std::string_view source_node_id,
                                        u64 source_lease_token);

struct Authoritative_Command_Target {
  vec2l tile{};
  bool found = false;
};
// The tile whose unit must run the command; not found for control commands, NONE, unknown
// types, and a hunt or trade run whose creature is missing, destroyed or frozen.
Authoritative_Command_Target authoritative_command_target(const GameCommand& command);

// Checks and runs every queued command (also those queued meanwhile); each gets one result,
// which becomes `last_result` and goes to the reply and broadcast services. Returns how many
// were queued when it began.
s64 drain_authoritative_game_commands();

// The dispatcher: the executor table generated from game_commands.records; NONE and values past
// the last command fail with INVALID_COMMAND. The player start also calls it directly.
AuthoritativeCommandResult execute_authoritative_game_command(const AuthenticatedGameCommand& command);

AuthoritativeCommandResult authoritative_command_success(const AuthenticatedGameCommand& command, u64 object_id,
                                                         s64 object_count);
// Writes "command rejected type=% actor=% error=%" and returns the failure.
AuthoritativeCommandResult authoritative_command_failure(const AuthenticatedGameCommand& command,
                                                         AuthoritativeCommandError error);

AuthoritativeCommandResult execute_authoritative_apply_for_loan(const AuthenticatedGameCommand& command);
AuthoritativeCommandResult execute_authoritative_repay_loan(const AuthenticatedGameCommand& command);
AuthoritativeCommandResult execute_authoritative_set_player_timetable(const AuthenticatedGameCommand& command);

PLAYER_TIMETABLE_UPDATE_RESULT player_timetable_update_result_from(const AuthoritativeCommandResult& result);

// Elapsed game seconds of the authoritative world clock.
f64 authoritative_game_created();

// Folds the unit journals (storage order) into the host journal, hands it on, empties it;
// returns how many changes were handed on.
s64 commit_authoritative_world_changes();
// Releases the queue, empties every journal, zeroes `last_result` (world reset, shutdown).
void reset_authoritative_host();
