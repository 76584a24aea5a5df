// Several statements in one round trip (see database_round_trip.h). State: main thread only.
#include "targets/server/database/postgres_backend/database_round_trip.h"

#include <cstring>
#include <string>

#include "engine/log/log.h"
#include "engine/timing.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/database/postgres_backend/libpq_compat.h"

namespace database_round_trip {

// What each answer read back belongs to, in the order the answers come.
enum class Slot_Kind : u8 { SETUP, PREPARE, STATEMENT, SYNC };
struct Slot {
  Slot_Kind kind = Slot_Kind::SYNC;
  size_t index = 0;  // the statement (STATEMENT) or the prepared name (PREPARE)
};

struct Prepared_Use {
  const char* name = nullptr;
  const Db_Round_Trip_Statement* first = nullptr;
  u64 runs = 0;
};

std::vector<Prepared_Use> prepared_uses(const std::vector<Db_Round_Trip_Statement>& statements) {
  std::vector<Prepared_Use> uses;
  for (const Db_Round_Trip_Statement& s : statements) {
    if (!s.prepared_name) continue;
    Prepared_Use* use = nullptr;
    for (Prepared_Use& u : uses) {
      if (std::strcmp(u.name, s.prepared_name) == 0) use = &u;
    }
    if (!use) use = &uses.emplace_back(Prepared_Use{s.prepared_name, &s, 0});
    use->runs++;
  }
  return uses;
}

// Sends the prepares the session still needs, each closed by its own sync so that a failed drop
// does not abort the prepare after it. False when the connection refused a send.
bool send_prepares(DatabaseState& db, const std::vector<Prepared_Use>& uses, std::vector<std::string>& texts,
                   std::vector<Slot>& slots) {
  PGconn* connection = db.connection;
  for (size_t i = 0; i < uses.size(); ++i) {
    const Prepared_Use& use = uses[i];
    Db_Prepare_Step step = db_prepared_runs(db, use.name, use.runs);
    if (step == Db_Prepare_Step::NONE) continue;
    if (step == Db_Prepare_Step::DROP_AND_PREPARE) {
      char* quoted = PQescapeIdentifier(connection, use.name, std::strlen(use.name));
      if (!quoted) return false;
      const std::string& drop = texts.emplace_back(tprint("DEALLOCATE %", quoted));
      PQfreemem(quoted);
      if (!PQsendQueryParams(connection, drop.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)) return false;
      slots.push_back({Slot_Kind::SETUP, i});
      if (!db_pq_send_pipeline_sync(connection)) return false;
      slots.push_back({Slot_Kind::SYNC, 0});
    }
    const std::string& text = texts.emplace_back(use.first->text);
    if (!PQsendPrepare(connection, use.name, text.c_str(), use.first->nparams, use.first->types)) {
      db_prepared_forget(db, use.name);
      return false;
    }
    slots.push_back({Slot_Kind::PREPARE, i});
    if (!db_pq_send_pipeline_sync(connection)) return false;
    slots.push_back({Slot_Kind::SYNC, 0});
  }
  return true;
}

// `own_syncs`: a sync after each statement, so each is its own transaction; else one sync after
// the last.
bool send_statements(DatabaseState& db, const std::vector<Db_Round_Trip_Statement>& statements, bool own_syncs,
                     std::vector<std::string>& texts, std::vector<Slot>& slots) {
  PGconn* connection = db.connection;
  for (size_t i = 0; i < statements.size(); ++i) {
    const Db_Round_Trip_Statement& s = statements[i];
    s32 sent = 0;
    if (s.prepared_name) {
      sent = PQsendQueryPrepared(connection, s.prepared_name, s.nparams, s.values, s.lengths, s.formats,
                                 s.result_format);
    } else {
      const std::string& text = texts.emplace_back(s.text);
      sent = PQsendQueryParams(connection, text.c_str(), s.nparams, s.types, s.values, s.lengths, s.formats,
                               s.result_format);
    }
    if (!sent) return false;
    slots.push_back({Slot_Kind::STATEMENT, i});
    if (!own_syncs && i + 1 < statements.size()) continue;
    if (!db_pq_send_pipeline_sync(connection)) return false;
    slots.push_back({Slot_Kind::SYNC, 0});
  }
  return true;
}

// Reads the answers of `slots` in order. False when they stopped before the last one.
bool read_answers(DatabaseState& db, const std::vector<Prepared_Use>& uses, const std::vector<Slot>& slots,
                  std::vector<PGresult*>& out) {
  PGconn* connection = db.connection;
  const f64 waited_from = seconds_since_init();
  size_t next = 0;
  bool idle = false;  // the last call answered nothing: a second empty answer means nothing is coming
  while (next < slots.size()) {
    if (!db_wait_for_result(db, waited_from)) return false;
    PGresult* result = PQgetResult(connection);
    if (!result) {
      if (idle || PQstatus(connection) != CONNECTION_OK) return false;
      idle = true;
      continue;  // the end of one statement's answer
    }
    idle = false;
    const Slot& slot = slots[next++];
    const ExecStatusType status = PQresultStatus(result);
    if ((slot.kind == Slot_Kind::SYNC) != (status == PGRES_PIPELINE_SYNC)) {
      // From here no answer can be matched to its statement: the connection is given up.
      log_error(DB, "db round trip got % where its % answer was due; the connection is given up.",
                db_status_name(status), slot.kind == Slot_Kind::SYNC ? "sync" : "statement");
      PQclear(result);
      db.stalled = true;
      return false;
    }
    if (slot.kind == Slot_Kind::STATEMENT) {
      out[slot.index] = result;
      continue;
    }
    if (slot.kind == Slot_Kind::PREPARE && status != PGRES_COMMAND_OK) {
      log_error(DB, "db round trip could not prepare %: %", uses[slot.index].name, PQresultErrorMessage(result));
      db_prepared_forget(db, uses[slot.index].name);
    }
    PQclear(result);
  }
  return true;
}

// One pass: the prepares the session still needs (`prepare`), the statements and their answers
// into `out`. False when not every answer came.
bool run_pass(DatabaseState& db, const std::vector<Db_Round_Trip_Statement>& statements,
              const std::vector<Prepared_Use>& uses, bool prepare, bool own_syncs, std::vector<PGresult*>& out) {
  PGconn* connection = db.connection;
  std::vector<std::string> texts;  // every text sent, alive until the answers are in
  texts.reserve(statements.size() + 2 * uses.size());
  std::vector<Slot> slots;
  slots.reserve(2 * statements.size() + 4 * uses.size());
  bool sent = (!prepare || send_prepares(db, uses, texts, slots)) &&
              send_statements(db, statements, own_syncs, texts, slots);
  if (!sent) {
    log_error_throttled(db.error_lines, DB, "db round trip send failed: %", PQerrorMessage(connection));
    // What went out is still answered up to its last sync; a statement sent after it is not.
    while (!slots.empty() && slots.back().kind != Slot_Kind::SYNC) {
      if (slots.back().kind == Slot_Kind::PREPARE) db_prepared_forget(db, uses[slots.back().index].name);
      slots.pop_back();
    }
  }
  if (PQflush(connection) < 0) {
    log_error_throttled(db.error_lines, DB, "db round trip flush failed: %", PQerrorMessage(connection));
    return false;
  }
  if (!read_answers(db, uses, slots, out)) {
    log_error_throttled(db.error_lines, DB, "db round trip lost its answers: %", PQerrorMessage(connection));
    return false;
  }
  return sent;
}

bool any_failed(const std::vector<PGresult*>& results) {
  for (const PGresult* r : results) {
    const ExecStatusType status = PQresultStatus(r);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) return true;
  }
  return false;
}

}  // namespace database_round_trip

std::vector<PGresult*> db_exec_each_in_one_round_trip(DatabaseState& db,
                                                       const std::vector<Db_Round_Trip_Statement>& statements) {
  using namespace database_round_trip;
  std::vector<PGresult*> out(statements.size(), nullptr);
  if (statements.empty() || !db.connection || db.stalled || db.async_active) return out;
  PGconn* connection = db.connection;
  if (PQenterPipelineMode(connection) == 0) {
    log_error(DB, "db round trip could not enter pipeline mode: %", PQerrorMessage(connection));
    return out;
  }
  std::vector<Prepared_Use> uses = prepared_uses(statements);
  // First all in one transaction, which saves a commit per statement. A statement that matches
  // no row is no failure, and each statement sees the ones before it as it would on its own, so
  // when none fails every outcome is what it would have been alone. When one fails the whole
  // transaction has rolled back: each statement then runs again as its own transaction, and the
  // failure touches no other.
  const bool answered = run_pass(db, statements, uses, true, false, out);
  if (answered && any_failed(out)) {
    for (PGresult*& r : out) {
      PQclear(r);
      r = nullptr;
    }
    run_pass(db, statements, uses, false, true, out);
  }
  if (!db.stalled && PQexitPipelineMode(connection) == 0) {
    log_error(DB, "db round trip could not leave pipeline mode: %", PQerrorMessage(connection));
  }
  return out;
}
