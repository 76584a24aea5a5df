// The three finance statements: origination, repayment and daily service (see
// database_finance.h). Each is one statement that passes only on the live control node, records
// its operation once under (owner, kind, request id) and changes loans and gold in the same
// transaction, so a retry after a lost reply returns the recorded outcome and changes nothing.
// State: main thread only, synchronous on the main connection.
#include "engine/format.h"
#include "engine/log/log.h"
#include "engine/timing.h"
#include "targets/server/database/finance/database_finance.h"
#include "targets/server/database/postgres_backend/database_params.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/database/postgres_backend/libpq_compat.h"

namespace {

// The shared head. `control` holds a row only on the live control node (no live node with a
// smaller id prefix) and its lock runs finance operations one at a time; `existing` is the
// recorded operation under the key; `fresh` draws a new sequence only when there is none, and
// every write below hangs on it. Placeholders: $1 node id, $2 lease token; the caller's text
// gives the key's owner, kind, request id, the payload and any extra condition on `fresh`.
std::string statement_head(std::string_view owner, s64 kind, std::string_view request, std::string_view payload,
                           std::string_view fresh_condition) {
  // tprint fills each % in text order, so the arguments run payload, owner, kind, request,
  // condition, unlike the parameters. `existing` and `fresh` both depend on `control`, so a call
  // that fails the fence draws no sequence and writes nothing. A recorded operation empties
  // `fresh` as well, which is how a repeat turns the later writes into no-ops. The text ends in a
  // comma, so the caller must follow it with another CTE.
  return tprint(
      "WITH control AS MATERIALIZED (\n"
      "  SELECT g.node_id FROM game_nodes g\n"
      "  WHERE g.node_id = $1 AND g.lease_token = $2 AND g.simulation_ready AND g.lease_expires_at > clock_timestamp()\n"
      "    AND NOT EXISTS (SELECT 1 FROM game_nodes o WHERE o.lease_token <> 0 AND o.simulation_ready\n"
      "                    AND o.lease_expires_at > clock_timestamp() AND o.id_prefix < g.id_prefix)\n"
      "  FOR UPDATE OF g\n"
      "), expected AS MATERIALIZED (\n"
      "  SELECT % AS payload\n"
      "), existing AS MATERIALIZED (\n"
      "  SELECT f.sequence, f.result, f.applied_amount, f.payload FROM finance_operations f\n"
      "  WHERE f.owner_id = % AND f.kind = % AND f.request_id = % AND EXISTS (SELECT 1 FROM control)\n"
      "  FOR UPDATE OF f\n"
      "), fresh AS MATERIALIZED (\n"
      "  SELECT nextval('finance_operations_sequence_seq') AS sequence, e.payload FROM control, expected e\n"
      "  WHERE NOT EXISTS (SELECT 1 FROM existing)%\n"
      "), ",
      payload, owner, kind, request, fresh_condition);
}

// An owner's available gold: live stacks of the Gold type in a free slot of a ready unit whose
// owner node is live, in id order, locked with their slots. `gate` names a one-row relation
// that must be read first (the lock order puts loans before gold).
std::string locked_gold(std::string_view owner, std::string_view gold_type, std::string_view gate) {
  // The cross join ties the gold to its gate: a gate with no row locks no gold, and a gate with
  // more than one row would list each stack several times. The inner join on item_slots leaves out
  // a stack that has no slot. The daily service passes a COUNT as its gate, which gives one row
  // even when the owner has no loans.
  return tprint(
      "locked_gold AS MATERIALIZED (\n"
      "  SELECT s.id, s.count FROM item_stacks s\n"
      "  JOIN item_slots sl ON sl.stack_id = s.id\n"
      "  JOIN simulation_units u ON u.id = s.simulation_unit_id\n"
      "  JOIN game_nodes n ON n.node_id = u.owner_node_id\n"
      "  CROSS JOIN %\n"
      "  WHERE s.owner_id = % AND s.item_type = % AND s.count > 0 AND (s.state & 3) = 0 AND (sl.state & 1) = 0\n"
      "    AND u.ready AND n.lease_token <> 0 AND n.simulation_ready AND n.lease_expires_at > clock_timestamp()\n"
      "  ORDER BY s.id\n"
      "  FOR UPDATE OF s, sl\n"
      "), ",
      gate, owner, gold_type);
}

// Takes `amount_sql` (one value) from the locked stacks in id order; an emptied stack gets the
// DESTROYED bit. Every changed stack carries the new revision and this operation's sequence.
std::string take_gold(std::string_view amount_sql) {
  // Each stack gives what the stacks before it left uncovered. With counts 30, 50 and 40 and an
  // amount of 60, the takes are 30, then min(50, 60 - 30) = 30, then 0: the first stack is
  // destroyed, the second keeps 20 and the third is not touched. `collected` sums the plan and
  // yields one row even without gold (amount 0), so a later join on it cannot drop the operation's
  // record.
  return tprint(
      "gold_plan AS MATERIALIZED (\n"
      "  SELECT g.id, LEAST(g.count, GREATEST(0, (%) - COALESCE(SUM(g.count) OVER (ORDER BY g.id\n"
      "    ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING), 0)))::int8 AS take\n"
      "  FROM locked_gold g\n"
      "), updated_gold AS (\n"
      "  UPDATE item_stacks s SET count = s.count - p.take,\n"
      "    state = CASE WHEN p.take = s.count THEN s.state | 1 ELSE s.state END,\n"
      "    revision = s.revision + 1, finance_sequence = f.sequence\n"
      "  FROM gold_plan p, fresh f WHERE s.id = p.id AND p.take > 0\n"
      "  RETURNING s.id\n"
      "), collected AS MATERIALIZED (\n"
      "  SELECT COALESCE(SUM(take), 0)::int8 AS amount FROM gold_plan\n"
      "), ",
      amount_sql);
}

// `finished` records the operation; `chosen` is it or the recorded one.
std::string record_operation(std::string_view owner, s64 kind, std::string_view request, std::string_view result_sql,
                             std::string_view amount_sql, std::string_view from) {
  // `from` must begin with a comma, because it extends the FROM list after `fresh f`; result_sql
  // and amount_sql may use the relations it adds. A row inserted by a statement is not visible to
  // that statement's own table reads, so `chosen` takes it from RETURNING. The literal 1 is the
  // state that the projection's high-water query counts. A request that ends in a refusal is
  // recorded too, so its repeat gets the same refusal.
  return tprint(
      "finished AS (\n"
      "  INSERT INTO finance_operations (sequence, owner_id, kind, request_id, payload, state, result, applied_amount)\n"
      "  SELECT f.sequence, %, %, %, f.payload, 1, (%), (%) FROM fresh f%\n"
      "  RETURNING sequence, result, applied_amount, payload\n"
      "), chosen AS (\n"
      "  SELECT sequence, result, applied_amount, payload FROM finished\n"
      "  UNION ALL\n"
      "  SELECT sequence, result, applied_amount, payload FROM existing WHERE NOT EXISTS (SELECT 1 FROM finished)\n"
      ")\n",
      owner, kind, request, result_sql, amount_sql, from);
}

// Compares the recorded arguments with this call's, so reusing a key for a different request is
// reported and not answered with the wrong outcome. int8send gives eight bytes per value, which
// keeps the joined payload unambiguous: 1 then 23 cannot equal 12 then 3. The expression expects
// `chosen` under the alias c.
constexpr std::string_view PAYLOAD_OK =
    "(CASE WHEN c.payload = (SELECT payload FROM expected) THEN 1 ELSE 0 END)::int8 AS payload_ok";

// $1 node, $2 token, $3 request, $4 owner, $5 amount, $6 horizon, $7 submitted installment,
// $8 decision, $9 candidate loan id, $10 rate, $11 installment, $12 origination day, $13 Gold
// type id, $14 Quorl type id. A call with decision INTERNAL_FAILURE and no candidate is a probe.
const std::string& origination_statement() {
  // The gold lands at the first candidate: the owner's entity of type $14 with the lowest id, else
  // the camera position, else the tile at offset 16,16 of the usable unit with the lowest id.
  // Positions divide by 32 and round down, so x = 70 is tile 2 and x = -5 is tile -1. A unit with
  // min_x 2 and size 1 covers tiles 64 to 95. The inserts chain through RETURNING: no target means
  // no loan, so no stack and no slot.
  static const std::string statement =
      statement_head("$4", FINANCE_KIND_ORIGINATION, "$3", "int8send($5::int8) || int8send($6::int8) || int8send($7::int8)",
                     " AND ($8::int8 <> 4 OR $9::int8 <> 0)") +
      "usable_units AS MATERIALIZED (\n"
      "  SELECT u.id, u.min_x, u.min_y, u.size FROM simulation_units u\n"
      "  JOIN game_nodes n ON n.node_id = u.owner_node_id\n"
      "  WHERE EXISTS (SELECT 1 FROM fresh) AND u.ready AND n.lease_token <> 0 AND n.simulation_ready\n"
      "    AND n.lease_expires_at > clock_timestamp()\n"
      "), candidates AS MATERIALIZED (\n"
      "  SELECT 0 AS priority, e.id AS sort_id, t.x, t.y, u.id AS unit_id FROM entities e\n"
      "  CROSS JOIN LATERAL (SELECT floor(e.x / 32.0)::int8 AS x, floor(e.y / 32.0)::int8 AS y) t\n"
      "  JOIN usable_units u ON t.x >= u.min_x * 32 AND t.x <= (u.min_x + u.size) * 32 - 1\n"
      "                     AND t.y >= u.min_y * 32 AND t.y <= (u.min_y + u.size) * 32 - 1\n"
      "  WHERE e.owner_id = $4 AND e.entity_type = $14 AND NOT e.deleted\n"
      "  UNION ALL\n"
      "  SELECT 1, u.id, t.x, t.y, u.id FROM users p\n"
      "  CROSS JOIN LATERAL (SELECT floor(p.camera_x / 32.0)::int8 AS x, floor(p.camera_y / 32.0)::int8 AS y) t\n"
      "  JOIN usable_units u ON t.x >= u.min_x * 32 AND t.x <= (u.min_x + u.size) * 32 - 1\n"
      "                     AND t.y >= u.min_y * 32 AND t.y <= (u.min_y + u.size) * 32 - 1\n"
      "  WHERE p.id = $4 AND p.camera_position_set\n"
      "  UNION ALL\n"
      "  SELECT 2, u.id, u.min_x * 32 + 16, u.min_y * 32 + 16, u.id FROM usable_units u\n"
      "), target AS MATERIALIZED (\n"
      "  SELECT priority, sort_id, x, y, unit_id FROM candidates ORDER BY priority, sort_id, unit_id LIMIT 1\n"
      "), inserted_loan AS (\n"
      "  INSERT INTO player_loans (id, owner_id, principal, interest_accrued, interest_paid, outstanding, rate_bps,\n"
      "    installment, origination_day, horizon_days, last_accrual_day, status, revision)\n"
      "  SELECT $9, $4, $5, 0, 0, $5, $10, $11, $12, $6, $12, 0, 1 FROM fresh, target WHERE $8::int8 = 0\n"
      "  RETURNING id\n"
      "), inserted_gold AS (\n"
      "  INSERT INTO item_stacks (id, item_type, count, state, owner_id, simulation_unit_id, revision, finance_sequence)\n"
      "  SELECT l.id, $13, $5, 0, $4, t.unit_id, 1, f.sequence FROM inserted_loan l, target t, fresh f\n"
      "  RETURNING id, simulation_unit_id\n"
      "), inserted_slot AS (\n"
      "  INSERT INTO item_slots (stack_id, owner_kind, owner_key, x, y, slot_index, state)\n"
      "  SELECT g.id, 1, g.simulation_unit_id, t.x, t.y, 0, 2 FROM inserted_gold g, target t\n"
      "  RETURNING stack_id\n"
      "), " +
      record_operation("$4", FINANCE_KIND_ORIGINATION, "$3",
                       "CASE WHEN $8::int8 <> 0 THEN $8::int8 WHEN NOT EXISTS (SELECT 1 FROM inserted_slot) THEN 4 "
                       "ELSE 0 END",
                       "CASE WHEN $8::int8 = 0 AND EXISTS (SELECT 1 FROM inserted_slot) THEN $5::int8 ELSE 0 END", "") +
      "SELECT COALESCE((SELECT result FROM chosen), 4)::int8 AS result,\n"
      "  COALESCE((SELECT sequence FROM chosen), 0)::int8 AS sequence,\n"
      "  (CASE WHEN NOT EXISTS (SELECT 1 FROM chosen) OR (SELECT payload FROM chosen) = (SELECT payload FROM expected)\n"
      "   THEN 1 ELSE 0 END)::int8 AS payload_ok,\n"
      "  (CASE WHEN EXISTS (SELECT 1 FROM chosen) THEN 1 ELSE 0 END)::int8 AS found\n"
      "FROM control";
  // When no unit is usable, an accepted loan is recorded with result 4 and amount 0, and later
  // calls with that request id get the same answer. The stack takes the loan's id, and its count
  // is the whole principal. Reading FROM control gives one row whenever the fence holds, so an
  // unanswered probe returns result 4, sequence 0, payload_ok 1 and found 0, while a lost lease
  // returns no row.
  return statement;
}

// $1 node, $2 token, $3 request, $4 owner, $5 loan id, $6 amount (0 or less: all), $7 Gold type.
const std::string& repayment_statement() {
  // With 500 outstanding, a request for 200 asks for 200, and a request for 800 or for 0 asks for
  // 500. The gold found may cover less, and the loan falls by what was collected, not by what was
  // asked. Interest is settled first: with 30 accrued, 10 paid and 50 collected, interest_paid
  // rises by 20 to 30 while outstanding drops by the full 50, since outstanding includes unpaid
  // interest.
  static const std::string statement =
      statement_head("$4", FINANCE_KIND_REPAYMENT, "$3", "int8send($5::int8) || int8send($6::int8)", "") +
      "locked_loan AS MATERIALIZED (\n"
      "  SELECT l.id, l.outstanding, l.status FROM player_loans l, fresh\n"
      "  WHERE l.id = $5 AND l.owner_id = $4\n"
      "  FOR UPDATE OF l\n"
      "), requested AS MATERIALIZED (\n"
      "  SELECT CASE WHEN $6::int8 > 0 THEN LEAST($6::int8, l.outstanding) ELSE l.outstanding END AS amount\n"
      "  FROM locked_loan l\n"
      "), " +
      locked_gold("$4", "$7", "requested") + take_gold("SELECT amount FROM requested") +
      "updated_loan AS (\n"
      "  UPDATE player_loans l SET\n"
      "    interest_paid = l.interest_paid + LEAST(c.amount, GREATEST(0, l.interest_accrued - l.interest_paid)),\n"
      "    outstanding = GREATEST(0, l.outstanding - c.amount),\n"
      "    status = CASE WHEN l.outstanding <= c.amount THEN 1 ELSE l.status END,\n"
      "    revision = l.revision + 1, updated = now()\n"
      "  FROM collected c, locked_loan k WHERE l.id = k.id AND c.amount > 0\n"
      "  RETURNING l.id\n"
      "), " +
      record_operation("$4", FINANCE_KIND_REPAYMENT, "$3",
                       "CASE WHEN NOT EXISTS (SELECT 1 FROM locked_loan) THEN 2\n"
                       "    WHEN (SELECT outstanding FROM locked_loan) <= 0 OR (SELECT status FROM locked_loan) = 1 THEN 3\n"
                       "    WHEN c.amount <= 0 THEN 4\n"
                       "    WHEN c.amount < (SELECT amount FROM requested) THEN 1 ELSE 0 END",
                       "c.amount", ", collected c") +
      "SELECT c.result::int8 AS result, c.applied_amount::int8 AS applied_amount, c.sequence::int8 AS sequence, " +
      std::string(PAYLOAD_OK) + "\nFROM chosen c, control";
  // The order of the result cases matters. A missing loan (2) and a settled one (3) also collect
  // nothing, so they must be tested before the no-gold case (4). Result 1 means part of the
  // requested amount was collected and 0 means all of it. `requested` is empty when the loan is
  // missing, which leaves the gold unlocked, but the operation is still recorded.
  return statement;
}

// $1 node, $2 token, $3 owner, $4 game day, $5 Gold type. The day is the request id.
const std::string& service_statement() {
  // Daily interest is the outstanding principal, without unpaid interest, times rate_bps over
  // 10000 times the horizon, rounded half up. With 1000 outstanding, 50 accrued, 20 paid, a rate
  // of 500 and a horizon of 10, the base is 970 and (485000 + 50000) / 100000 gives 5. Nothing is
  // due on the origination day. A loan from day 10 with horizon 30 owes its installment on days 11
  // to 39 and everything from day 40.
  static const std::string statement =
      statement_head("$3", FINANCE_KIND_DAILY_SERVICE, "$4", "int8send($4::int8)", "") +
      "locked_loans AS MATERIALIZED (\n"
      "  SELECT l.id, l.interest_accrued, l.interest_paid, l.outstanding, l.rate_bps, l.installment,\n"
      "    l.origination_day, l.horizon_days, l.last_accrual_day FROM player_loans l, fresh\n"
      "  WHERE l.owner_id = $3 AND l.status = 0 AND l.outstanding > 0\n"
      "  ORDER BY l.id\n"
      "  FOR UPDATE OF l\n"
      "), loan_lock_fence AS MATERIALIZED (\n"
      "  SELECT COUNT(*) AS loans FROM locked_loans\n"
      "), due AS MATERIALIZED (\n"
      "  SELECT a.id, a.origination_day, a.interest_accrued + a.daily AS next_accrued,\n"
      "    a.outstanding + a.daily AS next_outstanding,\n"
      "    CASE WHEN a.origination_day >= $4 THEN 0\n"
      "         WHEN a.origination_day + a.horizon_days - $4 + 1 <= 1 THEN a.outstanding + a.daily\n"
      "         ELSE LEAST(a.installment, a.outstanding + a.daily) END AS amount_due\n"
      "  FROM (SELECT l.*, CASE WHEN l.last_accrual_day < $4 AND l.horizon_days > 0 THEN\n"
      "          (GREATEST(0, l.outstanding - GREATEST(0, l.interest_accrued - l.interest_paid)) * l.rate_bps\n"
      "           + (10000 * l.horizon_days) / 2) / (10000 * l.horizon_days)\n"
      "        ELSE 0 END AS daily FROM locked_loans l) a\n"
      "), " +
      locked_gold("$3", "$5", "loan_lock_fence") +
      "gold_total AS MATERIALIZED (\n"
      "  SELECT COALESCE(SUM(count), 0)::int8 AS amount FROM locked_gold\n"
      "), loan_plan AS MATERIALIZED (\n"
      "  SELECT d.id, d.next_accrued, d.next_outstanding,\n"
      "    LEAST(d.amount_due, GREATEST(0, t.amount - COALESCE(SUM(d.amount_due) OVER (ORDER BY d.origination_day, d.id\n"
      "      ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING), 0)))::int8 AS payment\n"
      "  FROM due d, gold_total t\n"
      "), total_payment AS MATERIALIZED (\n"
      "  SELECT COALESCE(SUM(payment), 0)::int8 AS amount FROM loan_plan\n"
      "), " +
      take_gold("SELECT amount FROM total_payment") +
      "updated_loans AS (\n"
      "  UPDATE player_loans l SET interest_accrued = p.next_accrued,\n"
      "    interest_paid = l.interest_paid + LEAST(p.payment, GREATEST(0, p.next_accrued - l.interest_paid)),\n"
      "    outstanding = GREATEST(0, p.next_outstanding - p.payment),\n"
      "    last_accrual_day = GREATEST(l.last_accrual_day, $4),\n"
      "    status = CASE WHEN p.next_outstanding <= p.payment THEN 1\n"
      "                  WHEN $4 > l.origination_day + l.horizon_days THEN 2 ELSE l.status END,\n"
      "    revision = l.revision + 1, updated = now()\n"
      "  FROM loan_plan p WHERE l.id = p.id\n"
      "  RETURNING l.id\n"
      "), " +
      record_operation("$3", FINANCE_KIND_DAILY_SERVICE, "$4", "0", "t.amount", ", total_payment t") +
      "SELECT c.sequence::int8 AS sequence, " + std::string(PAYLOAD_OK) + "\nFROM chosen c, control";
  // Gold is shared by origination day, then id: 100 gold against dues of 60 and 70 pays 60 and 40.
  // The payments never exceed the locked gold, so take_gold can cover their whole sum. A loan that
  // receives no payment is still updated, because its interest and accrual day move. In the
  // example above, a loan still owing on day 41 gets status 2; later days skip it because they
  // lock only status 0, but a repayment still accepts it.
  return statement;
}

// A null cell reads as 0. The parser expects binary integers, which is why the statements cast
// their outputs to int8 and the calls request result format 1.
s64 cell(const PGresult* result, s32 row, s32 column) {
  return PQgetisnull(result, row, column) ? 0 : parse_binary_s64(result, row, column).value;
}

// The statement's one row, or why not: its own error, or `lost` when the fence returned none.
struct Finance_Row {
  // A non-null result belongs to whoever holds the row and must be cleared by them. When it is
  // null, `error` says why.
  PGresult* result = nullptr;
  std::string error;
};

// Takes over `result`: it is cleared here on both failure paths and handed on only when it holds
// exactly one row.
Finance_Row check_finance_row(PGresult* result, const char* table, const char* lost) {
  Finance_Row out;
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, "apply", table);
  if (!check.ok) {
    PQclear(result);
    out.error = check.error;
    return out;
  }
  // The final SELECT of each finance statement joins `control`, so an empty result is how a lost
  // lease shows: the server reports success, and only the row count tells.
  if (PQntuples(result) != 1) {
    PQclear(result);
    out.error = lost;
    return out;
  }
  out.result = result;
  return out;
}

// Prepared once per connection: planning these statements costs more than running them.
template <s32 N>
Finance_Row run(DatabaseState& db, const char* name, const std::string& statement, const Db_Params<N>& p,
                const char* table, const char* lost) {
  // A name must stay bound to one statement text, since the server keeps the first text prepared
  // under it for the life of the connection. Changing the number or order of the placeholders
  // means changing the caller's Db_Params to match.
  PGresult* result = db_pq_exec_prepared(db, name, statement, p.count, p.types, p.values, p.lengths, p.formats, 1);
  return check_finance_row(result, table, lost);
}

// Server-side names, one for each statement text. The service name is also used directly by the
// batch below, so both paths must send the same text under it.
constexpr const char* ORIGINATION_NAME = "finance_origination";
constexpr const char* REPAYMENT_NAME = "finance_repayment";
constexpr const char* SERVICE_NAME = "finance_service";

// The connection's record of the service statement, so the batch and the single call share one
// prepared statement.
Db_Prepared_Statement& service_prepared_record(DatabaseState& db) {
  // The returned reference points into the connection's list; adding another record may move it,
  // so use it before anything else can be added.
  for (Db_Prepared_Statement& statement : db.prepared_statements) {
    if (statement.name == SERVICE_NAME) return statement;
  }
  db.prepared_statements.push_back(Db_Prepared_Statement{SERVICE_NAME});
  return db.prepared_statements.back();
}

// Reported when the key already has an operation with other arguments. A retry must therefore
// repeat its arguments exactly: a repayment first sent with amount 0 does not match a retry that
// spells out the balance.
constexpr const char* PAYLOAD_MISMATCH = "finance request payload mismatch";

// Fills $1 to $5 of the service statement in order. The single call and the batch both bind
// through here, which keeps their parameter types the same for the one prepared statement they
// share.
template <s32 N>
void service_params(Db_Params<N>& p, std::string_view node_id, u64 lease_token, u64 owner_id, s64 game_day,
                    s64 gold_type_id) {
  p.text(node_id, DB_OID_TEXT);
  p.u64_as_int8(lease_token);
  p.u64_as_int8(owner_id);
  p.int8(game_day);
  p.int8(gold_type_id);
}

// One service row: its sequence, or its error.
Db_Finance_Service service_outcome(Finance_Row row) {
  Db_Finance_Service out;
  if (!row.result) {
    out.error = row.error;
    return out;
  }
  // Both cells are copied out before PQclear, which frees the memory they are read from.
  const u64 sequence = static_cast<u64>(cell(row.result, 0, 0));
  const bool payload_ok = cell(row.result, 0, 1) != 0;
  PQclear(row.result);
  if (!payload_ok) {
    out.error = PAYLOAD_MISMATCH;
    return out;
  }
  out.sequence = sequence;
  return out;
}

constexpr const char* SERVICE_LOST = "control-node lease changed during daily service";

}  // namespace

// The caller has already decided; this call makes the decision durable. The payload covers amount,
// horizon and installment but not the decision, so a repeated request gets the first recorded
// outcome even if the caller would now decide otherwise. Check `error` before `result`, because a
// failed call leaves `result` at INTERNAL_FAILURE, which is also a valid answer.
Db_Finance_Origination db_finance_originate(DatabaseState& db, std::string_view node_id, u64 lease_token,
                                            u64 request_id, u64 owner_id, s64 amount, s64 horizon_days,
                                            s64 submitted_installment, LOAN_APPLICATION_RESULT decision,
                                            const PlayerLoan* loan, s64 gold_type_id, s64 quorl_type_id) {
  Db_Finance_Origination out;
  // The type ids are not checked here: a refusal or a probe inserts no loan or gold, so they
  // matter only when a loan is given.
  if (owner_id == 0 || request_id == 0 || lease_token == 0 || node_id.empty()) {
    out.error = "invalid origination";
    return out;
  }
  // A loan may come only with decision OK and must agree with the separate arguments, because the
  // SQL takes principal and horizon from those and the rest from the loan. Its id must equal the
  // request id, which ties one loan and one gold stack to one request.
  if (loan && (decision != LOAN_APPLICATION_RESULT::OK || static_cast<u64>(loan->id) != request_id ||
               static_cast<u64>(loan->owner_id) != owner_id || loan->principal != amount ||
               loan->horizon_days != horizon_days || gold_type_id <= 0 || quorl_type_id <= 0)) {
    out.error = "invalid derived origination";
    return out;
  }
  // Without this check the statement would insert a loan with id 0.
  if (!loan && decision == LOAN_APPLICATION_RESULT::OK) {
    out.error = "successful origination has no loan";
    return out;
  }
  const f64 started = db_log_begin();
  // The calls below bind $1 to $14 in order. Without a loan, the candidate id and the derived
  // terms are 0, and a candidate id of 0 with decision INTERNAL_FAILURE is what makes the
  // statement a probe.
  Db_Params<14> p;
  p.text(node_id, DB_OID_TEXT);
  p.u64_as_int8(lease_token);
  p.u64_as_int8(request_id);
  p.u64_as_int8(owner_id);
  p.int8(amount);
  p.int8(horizon_days);
  p.int8(submitted_installment);
  p.int8(static_cast<s64>(decision));
  p.u64_as_int8(loan ? static_cast<u64>(loan->id) : 0);
  p.int8(loan ? loan->rate_bps : 0);
  p.int8(loan ? loan->installment : 0);
  p.int8(loan ? loan->origination_day : 0);
  p.int8(gold_type_id);
  p.int8(quorl_type_id);
  Finance_Row row = run(db, ORIGINATION_NAME, origination_statement(), p, "finance_origination",
                        "control-node lease changed during origination");
  if (!row.result) {
    out.error = row.error;
    return out;
  }
  const s64 result = cell(row.result, 0, 0);
  const u64 sequence = static_cast<u64>(cell(row.result, 0, 1));
  const bool payload_ok = cell(row.result, 0, 2) != 0;
  const bool found = cell(row.result, 0, 3) != 0;
  PQclear(row.result);
  // Accepts results 0 to 4 before the cast to the enum. `found` is set on both errors because each
  // comes from a recorded row: with nothing recorded, the statement reports a matching payload and
  // result 4.
  if (!payload_ok || result < 0 || result >= static_cast<s64>(LOAN_APPLICATION_RESULT::INTERNAL_FAILURE) + 1) {
    out.error = payload_ok ? "invalid durable finance result" : PAYLOAD_MISMATCH;
    out.found = true;
    return out;
  }
  // This may differ from the decision passed in, either because the request was answered earlier
  // or because no unit could take the gold. A probe that finds nothing ends here without an error,
  // with sequence 0 and `found` false.
  out.result = static_cast<LOAN_APPLICATION_RESULT>(result);
  out.sequence = sequence;
  out.found = found;
  db_log_finish("apply", "finance_origination", started, 1, tprint("request=% sequence=%", request_id, sequence));
  return out;
}

// The request id is separate from the loan id, so one loan can take many repayments. A repeated
// request returns the amount recorded the first time and takes no more gold.
Db_Finance_Repayment db_finance_repay(DatabaseState& db, std::string_view node_id, u64 lease_token, u64 request_id,
                                      u64 owner_id, u64 loan_id, s64 amount, s64 gold_type_id) {
  Db_Finance_Repayment out;
  // The amount is left unchecked on purpose of its meaning: 0 or less selects the whole balance.
  if (gold_type_id <= 0 || loan_id == 0 || owner_id == 0 || request_id == 0 || lease_token == 0 || node_id.empty()) {
    out.error = "invalid repayment";
    return out;
  }
  const f64 started = db_log_begin();
  Db_Params<7> p;
  p.text(node_id, DB_OID_TEXT);
  p.u64_as_int8(lease_token);
  p.u64_as_int8(request_id);
  p.u64_as_int8(owner_id);
  p.u64_as_int8(loan_id);
  p.int8(amount);
  p.int8(gold_type_id);
  Finance_Row row =
      run(db, REPAYMENT_NAME, repayment_statement(), p, "finance_repayment", "control-node lease changed during repayment");
  if (!row.result) {
    out.error = row.error;
    return out;
  }
  // applied_amount can be below the requested amount when the owner's available gold runs short,
  // so report this value and not the request.
  const s64 result = cell(row.result, 0, 0);
  const s64 applied = cell(row.result, 0, 1);
  const u64 sequence = static_cast<u64>(cell(row.result, 0, 2));
  const bool payload_ok = cell(row.result, 0, 3) != 0;
  PQclear(row.result);
  if (!payload_ok) {
    out.error = PAYLOAD_MISMATCH;
    return out;
  }
  out.result = static_cast<LOAN_REPAYMENT_RESULT>(static_cast<u8>(result));
  out.applied_amount = applied;
  out.sequence = sequence;
  db_log_finish("apply", "finance_repayment", started, 1, tprint("request=% sequence=%", request_id, sequence));
  return out;
}

Db_Finance_Service db_finance_service_owner(DatabaseState& db, std::string_view node_id, u64 lease_token,
                                            u64 owner_id, s64 game_day, s64 gold_type_id) {
  // The day serves as the request id, so it must be positive like any other key.
  if (gold_type_id <= 0 || game_day <= 0 || owner_id == 0 || lease_token == 0 || node_id.empty()) {
    return {0, "invalid daily finance service"};
  }
  const f64 started = db_log_begin();
  Db_Params<5> p;
  service_params(p, node_id, lease_token, owner_id, game_day, gold_type_id);
  // A day already serviced returns its recorded sequence without an error, so the caller cannot
  // tell a repeat from a first run.
  Db_Finance_Service out =
      service_outcome(run(db, SERVICE_NAME, service_statement(), p, "finance_service", SERVICE_LOST));
  if (out.error.empty()) {
    db_log_finish("apply", "finance_service", started, 1, tprint("owner=% day=%", owner_id, game_day));
  }
  return out;
}

Db_Finance_Day_Service db_finance_service_owners(DatabaseState& db, std::string_view node_id, u64 lease_token,
                                                 const std::vector<u64>& owner_ids, s64 game_day,
                                                 s64 gold_type_id) {
  Db_Finance_Day_Service out;
  if (gold_type_id <= 0 || game_day <= 0 || lease_token == 0 || node_id.empty()) {
    out.error = "invalid daily finance service";
    return out;
  }
  // Checked before anything is sent, so one bad id refuses the batch without charging the others.
  for (u64 owner : owner_ids) {
    if (owner == 0) {
      out.error = "invalid daily finance service";
      return out;
    }
  }
  // An empty day succeeds without a round trip. The reading loop also relies on at least one
  // owner, since it takes index == size to mean that all owners have answered.
  if (owner_ids.empty()) {
    out.ok = true;
    return out;
  }
  if (!db.connection || db.stalled || db.async_active) {
    out.error = "daily finance service needs the connection outside the pipelined writer";
    return out;
  }
  const f64 started = db_log_begin();
  PGconn* connection = db.connection;
  // libpq refuses pipeline mode while the connection is busy, which is why no other command may be
  // in progress here.
  if (PQenterPipelineMode(connection) == 0) {
    out.error = tprint("could not enter pipeline mode: %", PQerrorMessage(connection));
    return out;
  }
  // Everything up to the one sync is one implicit transaction: a failed statement rolls the
  // whole day back, and the day is serviced again from the start on the next attempt.
  Db_Prepared_Statement& prepared = service_prepared_record(db);
  // Kept as a copy because the record's flag changes while answers are read, and the loop must
  // still know that a prepare answer is due.
  const bool preparing = !prepared.prepared;
  // Planning the statement costs several times more than running it, and a day runs it for
  // every player: the batch takes its generic plan. The setting is the transaction's, undone at
  // its end (and with it when the day rolls back).
  bool sent = PQsendQueryParams(connection, "SET plan_cache_mode = force_generic_plan", 0, nullptr, nullptr, nullptr,
                                nullptr, 0) != 0;
  // Only the parameter count and types are used; the owner id 1 is never executed.
  if (sent && preparing) {
    Db_Params<5> p;
    service_params(p, node_id, lease_token, 1, game_day, gold_type_id);
    sent = PQsendPrepare(connection, SERVICE_NAME, service_statement().c_str(), p.count, p.types) != 0;
  }
  // libpq copies the values into its send buffer, so `p` may go out of scope after each call. The
  // owners' order here is the order in which their answers arrive.
  for (size_t i = 0; sent && i < owner_ids.size(); i++) {
    Db_Params<5> p;
    service_params(p, node_id, lease_token, owner_ids[i], game_day, gold_type_id);
    if (PQsendQueryPrepared(connection, SERVICE_NAME, p.count, p.values, p.lengths, p.formats, 1) == 0) sent = false;
  }
  if (sent) sent = PQsendQueryParams(connection, "RESET plan_cache_mode", 0, nullptr, nullptr, nullptr, nullptr, 0) != 0;
  prepared.runs += owner_ids.size();
  if (!sent || db_pq_send_pipeline_sync(connection) == 0 || PQflush(connection) < 0) {
    out.error = tprint("could not send daily finance service: %", PQerrorMessage(connection));
    // The unsent remainder is dropped with the connection's pipeline; reading below settles it.
    sent = false;
  }
  // Each statement ends with its result and a null; the sync ends with PGRES_PIPELINE_SYNC.
  size_t index = 0;
  bool synced = !sent;
  const f64 waited_from = seconds_since_init();
  // Answers carry no label and are told apart by position. For two owners on a new connection they
  // are: setting, prepare, first owner, second owner, reset, sync. On later runs the prepare
  // answer is absent.
  bool prepare_answered = false;
  bool setting_answered = false;
  while (!synced) {
    if (!db_wait_for_result(db, waited_from)) break;  // a server that stopped answering
    PGresult* result = PQgetResult(connection);
    if (!result) {
      // A null normally just separates two statements, but a dead connection returns nulls too,
      // and without this check the loop could spin.
      if (PQstatus(connection) != CONNECTION_OK) break;
      continue;  // the end of one statement's results
    }
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_PIPELINE_SYNC) {
      PQclear(result);
      synced = true;
      break;
    }
    // The setting's two answers come before and after the owners'.
    if (!setting_answered || index == owner_ids.size()) {
      setting_answered = true;
      // An aborted answer is not reported, because it follows an earlier failure whose own error
      // is the useful one.
      if (status != PGRES_COMMAND_OK && status != PGRES_PIPELINE_ABORTED && out.error.empty()) {
        out.error = db_error_message(result, "set", "plan_cache_mode");
      }
      PQclear(result);
      continue;
    }
    if (preparing && !prepare_answered) {
      prepare_answered = true;
      if (status == PGRES_COMMAND_OK) {
        // A prepared statement belongs to the session and survives a rollback, so the flag holds
        // even if an owner's statement fails later in the batch.
        prepared.prepared = true;
      } else if (out.error.empty()) {
        out.error = db_error_message(result, "prepare", "finance_service");
      }
      PQclear(result);
      continue;
    }
    const u64 owner = index < owner_ids.size() ? owner_ids[index] : 0;
    // Advanced before the aborted case is handled, so that skipped owners still count and the
    // reset's answer is recognised.
    ++index;
    if (status == PGRES_PIPELINE_ABORTED) {
      PQclear(result);
      continue;  // an earlier statement failed; its error is already kept
    }
    Db_Finance_Service one = service_outcome(check_finance_row(result, "finance_service", SERVICE_LOST));
    // A lost lease arrives as an empty result and not as a server error, so it does not roll back
    // the owners serviced before it. Repeating the day finds their recorded operations and charges
    // only the rest.
    if (!one.error.empty()) {
      if (out.error.empty()) {
        out.error = one.error;
        out.failed_owner = owner;
      }
      continue;
    }
    // A maximum is needed because owners already serviced return older sequences, in no fixed
    // order.
    if (one.sequence > out.highest_sequence) out.highest_sequence = one.sequence;
  }
  // Leaving pipeline mode fails while results are still unread. An earlier error is kept in
  // preference to this one.
  if (!db.stalled && PQexitPipelineMode(connection) == 0 && out.error.empty()) {
    out.error = tprint("could not leave pipeline mode: %", PQerrorMessage(connection));
  }
  if (!synced && out.error.empty()) out.error = "daily finance service lost its connection";
  if (!out.error.empty()) {
    // A partial maximum must not pass for a finished day. failed_owner stays set when an owner's
    // own statement failed.
    out.highest_sequence = 0;
    return out;
  }
  out.ok = true;
  db_log_finish("apply", "finance_service", started, static_cast<s32>(owner_ids.size()), tprint("day=%", game_day));
  return out;
}
