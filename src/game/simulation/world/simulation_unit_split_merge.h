#pragma once
// The runtime half of a topology change: splitting a unit into its four quadrants, merging four
// siblings into their anchor, moving chunks to the units that now contain them, and the undo
// paths that restore the previous state when a step fails. The durable half is the cluster
// layer's, which calls these after the store holds the new topology.
// State: main thread only, outside the unit phase.
#include <vector>

#include "engine/base.h"

struct SimulationUnit;

// `child_authority_epoch` is 0 or the parent's epoch; `forced` waives only the split pressure.
bool split_simulation_unit(SimulationUnit* parent, u64 east_id, u64 north_id, u64 northeast_id,
                           u64 child_authority_epoch, bool forced);
bool merge_simulation_units(SimulationUnit* anchor);

void rollback_simulation_unit_split(SimulationUnit* parent, SimulationUnit* east, SimulationUnit* north,
                                    SimulationUnit* northeast, s64 size, u64 tick_cost_us, f64 tick_cost_ema_us);
// `drained` holds, per sibling (the anchor's entry empty), the creatures the merge's drain took
// from it; they go back to it wherever they stand.
void rollback_simulation_unit_merge(SimulationUnit* anchor, SimulationUnit* const siblings[4],
                                    const std::vector<u64> drained[4], s64 size, u64 tick_cost_us,
                                    f64 tick_cost_ema_us);

// Every chunk of `from` goes to the smallest ready unit that now contains it; false (and the
// rest left alone) at the first chunk that no ready unit contains.
bool reassign_simulation_unit_chunks(SimulationUnit* from);
