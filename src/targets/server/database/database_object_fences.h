#pragma once
// The ownership fence of the object writes (creatures, blocks, item stacks and slots): a row is
// written only while its SimulationUnit (for a block, the unit holding the block's chunk) is
// owned by this node under its live lease token, checked by the statement itself, so a node
// that lost its lease or its unit cannot overwrite the new owner's rows. A delete looks at the
// stored row instead; a stored row that names no unit needs this node's live lease alone.
// Any other row a node sends needs its live lease alone. Refused rows are dropped and counted
// (database_fenced_writes.h).
// State: main thread only.
#include "targets/server/database/postgres_backend/database_params.h"
#include "targets/server/database/postgres_backend/database_row_batch.h"
#include "targets/server/database/topology/database_node_authority.h"

// The CTEs `owned` (this node's units under its live lease: id and chunk square) and `live`
// (one row while the lease is live), for a statement whose parameters NODE (text) and TOKEN
// (int8) name the writer. Each is followed by a comma.
#define QUORLS_FENCE_CTES(NODE, TOKEN)                                                                        \
  "owned AS MATERIALIZED (SELECT u.id, u.min_x, u.min_y, u.size FROM simulation_units u JOIN game_nodes g " \
  "ON g.node_id = u.owner_node_id WHERE u.owner_node_id = " NODE " AND g.lease_token = " TOKEN              \
  " AND g.lease_expires_at > clock_timestamp()), " QUORLS_FENCE_LIVE_CTE(NODE, TOKEN)

// The CTE `live` alone, followed by a comma.
#define QUORLS_FENCE_LIVE_CTE(NODE, TOKEN)                                                               \
  "live AS MATERIALIZED (SELECT 1 AS one FROM game_nodes WHERE node_id = " NODE " AND lease_token = " TOKEN \
  " AND lease_expires_at > clock_timestamp()), "

// The write of a row that belongs to no unit (an order, a trade, a player's account row) needs
// this node's live lease alone. WRITE is one data-modifying statement that touches its row only
// where QUORLS_FENCE_LEASE_LIVE holds; the whole answers 1 in `fenced_refused` when the lease was
// not live (the row was dropped), else 0. NODE and TOKEN as above.
#define QUORLS_FENCE_LEASE_LIVE "EXISTS (SELECT 1 FROM live)"
#define QUORLS_LEASE_FENCED_WRITE(NODE, TOKEN, WRITE)                                                     \
  "WITH " QUORLS_FENCE_LIVE_CTE(NODE, TOKEN) "written AS (" WRITE ") SELECT CASE WHEN " QUORLS_FENCE_LEASE_LIVE \
  " THEN 0 ELSE 1 END AS fenced_refused"

// Whether unit id UNIT is owned (a stored NULL: whether the lease is live).
#define QUORLS_FENCE_UNIT_OWNED(UNIT)                                                       \
  "CASE WHEN " UNIT " IS NULL THEN EXISTS (SELECT 1 FROM live) ELSE EXISTS (SELECT 1 FROM " \
  "owned o WHERE o.id = " UNIT ") END"

// Whether the chunk (CX, CY) lies in an owned unit. The bound sums cannot overflow: the table
// keeps min + size within int8.
#define QUORLS_FENCE_CHUNK_OWNED(CX, CY)                                                               \
  "EXISTS (SELECT 1 FROM owned o WHERE " CX " >= o.min_x AND " CX " < o.min_x + o.size AND " CY \
  " >= o.min_y AND " CY " < o.min_y + o.size)"

// Appends this node (text) and the lease token in force now (int8) as the last two parameters of
// a lease-fenced write.
template <s32 N>
void db_fence_lease_params(Db_Params<N>& params) {
  params.text(db_local_node_id(), DB_OID_TEXT);
  params.u64_as_int8(db_game_node_lease_token());
}

// Fences the batch by this node, with the lease token in force now.
inline void db_fence_object_rows(Db_Row_Batch& batch) {
  db_row_batch_fence(batch, db_local_node_id(), db_game_node_lease_token());
}
