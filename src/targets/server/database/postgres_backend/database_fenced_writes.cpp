// Fenced write refusals (see database_fenced_writes.h). State: the DatabaseState's thread.
#include "targets/server/database/postgres_backend/database_fenced_writes.h"

#include <cstring>
#include <string>

#include "engine/format.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace {

Db_Fenced_Refusals* refusals_of(DatabaseState& db, const char* table) {
  for (Db_Fenced_Refusals& entry : db.fenced_refusals) {
    if (std::strcmp(entry.table, table) == 0) return &entry;
  }
  db.fenced_refusals.push_back({table, 0, 0});
  return &db.fenced_refusals.back();
}

}  // namespace

bool db_note_fenced_result(DatabaseState& db, const char* table, const PGresult* result) {
  if (!result || PQresultStatus(result) != PGRES_TUPLES_OK || PQnfields(result) != 1 || PQntuples(result) != 1) {
    return false;
  }
  if (std::string_view(PQfname(result, 0)) != DB_FENCED_REFUSED_COLUMN) return false;
  Db_Parsed_S64 refused = parse_s64_text(db_text_value(result, 0, 0));
  if (refused.ok && refused.value > 0) db_count_fenced_refusals(db, table, refused.value);
  return true;
}

Db_Check db_send_or_exec_fenced(DatabaseState& db, std::string_view statement, s32 nparams, const Oid* types,
                                const char* const* values, const s32* lengths, const s32* formats, const char* op,
                                const char* table, u64 object_id, bool* written) {
  Db_Check check;
  if (db.async_active) {
    check.ok = db_async_send_params(db, op, table, object_id, statement, nparams, types, values, lengths, formats, 0,
                                    PGRES_TUPLES_OK);
    if (!check.ok) check.error = tprint("%.%.async_send failed", op, table);
    return check;
  }
  PGresult* result = db_pq_exec_params(db, statement, nparams, types, values, lengths, formats, 0);
  check = db_result_ok(result, PGRES_TUPLES_OK, op, table);
  const s64 refused_before = db_fenced_writes_refused(db, table);
  const bool answered = check.ok && db_note_fenced_result(db, table, result);
  PQclear(result);
  if (check.ok && !answered) {
    check.ok = false;
    check.error = tprint("%.% answered without its fence count", op, table);
  }
  if (written) *written = check.ok && db_fenced_writes_refused(db, table) == refused_before;
  return check;
}

void db_count_fenced_refusals(DatabaseState& db, const char* table, s64 rows) {
  if (rows <= 0 || !table) return;
  Db_Fenced_Refusals* entry = refusals_of(db, table);
  entry->total += rows;
  entry->unreported += rows;
}

s64 db_fenced_writes_refused(const DatabaseState& db, std::string_view table) {
  for (const Db_Fenced_Refusals& entry : db.fenced_refusals) {
    if (table == entry.table) return entry.total;
  }
  return 0;
}

void db_log_fenced_refusals(DatabaseState& db) {
  std::string counts;
  for (Db_Fenced_Refusals& entry : db.fenced_refusals) {
    if (entry.unreported == 0) continue;
    if (!counts.empty()) counts += ' ';
    counts += tprint("%=%", entry.table, entry.unreported);
    entry.unreported = 0;
  }
  if (counts.empty()) return;
  log_warning(DB, "Fenced writes refused: this node does not own their SimulationUnit under its live lease; dropped %",
              counts);
}
