// The simulation unit topology changes (see database_topology_changes.h). Main thread only,
// synchronous main connection.
#include "targets/server/database/topology/database_topology_changes.h"

#include <cmath>
#include <limits>

#include "engine/format.h"
#include "game/object/server_config.h"
#include "game/simulation/world/simulation_units.h"
#include "targets/server/database/postgres_backend/database_params.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/database/topology/database_game_nodes.h"

namespace {

// The largest value a signed 64-bit database column holds. Inputs that a statement raises by one
// are refused from this value on, so 9223372036854775806 is the highest expected revision that
// growth or placement accepts.
constexpr u64 S64_MAX_U = static_cast<u64>(std::numeric_limits<s64>::max());
// The exclusive bound for numbers that are stored or compared but not raised, such as lease tokens
// and structural ticks: 9223372036854775807 itself still passes, and the next value would no
// longer fit int8.
constexpr u64 BELOW_2_63 = 1ull << 63;

// A live lease and simulation-ready (alias `g`); the control node is the one with no such node
// of a lower id prefix.
constexpr std::string_view CONTROL_NODE = R"SQL(g.node_id = $1 AND g.lease_token = $2
  AND g.simulation_ready AND g.lease_expires_at > clock_timestamp()
  AND NOT EXISTS (
    SELECT 1 FROM game_nodes o
    WHERE o.lease_token <> 0 AND o.simulation_ready AND o.lease_expires_at > clock_timestamp()
      AND o.id_prefix < g.id_prefix))SQL";

// The insert hangs on every fence and the topology rises only with an inserted row, so a
// conflicting insert leaves the revision where it was.
// The node $1 with token $2 (alias `g`, locked) is the first warming node of a cluster with no
// ready node.
constexpr std::string_view FIRST_WARMING_OWNER = R"SQL(owner AS MATERIALIZED (
  SELECT g.node_id FROM game_nodes g, topology
  WHERE g.node_id = $1 AND g.lease_token = $2 AND NOT g.simulation_ready AND g.lease_expires_at > clock_timestamp()
    AND NOT EXISTS (
      SELECT 1 FROM game_nodes r
      WHERE r.lease_token <> 0 AND r.simulation_ready AND r.lease_expires_at > clock_timestamp())
    AND NOT EXISTS (
      SELECT 1 FROM game_nodes o
      WHERE o.lease_token <> 0 AND NOT o.simulation_ready AND o.lease_expires_at > clock_timestamp()
        AND o.id_prefix < g.id_prefix)
  FOR UPDATE OF g
))SQL";

// Builds the statement that creates the first unit. The unit covers the whole world square read
// under the topology lock and starts at epoch 1, unready and with cost 0. Each step selects from
// the one before: a failed fence empties `topology`, which empties `owner`, so nothing is
// inserted, `raised` joins no row and the reply is empty. A world that already has a unit ends the
// same way through NOT EXISTS. The final join returns the unit only when the revision rose with
// it.
std::string bootstrap_statement() {
  return tprint(R"SQL(WITH %, %, inserted AS (
  INSERT INTO simulation_units (id, min_x, min_y, size, owner_node_id, authority_epoch, ready, tick_cost_us)
  SELECT $3, t.min_x, t.min_y, t.size, owner.node_id, 1, false, 0 FROM topology t, owner
  WHERE NOT EXISTS (SELECT 1 FROM simulation_units)
  ON CONFLICT DO NOTHING
  RETURNING *
), raised AS (
  UPDATE world_topology w SET topology_revision = w.topology_revision + 1, structural_tick = $5
  FROM inserted WHERE w.id = 1
  RETURNING w.id
)
SELECT % FROM inserted u, raised)SQL",
                db_topology_lock_ctes("w.min_x, w.min_y, w.size",
                                      "AND w.topology_revision = $4 AND w.topology_revision < 9223372036854775807"),
                FIRST_WARMING_OWNER, db_simulation_unit_placement_columns("u"));
}

// Units an abandon left without an owner have nobody to place them while no node is ready: the
// cold cluster's first warming node takes them, each at a new epoch, so a restart recovers.
std::string claim_ownerless_statement() {
  // One call takes the ownerless units as a batch and raises the revision once, however many there
  // are. Units at epochs 4, 4 and 7 come back at 5, 5 and 8, unready, while revision 10 becomes
  // 11. With no ownerless unit, `claimed` is empty, `raised` updates nothing and the reply has no
  // rows. A unit whose epoch is already the int8 maximum is left out, because adding one would
  // overflow and fail the statement for the others too.
  return tprint(R"SQL(WITH %, %, claimed AS (
  UPDATE simulation_units u SET owner_node_id = owner.node_id, authority_epoch = u.authority_epoch + 1, ready = false
  FROM owner
  WHERE u.owner_node_id IS NULL AND u.authority_epoch < 9223372036854775807
  RETURNING u.*
), raised AS (
  UPDATE world_topology w SET topology_revision = w.topology_revision + 1, structural_tick = $4
  WHERE w.id = 1 AND EXISTS (SELECT 1 FROM claimed)
  RETURNING w.id
)
SELECT % FROM claimed u, raised ORDER BY u.min_y, u.min_x, u.size, u.id)SQL",
                db_topology_lock_ctes("w.min_x, w.min_y, w.size",
                                      "AND w.topology_revision = $3 AND w.topology_revision < 9223372036854775807"),
                FIRST_WARMING_OWNER, db_simulation_unit_placement_columns("u"));
}

// Growth keeps the old square as the south-west quarter. Readiness is read from the locked unit
// rows: a lease acquisition makes units unready without raising the revision, and a statement
// that waited for the topology lock would otherwise judge them by its older snapshot. A
// conflicting insert fails the whole statement, so a half-grown world is never written.
std::string grow_statement() {
  // `t.size` is the size read before the update, so a world at (0, 0) of size 8 becomes 16 and
  // gains units of size 8 at (8, 0), (0, 8) and (8, 8). The insert selects from `grown`, so no
  // unit appears unless the world row changed. The new units start unready, which blocks the next
  // growth until they are marked ready. The limits are compared as numeric because the same
  // products in int8 could overflow and raise an error instead of refusing. The tick must be later
  // than the stored one.
  return tprint(R"SQL(WITH %, owner AS MATERIALIZED (
  SELECT g.node_id FROM game_nodes g, topology WHERE % FOR UPDATE OF g
), units AS MATERIALIZED (
  SELECT u.id, u.ready FROM simulation_units u, topology FOR UPDATE OF u
), grown AS (
  UPDATE world_topology w SET size = w.size * 2, topology_revision = w.topology_revision + 1, structural_tick = $7
  FROM owner WHERE w.id = 1 AND NOT EXISTS (SELECT 1 FROM units WHERE NOT ready)
  RETURNING w.topology_revision
), inserted AS (
  INSERT INTO simulation_units (id, min_x, min_y, size, owner_node_id, authority_epoch, ready, tick_cost_us)
  SELECT c.id, t.min_x + c.dx * t.size, t.min_y + c.dy * t.size, t.size, $1, 1, false, 0
  FROM topology t, grown, (VALUES ($3::int8, 1, 0), ($4::int8, 0, 1), ($5::int8, 1, 1)) AS c(id, dx, dy)
  RETURNING id
)
SELECT g.topology_revision::text AS topology_revision FROM grown g
WHERE (SELECT count(*) FROM inserted) = 3)SQL",
                db_topology_lock_ctes(
                    "w.min_x, w.min_y, w.size",
                    R"SQL(AND w.topology_revision = $6 AND w.topology_revision < 9223372036854775807
    AND w.structural_tick < $7
    AND 2 * w.size::numeric <= 9223372036854775807
    AND w.size::numeric * w.size::numeric <= 9223372036854775807
    AND w.min_x::numeric + 2 * w.size::numeric <= 9223372036854775807
    AND w.min_y::numeric + 2 * w.size::numeric <= 9223372036854775807
    AND NOT EXISTS (SELECT 1 FROM simulation_units u WHERE u.id IN ($3, $4, $5)))SQL"),
                CONTROL_NODE);
}

// A plan is applied only as a whole: it names every unit once at its current epoch, gives each
// to a ready node or the first warming node, leaves no such node without a unit and moves at
// least one. A unit leaves a live node only ready, with every creature's behaviour state saved
// and each active task at the unit's epoch, held by one of those creatures. The nodes' states
// are judged on their locked rows: an admission or an acquisition does not raise the revision,
// and a statement that waited for the topology lock would otherwise judge them by its older
// snapshot (and move a unit away from a node admitted meanwhile without its saved states).
std::string place_statement() {
  // `movers` holds the units whose owner changes, including ownerless ones, since IS DISTINCT FROM
  // treats NULL as a value; the other units must be listed but are not written. A unit moving at
  // epoch 5 gets epoch 6 and becomes unready, its active tasks get epoch 6 and revision + 1, and
  // its summaries at epoch 5 follow to 6. The demands for readiness and saved states apply only
  // when the old owner is live and ready, because otherwise no such node is there to save them.
  // The row counts tie the steps together before a revision is replied.
  return tprint(R"SQL(WITH %, nodes AS MATERIALIZED (
  SELECT g.node_id, g.id_prefix, g.lease_token, g.simulation_ready,
    g.lease_token <> 0 AND g.lease_expires_at > clock_timestamp() AS live
  FROM game_nodes g, topology
  FOR UPDATE OF g
), live_nodes AS MATERIALIZED (
  SELECT n.node_id, n.id_prefix FROM nodes n WHERE n.live AND n.simulation_ready
), first_warming AS MATERIALIZED (
  SELECT n.node_id FROM nodes n WHERE n.live AND NOT n.simulation_ready ORDER BY n.id_prefix LIMIT 1
), caller AS MATERIALIZED (
  SELECT n.node_id FROM nodes n
  WHERE n.node_id = $1 AND n.lease_token = $2 AND n.live AND n.simulation_ready
    AND NOT EXISTS (SELECT 1 FROM live_nodes l WHERE l.id_prefix < n.id_prefix)
), placement_nodes AS MATERIALIZED (
  SELECT node_id FROM live_nodes UNION SELECT node_id FROM first_warming
), units AS MATERIALIZED (
  SELECT u.id, u.authority_epoch, u.owner_node_id, u.ready FROM simulation_units u, topology FOR UPDATE OF u
), desired AS MATERIALIZED (
  SELECT d.id, d.epoch, NULLIF(d.owner, '') AS owner
  FROM jsonb_to_recordset($5::jsonb) AS d(id bigint, epoch bigint, owner text)
), movers AS MATERIALIZED (
  SELECT u.id, u.authority_epoch AS old_epoch, d.owner AS new_owner, u.ready,
    EXISTS (SELECT 1 FROM live_nodes l WHERE l.node_id = u.owner_node_id) AS source_live
  FROM units u JOIN desired d ON d.id = u.id
  WHERE u.owner_node_id IS DISTINCT FROM d.owner
), mover_tasks AS MATERIALIZED (
  SELECT t.id, t.revision, t.executor_unit_id, t.executor_unit_epoch, t.assigned_quorl_id
  FROM tasks t JOIN movers m ON t.executor_unit_id = m.id
  WHERE t.state IN (2, 3)
  FOR UPDATE OF t
), mover_entities AS MATERIALIZED (
  SELECT e.id, e.simulation_unit_id, octet_length(e.execution_state) > 0 AS saved
  FROM entities e JOIN movers m ON e.simulation_unit_id = m.id
  WHERE NOT e.deleted
  FOR UPDATE OF e
), valid AS MATERIALIZED (
  SELECT 1 AS valid FROM caller
  WHERE EXISTS (SELECT 1 FROM movers)
    AND (SELECT count(*) FROM desired) = (SELECT count(*) FROM units)
    AND (SELECT count(DISTINCT id) FROM desired) = (SELECT count(*) FROM desired)
    AND NOT EXISTS (
      SELECT 1 FROM desired d
      WHERE NOT EXISTS (SELECT 1 FROM units u WHERE u.id = d.id AND u.authority_epoch = d.epoch))
    AND NOT EXISTS (SELECT 1 FROM units u WHERE NOT EXISTS (SELECT 1 FROM desired d WHERE d.id = u.id))
    AND NOT EXISTS (
      SELECT 1 FROM desired d
      WHERE d.owner IS NULL OR NOT EXISTS (SELECT 1 FROM placement_nodes p WHERE p.node_id = d.owner))
    AND NOT EXISTS (
      SELECT 1 FROM placement_nodes p WHERE NOT EXISTS (SELECT 1 FROM desired d WHERE d.owner = p.node_id))
    AND NOT EXISTS (
      SELECT 1 FROM movers m WHERE m.old_epoch >= 9223372036854775807 OR (m.source_live AND NOT m.ready))
    AND NOT EXISTS (SELECT 1 FROM mover_tasks t WHERE t.revision >= 9223372036854775807)
    AND NOT EXISTS (
      SELECT 1 FROM mover_tasks t JOIN movers m ON m.id = t.executor_unit_id
      WHERE m.source_live AND (
        t.executor_unit_epoch <> m.old_epoch OR t.assigned_quorl_id IS NULL
        OR NOT EXISTS (
          SELECT 1 FROM mover_entities e
          WHERE e.id = t.assigned_quorl_id AND e.simulation_unit_id = m.id AND e.saved)))
    AND NOT EXISTS (
      SELECT 1 FROM mover_entities e JOIN movers m ON m.id = e.simulation_unit_id
      WHERE m.source_live AND NOT e.saved)
), raised AS (
  UPDATE world_topology w SET topology_revision = w.topology_revision + 1, structural_tick = $4
  FROM valid WHERE w.id = 1
  RETURNING w.topology_revision
), moved_tasks AS (
  UPDATE tasks t SET revision = t.revision + 1, executor_unit_epoch = m.old_epoch + 1
  FROM mover_tasks mt JOIN movers m ON m.id = mt.executor_unit_id, valid
  WHERE t.id = mt.id AND t.revision = mt.revision
  RETURNING t.id
), moved_units AS (
  UPDATE simulation_units u SET owner_node_id = m.new_owner, authority_epoch = m.old_epoch + 1, ready = false
  FROM movers m, valid
  WHERE u.id = m.id AND u.authority_epoch = m.old_epoch
    AND (SELECT count(*) FROM moved_tasks) = (SELECT count(*) FROM mover_tasks)
  RETURNING u.id, m.old_epoch, u.authority_epoch
), moved_summaries AS (
  UPDATE chunk_navigation_summaries s SET authority_epoch = mu.authority_epoch
  FROM moved_units mu
  WHERE s.simulation_unit_id = mu.id AND s.authority_epoch = mu.old_epoch
  RETURNING 1
)
SELECT r.topology_revision::text AS topology_revision FROM raised r
WHERE (SELECT count(*) FROM moved_units) = (SELECT count(*) FROM movers))SQL",
                db_topology_lock_ctes("w.id", R"SQL(AND w.topology_revision = $3
    AND w.topology_revision < 9223372036854775807 AND w.structural_tick < $4)SQL"));
}

// The units wait without owner for the next placement; the revision stays.
std::string abandon_statement() {
  // Works only for a node that is still warming under a live lease. Raising the epoch makes later
  // writes fenced by the old one, such as cost updates, miss the unit. Ending the lease in the
  // same statement stops this node from counting as the first warming node, so another one can
  // take its place. If the node owns nothing, `valid` is empty, the lease keeps running and the
  // reply is '0'. The last SELECT has no FROM, so it replies one row even when a fence fails.
  return tprint(R"SQL(WITH %, owner AS MATERIALIZED (
  SELECT g.node_id FROM game_nodes g, topology
  WHERE g.node_id = $1 AND g.lease_token = $2 AND NOT g.simulation_ready AND g.lease_expires_at > clock_timestamp()
  FOR UPDATE OF g
), owned AS MATERIALIZED (
  SELECT u.id, u.authority_epoch FROM simulation_units u, owner WHERE u.owner_node_id = owner.node_id
  FOR UPDATE OF u
), valid AS MATERIALIZED (
  SELECT owner.node_id FROM owner
  WHERE EXISTS (SELECT 1 FROM owned)
    AND NOT EXISTS (SELECT 1 FROM owned WHERE authority_epoch >= 9223372036854775807)
), changed AS (
  UPDATE simulation_units u SET owner_node_id = NULL, authority_epoch = u.authority_epoch + 1, ready = false,
    tick_cost_us = 0
  FROM owned o, valid
  WHERE u.id = o.id AND u.authority_epoch = o.authority_epoch
  RETURNING u.id
), expired AS (
  UPDATE game_nodes g SET lease_expires_at = clock_timestamp(), last_seen = clock_timestamp()
  FROM valid
  WHERE g.node_id = valid.node_id AND (SELECT count(*) FROM changed) = (SELECT count(*) FROM owned)
  RETURNING 1
)
SELECT CASE WHEN EXISTS (SELECT 1 FROM valid) AND EXISTS (SELECT 1 FROM expired)
  AND (SELECT count(*) FROM changed) = (SELECT count(*) FROM owned) THEN '1' ELSE '0' END AS abandoned)SQL",
                db_topology_lock_ctes("w.id", "AND w.topology_revision = $3"));
}

// Every chunk of every owned unit must have its summary at the unit's epoch inside the unit, and
// every active task must carry its unit's epoch; only the units not yet ready change.
std::string ready_statement() {
  // The summary check adds up squares over the node's units, ready ones included: units of size 4
  // and 8 need 16 + 64 = 80 summaries, and with 79 nothing changes. Each unready unit then goes up
  // one epoch, so a unit placed at epoch 6 is ready at 7, and its summaries and active tasks move
  // along so that they still match it. Saved behaviour states of its entities are emptied in the
  // same step. The topology revision is returned as it was, and only when the row counts show that
  // every dependent row was updated.
  return tprint(R"SQL(WITH %, owner AS MATERIALIZED (
  SELECT g.node_id FROM game_nodes g, topology
  WHERE g.node_id = $1 AND g.lease_token = $2 AND g.lease_expires_at > clock_timestamp()
  FOR UPDATE OF g
), owned AS MATERIALIZED (
  SELECT u.id, u.authority_epoch, u.ready, u.min_x, u.min_y, u.size
  FROM simulation_units u, owner WHERE u.owner_node_id = owner.node_id
  FOR UPDATE OF u
), summaries AS MATERIALIZED (
  SELECT s.chunk_x, s.chunk_y, s.simulation_unit_id, s.authority_epoch
  FROM chunk_navigation_summaries s JOIN owned o ON s.simulation_unit_id = o.id
  FOR UPDATE OF s
), active_tasks AS MATERIALIZED (
  SELECT t.id, t.revision, t.executor_unit_id, t.executor_unit_epoch
  FROM tasks t JOIN owned o ON t.executor_unit_id = o.id
  WHERE t.state IN (2, 3)
  FOR UPDATE OF t
), pending_entities AS MATERIALIZED (
  SELECT e.id, e.simulation_unit_id
  FROM entities e JOIN owned o ON e.simulation_unit_id = o.id
  WHERE NOT o.ready AND octet_length(e.execution_state) > 0
  FOR UPDATE OF e
), valid AS MATERIALIZED (
  SELECT 1 AS valid FROM owner
  WHERE EXISTS (SELECT 1 FROM owned WHERE NOT ready)
    AND NOT EXISTS (SELECT 1 FROM owned WHERE authority_epoch >= 9223372036854775807)
    AND (SELECT count(*) FROM summaries) = (SELECT coalesce(sum(size::numeric * size::numeric), 0) FROM owned)
    AND NOT EXISTS (
      SELECT 1 FROM summaries s JOIN owned o ON o.id = s.simulation_unit_id
      WHERE s.authority_epoch <> o.authority_epoch
        OR s.chunk_x::numeric < o.min_x::numeric OR s.chunk_x::numeric >= o.min_x::numeric + o.size::numeric
        OR s.chunk_y::numeric < o.min_y::numeric OR s.chunk_y::numeric >= o.min_y::numeric + o.size::numeric)
    AND NOT EXISTS (
      SELECT 1 FROM active_tasks t JOIN owned o ON o.id = t.executor_unit_id
      WHERE t.executor_unit_epoch <> o.authority_epoch OR t.revision >= 9223372036854775807)
), changed AS (
  UPDATE simulation_units u SET authority_epoch = u.authority_epoch + 1, ready = true
  FROM owned o, valid
  WHERE u.id = o.id AND NOT o.ready AND u.authority_epoch = o.authority_epoch
  RETURNING u.id, u.authority_epoch
), changed_summaries AS (
  UPDATE chunk_navigation_summaries s SET authority_epoch = c.authority_epoch
  FROM summaries ss JOIN changed c ON c.id = ss.simulation_unit_id
  WHERE s.chunk_x = ss.chunk_x AND s.chunk_y = ss.chunk_y
  RETURNING 1
), changed_entities AS (
  UPDATE entities e SET execution_state = ''::bytea
  FROM pending_entities p JOIN changed c ON c.id = p.simulation_unit_id
  WHERE e.id = p.id
  RETURNING 1
), changed_tasks AS (
  UPDATE tasks t SET executor_unit_epoch = c.authority_epoch, revision = t.revision + 1
  FROM active_tasks a JOIN changed c ON c.id = a.executor_unit_id
  WHERE t.id = a.id
  RETURNING 1
)
SELECT tp.topology_revision::text AS topology_revision FROM topology tp
WHERE EXISTS (SELECT 1 FROM changed)
  AND (SELECT count(*) FROM changed) = (SELECT count(*) FROM owned WHERE NOT ready)
  AND (SELECT count(*) FROM changed_summaries)
    = (SELECT count(*) FROM summaries s JOIN owned o ON o.id = s.simulation_unit_id WHERE NOT o.ready)
  AND (SELECT count(*) FROM changed_entities) = (SELECT count(*) FROM pending_entities)
  AND (SELECT count(*) FROM changed_tasks)
    = (SELECT count(*) FROM active_tasks a JOIN owned o ON o.id = a.executor_unit_id WHERE NOT o.ready))SQL",
                db_topology_lock_ctes("w.topology_revision", "AND w.topology_revision = $3"));
}

// No topology lock: only the cost column changes, under the owner, epoch and lease fences.
constexpr std::string_view COSTS_STATEMENT = R"SQL(UPDATE simulation_units u SET tick_cost_us = c.cost
FROM jsonb_to_recordset($3::jsonb) AS c(id bigint, epoch bigint, cost bigint), game_nodes g
WHERE u.id = c.id AND u.owner_node_id = $1 AND u.authority_epoch = c.epoch
  AND g.node_id = $1 AND g.lease_token = $2 AND g.simulation_ready AND g.lease_expires_at > clock_timestamp()
RETURNING 1)SQL";

// The statements treat a `lease_token` of 0 in `game_nodes` as no lease, so 0 can never be a
// caller's token. The upper bound keeps the value within int8.
bool token_ok(u64 token) { return token != 0 && token < BELOW_2_63; }

// A revision reply that must exceed `above`.
bool parse_revision(const std::string& text, u64 above, u64& revision) {
  // The sign is tested before the cast, because -1 as u64 would be a huge number and pass the
  // comparison. With `above` 7, "8" is accepted and "7" is not. On failure `revision` is left
  // untouched.
  Db_Parsed_S64 parsed = parse_s64_text(text);
  if (!parsed.ok || parsed.value < 1 || static_cast<u64>(parsed.value) <= above) return false;
  revision = static_cast<u64>(parsed.value);
  return true;
}

// The smoothed cost in whole microseconds: negative (or not a number) is 0, fractions are cut.
s64 unit_cost(f64 tick_cost_ema_us) {
  // Written as a negated comparison so that NaN, for which every ordered comparison is false, also
  // ends here and never reaches the cast.
  if (!(tick_cost_ema_us > 0)) return 0;
  // Converting a double beyond the s64 range is undefined behaviour. 9.2e18 lies a little under
  // 2^63, so such values, infinity included, are capped before the cast.
  if (tick_cost_ema_us >= 9.2e18) return std::numeric_limits<s64>::max();
  // For example, 1234.9 becomes 1234.
  return static_cast<s64>(std::trunc(tick_cost_ema_us));
}

// Runs a statement that replies unit rows and parses each; one bad row fails the whole reply.
template <s32 N>
Db_List_Result<SimulationUnitPlacement> placement_rows(DatabaseState& db, const std::string& statement,
                                                       const Db_Params<N>& params, std::string_view operation,
                                                       std::string_view invalid_row) {
  Db_List_Result<SimulationUnitPlacement> out;
  // This function owns the result until the check has passed. It clears it on the error path and
  // otherwise hands it to db_take_simulation_unit_placements, so it must not be cleared here as
  // well.
  PGresult* result = db_pq_exec_params(db, statement, params.count, params.types, params.values,
                                       params.lengths, params.formats, 0);
  // PGRES_TUPLES_OK also covers a reply without rows, so a refused fence passes this check and is
  // not turned into an error here.
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, operation, "simulation_units");
  if (!check.ok) {
    PQclear(result);
    out.error = check.error;
    return out;
  }
  return db_take_simulation_unit_placements(result, invalid_row);
}

}  // namespace

// Bad arguments give an error before the database is touched. A fence lost inside the statement
// shows up as a reply without rows instead, so callers must look at the rows as well as at ok.
Db_List_Result<SimulationUnitPlacement> db_bootstrap_simulation_root(DatabaseState& db, std::string_view owner_node_id,
                                                                     u64 owner_lease_token, u64 candidate_unit_id,
                                                                     u64 expected_topology_revision,
                                                                     u64 structural_tick) {
  // The expected revision must leave room for the raise by one, while the structural tick is
  // stored as given and may be 0 or the int8 maximum.
  if (expected_topology_revision == 0 || expected_topology_revision >= S64_MAX_U || candidate_unit_id == 0 ||
      candidate_unit_id >= S64_MAX_U || !node_id_is_valid(owner_node_id) || !token_ok(owner_lease_token) ||
      structural_tick >= BELOW_2_63) {
    Db_List_Result<SimulationUnitPlacement> out;
    out.error = "invalid SimulationUnit bootstrap fence";
    return out;
  }
  // The order of these calls fixes the numbers in the SQL text: the unit id is $3, the expected
  // revision $4 and the tick $5. Changing one side means changing the other.
  Db_Params<5> params;
  params.text(owner_node_id, DB_OID_TEXT);
  params.u64_as_int8(owner_lease_token);
  params.u64_as_int8(candidate_unit_id);
  params.u64_as_int8(expected_topology_revision);
  params.u64_as_int8(structural_tick);
  // The text does not depend on the arguments, so it is built on the first call and reused
  // afterwards.
  static const std::string statement = bootstrap_statement();
  return placement_rows(db, statement, params, "bootstrap", "invalid bootstrapped SimulationUnit row");
}

// Differs from the bootstrap in that the units already exist, so no id is passed and several rows
// can come back, ordered by min_y and then min_x. No row means that a fence failed or that there
// was nothing to claim.
Db_List_Result<SimulationUnitPlacement> db_claim_ownerless_simulation_units(DatabaseState& db,
                                                                            std::string_view owner_node_id,
                                                                            u64 owner_lease_token,
                                                                            u64 expected_topology_revision,
                                                                            u64 structural_tick) {
  if (expected_topology_revision == 0 || expected_topology_revision >= S64_MAX_U || !node_id_is_valid(owner_node_id) ||
      !token_ok(owner_lease_token) || structural_tick >= BELOW_2_63) {
    Db_List_Result<SimulationUnitPlacement> out;
    out.error = "invalid SimulationUnit claim fence";
    return out;
  }
  // Without a unit id the later parameters move up by one compared with the bootstrap: the
  // revision is $3 and the tick $4.
  Db_Params<4> params;
  params.text(owner_node_id, DB_OID_TEXT);
  params.u64_as_int8(owner_lease_token);
  params.u64_as_int8(expected_topology_revision);
  params.u64_as_int8(structural_tick);
  static const std::string statement = claim_ownerless_statement();
  return placement_rows(db, statement, params, "claim", "invalid claimed SimulationUnit row");
}

// Returns the new topology revision. Unlike the bootstrap and the claim, a refusal is reported as
// an error here, because the statement replies one row exactly when the growth happened.
Db_Result<u64> db_grow_simulation_root(DatabaseState& db, std::string_view owner_node_id, u64 owner_lease_token,
                                       const u64 (&child_ids)[3], u64 expected_topology_revision,
                                       u64 structural_tick) {
  Db_Result<u64> out;
  if (expected_topology_revision == 0 || expected_topology_revision >= S64_MAX_U ||
      !node_id_is_valid(owner_node_id) || !token_ok(owner_lease_token) || structural_tick >= BELOW_2_63) {
    out.error = "invalid SimulationUnit root growth fence";
    return out;
  }
  // The ids are checked before anything is sent, so a bad id and a repeated one each get their own
  // message. A clash with the id of an existing unit is left to the statement, which then replies
  // no row.
  switch (db_check_child_ids(child_ids, S64_MAX_U)) {
    case Db_Child_Ids_Check::OUT_OF_RANGE:
      out.error = "invalid SimulationUnit root child id";
      return out;
    case Db_Child_Ids_Check::DUPLICATE:
      out.error = "duplicate SimulationUnit root child id";
      return out;
    case Db_Child_Ids_Check::OK:
      break;
  }
  Db_Params<7> params;
  params.text(owner_node_id, DB_OID_TEXT);
  params.u64_as_int8(owner_lease_token);
  // The position decides the quarter: $3 goes to the south-east, $4 to the north-west and $5 to
  // the north-east. Reordering the ids would give them to other squares.
  for (u64 id : child_ids) params.u64_as_int8(id);
  params.u64_as_int8(expected_topology_revision);
  params.u64_as_int8(structural_tick);
  static const std::string statement = grow_statement();
  Db_Topology_Reply reply = db_run_topology_statement(db, statement, params, "grow", "world_topology");
  if (!reply.check.ok) {
    out.error = reply.check.error;
    return out;
  }
  // No row can mean a changed revision, a lost lease, a caller that is not the control node, a
  // unit not yet ready or a size limit. The reply does not tell these apart.
  if (reply.rows != 1) {
    out.error = "SimulationUnit root growth lost its topology fence";
    return out;
  }
  // Growth raises the revision by one, so a reply that does not exceed the expected one cannot be
  // right. The statement has already run at this point, so this error does not mean that the world
  // is unchanged.
  if (!parse_revision(reply.first, expected_topology_revision, out.value)) {
    out.value = 0;
    out.error = "SimulationUnit root growth returned an invalid revision";
    return out;
  }
  out.ok = true;
  return out;
}

// Sends the complete desired placement as one JSON parameter and returns the new topology
// revision. The statement itself works out which units move, so the caller also lists the units
// that stay, each with its current epoch.
Db_Result<u64> db_place_simulation_units(DatabaseState& db, std::span<const SimulationUnitPlacement> placements,
                                         std::string_view caller_node_id, u64 caller_lease_token,
                                         u64 expected_topology_revision, u64 structural_tick) {
  Db_Result<u64> out;
  if (placements.empty() || !node_id_is_valid(caller_node_id) || !token_ok(caller_lease_token) ||
      expected_topology_revision == 0 || expected_topology_revision >= S64_MAX_U || structural_tick >= BELOW_2_63) {
    out.error = "invalid SimulationUnit placement fence";
    return out;
  }
  // Valid node ids need no escaping inside the JSON strings.
  std::string plan = "[";
  for (const SimulationUnitPlacement& p : placements) {
    // One bad entry ends the call before anything is sent. The epoch must leave room for the raise
    // that a move brings. An empty owner passes this check, but the statement reads it as NULL and
    // refuses the plan.
    if (p.id == 0 || p.authority_epoch == 0 || p.authority_epoch >= S64_MAX_U ||
        (!p.owner_node_id.empty() && !node_id_is_valid(p.owner_node_id))) {
      out.error = "invalid desired SimulationUnit placement";
      return out;
    }
    // A length of 1 is the opening bracket alone, so the first entry gets no comma.
    if (plan.size() > 1) plan += ",";
    // The ids and epochs go in as plain JSON numbers. jsonb stores numbers as numeric, so large
    // 64-bit values are not rounded the way a double would round them.
    tprint_append(plan, R"({"id":%,"epoch":%,"owner":"%"})", p.id, p.authority_epoch, p.owner_node_id);
  }
  plan += "]";
  Db_Params<5> params;
  params.text(caller_node_id, DB_OID_TEXT);
  params.u64_as_int8(caller_lease_token);
  params.u64_as_int8(expected_topology_revision);
  params.u64_as_int8(structural_tick);
  // Sent as text and cast to jsonb inside the statement, where it is $5.
  params.text(plan, DB_OID_TEXT);
  static const std::string statement = place_statement();
  Db_Topology_Reply reply = db_run_topology_statement(db, statement, params, "place", "simulation_units");
  if (!reply.check.ok) {
    out.error = reply.check.error;
    return out;
  }
  // This also covers a plan that does not fit the current units and one that moves nothing:
  // sending the present placement unchanged ends here, since the statement needs at least one
  // mover.
  if (reply.rows != 1) {
    out.error = "SimulationUnit placement lost its topology fence";
    return out;
  }
  if (!parse_revision(reply.first, expected_topology_revision, out.value)) {
    out.value = 0;
    out.error = "SimulationUnit placement returned an invalid topology revision";
    return out;
  }
  out.ok = true;
  return out;
}

// There are three outcomes: ok false is an error, ok true with value false means that nothing was
// abandoned, and ok true with value true means that the units lost their owner and the node's
// lease ended.
Db_Result<bool> db_abandon_simulation_units(DatabaseState& db, std::string_view owner_node_id, u64 owner_lease_token,
                                            u64 expected_topology_revision) {
  Db_Result<bool> out;
  // The revision is only compared here, not raised, so its bound is one higher than for growth and
  // placement.
  if (!node_id_is_valid(owner_node_id) || !token_ok(owner_lease_token) || expected_topology_revision == 0 ||
      expected_topology_revision >= BELOW_2_63) {
    out.error = "invalid SimulationUnit abandon fence";
    return out;
  }
  Db_Params<3> params;
  params.text(owner_node_id, DB_OID_TEXT);
  params.u64_as_int8(owner_lease_token);
  params.u64_as_int8(expected_topology_revision);
  static const std::string statement = abandon_statement();
  Db_Topology_Reply reply = db_run_topology_statement(db, statement, params, "abandon", "simulation_units");
  if (!reply.check.ok) {
    out.error = reply.check.error;
    return out;
  }
  // A refusal arrives as a row holding '0', so any other number of rows is a broken reply and not
  // a lost fence.
  if (reply.rows != 1) {
    out.error = "SimulationUnit abandon returned no result";
    return out;
  }
  Db_Parsed_S64 abandoned = parse_s64_text(reply.first);
  if (!abandoned.ok || (abandoned.value != 0 && abandoned.value != 1)) {
    out.error = "SimulationUnit abandon returned an invalid result";
    return out;
  }
  out.ok = true;
  out.value = abandoned.value == 1;
  return out;
}

// Returns the topology revision the units became ready under, or 0 with ok true when none was
// marked. The caller can therefore repeat the call while summaries are still missing without
// treating it as a failure.
Db_Result<u64> db_mark_simulation_units_ready(DatabaseState& db, std::string_view owner_node_id, u64 owner_lease_token,
                                              u64 expected_topology_revision) {
  Db_Result<u64> out;
  if (owner_node_id.empty() || !token_ok(owner_lease_token) || expected_topology_revision == 0 ||
      expected_topology_revision >= BELOW_2_63) {
    out.error = "invalid SimulationUnit readiness fence";
    return out;
  }
  Db_Params<3> params;
  params.text(owner_node_id, DB_OID_TEXT);
  params.u64_as_int8(owner_lease_token);
  params.u64_as_int8(expected_topology_revision);
  static const std::string statement = ready_statement();
  Db_Topology_Reply reply = db_run_topology_statement(db, statement, params, "ready", "simulation_units");
  if (!reply.check.ok) {
    out.error = reply.check.error;
    return out;
  }
  // Set before the row count is looked at, because no row is a valid answer: the units may all be
  // ready already, or a summary, a task epoch or the lease did not fit.
  out.ok = true;
  if (reply.rows != 1) return out;  // nothing marked
  // The floor is 0 and not the expected revision, because readiness leaves the revision as it is.
  // Demanding a higher one, as growth does, would reject every correct reply.
  if (!parse_revision(reply.first, 0, out.value)) {
    out.ok = false;
    out.value = 0;
    out.error = "SimulationUnit readiness returned an invalid topology revision";
  }
  return out;
}

// Writes the costs of many units in one statement and returns how many rows changed. A unit that
// meanwhile has another owner or epoch is skipped without an error. An empty span sends "[]",
// which matches no unit and gives 0.
Db_Result<s64> db_update_simulation_unit_costs(DatabaseState& db, std::span<const Db_Simulation_Unit_Cost> units,
                                               std::string_view owner_node_id, u64 owner_lease_token) {
  Db_Result<s64> out;
  std::string costs = "[";
  for (const Db_Simulation_Unit_Cost& unit : units) {
    if (costs.size() > 1) costs += ",";
    // The cost is cut to a whole number first because the statement reads it as bigint: 12.5 in
    // the JSON would fail the conversion and with it the update of the other units.
    tprint_append(costs, R"({"id":%,"epoch":%,"cost":%})", unit.id, unit.authority_epoch,
                  unit_cost(unit.tick_cost_ema_us));
  }
  costs += "]";
  Db_Params<3> params;
  params.text(owner_node_id, DB_OID_TEXT);
  params.u64_as_int8(owner_lease_token);
  params.text(costs, DB_OID_TEXT);
  Db_Topology_Reply reply = db_run_topology_statement(db, COSTS_STATEMENT, params, "update", "simulation_units");
  out.ok = reply.check.ok;
  out.error = reply.check.error;
  // A value below the number of units sent can mean that some have moved on, and 0 that the lease
  // is no longer live or the node is not ready.
  out.value = reply.check.ok ? reply.rows : 0;
  return out;
}
