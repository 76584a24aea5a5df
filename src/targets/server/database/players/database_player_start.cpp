// The player start's one transaction (see database_player_start.h).
#include "targets/server/database/players/database_player_start.h"

#include <string>

#include "engine/format.h"
#include "targets/server/database/accounts/database_account_writes.h"
#include "targets/server/database/database_blocks.h"
#include "targets/server/database/database_entity_store.h"
#include "targets/server/database/database_items.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/database/postgres_backend/database_fenced_writes.h"

namespace {

// Writes a new player's starting rows and the bundle marker between one BEGIN and COMMIT, on a
// connection whose pipelined writer is not running. A fenced write can be refused without an
// error, so the refusal total over DB_FENCED_TABLES is taken before and after the writes, and any
// change rolls everything back.
s64 fenced_refusals(const DatabaseState& db) {
  s64 total = 0;
  for (const char* table : DB_FENCED_TABLES) total += db_fenced_writes_refused(db, table);
  return total;
}

bool run_command(DatabaseState& db, const char* statement, std::string* error) {
  PGresult* result = db_pq_exec(db, statement);
  const bool ok = result && PQresultStatus(result) == PGRES_COMMAND_OK;
  if (!ok && error->empty()) *error = db_error_message(result, statement, "player start");
  PQclear(result);
  return ok;
}

}  // namespace

Db_Result<bool> db_commit_player_start(DatabaseState& db, const Db_Player_Start_Rows& rows) {
  Db_Result<bool> out;
  if (db.async_active) {
    out.error = "player start: the pipelined writer is running";
    return out;
  }
  if (!rows.player_id || !rows.axe) {
    out.error = "player start: no player or no axe";
    return out;
  }
  std::string error;
  if (!run_command(db, "BEGIN", &error)) {
    out.error = error;
    return out;
  }
  const s64 refused_before = fenced_refusals(db);
  bool written = true;
  // The argument is evaluated before the call, so later writes still run after a failure; the
  // rollback covers them and only the first error is kept.
  auto step = [&](const Db_Result<bool>& result) {
    if (!written) return;
    if (!result.ok) {
      written = false;
      error = result.error;
    }
  };
  if (rows.flag) step(db_upsert_block_row(db, rows.flag, false, false));
  if (rows.quorl) step(db_upsert_entity(db, rows.quorl));
  step(db_upsert_item(db, rows.axe));
  if (written) {
    Db_Result<bool> marked = db_mark_starting_bundle_issued(db, rows.player_id);
    step(marked);
    // No error is set here, which makes this a refusal: ok true, value false.
    if (marked.ok && !marked.value) written = false;
  }
  const bool passed = written && fenced_refusals(db) == refused_before;
  if (!passed) {
    std::string rollback_error;
    // Uses its own error string, so a failed rollback neither hides the first cause nor turns a
    // refusal into an error.
    run_command(db, "ROLLBACK", &rollback_error);
    out.ok = error.empty();
    out.error = error;
    return out;
  }
  if (!run_command(db, "COMMIT", &error)) {
    out.error = tprint("player start: the commit failed: %", error);
    return out;
  }
  out.ok = true;
  out.value = true;
  return out;
}
