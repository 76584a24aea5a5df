#pragma once
// The durable split of a simulation unit into its four quadrants and the merge of four quadrant
// siblings back into one unit. Each is one statement under the topology lock that checks the
// expected revision, the structural tick and the owner's lease, moves every stored object of the
// affected units (creatures, item stacks, world item slots, active tasks, navigation summaries)
// to the unit that now covers it and rewrites the unit rows, all or nothing. The same node owns
// the units before and after, so epochs and readiness stay.
// State: main thread only, synchronous main connection (callers bracket each call with a
// barrier while the pipelined writer runs).
#include <string_view>

#include "targets/server/database/postgres_backend/database_state.h"
#include "targets/server/database/topology/database_simulation_unit_placement.h"

// Splits the ready unit `unit_id` (side above 1) of `owner_node_id` at `authority_epoch` into its
// quadrants. The unit keeps its id as the south-west quarter; `child_ids` are the persistent ids
// of the south-east, north-west and north-east quarters, which are created ready at the same
// epoch. Each quarter gets a quarter of the cost (rounded down). `hitched_closures` is a JSON
// array text of {"quorl_id":..,"cart_id":..} objects, one per quorl of the unit towing a cart
// ("[]" when none): a quorl and its cart must end in the same quarter. Active tasks follow
// their assigned quorl with revision + 1. The topology revision rises by 1 and the structural
// tick becomes `structural_tick`.
// Rows: the four quarters in the order south-west, south-east, north-west, north-east; none
// (ok true) when the split was refused and nothing changed. When ok is false after a statement
// ran, the caller cannot know whether the change happened.
Db_List_Result<SimulationUnitPlacement> db_split_simulation_unit(DatabaseState& db, u64 unit_id,
                                                                 std::string_view owner_node_id, u64 authority_epoch,
                                                                 u64 owner_lease_token, const u64 (&child_ids)[3],
                                                                 std::string_view hitched_closures,
                                                                 u64 expected_topology_revision, u64 structural_tick);

// Merges the ready south-west unit `sw_id` of `owner_node_id` at `authority_epoch` with its ready
// siblings `sibling_ids` (south-east, north-west, north-east; same owner and side) into one unit
// of twice the side that keeps `sw_id`, when they form a square of the quad tree and no node is
// warming. The siblings' objects move to it, their active tasks and summaries at its epoch (tasks
// with revision + 1), the siblings' rows are deleted and the costs add up. The topology revision
// rises by 1 and the structural tick becomes `structural_tick`.
// Value: the merged unit; id 0 (ok true) when the merge was refused and nothing changed. When
// ok is false after a statement ran, the caller cannot know whether the change happened.
Db_Result<SimulationUnitPlacement> db_merge_simulation_units(DatabaseState& db, u64 sw_id,
                                                             std::string_view owner_node_id, u64 authority_epoch,
                                                             u64 owner_lease_token, const u64 (&sibling_ids)[3],
                                                             u64 expected_topology_revision, u64 structural_tick);
