#pragma once
// A creature crossing into a unit of another node changes owner through the store: the source
// node's closure statement moves the creature with its towed cart, the stacks either carries and
// its assigned task into the target unit in one transaction and leaves each creature's execution
// snapshot in its row; the resolution query settles a closure whose outcome is unknown. The
// target node's receive restores those rows frozen into its unit, clears the snapshots under its
// own fences and activates the creatures; the recovery at lease renewal receives whatever is
// still waiting in this node's units.
// No table of its own: a pending hand-off is an `entities` row with a non-empty
// `execution_state`. Each operation is synchronous on the main connection; the callers enter a
// synchronous barrier while the pipelined writer runs.
// State: main thread only, on the main connection.
#include <string_view>

#include "engine/base.h"
#include "targets/server/database/postgres_backend/database_state.h"

// Where the source node moves a creature and its cart, with the fences the closure checks.
struct Db_Entity_Handoff_Closure {
  u64 id = 0;
  u64 revision = 0;
  std::string_view execution_state;
  u64 cart_id = 0;  // 0, with revision 0 and an empty snapshot, for none
  u64 cart_revision = 0;
  std::string_view cart_execution_state;
  u64 task = 0;  // 0, with revision 0, for none
  u64 task_revision = 0;
  u64 source_unit_id = 0;
  u64 source_epoch = 0;
  u64 target_unit_id = 0;
  u64 target_epoch = 0;
  std::string_view source_node_id;
  u64 source_lease_token = 0;
  std::string_view target_node_id;
  u64 target_lease_token = 0;
  u64 topology_revision = 0;
  vec2l target_chunk{};
  vec2 target_p{};       // the target tile's centre in pixels
  vec2 cart_target_p{};  // 0 without a cart
  vec2l tile_delta{};    // target tile minus the creature's tile; its stacks' slots move by it
  vec2l cart_tile_delta{};
};

// Ok: the statement ran. Value: everything moved (each row revision + 1); false with ok when a
// fence failed, and then nothing changed. Bad arguments fail with "invalid controlled entity
// handoff" before any statement.
Db_Result<bool> db_handoff_entity_closure(DatabaseState& db, const Db_Entity_Handoff_Closure& closure);

// Ok: the query ran. Value: the creature's row is in the target unit at `revision` (the revision
// + 1 that a committed closure wrote).
Db_Result<bool> db_entity_handoff_committed(DatabaseState& db, u64 id, u64 target_unit_id, u64 revision);

// Restores the hand-off with exactly these ids and moved revisions into the local unit
// `target_unit_id` (authoritative and ready at `target_epoch`), clears the stored snapshots
// under this node's lease and activates the creature and cart with CREATE changes for them and
// their cargo. Ok and true when the closure is active here. From the creature rows on, a failure
// leaves whatever was restored frozen and the rows pending for the recovery.
Db_Result<bool> db_receive_entity_handoff(DatabaseState& db, u64 id, u64 revision, u64 cart_id, u64 cart_revision,
                                          u64 task_id_value, u64 task_revision, u64 target_unit_id, u64 target_epoch,
                                          std::string_view target_node_id, u64 target_lease_token);

// Receives every hand-off still waiting in the ready units this node owns under the lease, first
// taking each waiting quorl's active task from its row when this node lacks it (the call that
// would have brought it may never have come). Value: how many were activated. A hand-off that
// stays frozen logs why at its 1st, 2nd, 3rd, 4th, 8th, 16th ... failure in a row, so a row stuck
// for hours does not fill the log.
Db_Result<s64> db_recover_pending_entity_handoffs(DatabaseState* db, std::string_view target_node_id,
                                                  u64 target_lease_token);
// Whether any creature row in the ready units this node owns waits with a run state, read by
// index and touching no resident state: the lease connection asks it so that the recovery above
// (which needs the main thread) runs only when there is something to receive.
Db_Result<bool> db_entity_handoffs_pending(DatabaseState& db, std::string_view target_node_id);
