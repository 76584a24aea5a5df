// The game-node lease statements. State: main thread only, synchronous main connection.
#include "targets/server/database/topology/database_game_nodes.h"

#include "engine/format.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace {

// Token and seconds go as binary int8, the node id as text.
struct Lease_Params {
  // values[0] is the c_str() of this member, so the pointers hold only while this object lives and
  // its node_id stays unchanged. A copied Lease_Params would still point into the object it was
  // copied from, which is why run() takes it by reference.
  std::string node_id;
  Db_Int8_Param token;
  Db_Int8_Param seconds;
  Oid types[3] = {DB_OID_TEXT, DB_OID_INT8, DB_OID_INT8};
  const char* values[3];
  // libpq ignores the length of a text-format parameter, so the node id can give 0. A binary int8
  // must be exactly 8 bytes.
  s32 lengths[3] = {0, 8, 8};
  s32 formats[3] = {0, 1, 1};

  // The cast keeps the token's value only below 2^63, which lease_arguments_ok has checked by the
  // time a public function gets here. Statements without a $3 are built with 0 seconds and bind
  // only the first two entries.
  Lease_Params(std::string_view id, u64 lease_token, s64 lease_seconds)
      : node_id(id), token(static_cast<s64>(lease_token)), seconds(lease_seconds) {
    values[0] = node_id.c_str();
    values[1] = token.bytes;
    values[2] = seconds.bytes;
  }
};

// `count` says how many of the three bindings are sent: 3 for acquire and renew, 2 for release and
// the flag reads.
Db_Topology_Reply run(DatabaseState& db, std::string_view statement, Lease_Params& params, s32 count,
                      std::string_view operation, std::string_view table) {
  return db_run_topology_statement(db, statement, count, params.types, params.values, params.lengths, params.formats,
                                   operation, table);
}

// Token 0 marks a row that has no lease, so no caller may present it as its own. The upper bound
// keeps the token inside int8: 9223372036854775807 passes, while 9223372036854775808 would turn
// negative in the cast and is refused.
bool lease_arguments_ok(std::string_view node_id, u64 token) {
  return !node_id.empty() && token != 0 && token < (1ull << 63);
}

// One statement under the topology lock: take the row when it has no live lease of another
// token, then move every unit the node still owns to a new authority epoch (not ready, no cost)
// and fence the tasks claimed in those units to the new epochs.
std::string acquire_statement() {
  // An empty valid_reset stops everything: `acquired` joins it, reset_units joins `acquired`, and
  // reset_tasks joins reset_units. It is empty without a lease row or when a counter is too near
  // the int8 limit to be raised. For example, a unit at epoch 7 goes to 8, and its task at
  // revision 4 goes to 5 with executor epoch 8. The last SELECT gives a row only when the resets
  // match the locked rows in number; a node without units compares 0 with 0 and is granted.
  // Acquiring again under the same token raises the epochs again.
  return tprint(R"SQL(WITH %, lease_row AS MATERIALIZED (
  SELECT g.node_id FROM game_nodes g, topology
  WHERE g.node_id = $1 AND (g.lease_token = 0 OR g.lease_token = $2 OR g.lease_expires_at <= clock_timestamp())
  FOR UPDATE OF g
), owned_units AS MATERIALIZED (
  SELECT u.id, u.authority_epoch, u.size FROM simulation_units u, topology
  WHERE u.owner_node_id = $1 FOR UPDATE OF u
), active_tasks AS MATERIALIZED (
  SELECT t.id, t.revision, t.executor_unit_id FROM tasks t JOIN owned_units o ON t.executor_unit_id = o.id
  WHERE t.state IN (2, 3) FOR UPDATE OF t
), valid_reset AS MATERIALIZED (
  SELECT topology.topology_revision FROM topology, lease_row
  WHERE NOT EXISTS (SELECT 1 FROM owned_units WHERE authority_epoch >= 9223372036854775805)
    AND NOT EXISTS (SELECT 1 FROM active_tasks WHERE revision >= 9223372036854775806)
), acquired AS (
  UPDATE game_nodes g SET lease_token = $2, simulation_ready = false,
    lease_expires_at = clock_timestamp() + ($3::float8 * interval '1 second'), last_seen = clock_timestamp()
  FROM valid_reset WHERE g.node_id = $1 RETURNING g.node_id
), reset_units AS (
  UPDATE simulation_units u SET authority_epoch = u.authority_epoch + 1, ready = false, tick_cost_us = 0
  FROM owned_units o, acquired WHERE u.id = o.id AND u.authority_epoch = o.authority_epoch
  RETURNING u.id, u.authority_epoch
), reset_tasks AS (
  UPDATE tasks t SET executor_unit_epoch = r.authority_epoch, revision = t.revision + 1
  FROM active_tasks a, reset_units r
  WHERE t.id = a.id AND a.executor_unit_id = r.id AND t.revision = a.revision
  RETURNING t.id
)
SELECT v.topology_revision::text AS topology_revision FROM valid_reset v, acquired
WHERE (SELECT count(*) FROM reset_units) = (SELECT count(*) FROM owned_units)
  AND (SELECT count(*) FROM reset_tasks) = (SELECT count(*) FROM active_tasks))SQL",
                db_topology_lock_ctes("w.topology_revision", ""));
}

// The new expiry counts from now, not from the old expiry: renewing for 30 seconds with 10 left
// gives 30, not 40. A lease that has run out is not revived even if nobody took it; the node has
// to acquire again, which also moves its units to new epochs.
constexpr std::string_view RENEW_STATEMENT =
    "UPDATE game_nodes SET lease_expires_at = clock_timestamp() + ($3::float8 * interval '1 second'), "
    "last_seen = clock_timestamp() WHERE node_id = $1 AND lease_token = $2 AND lease_expires_at > clock_timestamp() "
    "RETURNING 1";

// There is no expiry condition, so a lease that has already run out can still be released while
// its token is in the row. Setting the expiry to now is enough to let another token in, because
// the acquire statement accepts any row whose expiry is not in the future.
constexpr std::string_view RELEASE_STATEMENT =
    "UPDATE game_nodes SET simulation_ready = false, lease_expires_at = clock_timestamp(), "
    "last_seen = clock_timestamp() WHERE node_id = $1 AND lease_token = $2 RETURNING 1";

// No ORDER BY here, because the text is used both alone and as one arm of a UNION. id_prefix is
// selected only so that the outer query can sort by it.
constexpr std::string_view READY_NODES =
    "SELECT node_id, id_prefix FROM game_nodes WHERE lease_token <> 0 AND simulation_ready "
    "AND lease_expires_at > clock_timestamp()";

// The parentheses keep ORDER BY and LIMIT inside this arm. Without them SQL would apply both to
// the whole UNION and return a single node.
constexpr std::string_view FIRST_WARMING_NODE =
    "(SELECT node_id, id_prefix FROM game_nodes WHERE lease_token <> 0 AND NOT simulation_ready "
    "AND lease_expires_at > clock_timestamp() ORDER BY id_prefix LIMIT 1)";

// A node that may be admitted now (alias `g`): warming under its token, owning at least one unit
// and only ready ones, with no warming node of a lower id prefix.
constexpr std::string_view ADMISSIBLE_NODE = R"SQL(g.node_id = $1 AND g.lease_token = $2
  AND NOT g.simulation_ready AND g.lease_expires_at > clock_timestamp()
  AND EXISTS (SELECT 1 FROM simulation_units u WHERE u.owner_node_id = g.node_id)
  AND NOT EXISTS (SELECT 1 FROM simulation_units u WHERE u.owner_node_id = g.node_id AND NOT u.ready)
  AND NOT EXISTS (
    SELECT 1 FROM game_nodes o
    WHERE o.lease_token <> 0 AND NOT o.simulation_ready AND o.lease_expires_at > clock_timestamp()
      AND o.id_prefix < g.id_prefix))SQL";

// The CASE makes the statement answer with one row in every case. An unknown node, another token,
// a warming node and an expired lease all read '0', so read_flag can treat a reply without a row
// as an error.
constexpr std::string_view READINESS_STATEMENT =
    "SELECT CASE WHEN EXISTS (SELECT 1 FROM game_nodes WHERE node_id = $1 AND lease_token = $2 "
    "AND simulation_ready AND lease_expires_at > clock_timestamp()) THEN '1' ELSE '0' END AS ready";

// Asks with the same condition that admission_statement applies, so the two cannot disagree on the
// rule. It takes no lock, though, so a '1' can be out of date by the time the node asks to be
// admitted, and the admission checks again.
std::string first_warming_statement() {
  return tprint("SELECT CASE WHEN EXISTS (SELECT 1 FROM game_nodes g WHERE %) THEN '1' ELSE '0' END AS allowed",
                ADMISSIBLE_NODE);
}

// Admission under the topology lock at the expected revision. With no ready node at all the
// cluster starts from nothing, and the admission tick becomes the structural tick; the revision
// never rises here. Every update hangs on the candidate, so a refused admission changes nothing.
std::string admission_statement() {
  // If the revision is no longer $3, `topology` is empty, and with it ready_nodes and candidate,
  // so nothing is updated. Otherwise one arm of `fence` gives the revision: cold_start when no
  // node is ready, the plain read when one is. At revision 12 with $4 = 500 and no ready node,
  // structural_tick becomes 500 and 12 is returned; with a ready node the tick is left alone and
  // 12 is returned as well. If $3 is 11, no row comes back.
  return tprint(R"SQL(WITH %, ready_nodes AS MATERIALIZED (
  SELECT g.node_id FROM game_nodes g, topology
  WHERE g.lease_token <> 0 AND g.simulation_ready AND g.lease_expires_at > clock_timestamp()
  FOR UPDATE OF g
), candidate AS MATERIALIZED (
  SELECT g.node_id FROM game_nodes g, topology WHERE % FOR UPDATE OF g
), cold_start AS (
  UPDATE world_topology w SET structural_tick = $4 FROM candidate
  WHERE w.id = 1 AND NOT EXISTS (SELECT 1 FROM ready_nodes)
  RETURNING w.topology_revision
), fence AS (
  SELECT topology_revision FROM cold_start
  UNION ALL
  SELECT t.topology_revision FROM topology t, candidate WHERE EXISTS (SELECT 1 FROM ready_nodes)
), admitted AS (
  UPDATE game_nodes g SET simulation_ready = true, last_seen = clock_timestamp()
  FROM candidate, fence WHERE g.node_id = candidate.node_id AND g.lease_token = $2
  RETURNING fence.topology_revision
)
SELECT topology_revision::text AS topology_revision FROM admitted)SQL",
                db_topology_lock_ctes("w.topology_revision", "AND w.topology_revision = $3"), ADMISSIBLE_NODE);
}

// Uses the same conditions as READY_NODES, so a warming node or one with an expired lease is
// passed over even if its id_prefix is lower.
constexpr std::string_view CONTROL_NODE_STATEMENT =
    "SELECT node_id FROM game_nodes WHERE lease_token <> 0 AND simulation_ready "
    "AND lease_expires_at > clock_timestamp() ORDER BY id_prefix LIMIT 1";

// A reply of one row whose only column is 0 or 1.
struct Flag_Reply {
  // `value` means something only when this is true; on failure it stays false and `error` tells
  // why.
  bool ok = false;
  bool value = false;
  std::string error;
};
// Runs a statement that uses only $1 and $2 and turns its reply into a flag. With `prepared_name`
// it goes through a named prepared statement, otherwise through run(); both fill the same reply,
// so the checks below are shared. A prepared name belongs to one statement text, so a new
// statement needs a new name.
Flag_Reply read_flag(DatabaseState& db, std::string_view statement, std::string_view node_id, u64 lease_token,
                     std::string_view operation, std::string_view missing, std::string_view invalid,
                     const char* prepared_name = nullptr) {
  Flag_Reply out;
  Lease_Params params(node_id, lease_token, 0);
  Db_Topology_Reply result;
  if (prepared_name) {
    PGresult* reply = db_pq_exec_prepared(db, prepared_name, statement, 2, params.types, params.values, params.lengths,
                                          params.formats, 0);
    result.check = db_result_ok(reply, PGRES_TUPLES_OK, operation, "game_nodes");
    if (result.check.ok) {
      result.rows = PQntuples(reply);
      // Copied into a string because the text belongs to the libpq result and is freed by PQclear.
      if (result.rows > 0 && PQnfields(reply) > 0) result.first = std::string(db_text_value(reply, 0, 0));
    }
    PQclear(reply);
  } else {
    result = run(db, statement, params, 2, operation, "game_nodes");
  }
  // Judged before the row count: a failed statement also has 0 rows and would otherwise be
  // reported as `missing`, hiding the database's own error.
  if (!result.check.ok) {
    out.error = result.check.error;
    return out;
  }
  if (result.rows != 1) {
    out.error = missing;
    return out;
  }
  Db_Parsed_S64 flag = parse_s64_text(result.first);
  // Anything but 0 or 1, such as 2 or text that is no number, is an error and is not read as true
  // or false.
  if (!flag.ok || (flag.value != 0 && flag.value != 1)) {
    out.error = invalid;
    return out;
  }
  out.ok = true;
  out.value = flag.value == 1;
  return out;
}

}  // namespace

// The caller writes WITH before this text and may go on with a comma and more CTEs. With "AND
// w.topology_revision = $3" as conditions, the row is found only at that revision. Both arguments
// are pasted in as SQL, so values belong in $n parameters. `topology` names topology_lock in its
// FROM because PostgreSQL does not run a SELECT CTE that nothing refers to. The advisory lock is
// held until the transaction ends and needs no unlock.
std::string db_topology_lock_ctes(std::string_view columns, std::string_view conditions) {
  return tprint(R"SQL(topology_lock AS MATERIALIZED (
  SELECT pg_advisory_xact_lock(%, %) AS locked
), topology AS MATERIALIZED (
  SELECT % FROM world_topology w, topology_lock WHERE w.id = 1 % FOR UPDATE OF w
))SQL",
                DB_TOPOLOGY_LOCK_KEY_1, DB_TOPOLOGY_LOCK_KEY_2, columns, conditions);
}

Db_Topology_Reply db_run_topology_statement(DatabaseState& db, std::string_view statement, s32 count,
                                            const Oid* types, const char* const* values, const s32* lengths,
                                            const s32* formats, std::string_view operation, std::string_view table) {
  Db_Topology_Reply out;
  PGresult* result = db_pq_exec_params(db, statement, count, types, values, lengths, formats, 0);
  // PGRES_TUPLES_OK is demanded, so a statement sent through here has to return a result set. An
  // UPDATE needs RETURNING, or its success would be judged a failure.
  out.check = db_result_ok(result, PGRES_TUPLES_OK, operation, table);
  if (out.check.ok) {
    out.rows = PQntuples(result);
    // With no rows `first` stays empty; callers look at `rows` before they parse it.
    if (out.rows > 0 && PQnfields(result) > 0) out.first = std::string(db_text_value(result, 0, 0));
  }
  PQclear(result);
  return out;
}

// Takes the lease for a node whose row already exists in game_nodes; nothing here inserts one. If
// the row holds token 9 with 10 seconds left, a call with token 5 is refused, and the same call
// succeeds once those seconds have passed.
Db_Result<u64> db_begin_game_node_lease(DatabaseState& db, std::string_view owner_node_id, u64 lease_token,
                                        s64 lease_seconds) {
  Db_Result<u64> out;
  if (!lease_arguments_ok(owner_node_id, lease_token) || lease_seconds < 1) {
    out.error = "invalid game node lease acquisition";
    return out;
  }
  Lease_Params params(owner_node_id, lease_token, lease_seconds);
  Db_Topology_Reply result = run(db, acquire_statement(), params, 3, "acquire", "game_nodes");
  if (!result.check.ok) {
    out.error = result.check.error;
    return out;
  }
  // The statement ran but granted nothing. The reply does not say which condition failed, so one
  // message covers them all, a missing game_nodes row included.
  if (result.rows != 1) {
    out.error = "node ID is live or its SimulationUnit allocation cannot be reset";
    return out;
  }
  Db_Parsed_S64 revision = parse_s64_text(result.first);
  if (!revision.ok || revision.value < 1) {
    out.error = "game node lease acquisition returned an invalid topology revision";
    return out;
  }
  out.ok = true;
  out.value = static_cast<u64>(revision.value);
  return out;
}

Db_Result<bool> db_renew_game_node_lease(DatabaseState& db, std::string_view owner_node_id, u64 lease_token,
                                         s64 lease_seconds) {
  Db_Result<bool> out;
  if (!lease_arguments_ok(owner_node_id, lease_token) || lease_seconds <= 0) {
    out.error = "invalid game node lease renewal";
    return out;
  }
  Lease_Params params(owner_node_id, lease_token, lease_seconds);
  Db_Topology_Reply result = run(db, RENEW_STATEMENT, params, 3, "renew", "game_nodes");
  if (!result.check.ok) {
    out.error = result.check.error;
    return out;
  }
  out.ok = true;
  // No row means that the token was replaced, the lease ran out or the node's row is gone. The
  // three are not told apart.
  out.value = result.rows == 1;
  if (!out.value) out.error = "game node lease is no longer owned by this process";
  return out;
}

Db_Result<bool> db_release_game_node_lease(DatabaseState& db, std::string_view owner_node_id, u64 lease_token) {
  Db_Result<bool> out;
  if (!lease_arguments_ok(owner_node_id, lease_token)) {
    out.error = "invalid game node lease release";
    return out;
  }
  Lease_Params params(owner_node_id, lease_token, 0);
  Db_Topology_Reply result = run(db, RELEASE_STATEMENT, params, 2, "release", "game_nodes");
  out.ok = result.check.ok;
  out.error = result.check.error;
  // A token that no longer matches is not an error: ok stays true and value is false. Releasing
  // twice under the same token gives true both times, since the token is kept in the row.
  out.value = result.check.ok && result.rows == 1;
  return out;
}

Db_List_Result<std::string> db_read_live_node_ids(DatabaseState& db, bool include_warming) {
  Db_List_Result<std::string> out;
  // The arms of the UNION cannot overlap, as one asks for ready nodes and the other for nodes that
  // are not. With ready prefixes 1 and 3 and warming prefixes 2 and 4, the list is 1, 2, 3 with
  // warming and 1, 3 without.
  std::string statement =
      include_warming ? tprint("SELECT node_id FROM (% UNION %) live ORDER BY id_prefix", READY_NODES, FIRST_WARMING_NODE)
                      : tprint("% ORDER BY id_prefix", READY_NODES);
  PGresult* result = db_pq_exec(db, statement);
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, "read", "game_nodes");
  if (!check.ok) {
    PQclear(result);
    out.error = check.error;
    return out;
  }
  for (s32 row = 0; row < PQntuples(result); row++) {
    std::string_view id = db_text_value(result, row, 0);
    // One empty id fails the whole read, and the ids gathered so far are dropped, so a caller does
    // not act on a partial list.
    if (id.empty()) {
      PQclear(result);
      out.rows.clear();
      out.error = "game_nodes returned an empty live node id";
      return out;
    }
    out.rows.emplace_back(id);
  }
  PQclear(result);
  out.ok = true;
  return out;
}

Db_Result<bool> db_game_node_simulation_ready(DatabaseState& db, std::string_view node_id, u64 lease_token) {
  Db_Result<bool> out;
  if (!lease_arguments_ok(node_id, lease_token)) {
    out.error = "invalid game node readiness read";
    return out;
  }
  // Asked for the senders of forwarded commands every frame: prepared, its plan is made once.
  Flag_Reply flag = read_flag(db, READINESS_STATEMENT, node_id, lease_token, "read", "missing game node readiness row",
                              "invalid game node readiness row", "game_node_simulation_ready");
  out.ok = flag.ok;
  out.value = flag.value;
  out.error = flag.error;
  return out;
}

Db_Result<bool> db_game_node_is_first_warming(DatabaseState& db, std::string_view node_id, u64 lease_token) {
  Db_Result<bool> out;
  if (!lease_arguments_ok(node_id, lease_token)) {
    out.error = "invalid warming game node";
    return out;
  }
  // The text has no per-call parts, so it is built on the first call and kept.
  static const std::string statement = first_warming_statement();
  Flag_Reply flag = read_flag(db, statement, node_id, lease_token, "admit", "missing game node admission order",
                              "invalid game node admission order");
  out.ok = flag.ok;
  out.value = flag.value;
  out.error = flag.error;
  return out;
}

Db_Result<u64> db_mark_game_node_simulation_ready(DatabaseState& db, std::string_view node_id, u64 lease_token,
                                                  u64 expected_topology_revision, u64 admission_tick) {
  Db_Result<u64> out;
  // Revision 0 is refused because a value of 0 is how this function reports "not admitted". Tick 0
  // is allowed. Both numbers are bound as int8 and so have to stay below 2^63.
  if (!lease_arguments_ok(node_id, lease_token) || expected_topology_revision == 0 ||
      expected_topology_revision >= (1ull << 63) || admission_tick >= (1ull << 63)) {
    out.error = "invalid game node readiness fence";
    return out;
  }
  // The order of these calls is the numbering in the statement: $1 node id, $2 token, $3 expected
  // revision, $4 admission tick.
  Db_Params<4> params;
  params.text(node_id, DB_OID_TEXT);
  params.u64_as_int8(lease_token);
  params.u64_as_int8(expected_topology_revision);
  params.u64_as_int8(admission_tick);
  static const std::string statement = admission_statement();
  Db_Topology_Reply result = db_run_topology_statement(db, statement, params, "admit", "game_nodes");
  if (!result.check.ok) {
    out.error = result.check.error;
    return out;
  }
  out.ok = true;
  if (result.rows != 1) return out;  // not admitted: the revision moved on, or the node may not be admitted yet
  Db_Parsed_S64 revision = parse_s64_text(result.first);
  // A revision below 1 could be taken for "not admitted", so the ok set above is withdrawn.
  if (!revision.ok || revision.value < 1) {
    out.ok = false;
    out.error = "game node readiness returned an invalid topology revision";
    return out;
  }
  out.value = static_cast<u64>(revision.value);
  return out;
}

Db_Result<s64> db_read_game_node_lease_remaining_ms(DatabaseState& db, std::string_view node_id) {
  Db_Result<s64> out;
  if (node_id.empty()) {
    out.error = "invalid game node lease expiry read";
    return out;
  }
  // max() without GROUP BY gives one row even when no lease matches, and coalesce turns its null
  // into 0. ceil keeps a live lease from reading as 0: with 0.4 ms left the answer is 1. greatest
  // turns the negative remainder of an expired lease into 0.
  static const std::string statement = R"SQL(SELECT coalesce(max(greatest(0, ceil(extract(epoch FROM
  g.lease_expires_at - clock_timestamp()) * 1000))), 0)::int8
FROM game_nodes g WHERE g.node_id = $1 AND g.lease_token <> 0)SQL";
  Db_Params<1> params;
  params.text(node_id, DB_OID_TEXT);
  Db_Topology_Reply reply = db_run_topology_statement(db, statement, params, "read", "game_nodes");
  if (!reply.check.ok) {
    out.error = reply.check.error;
    return out;
  }
  Db_Parsed_S64 remaining = reply.rows == 1 ? parse_s64_text(reply.first) : Db_Parsed_S64{};
  if (!remaining.ok || remaining.value < 0) {
    out.error = "invalid game node lease expiry row";
    return out;
  }
  out.ok = true;
  out.value = remaining.value;
  return out;
}

Db_Result<std::string> db_read_control_node_id(DatabaseState& db) {
  Db_Result<std::string> out;
  PGresult* result = db_pq_exec(db, CONTROL_NODE_STATEMENT);
  // "control_node" is only the label for error text; the statement reads game_nodes.
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, "read", "control_node");
  if (check.ok && PQntuples(result) == 1) out.value = std::string(db_text_value(result, 0, 0));
  PQclear(result);
  out.ok = check.ok;
  out.error = check.error;
  return out;
}
