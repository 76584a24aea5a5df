// The contract and chat-block rows (see database_player_contracts.h). Main thread only.
#include "targets/server/database/players/database_player_contracts.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

#include "engine/format.h"
#include "engine/json/json.h"
#include "targets/server/database/postgres_backend/database_params.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/database/topology/database_node_authority.h"

namespace {

// Stores player contracts with their terms, and the chat blocks between players, as PostgreSQL
// rows, and reads them back. A contract is saved by one statement that checks this node's lease,
// retires the replaced contract and rewrites the terms, which travel as a JSON array; the count it
// returns tells whether anything was written. Reading goes the other way in two queries, joined in
// memory by contract id. The writes pause the pipelined writer when it runs and resume it before
// they report; the reads leave any such pause to their caller.
constexpr s64 MAX_TERMS = 16;
// In bytes. The writer reads up to this many from term.text and the reader copies up to this many
// into it, so it must not exceed that array's size.
constexpr s64 MAX_TERM_TEXT = 256;

// One statement: the control-node fence, the retirement of the contract a renegotiation
// replaces, the contract row and exactly its term rows. An activation that names a replaced
// contract is written only when that contract is retired here (or was already), so the old and
// the new row never disagree.
constexpr std::string_view CONTRACT_UPSERT_STATEMENT = R"SQL(WITH live_control AS MATERIALIZED (
  SELECT g.node_id FROM game_nodes g
  WHERE g.node_id = $10 AND g.lease_token = $11 AND g.simulation_ready AND g.lease_expires_at > clock_timestamp()
    AND NOT EXISTS (
      SELECT 1 FROM game_nodes o
      WHERE o.lease_token <> 0 AND o.simulation_ready AND o.lease_expires_at > clock_timestamp()
        AND o.id_prefix < g.id_prefix)),
superseded_contract AS (
  UPDATE player_contracts previous SET status = $14, updated = now()
  FROM live_control
  WHERE $5 = $13 AND $6 <> 0 AND previous.id = $6 AND previous.id <> $1
    AND previous.liege_id = $2 AND previous.vassal_id = $3 AND previous.status IN ($13, $14)
  RETURNING previous.id),
write_allowed AS MATERIALIZED (
  SELECT 1 AS allowed FROM live_control
  WHERE $5 <> $13 OR $6 = 0 OR EXISTS (SELECT 1 FROM superseded_contract)),
desired_terms AS MATERIALIZED (
  SELECT * FROM jsonb_to_recordset($12::jsonb)
    AS t(term_index bigint, kind bigint, value_a bigint, value_b bigint, text text)),
saved_contract AS (
  INSERT INTO player_contracts (id, liege_id, vassal_id, proposed_by, status, supersedes_contract_id,
                                proposed_game_day, activated_game_day, expires_game_day)
  SELECT $1, $2, $3, $4, $5, $6, $7, $8, $9 FROM write_allowed
  ON CONFLICT (id) DO UPDATE SET liege_id = EXCLUDED.liege_id, vassal_id = EXCLUDED.vassal_id,
    proposed_by = EXCLUDED.proposed_by, status = EXCLUDED.status,
    supersedes_contract_id = EXCLUDED.supersedes_contract_id, proposed_game_day = EXCLUDED.proposed_game_day,
    activated_game_day = EXCLUDED.activated_game_day, expires_game_day = EXCLUDED.expires_game_day,
    updated = now()
  RETURNING id),
removed_terms AS (
  DELETE FROM player_contract_terms stored USING saved_contract s
  WHERE stored.contract_id = s.id AND stored.term_index NOT IN (SELECT term_index FROM desired_terms)),
saved_terms AS (
  INSERT INTO player_contract_terms (contract_id, term_index, kind, value_a, value_b, text)
  SELECT s.id, d.term_index, d.kind, d.value_a, d.value_b, d.text FROM saved_contract s CROSS JOIN desired_terms d
  ON CONFLICT (contract_id, term_index) DO UPDATE SET kind = EXCLUDED.kind, value_a = EXCLUDED.value_a,
    value_b = EXCLUDED.value_b, text = EXCLUDED.text)
SELECT COUNT(*)::int8 AS applied FROM saved_contract)SQL";

// The reader takes its cells by position, so the column order here and the cell numbers in
// db_read_player_contracts must change together.
constexpr std::string_view READ_CONTRACTS =
    "SELECT id, liege_id, vassal_id, proposed_by, status, supersedes_contract_id, proposed_game_day, "
    "activated_game_day, expires_game_day FROM player_contracts ORDER BY id";
constexpr std::string_view READ_TERMS =
    "SELECT contract_id, term_index, kind, value_a, value_b, text FROM player_contract_terms "
    "ORDER BY contract_id, term_index";
constexpr std::string_view READ_BLOCKS = "SELECT blocker_id, blocked_id FROM player_blocks ORDER BY blocker_id, blocked_id";
// ON CONFLICT DO NOTHING lets a second block of the same pair count as success instead of a
// duplicate-key error.
constexpr std::string_view INSERT_BLOCK =
    "INSERT INTO player_blocks(blocker_id, blocked_id) VALUES ($1, $2) ON CONFLICT DO NOTHING";
constexpr std::string_view DELETE_BLOCK = "DELETE FROM player_blocks WHERE blocker_id = $1 AND blocked_id = $2";

// Bound as $13 and $14, so the statement's status tests follow the enum and no status number is
// written into the SQL.
constexpr s64 CONTRACT_ACTIVE = static_cast<s64>(CONTRACT_STATUS::ACTIVE);
constexpr s64 CONTRACT_SUPERSEDED = static_cast<s64>(CONTRACT_STATUS::SUPERSEDED);

// Expects an 8-byte binary cell, which is why the queries here ask for binary results (the
// trailing 1) and the upsert casts its count to int8.
s64 contract_cell(const PGresult* r, s32 row, s32 col) { return parse_binary_s64(r, row, col).value; }

// The term slots as the statement's JSON array, slot order, texts cut to the slot's size.
std::string terms_document(const PlayerContract& contract) {
  // The key names must match the column list of jsonb_to_recordset in the upsert. With no terms
  // the result is "[]": desired_terms is then empty, NOT IN holds for each stored row, and the
  // contract's old terms are all deleted.
  std::string out = "[";
  for (s64 i = 0; i < contract.term_count; i++) {
    const PlayerContractTerm& term = contract.terms[i];
    // A negative length becomes 0 and one of 300 becomes 256, so the view built below stays within
    // the slot.
    const s64 length = std::clamp<s64>(term.text_length, 0, MAX_TERM_TEXT);
    if (i > 0) out += ",";
    // The index sent is the slot number, which together with the contract id forms the key the
    // upsert conflicts on; saving again therefore updates a slot's row instead of adding another.
    out += tprint("{\"term_index\":%,\"kind\":%,\"value_a\":%,\"value_b\":%,\"text\":", i, static_cast<u64>(term.kind),
                  term.value_a, term.value_b);
    json_write_string(out, std::string_view(reinterpret_cast<const char*>(term.text), size_t(length)));
    out += "}";
  }
  out += "]";
  return out;
}

// Sets only the error and leaves ok and value at their defaults; the block mutation uses it too.
Db_Result<bool> contract_write_failed(std::string error) {
  Db_Result<bool> out;
  out.error = std::move(error);
  return out;
}

}  // namespace

Db_Result<bool> db_upsert_player_contract(DatabaseState& db, const PlayerContract* contract) {
  // The unsigned casts fold both bounds into one test: a count of -1 turns into a huge number and
  // is refused like 17, while 0 and 16 pass. terms_document relies on this, since it indexes the
  // slots up to term_count unchecked.
  if (!contract || static_cast<u64>(contract->term_count) > static_cast<u64>(MAX_TERMS)) {
    return contract_write_failed("upsert.player_contracts invalid contract");
  }
  const std::string node_id(db_local_node_id());
  const u64 lease_token = db_game_node_lease_token();
  // The statement itself treats token 0 as no lease (o.lease_token <> 0), so a 0 must not get as
  // far as the comparison with $11.
  if (node_id.empty() || lease_token == 0) return contract_write_failed("upsert.player_contracts missing control-node lease");

  // Parameters are positional: the calls below must stay in the order $1 to $14 of the statement,
  // and the template size must match their number.
  Db_Params<14> p;
  p.u64_as_int8(static_cast<u64>(contract->id));
  p.u64_as_int8(static_cast<u64>(contract->liege_id));
  p.u64_as_int8(static_cast<u64>(contract->vassal_id));
  p.u64_as_int8(static_cast<u64>(contract->proposed_by));
  p.int8(static_cast<s64>(contract->status));
  p.u64_as_int8(static_cast<u64>(contract->supersedes_contract_id));
  p.int8(contract->proposed_game_day);
  p.int8(contract->activated_game_day);
  p.int8(contract->expires_game_day);
  p.text(node_id, DB_OID_TEXT);
  p.u64_as_int8(lease_token);
  // Sent as plain text; the statement turns it into JSON with $12::jsonb.
  p.text(terms_document(*contract), DB_OID_TEXT);
  p.int8(CONTRACT_ACTIVE);
  p.int8(CONTRACT_SUPERSEDED);

  // Kept in a local so that the barrier is ended below exactly when it was begun here.
  const bool paused = db.async_active;
  if (paused && !db_sync_barrier_begin(db, "player contract control transaction")) {
    return contract_write_failed("upsert.player_contracts could not enter synchronous barrier");
  }
  const f64 started = db_log_begin();
  PGresult* r = db_pq_exec_params(db, CONTRACT_UPSERT_STATEMENT, p.count, p.types, p.values, p.lengths, p.formats, 1);
  const Db_Check check = db_result_ok(r, PGRES_TUPLES_OK, "upsert", "player_contracts");
  // COUNT(*) yields one row even when nothing was saved. It is 0 when write_allowed is empty:
  // either live_control found no valid lease, or an activation named a predecessor that could not
  // be retired, for instance one between other players. The cell is read before PQclear frees it.
  const bool applied = check.ok && PQntuples(r) == 1 && contract_cell(r, 0, 0) == 1;
  PQclear(r);
  // Runs whether or not the statement succeeded, so a failed write does not leave the writer
  // paused.
  const bool resumed = !paused || db_sync_barrier_end(db);

  Db_Result<bool> out;
  // A failed resume also makes the call fail, although the row may already be stored; an error
  // here does not prove that nothing was written.
  out.ok = check.ok && applied && resumed;
  out.value = out.ok;
  // The order matters: a failed statement leaves applied false as well, so its own error has to be
  // tested first.
  if (!check.ok) {
    out.error = check.error;
  } else if (!applied) {
    out.error = "upsert.player_contracts lost the control-node lease fence";
  } else if (!resumed) {
    out.error = "upsert.player_contracts could not resume the database pipeline";
  } else {
    db_log_finish("upsert", "player_contracts", started, -1,
                  tprint("id=% terms=%", static_cast<u64>(contract->id), contract->term_count));
  }
  return out;
}

// Terms are fetched by a second query, not a join, so a contract without terms needs no special
// case. Any failure returns an error and no rows.
Db_List_Result<PlayerContract> db_read_player_contracts(DatabaseState& db) {
  Db_List_Result<PlayerContract> out;
  const f64 started = db_log_begin();
  PGresult* r = db_pq_exec_params(db, READ_CONTRACTS, 0, nullptr, nullptr, nullptr, nullptr, 1);
  Db_Check check = db_result_ok(r, PGRES_TUPLES_OK, "read", "player_contracts");
  if (!check.ok) {
    PQclear(r);
    out.error = check.error;
    return out;
  }
  const s32 rows = PQntuples(r);
  out.rows.resize(size_t(rows));
  // Maps a contract id to its index in out.rows, which was sized above and does not grow
  // afterwards.
  std::unordered_map<u64, size_t> by_id;
  for (s32 row = 0; row < rows; row++) {
    PlayerContract& c = out.rows[size_t(row)];
    // Starts term_count and the slots from their defaults; the term pass below fills only slots
    // that have a row.
    c = PlayerContract{};
    c.id = static_cast<player_contract_id>(contract_cell(r, row, 0));
    c.liege_id = static_cast<player_id>(contract_cell(r, row, 1));
    c.vassal_id = static_cast<player_id>(contract_cell(r, row, 2));
    c.proposed_by = static_cast<player_id>(contract_cell(r, row, 3));
    c.status = static_cast<CONTRACT_STATUS>(contract_cell(r, row, 4));
    c.supersedes_contract_id = static_cast<player_contract_id>(contract_cell(r, row, 5));
    c.proposed_game_day = contract_cell(r, row, 6);
    c.activated_game_day = contract_cell(r, row, 7);
    c.expires_game_day = contract_cell(r, row, 8);
    by_id[static_cast<u64>(c.id)] = size_t(row);
  }
  PQclear(r);

  r = db_pq_exec_params(db, READ_TERMS, 0, nullptr, nullptr, nullptr, nullptr, 1);
  check = db_result_ok(r, PGRES_TUPLES_OK, "read", "player_contract_terms");
  if (!check.ok) {
    PQclear(r);
    // Contracts without their terms would look complete to the caller, so the rows already read
    // are dropped too.
    out.rows.clear();
    out.error = check.error;
    return out;
  }
  const s32 term_rows = PQntuples(r);
  for (s32 row = 0; row < term_rows; row++) {
    const auto owner = by_id.find(static_cast<u64>(contract_cell(r, row, 0)));
    const s64 index = contract_cell(r, row, 1);
    // The two queries are separate statements, so a term may belong to a contract the first one
    // did not return. The index check guards the array access below: 15 is the last slot accepted.
    if (owner == by_id.end() || index < 0 || index >= MAX_TERMS) continue;
    PlayerContract& c = out.rows[owner->second];
    PlayerContractTerm& term = c.terms[index];
    term.kind = static_cast<CONTRACT_TERM_KIND>(contract_cell(r, row, 2));
    term.value_a = contract_cell(r, row, 3);
    term.value_b = contract_cell(r, row, 4);
    // A NULL text counts as empty and a stored text of 300 bytes is cut to 256.
    const s64 length = std::min<s64>(PQgetisnull(r, row, 5) ? 0 : PQgetlength(r, row, 5), MAX_TERM_TEXT);
    // Zeroing the whole array leaves no undefined or old bytes behind a short text.
    std::memset(term.text, 0, sizeof term.text);
    if (length > 0) std::memcpy(term.text, PQgetvalue(r, row, 5), size_t(length));
    term.text_length = length;
    // One past the highest slot, not the number of rows: rows for slots 0 and 3 give 4, with slots
    // 1 and 2 left at their defaults.
    c.term_count = std::max(c.term_count, index + 1);
  }
  PQclear(r);
  db_log_finish("read", "player_contracts", started, rows, tprint("terms=%", term_rows));
  out.ok = true;
  return out;
}

Db_List_Result<PlayerBlock> db_read_player_blocks(DatabaseState& db) {
  Db_List_Result<PlayerBlock> out;
  const f64 started = db_log_begin();
  PGresult* r = db_pq_exec_params(db, READ_BLOCKS, 0, nullptr, nullptr, nullptr, nullptr, 1);
  const Db_Check check = db_result_ok(r, PGRES_TUPLES_OK, "read", "player_blocks");
  if (!check.ok) {
    PQclear(r);
    out.error = check.error;
    return out;
  }
  const s32 rows = PQntuples(r);
  out.rows.resize(size_t(rows));
  for (s32 row = 0; row < rows; row++) {
    out.rows[size_t(row)].blocker_id = static_cast<u64>(contract_cell(r, row, 0));
    out.rows[size_t(row)].blocked_id = static_cast<u64>(contract_cell(r, row, 1));
  }
  PQclear(r);
  db_log_finish("read", "player_blocks", started, rows, "");
  out.ok = true;
  return out;
}

// Unlike the contract upsert, this checks no lease: the row is inserted or deleted by key alone.
// Deleting a block that does not exist is still a successful command.
Db_Result<bool> db_set_player_block(DatabaseState& db, u64 blocker_id, u64 blocked_id, bool blocked) {
  const std::string_view statement = blocked ? INSERT_BLOCK : DELETE_BLOCK;
  const char* operation = blocked ? "insert" : "delete";
  Db_Params<2> p;
  p.u64_as_int8(blocker_id);
  p.u64_as_int8(blocked_id);
  const bool paused = db.async_active;
  if (paused && !db_sync_barrier_begin(db, "player block mutation")) return contract_write_failed("could not pause database pipeline");
  const f64 started = db_log_begin();
  PGresult* r = db_pq_exec_params(db, statement, p.count, p.types, p.values, p.lengths, p.formats, 1);
  // Neither statement returns rows, so success is PGRES_COMMAND_OK and not PGRES_TUPLES_OK as in
  // the upsert.
  const Db_Check check = db_result_ok(r, PGRES_COMMAND_OK, operation, "player_blocks");
  PQclear(r);
  // The writer goes on whatever the statement's outcome; a failed resume shows at its next use.
  if (paused) db_sync_barrier_end(db);
  // Checked only after the writer was resumed, so the early return cannot skip the end of the
  // barrier.
  if (!check.ok) return contract_write_failed(check.error);
  db_log_finish(operation, "player_blocks", started, 1, "");
  Db_Result<bool> out;
  out.ok = true;
  // The affected row count is not looked at, so true means the pair is now in the requested state,
  // not that a row changed.
  out.value = true;
  return out;
}
