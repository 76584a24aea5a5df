// One batch, one round trip (see database_round_trip.h). State: main thread only, on the
// connection it is given.
#include "targets/server/database/postgres_backend/database_round_trip.h"

#include <algorithm>
#include <cstring>

#include "engine/format.h"
#include "engine/log/log.h"
#include "engine/memory.h"
#include "engine/timing.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/libpq_compat.h"

namespace {

// What each answer of the batch belongs to: a statement, or the prepare (or the drop of a stale
// plan) that precedes a named statement's first run or its replan.
enum class Batch_Answer : u8 { STATEMENT, DEALLOCATE, PREPARE };
struct Batch_Expected {
  Batch_Answer kind = Batch_Answer::STATEMENT;
  size_t statement = 0;
  size_t record = 0;  // the prepared statement's, for DEALLOCATE and PREPARE
  bool after_drop = false;  // PREPARE: a DEALLOCATE of the same name went just before
};

constexpr const char* DUPLICATE_PREPARED_STATEMENT = "42P05";
constexpr const char* INVALID_TEXT_REPRESENTATION = "22P02";

size_t prepared_record(DatabaseState& db, const char* name) {
  auto& records = db.prepared_statements;
  auto it = std::find_if(records.begin(), records.end(), [&](const Db_Prepared_Statement& s) { return s.name == name; });
  if (it == records.end()) it = records.insert(records.end(), Db_Prepared_Statement{name});
  return static_cast<size_t>(it - records.begin());
}

bool send_statement(DatabaseState& db, const Db_Batch_Statement& s, size_t index, std::vector<Batch_Expected>* expected) {
  PGconn* c = db.connection;
  if (!s.prepared_name) {
    std::string_view text = temporary_copy(s.text);
    if (!PQsendQueryParams(c, text.data(), s.nparams, s.types, s.values, s.lengths, s.formats, s.result_format)) {
      return false;
    }
    expected->push_back({Batch_Answer::STATEMENT, index, 0});
    return true;
  }
  size_t record = prepared_record(db, s.prepared_name);
  Db_Prepared_Statement& prepared = db.prepared_statements[record];
  prepared.runs++;
  bool dropped = false;
  if (prepared.prepared && db_prepared_replan_due(prepared.runs)) {
    char* quoted = PQescapeIdentifier(c, s.prepared_name, std::strlen(s.prepared_name));
    if (!quoted) return false;
    std::string_view drop = temporary_copy(tprint("DEALLOCATE %", quoted));
    PQfreemem(quoted);
    if (!PQsendQueryParams(c, drop.data(), 0, nullptr, nullptr, nullptr, nullptr, 0)) return false;
    expected->push_back({Batch_Answer::DEALLOCATE, index, record});
    prepared.prepared = false;
    dropped = true;
  }
  if (!prepared.prepared) {
    std::string_view text = temporary_copy(s.text);
    if (!PQsendPrepare(c, s.prepared_name, text.data(), s.nparams, s.types)) return false;
    expected->push_back({Batch_Answer::PREPARE, index, record, dropped});
    prepared.prepared = true;  // later runs in this batch use it; its answer settles it
  }
  if (!PQsendQueryPrepared(c, s.prepared_name, s.nparams, s.values, s.lengths, s.formats, s.result_format)) {
    return false;
  }
  expected->push_back({Batch_Answer::STATEMENT, index, 0});
  return true;
}

// Whether the session still holds the named statement after this answer. A skipped drop left
// it in place; a skipped prepare left it as it was before.
void note_prepared(DatabaseState& db, const Batch_Expected& e, const PGresult* result) {
  Db_Prepared_Statement& prepared = db.prepared_statements[e.record];
  ExecStatusType status = PQresultStatus(result);
  if (e.kind == Batch_Answer::DEALLOCATE) {
    prepared.prepared = status == PGRES_PIPELINE_ABORTED;
    return;
  }
  if (status == PGRES_COMMAND_OK) {
    prepared.prepared = true;
  } else if (status == PGRES_PIPELINE_ABORTED) {
    if (!e.after_drop) prepared.prepared = false;  // else as the skipped drop left it: still there
  } else {
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    prepared.prepared = state && std::strcmp(state, DUPLICATE_PREPARED_STATEMENT) == 0;
  }
}

}  // namespace

Db_Batch_Results::Db_Batch_Results(Db_Batch_Results&& other) noexcept
    : sent(other.sent),
      read(other.read),
      results(std::move(other.results)),
      commit_error(std::move(other.commit_error)),
      error(std::move(other.error)) {
  other.results.clear();
}

Db_Batch_Results::~Db_Batch_Results() {
  for (PGresult* result : results) PQclear(result);
}

namespace {

Db_Batch_Results run_batch(DatabaseState& db, std::span<const Db_Batch_Statement> statements, s64* sent);

}  // namespace

Db_Batch_Results db_run_batch(DatabaseState& db, std::span<const Db_Batch_Statement> statements,
                              std::string_view label) {
  const bool own_round_trip = db.async_active;
  if (own_round_trip) db_round_trip_begin(db, label);
  const f64 started = db_log_begin();
  s64 sent = 0;
  Db_Batch_Results out = run_batch(db, statements, &sent);
  db_round_trip_count_batch(db, sent, started);
  if (own_round_trip) db_round_trip_end(db);
  return out;
}

namespace {

Db_Batch_Results run_batch(DatabaseState& db, std::span<const Db_Batch_Statement> statements, s64* sent) {
  Db_Batch_Results out;
  out.results.assign(statements.size(), nullptr);
  PGconn* c = db.connection;
  if (!c || db.stalled || db.async_tracker_failed) {
    out.error = "database connection unavailable";
    return out;
  }
  const bool pipelined = db.async_active;
  if (pipelined) {
    // The writer's open batch goes first, as a transaction of its own. A retry it could not send
    // would be sent after this batch and take its answers for the writer's.
    if (!db_async_sync_frame(db) || !db.async_retry_statements.empty()) {
      out.error = "could not close the writer's open batch";
      return out;
    }
  } else if (PQenterPipelineMode(c) == 0) {
    out.error = tprint("could not enter pipeline mode: %", PQerrorMessage(c));
    return out;
  }

  std::vector<Batch_Expected> expected;
  expected.reserve(statements.size() * 2);
  bool queued = true;
  for (size_t i = 0; queued && i < statements.size(); ++i) {
    queued = send_statement(db, statements[i], i, &expected);
    if (queued) ++*sent;
  }
  out.sent = !expected.empty();
  // Whatever was queued is closed by the sync and answered; a refused send leaves the batch short.
  if (!queued) out.error = tprint("could not send the batch: %", PQerrorMessage(c));
  if (db_pq_send_pipeline_sync(c) == 0 || PQflush(c) < 0) {
    if (out.error.empty()) out.error = tprint("could not send the batch: %", PQerrorMessage(c));
    if (pipelined) db.async_tracker_failed = true;  // the writer's answers can no longer be told apart
    return out;
  }
  if (pipelined && !db_async_drain(db)) {
    out.error = "could not read the writer's batches ahead of the batch";
    return out;
  }

  size_t next = 0;
  bool synced = false;
  const f64 waited_from = seconds_since_init();
  while (!synced) {
    if (!db_wait_for_result(db, waited_from)) break;  // the server stopped answering
    PGresult* result = PQgetResult(c);
    if (!result) {
      if (PQstatus(c) != CONNECTION_OK) break;
      continue;  // the end of one statement's answers
    }
    ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_PIPELINE_SYNC) {
      PQclear(result);
      synced = true;
      break;
    }
    if (next >= expected.size()) {
      // An error after the last statement: the commit failed, and the batch with it.
      if (out.commit_error.empty()) out.commit_error = PQresultErrorMessage(result);
      PQclear(result);
      continue;
    }
    const Batch_Expected& e = expected[next++];
    PGresult*& kept = out.results[e.statement];
    if (e.kind != Batch_Answer::STATEMENT) note_prepared(db, e, result);
    // A statement whose prepare failed answers with the prepare's error, not the skip after it.
    if (!kept && (e.kind == Batch_Answer::STATEMENT || status == PGRES_FATAL_ERROR)) {
      kept = result;
    } else {
      PQclear(result);
    }
  }
  if (!synced) {
    out.error = db.stalled ? "the database stopped answering" : "the connection was lost";
    if (pipelined) db.async_tracker_failed = true;
    return out;
  }
  if (!pipelined && PQexitPipelineMode(c) == 0) {
    log_error(DB, "Could not leave libpq pipeline mode: %", PQerrorMessage(c));
  }
  out.read = next == expected.size() && queued;
  if (!out.read && out.error.empty()) out.error = "the batch was answered short";
  return out;
}

}  // namespace

std::string db_select_exactly_one(std::string_view column, std::string_view from, std::string_view label) {
  // The count inside the error text keeps the planner from folding the cast (and failing) early.
  return tprint("SELECT CASE WHEN count(*) = 1 THEN min(%) ELSE ('% rows=' || count(*))::int8 END FROM %", column,
                label, from);
}

bool db_result_is_refusal(const PGresult* result, std::string_view label) {
  if (!result || PQresultStatus(result) != PGRES_FATAL_ERROR) return false;
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const char* message = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  if (!state || !message || std::strcmp(state, INVALID_TEXT_REPRESENTATION) != 0) return false;
  return std::string_view(message).find(tprint("\"% rows=", label)) != std::string_view::npos;
}

namespace {

bool any_failed(const Db_Batch_Results& batch) {
  if (!batch.commit_error.empty()) return true;
  for (const PGresult* r : batch.results) {
    const ExecStatusType status = PQresultStatus(r);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) return true;
  }
  return false;
}

PGresult* take_result(Db_Batch_Results& batch, size_t index) {
  PGresult* result = batch.results[index];
  batch.results[index] = nullptr;
  return result;
}

}  // namespace

std::vector<PGresult*> db_exec_each_in_one_round_trip(DatabaseState& db,
                                                       std::span<const Db_Batch_Statement> statements) {
  std::vector<PGresult*> out(statements.size(), nullptr);
  if (statements.empty() || db.async_active) return out;
  Db_Batch_Results together = db_run_batch(db, statements);
  if (!together.read) {
    // Without the batch's last answer its commit is unknown, so no statement's answer can be
    // trusted: each is reported as not answered, and its writer retries (a fence then shows
    // whether the first attempt committed after all).
    log_error_throttled(db.error_lines, DB, "db round trip: %", together.error);
    return out;
  }
  if (!any_failed(together)) {
    for (size_t i = 0; i < statements.size(); ++i) out[i] = take_result(together, i);
    return out;
  }
  // The failure is rare (a write the database refused), so each statement's own transaction may
  // cost a round trip of its own.
  for (size_t i = 0; i < statements.size(); ++i) {
    Db_Batch_Results alone = db_run_batch(db, statements.subspan(i, 1));
    out[i] = take_result(alone, 0);
    if (!alone.read) break;
  }
  return out;
}
