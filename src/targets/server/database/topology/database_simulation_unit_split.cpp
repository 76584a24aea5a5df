// The durable split and merge of simulation units (see database_simulation_unit_split.h). Main
// thread only, synchronous main connection.
#include "targets/server/database/topology/database_simulation_unit_split.h"

#include "engine/format.h"
#include "targets/server/database/postgres_backend/database_params.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/database/topology/database_game_nodes.h"

namespace {

// Splits one square of chunks into four quarters, or joins four quarters back into one, each in a
// single SQL statement that locks and checks the rows and rewrites them. The unit in the lowest
// corner keeps its id in both directions. The public functions reject bad arguments, bind the rest
// in the order of the statement's $n, run it through split_reply_rows and check the returned ids.
// Owner, epoch, lease token, topology revision and structural tick form the fence: a caller with
// stale values gets an empty reply, not an error. The constant is the first value a signed int8
// cannot hold.
constexpr u64 SPLIT_BELOW_2_63 = 1ull << 63;

// Whether the leaf `l` contains a position, compared in numeric so no square overflows. A
// creature's float4 pixel goes through float8: float4 to numeric keeps only six digits and
// would round 1023.99994 up into the next chunk.
std::string split_contains(std::string_view x, std::string_view y, s32 scale) {
  // The lower bound is inclusive and the upper one exclusive, so a position on a shared edge
  // matches one leaf and the LEFT JOIN cannot return an object twice. `scale` is the number of
  // position units per chunk: with scale 1024, a leaf at min_x 3 of size 4 takes 3072 <= x < 7168.
  // The surrounding query must name its leaf table `l`.
  return tprint(R"SQL(% >= % * l.min_x::numeric AND % < % * (l.min_x::numeric + l.size::numeric)
    AND % >= % * l.min_y::numeric AND % < % * (l.min_y::numeric + l.size::numeric))SQL",
                x, scale, x, scale, y, scale, y, scale);
}

// Every object of the parent is mapped to its leaf (NULL when none contains it) and locked
// before anything changes; one unmapped object, a hitched pair torn apart or a task at another
// epoch refuses the whole split. Objects that stay in the south-west quarter keep the parent's
// id and are not rewritten; every active task is, for its revision.
std::string split_statement() {
  // Everything hangs on `parent`, which is empty when the fence does not match; the later steps
  // then find nothing to write. A parent at (-1, -1) of size 8 gives leaves of size 4 at (-1, -1),
  // (3, -1), (-1, 3) and (3, 3), and a tick cost of 4000 becomes 1000 on each. The moves read the
  // count of `inserted`, so they wait for all three new units. Stacks and entities that stay are
  // left out of the final counts, while tasks and summaries are counted in full because those in
  // the south-west quarter are rewritten too.
  return tprint(R"SQL(WITH %, parent AS MATERIALIZED (
  SELECT u.id, u.min_x, u.min_y, u.size / 2 AS half, u.owner_node_id, u.authority_epoch, u.tick_cost_us
  FROM simulation_units u JOIN game_nodes g ON g.node_id = u.owner_node_id, topology
  WHERE u.id = $1 AND u.owner_node_id = $2 AND u.authority_epoch = $3 AND u.ready AND u.size > 1
    AND g.lease_token = $4 AND g.simulation_ready AND g.lease_expires_at > clock_timestamp()
  FOR UPDATE OF u, g
), leaves AS MATERIALIZED (
  SELECT c.id, p.min_x + c.dx * p.half AS min_x, p.min_y + c.dy * p.half AS min_y, p.half AS size
  FROM parent p, (VALUES ($1::int8, 0, 0), ($5::int8, 1, 0), ($6::int8, 0, 1), ($7::int8, 1, 1)) AS c(id, dx, dy)
), entity_leaves AS MATERIALIZED (
  SELECT e.id, l.id AS leaf
  FROM entities e JOIN parent p ON e.simulation_unit_id = p.id
  LEFT JOIN leaves l ON %
  FOR UPDATE OF e
), closures AS MATERIALIZED (
  SELECT c.quorl_id, c.cart_id, q.leaf AS quorl_leaf, k.leaf AS cart_leaf
  FROM jsonb_to_recordset($8::jsonb) AS c(quorl_id bigint, cart_id bigint)
  LEFT JOIN entity_leaves q ON q.id = c.quorl_id
  LEFT JOIN entity_leaves k ON k.id = c.cart_id AND k.id <> q.id
), stack_leaves AS MATERIALIZED (
  SELECT s.id, l.id AS leaf
  FROM item_stacks s JOIN parent p ON s.simulation_unit_id = p.id
  JOIN item_slots sl ON sl.stack_id = s.id
  LEFT JOIN leaves l ON %
  FOR UPDATE OF s, sl
), slot_leaves AS MATERIALIZED (
  SELECT sl.stack_id, l.id AS leaf
  FROM item_slots sl JOIN parent p ON sl.owner_kind = 1 AND sl.owner_key = p.id
  LEFT JOIN leaves l ON %
  FOR UPDATE OF sl
), task_leaves AS MATERIALIZED (
  SELECT t.id, t.revision, t.executor_unit_epoch, q.leaf
  FROM tasks t JOIN parent p ON t.executor_unit_id = p.id
  LEFT JOIN entity_leaves q ON q.id = t.assigned_quorl_id
  WHERE t.state IN (2, 3)
  FOR UPDATE OF t
), summary_leaves AS MATERIALIZED (
  SELECT s.chunk_x, s.chunk_y, l.id AS leaf
  FROM chunk_navigation_summaries s JOIN parent p ON s.simulation_unit_id = p.id
  LEFT JOIN leaves l ON %
  FOR UPDATE OF s
), valid AS MATERIALIZED (
  SELECT p.id, p.authority_epoch, p.half, p.tick_cost_us / 4 AS quarter_cost FROM parent p
  WHERE NOT EXISTS (SELECT 1 FROM simulation_units u WHERE u.id IN ($5, $6, $7))
    AND NOT EXISTS (SELECT 1 FROM entity_leaves WHERE leaf IS NULL)
    AND NOT EXISTS (SELECT 1 FROM stack_leaves WHERE leaf IS NULL)
    AND NOT EXISTS (SELECT 1 FROM slot_leaves WHERE leaf IS NULL)
    AND NOT EXISTS (SELECT 1 FROM summary_leaves WHERE leaf IS NULL)
    AND NOT EXISTS (
      SELECT 1 FROM task_leaves t
      WHERE t.leaf IS NULL OR t.revision >= 9223372036854775807 OR t.executor_unit_epoch <> p.authority_epoch)
    AND NOT EXISTS (
      SELECT 1 FROM closures c
      WHERE c.quorl_leaf IS NULL OR c.cart_leaf IS NULL OR c.quorl_leaf <> c.cart_leaf)
    AND (SELECT count(*) FROM closures) = (SELECT count(DISTINCT (quorl_id, cart_id)) FROM closures)
), raised AS (
  UPDATE world_topology w SET topology_revision = w.topology_revision + 1, structural_tick = $10
  FROM valid WHERE w.id = 1
  RETURNING w.id
), halved AS (
  UPDATE simulation_units u SET size = v.half, tick_cost_us = v.quarter_cost
  FROM valid v WHERE u.id = v.id
  RETURNING u.*
), inserted AS (
  INSERT INTO simulation_units (id, min_x, min_y, size, owner_node_id, authority_epoch, ready, tick_cost_us)
  SELECT l.id, l.min_x, l.min_y, l.size, $2, v.authority_epoch, true, v.quarter_cost
  FROM leaves l, valid v WHERE l.id <> v.id
  RETURNING *
), moved_entities AS (
  UPDATE entities e SET simulation_unit_id = m.leaf
  FROM entity_leaves m
  WHERE e.id = m.id AND m.leaf <> $1 AND (SELECT count(*) FROM inserted) = 3
  RETURNING 1
), moved_stacks AS (
  UPDATE item_stacks s SET simulation_unit_id = m.leaf
  FROM stack_leaves m
  WHERE s.id = m.id AND m.leaf <> $1 AND (SELECT count(*) FROM inserted) = 3
  RETURNING 1
), moved_slots AS (
  UPDATE item_slots sl SET owner_key = m.leaf
  FROM slot_leaves m
  WHERE sl.stack_id = m.stack_id AND m.leaf <> $1 AND (SELECT count(*) FROM inserted) = 3
  RETURNING 1
), moved_tasks AS (
  UPDATE tasks t SET executor_unit_id = m.leaf, revision = t.revision + 1
  FROM task_leaves m
  WHERE t.id = m.id AND (SELECT count(*) FROM inserted) = 3
  RETURNING 1
), moved_summaries AS (
  UPDATE chunk_navigation_summaries s SET simulation_unit_id = m.leaf, authority_epoch = $3
  FROM summary_leaves m
  WHERE s.chunk_x = m.chunk_x AND s.chunk_y = m.chunk_y AND (SELECT count(*) FROM inserted) = 3
  RETURNING 1
)
SELECT % FROM (SELECT * FROM halved UNION ALL SELECT * FROM inserted) u, raised
WHERE (SELECT count(*) FROM moved_entities) = (SELECT count(*) FROM entity_leaves WHERE leaf <> $1)
  AND (SELECT count(*) FROM moved_stacks) = (SELECT count(*) FROM stack_leaves WHERE leaf <> $1)
  AND (SELECT count(*) FROM moved_slots) = (SELECT count(*) FROM slot_leaves WHERE leaf <> $1)
  AND (SELECT count(*) FROM moved_tasks) = (SELECT count(*) FROM task_leaves)
  AND (SELECT count(*) FROM moved_summaries) = (SELECT count(*) FROM summary_leaves)
ORDER BY u.min_y, u.min_x)SQL",
                db_topology_lock_ctes("w.id", "AND w.topology_revision = $9 AND w.structural_tick < $10"),
                split_contains("e.x::float8::numeric", "e.y::float8::numeric", 1024),
                split_contains("sl.x::numeric", "sl.y::numeric", 32),
                split_contains("sl.x::numeric", "sl.y::numeric", 32),
                split_contains("s.chunk_x::numeric", "s.chunk_y::numeric", 1),
                db_simulation_unit_placement_columns("u"));
}

// The nodes are judged on their locked rows: an acquisition makes a node warming without raising
// the revision, and a merge that waited for the topology lock would otherwise judge by its older
// snapshot and overlap that node's admission. Sources are locked only once the squares fit.
std::string merge_statement() {
  // `sw` is empty when the fence fails or while any node with a live lease is not
  // simulation-ready, and nothing below it then yields a row. `siblings` includes the SW unit,
  // hence the count of 4. The grid is offset by -1, which the + 1 in `mod` removes: at size 4,
  // corners at -1 and 7 pass (0 and 8 mod 8 are 0), but 3 fails (4 mod 8 is 4), as that square
  // would straddle two larger ones. Units are deleted only once each moved count equals its locked
  // count, and the SW square doubles only after three deletions.
  return tprint(R"SQL(WITH %, nodes AS MATERIALIZED (
  SELECT g.node_id, g.lease_token, g.simulation_ready, g.lease_expires_at > clock_timestamp() AS live
  FROM game_nodes g, topology
  FOR UPDATE OF g
), sw AS MATERIALIZED (
  SELECT u.id, u.min_x, u.min_y, u.size, u.owner_node_id, u.authority_epoch
  FROM simulation_units u JOIN nodes n ON n.node_id = u.owner_node_id
  WHERE u.id = $1 AND u.owner_node_id = $2 AND u.authority_epoch = $3 AND u.ready
    AND n.lease_token = $4 AND n.simulation_ready AND n.live
    AND NOT EXISTS (SELECT 1 FROM nodes o WHERE o.lease_token <> 0 AND NOT o.simulation_ready AND o.live)
  FOR UPDATE OF u
), siblings AS MATERIALIZED (
  SELECT u.id, u.min_x, u.min_y, u.tick_cost_us
  FROM simulation_units u, sw
  WHERE u.id IN ($1, $5, $6, $7) AND u.owner_node_id = sw.owner_node_id AND u.size = sw.size AND u.ready
  FOR UPDATE OF u
), valid AS MATERIALIZED (
  SELECT sw.id, sw.authority_epoch, (SELECT sum(s.tick_cost_us) FROM siblings s) AS cost
  FROM sw
  WHERE (SELECT count(*) FROM siblings) = 4
    AND mod(sw.min_x::numeric + 1, 2 * sw.size::numeric) = 0
    AND mod(sw.min_y::numeric + 1, 2 * sw.size::numeric) = 0
    AND EXISTS (SELECT 1 FROM siblings s
      WHERE s.id = $5 AND s.min_x::numeric = sw.min_x::numeric + sw.size::numeric AND s.min_y = sw.min_y)
    AND EXISTS (SELECT 1 FROM siblings s
      WHERE s.id = $6 AND s.min_x = sw.min_x AND s.min_y::numeric = sw.min_y::numeric + sw.size::numeric)
    AND EXISTS (SELECT 1 FROM siblings s
      WHERE s.id = $7 AND s.min_x::numeric = sw.min_x::numeric + sw.size::numeric
        AND s.min_y::numeric = sw.min_y::numeric + sw.size::numeric)
), source_entities AS MATERIALIZED (
  SELECT e.id FROM entities e, valid WHERE e.simulation_unit_id IN ($5, $6, $7) FOR UPDATE OF e
), source_stacks AS MATERIALIZED (
  SELECT s.id FROM item_stacks s, valid WHERE s.simulation_unit_id IN ($5, $6, $7) FOR UPDATE OF s
), source_slots AS MATERIALIZED (
  SELECT sl.stack_id FROM item_slots sl, valid
  WHERE sl.owner_kind = 1 AND sl.owner_key IN ($5, $6, $7)
  FOR UPDATE OF sl
), source_tasks AS MATERIALIZED (
  SELECT t.id, t.revision, t.executor_unit_epoch FROM tasks t, valid
  WHERE t.executor_unit_id IN ($5, $6, $7) AND t.state IN (2, 3)
  FOR UPDATE OF t
), source_summaries AS MATERIALIZED (
  SELECT s.chunk_x, s.chunk_y FROM chunk_navigation_summaries s, valid
  WHERE s.simulation_unit_id IN ($5, $6, $7)
  FOR UPDATE OF s
), payload AS MATERIALIZED (
  SELECT v.id, v.authority_epoch, v.cost FROM valid v
  WHERE NOT EXISTS (
    SELECT 1 FROM source_tasks t
    WHERE t.revision >= 9223372036854775807 OR t.executor_unit_epoch <> v.authority_epoch)
), raised AS (
  UPDATE world_topology w SET topology_revision = w.topology_revision + 1, structural_tick = $9
  FROM payload WHERE w.id = 1
  RETURNING w.id
), moved_entities AS (
  UPDATE entities e SET simulation_unit_id = p.id FROM source_entities m, payload p WHERE e.id = m.id
  RETURNING 1
), moved_stacks AS (
  UPDATE item_stacks s SET simulation_unit_id = p.id FROM source_stacks m, payload p WHERE s.id = m.id
  RETURNING 1
), moved_slots AS (
  UPDATE item_slots sl SET owner_key = p.id FROM source_slots m, payload p WHERE sl.stack_id = m.stack_id
  RETURNING 1
), moved_tasks AS (
  UPDATE tasks t SET executor_unit_id = p.id, executor_unit_epoch = p.authority_epoch, revision = t.revision + 1
  FROM source_tasks m, payload p WHERE t.id = m.id
  RETURNING 1
), moved_summaries AS (
  UPDATE chunk_navigation_summaries s SET simulation_unit_id = p.id, authority_epoch = p.authority_epoch
  FROM source_summaries m, payload p WHERE s.chunk_x = m.chunk_x AND s.chunk_y = m.chunk_y
  RETURNING 1
), deleted AS (
  DELETE FROM simulation_units u USING payload
  WHERE u.id IN ($5, $6, $7)
    AND (SELECT count(*) FROM moved_entities) = (SELECT count(*) FROM source_entities)
    AND (SELECT count(*) FROM moved_stacks) = (SELECT count(*) FROM source_stacks)
    AND (SELECT count(*) FROM moved_slots) = (SELECT count(*) FROM source_slots)
    AND (SELECT count(*) FROM moved_tasks) = (SELECT count(*) FROM source_tasks)
    AND (SELECT count(*) FROM moved_summaries) = (SELECT count(*) FROM source_summaries)
  RETURNING u.id
), merged AS (
  UPDATE simulation_units u SET size = u.size * 2, tick_cost_us = p.cost
  FROM payload p WHERE u.id = p.id AND (SELECT count(*) FROM deleted) = 3
  RETURNING u.*
)
SELECT % FROM merged u, raised)SQL",
                db_topology_lock_ctes("w.id", "AND w.topology_revision = $8 AND w.structural_tick < $9"),
                db_simulation_unit_placement_columns("u"));
}

// Runs a split or merge. A reply of neither 0 nor `full_rows` rows fails with `partial`; each row
// of a full reply must parse, else it fails with `invalid_row`.
template <s32 N>
Db_List_Result<SimulationUnitPlacement> split_reply_rows(DatabaseState& db, const std::string& statement,
                                                         const Db_Params<N>& params, std::string_view operation,
                                                         s32 full_rows, std::string_view partial,
                                                         std::string_view invalid_row) {
  // N comes from the parameter pack, so the split with ten parameters and the merge with nine
  // share this one path.
  Db_List_Result<SimulationUnitPlacement> out;
  PGresult* result = db_pq_exec_params(db, statement, params.count, params.types, params.values,
                                       params.lengths, params.formats, 0);
  // The statements end in a SELECT, so success is PGRES_TUPLES_OK even though they also write.
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, operation, "simulation_units");
  if (!check.ok) {
    // The result belongs to this function until it is handed on, so each early return has to clear
    // it.
    PQclear(result);
    out.error = check.error;
    return out;
  }
  const s32 rows = PQntuples(result);
  // Zero rows is the statement's way to refuse and passes through as an empty list. For a split,
  // 1, 2, 3 or more than 4 rows would be an incomplete set of squares that the caller must not
  // adopt.
  if (rows != 0 && rows != full_rows) {
    PQclear(result);
    out.error = std::string(partial);
    return out;
  }
  // Ownership of the result passes on here: the callee clears it, so a PQclear after this call
  // would free it twice.
  return db_take_simulation_unit_placements(result, invalid_row);
}

}  // namespace

// The reply lists the four units as SW, then the one at higher x, the one at higher y and the one
// at both, with `child_ids` taken in that same order. An empty list without an error means the
// split was refused, for example because another change had already raised the topology revision;
// callers must tell that apart from a failure.
Db_List_Result<SimulationUnitPlacement> db_split_simulation_unit(DatabaseState& db, u64 unit_id,
                                                                 std::string_view owner_node_id, u64 authority_epoch,
                                                                 u64 owner_lease_token, const u64 (&child_ids)[3],
                                                                 std::string_view hitched_closures,
                                                                 u64 expected_topology_revision,
                                                                 u64 structural_tick) {
  Db_List_Result<SimulationUnitPlacement> out;
  // These values can never match a valid fence, so they are reported as errors instead of coming
  // back as an ordinary refusal. The revision and the tick must stay below 2^63 =
  // 9223372036854775808, since the largest int8 is one less. The closures text may not be empty
  // because it is cast to jsonb; a unit without hitched pairs is passed as [].
  if (unit_id == 0 || owner_lease_token == 0 || authority_epoch == 0 || owner_node_id.empty() ||
      hitched_closures.empty() || structural_tick >= SPLIT_BELOW_2_63 || expected_topology_revision == 0 ||
      expected_topology_revision >= SPLIT_BELOW_2_63) {
    out.error = "invalid SimulationUnit split fence";
    return out;
  }
  // Persistent ids are below 2^63; a larger one would be stored as a negative unit id.
  switch (db_check_child_ids(child_ids, SPLIT_BELOW_2_63)) {
    case Db_Child_Ids_Check::OUT_OF_RANGE:
      out.error = "SimulationUnit split requires three persistent child ids";
      return out;
    case Db_Child_Ids_Check::DUPLICATE:
      out.error = "SimulationUnit split child ids must be distinct";
      return out;
    case Db_Child_Ids_Check::OK:
      break;
  }
  for (u64 id : child_ids) {
    // db_check_child_ids compares the three ids only with each other. Without this test the
    // statement would find the parent's own row among the ids that must not exist yet and answer
    // with no rows, which looks like a refusal.
    if (id == unit_id) {
      out.error = "SimulationUnit split child id collides with its stable SW id";
      return out;
    }
  }
  // The order of the calls below is the numbering $1 to $10 in split_statement, so a parameter
  // added or moved here needs the same change in the SQL.
  Db_Params<10> params;
  params.u64_as_int8(unit_id);
  params.text(owner_node_id, DB_OID_TEXT);
  params.u64_as_int8(authority_epoch);
  params.u64_as_int8(owner_lease_token);
  // These become $5, $6 and $7, which the statement places at (half, 0), (0, half) and (half,
  // half) from the parent's corner.
  for (u64 id : child_ids) params.u64_as_int8(id);
  // A JSON array of objects with quorl_id and cart_id. The whole split is refused if a pair is
  // listed twice, names one id for both members, or has a member that is not an entity of this
  // unit.
  params.text(hitched_closures, DB_OID_TEXT);
  params.u64_as_int8(expected_topology_revision);
  params.u64_as_int8(structural_tick);
  // Built on the first call and reused. This works because the text holds no call-specific value;
  // those all travel as parameters.
  static const std::string statement = split_statement();
  Db_List_Result<SimulationUnitPlacement> reply =
      split_reply_rows(db, statement, params, "split", 4, "SimulationUnit split returned a partial topology",
                       "SimulationUnit split returned invalid child placement");
  // Past this line the list has exactly four rows, as split_reply_rows lets no other non-empty
  // count through, so the loop below can index 0 to 3.
  if (!reply.ok || reply.rows.empty()) return reply;
  // The statement sorts by min_y, then min_x. For leaves at (-1, -1), (3, -1), (-1, 3) and (3, 3)
  // that is the order unit_id, child 0, child 1, child 2, so each id is checked together with its
  // position. Changing the ORDER BY would break this comparison.
  const u64 expected_ids[4] = {unit_id, child_ids[0], child_ids[1], child_ids[2]};
  for (size_t i = 0; i < 4; i++) {
    if (reply.rows[i].id != expected_ids[i]) {
      out.error = "SimulationUnit split returned invalid child placement";
      return out;
    }
  }
  return reply;
}

// `sibling_ids` must be given as the square at higher x, the one at higher y and the one at both;
// the statement checks each id against its own corner, so the right ids in another order are
// refused. The merged unit takes the sum of the four tick costs and keeps the SW unit's epoch.
Db_Result<SimulationUnitPlacement> db_merge_simulation_units(DatabaseState& db, u64 sw_id,
                                                             std::string_view owner_node_id, u64 authority_epoch,
                                                             u64 owner_lease_token, const u64 (&sibling_ids)[3],
                                                             u64 expected_topology_revision, u64 structural_tick) {
  Db_Result<SimulationUnitPlacement> out;
  if (sw_id == 0 || authority_epoch == 0 || owner_lease_token == 0 || owner_node_id.empty() ||
      expected_topology_revision == 0 || expected_topology_revision >= SPLIT_BELOW_2_63 ||
      structural_tick >= SPLIT_BELOW_2_63) {
    out.error = "invalid SimulationUnit merge fence";
    return out;
  }
  // A zero or repeated id could never give the four sibling rows the statement demands. Catching
  // it here gives the caller a clear error instead of an empty reply.
  for (u64 id : sibling_ids) {
    if (id == 0 || id == sw_id) {
      out.error = "SimulationUnit merge requires three distinct sibling ids";
      return out;
    }
  }
  if (sibling_ids[0] == sibling_ids[1] || sibling_ids[0] == sibling_ids[2] || sibling_ids[1] == sibling_ids[2]) {
    out.error = "SimulationUnit merge requires three distinct sibling ids";
    return out;
  }
  // Bound as $1 to $9. There is no closures list as in the split, so the revision is $8 and the
  // tick $9: joining squares cannot separate a hitched pair.
  Db_Params<9> params;
  params.u64_as_int8(sw_id);
  params.text(owner_node_id, DB_OID_TEXT);
  params.u64_as_int8(authority_epoch);
  params.u64_as_int8(owner_lease_token);
  for (u64 id : sibling_ids) params.u64_as_int8(id);
  params.u64_as_int8(expected_topology_revision);
  params.u64_as_int8(structural_tick);
  static const std::string statement = merge_statement();
  // A complete merge replies with one row, the enlarged SW unit, since the three siblings are
  // gone.
  Db_List_Result<SimulationUnitPlacement> reply =
      split_reply_rows(db, statement, params, "merge", 1, "SimulationUnit merge returned a partial topology",
                       "SimulationUnit merge returned an invalid stable placement");
  if (!reply.ok) {
    out.error = reply.error;
    return out;
  }
  // The surviving row must still carry the SW id, because the moved entities, stacks, slots, tasks
  // and summaries now point to it.
  if (reply.rows.size() == 1 && reply.rows[0].id != sw_id) {
    out.error = "SimulationUnit merge returned an invalid stable placement";
    return out;
  }
  // A refused merge also ends here: `ok` is true and the value keeps its default id 0. As sw_id 0
  // was rejected above, callers can read id 0 as "not merged".
  out.ok = true;
  if (reply.rows.size() == 1) out.value = std::move(reply.rows[0]);
  return out;
}
