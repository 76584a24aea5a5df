// The host journal and the commit step. Main thread only.
#include "game/simulation/authoritative_host.h"

#include "game/simulation/simulation_hooks.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/simulation_units.h"

void ensure_authoritative_host() {
  AuthoritativeHost& host = game_simulation.authoritative_host;
  if (host.initialized) return;
  ensure_committed_change_journal(&host.committed_changes);
  host.initialized = true;
}

s64 commit_authoritative_world_changes() {
  ensure_authoritative_host();
  CommittedChangeJournal& host = game_simulation.authoritative_host.committed_changes;
  for_each_simulation_unit([&](SimulationUnit& unit) {
    merge_committed_change_journal(&host, &unit.committed_changes);
    reset_committed_change_journal(&unit.committed_changes);
  });
  s64 count = host.changes.count;
  if (count > 0) simulation_tick_hooks.consume_committed_world_changes(host.changes.data, count);
  reset_committed_change_journal(&host);
  return count;
}
