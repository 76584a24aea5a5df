// Loan rows: the revision-fenced upsert and the whole-table read (see database_finance.h).
// State: main thread only, on the main connection.
#include "engine/format.h"
#include "engine/log/log.h"
#include "targets/server/database/database_object_fences.h"
#include "targets/server/database/finance/database_finance.h"
#include "targets/server/database/postgres_backend/database_fenced_writes.h"
#include "targets/server/database/postgres_backend/database_params.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace {

// Owner, principal, rate, installment, origination day and horizon are fixed at the first
// insert; a row with an equal or newer revision stays as it is. Written only under this node's
// live lease (the last two parameters); a refused row is dropped and counted.
constexpr std::string_view LOAN_UPSERT_STATEMENT = QUORLS_LEASE_FENCED_WRITE(
    "$14", "$15",
    "INSERT INTO player_loans(id, owner_id, principal, interest_accrued, interest_paid, outstanding, rate_bps, "
    "installment, origination_day, horizon_days, last_accrual_day, status, revision) "
    "SELECT $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13 WHERE " QUORLS_FENCE_LEASE_LIVE
    " ON CONFLICT (id) DO UPDATE SET interest_accrued = EXCLUDED.interest_accrued, "
    "interest_paid = EXCLUDED.interest_paid, outstanding = EXCLUDED.outstanding, "
    "last_accrual_day = EXCLUDED.last_accrual_day, status = EXCLUDED.status, revision = EXCLUDED.revision, "
    "updated = now() WHERE player_loans.revision < EXCLUDED.revision");

// The select list must stay in the order of Loan_Column, because cells are read by position. It
// differs from the order in the table definition, where installment comes near the end. ORDER BY
// id makes the loaded order the same from one start to the next.
constexpr std::string_view LOAN_READ_STATEMENT =
    "SELECT id, owner_id, principal, interest_accrued, interest_paid, outstanding, rate_bps, installment, "
    "origination_day, horizon_days, last_accrual_day, status, revision FROM player_loans ORDER BY id";

// Zero-based cell positions in LOAN_READ_STATEMENT. The last enumerator is not a column: with
// REVISION at 12 it comes out as 13, the number of columns the reader needs. A new column goes
// before it here and at the same place in the select list. The enum is unscoped so that its values
// pass straight as s32 column numbers.
enum Loan_Column : s32 {
  ID, OWNER_ID, PRINCIPAL, INTEREST_ACCRUED, INTEREST_PAID, OUTSTANDING, RATE_BPS, INSTALLMENT, ORIGINATION_DAY,
  HORIZON_DAYS, LAST_ACCRUAL_DAY, STATUS, REVISION, LOAN_COLUMN_COUNT
};

// Reads one cell as a signed 64-bit integer, with SQL NULL read as 0. This works for the whole row
// because the selected columns are all BIGINT or int8 in the schema, even rate_bps and status,
// which the record holds in narrower types. The result must have been requested in binary format.
s64 loan_cell(const PGresult* result, s32 row, s32 column) {
  return PQgetisnull(result, row, column) ? 0 : parse_binary_s64(result, row, column).value;
}

// Builds the record from one row by column position, undoing the casts that db_upsert_player_loan
// makes when it binds the ids, status and revision. The caller must already have checked the
// column count and must keep the result alive during the call. The record is value-initialised
// first, so a field without a column here starts zeroed or at its own default.
PlayerLoan loan_from_row(const PGresult* result, s32 row) {
  PlayerLoan loan{};
  loan.id = static_cast<player_loan_id>(loan_cell(result, row, ID));
  loan.owner_id = static_cast<player_id>(loan_cell(result, row, OWNER_ID));
  loan.principal = loan_cell(result, row, PRINCIPAL);
  loan.interest_accrued = loan_cell(result, row, INTEREST_ACCRUED);
  loan.interest_paid = loan_cell(result, row, INTEREST_PAID);
  loan.outstanding = loan_cell(result, row, OUTSTANDING);
  // The rate keeps its low 32 bits and the status its low 8, as the record holds them.
  loan.rate_bps = static_cast<s32>(static_cast<u32>(static_cast<u64>(loan_cell(result, row, RATE_BPS))));
  loan.installment = loan_cell(result, row, INSTALLMENT);
  loan.origination_day = loan_cell(result, row, ORIGINATION_DAY);
  loan.horizon_days = loan_cell(result, row, HORIZON_DAYS);
  loan.last_accrual_day = loan_cell(result, row, LAST_ACCRUAL_DAY);
  loan.status = static_cast<LOAN_STATUS>(static_cast<u8>(loan_cell(result, row, STATUS)));
  loan.revision = static_cast<u64>(loan_cell(result, row, REVISION));
  return loan;
}

}  // namespace

// Binds the loan to the upsert's parameters and hands it to the fenced send, with the loan id as
// the row's key. Success means that the check on that call passed. It does not mean that the
// stored row changed: an equal or newer stored revision makes the statement touch no row without
// raising an error.
Db_Result<bool> db_upsert_player_loan(DatabaseState& db, const PlayerLoan* loan) {
  Db_Result<bool> out;
  // A null pointer is reported as an error in the result, before a field is read or anything
  // reaches the connection.
  if (!loan) {
    out.error = "upsert.player_loans null loan";
    return out;
  }
  // Thirteen columns plus the two lease values make 15. Parameters are numbered by the order of
  // these calls, so the order must match $1 to $13 in the statement. Two values swapped here would
  // still be valid int8 and would be stored in the wrong columns without an error.
  Db_Params<15> p;
  p.u64_as_int8(static_cast<u64>(loan->id));
  p.u64_as_int8(static_cast<u64>(loan->owner_id));
  p.int8(loan->principal);
  p.int8(loan->interest_accrued);
  p.int8(loan->interest_paid);
  p.int8(loan->outstanding);
  // The record's s32 rate is widened, since the column is int8 like the others.
  p.int8(loan->rate_bps);
  p.int8(loan->installment);
  p.int8(loan->origination_day);
  p.int8(loan->horizon_days);
  p.int8(loan->last_accrual_day);
  p.int8(static_cast<s64>(loan->status));
  // Decides whether an existing row is replaced: with revision 5 stored, an incoming 5 or 4
  // changes nothing and a 6 overwrites the mutable columns. The database compares it as a signed
  // int8, and the table's CHECK requires it to be above 0, so the caller must number revisions
  // from 1.
  p.u64_as_int8(loan->revision);
  // Must come after the thirteen columns, because the statement expects the lease values as $14
  // and $15.
  db_fence_lease_params(p);
  const f64 started = db_log_begin();
  Db_Check check = db_send_or_exec_fenced(db, LOAN_UPSERT_STATEMENT, p.count, p.types, p.values, p.lengths, p.formats,
                                          "upsert", "player_loans", static_cast<u64>(loan->id));
  if (!check.ok) {
    out.error = check.error;
    return out;
  }
  // The -1 stands in the place where the read passes its row count, as no count is known here.
  db_log_finish("upsert", "player_loans", started, -1, tprint("id=%", static_cast<u64>(loan->id)));
  out.ok = true;
  out.value = true;
  return out;
}

// Loads the whole loan table into memory in one synchronous query. The PGresult is owned here and
// must be cleared on each way out after the query. An empty table is a success with no rows, so
// callers must look at ok to tell it from a failed read.
Db_List_Result<PlayerLoan> db_read_player_loans(DatabaseState& db) {
  Db_List_Result<PlayerLoan> out;
  if (!db.connection) {
    out.error = "read.player_loans: not connected";
    return out;
  }
  const f64 started = db_log_begin();
  // The final 1 asks for binary results, which loan_cell depends on. The statement takes no
  // parameters, hence the zero count and null arrays.
  PGresult* result = db_pq_exec_params(db, LOAN_READ_STATEMENT, 0, nullptr, nullptr, nullptr, nullptr, 1);
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, "read", "player_loans");
  if (!check.ok) {
    PQclear(result);
    out.error = check.error;
    return out;
  }
  const s32 rows = PQntuples(result);
  // Checked once before the loop, since loan_from_row reads fixed positions up to 12. libpq
  // reports a cell outside the result as NULL, so a missing column would otherwise load as 0 for
  // each loan instead of failing.
  if (PQnfields(result) < LOAN_COLUMN_COUNT) {
    PQclear(result);
    out.error = "read.player_loans: result has too few columns";
    return out;
  }
  out.rows.reserve(static_cast<size_t>(rows));
  for (s32 r = 0; r < rows; ++r) out.rows.push_back(loan_from_row(result, r));
  // Can be freed now because the records hold plain converted values, with no pointers into the
  // result.
  PQclear(result);
  db_log_finish("read", "player_loans", started, rows, "");
  out.ok = true;
  return out;
}
