// The host's lifetime, its journal commit and the result builders. Main thread only.
#include "game/simulation/authoritative_host.h"

#include "engine/log/log.h"
#include "game/simulation/commands/command_queue_storage.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_units.h"

// Sets up, commits and resets the one host kept in game_simulation, and builds the results its
// commands return. Changes gather in each unit's journal; a commit merges them into the host
// journal, hands that batch to the tick port and empties both levels. Commit and reset each run
// the set-up first, so either may be the first call made.
void ensure_authoritative_host() {
  AuthoritativeHost& host = game_simulation.authoritative_host;
  if (host.initialized) return;
  // The queue outlives the frame; a host first made while a frame's storage is current (a
  // command dispatched from the frame's network pass) must not keep its commands there.
  if (!host.pending_commands.allocator.allocate) host.pending_commands.allocator = long_lived_allocator();
  ensure_committed_change_journal(&host.committed_changes);
  host.initialized = true;
}

s64 commit_authoritative_world_changes() {
  ensure_authoritative_host();
  CommittedChangeJournal& host = game_simulation.authoritative_host.committed_changes;
  for_each_simulation_unit([&](SimulationUnit& unit) {
    merge_committed_change_journal(&host, &unit.committed_changes);
    // Emptied straight after the merge, so the next commit does not hand on the same changes
    // again.
    reset_committed_change_journal(&unit.committed_changes);
  });
  s64 count = host.changes.count;
  // The consumer is given a pointer into the host journal, so this must run before the reset
  // below. An empty batch is not handed on, and the commit returns 0.
  if (count > 0) simulation_tick_port.consume_committed_world_changes(host.changes.data, count);
  reset_committed_change_journal(&host);
  return count;
}

void reset_authoritative_host() {
  ensure_authoritative_host();
  AuthoritativeHost& host = game_simulation.authoritative_host;
  // Commands still queued are dropped without being run.
  release_pending_commands(host.pending_commands);
  reset_committed_change_journal(&host.committed_changes);
  host.last_result = {};
  for_each_simulation_unit([](SimulationUnit& unit) {
    reset_committed_change_journal(&unit.committed_changes);
    // Economic events sit beside the unit's journal and are cleared with it, so none carry over
    // from before the reset.
    unit.economic_events = {};
  });
}

AuthoritativeCommandResult authoritative_command_success(const AuthenticatedGameCommand& command, u64 object_id,
                                                         s64 object_count) {
  AuthoritativeCommandResult result{};
  result.ok = true;
  result.type = command.command.type;
  result.actor_id = command.actor_id;
  result.object_id = object_id;
  result.object_count = object_count;
  return result;
}

AuthoritativeCommandResult authoritative_command_failure(const AuthenticatedGameCommand& command,
                                                         AuthoritativeCommandError error) {
  log_warning(Log_Subsystem::TASKS, "command rejected type=% actor=% error=%", command.command.type, command.actor_id,
              error);
  AuthoritativeCommandResult result{};
  result.type = command.command.type;
  result.actor_id = command.actor_id;
  result.error = error;
  return result;
}

// Narrows a command result to the timetable answers. Only a missing player and a persistence
// failure keep their own value; every other error, whatever its cause, becomes INVALID_TIMETABLE.
PLAYER_TIMETABLE_UPDATE_RESULT player_timetable_update_result_from(const AuthoritativeCommandResult& result) {
  if (result.ok) return PLAYER_TIMETABLE_UPDATE_RESULT::OK;
  if (result.error == AuthoritativeCommandError::MISSING_PLAYER) return PLAYER_TIMETABLE_UPDATE_RESULT::MISSING_PLAYER;
  if (result.error == AuthoritativeCommandError::PERSISTENCE_FAILED) {
    return PLAYER_TIMETABLE_UPDATE_RESULT::PERSISTENCE_FAILED;
  }
  return PLAYER_TIMETABLE_UPDATE_RESULT::INVALID_TIMETABLE;
}

f64 authoritative_game_created() { return game_simulation.world_clock.elapsed_game_seconds; }
