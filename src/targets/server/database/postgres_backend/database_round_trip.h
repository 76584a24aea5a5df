#pragma once
// Statements whose answers are needed at once, sent as one batch of their own and read in a
// single round trip. On the pipelined connection the batch goes behind everything the writer has
// sent, and the writer's batches settle on the way (what a barrier's drain waits for); on a
// synchronous connection a pipeline is entered for the batch alone. Either way the batch is one
// implicit transaction: the first statement that fails rolls all of them back, and every later
// one answers PGRES_PIPELINE_ABORTED. State: main thread only, on the connection it is given.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "targets/server/database/postgres_backend/database_params.h"
#include "targets/server/database/postgres_backend/database_state.h"
#include "targets/server/database/postgres_backend/database_statements.h"

struct Db_Batch_Statement {
  // Runs under this per-session name, prepared on first use and again as its runs double, as
  // db_pq_exec_prepared does; null: unnamed.
  const char* prepared_name = nullptr;
  std::string_view text;
  s32 nparams = 0;
  const Oid* types = nullptr;
  const char* const* values = nullptr;
  const s32* lengths = nullptr;
  const s32* formats = nullptr;
  s32 result_format = 0;
};

// A statement of a batch over a parameter list (answered in binary); the list must stay alive
// until the batch is answered.
template <s32 N>
Db_Batch_Statement db_batch_statement(const char* prepared_name, std::string_view text, const Db_Params<N>& p,
                                      s32 nparams = -1) {
  return {prepared_name, text, nparams < 0 ? p.count : nparams, p.types, p.values, p.lengths, p.formats, 1};
}

struct Db_Batch_Results {
  // False: nothing of the batch reached the server, so the database is as it was.
  bool sent = false;
  // True: every answer was read, so the batch's outcome is known.
  bool read = false;
  // One result per statement, in order (owned; null where none came).
  std::vector<PGresult*> results;
  // An error the server gave after the last statement (the commit's).
  std::string commit_error;
  std::string error;

  Db_Batch_Results() = default;
  Db_Batch_Results(Db_Batch_Results&& other) noexcept;
  Db_Batch_Results& operator=(Db_Batch_Results&&) = delete;
  Db_Batch_Results(const Db_Batch_Results&) = delete;
  ~Db_Batch_Results();
};

// On the pipelined connection the wait is a round trip of its own, counted under `label` (see
// db_round_trip_begin); on a synchronous one it belongs to whatever barrier the caller is in.
Db_Batch_Results db_run_batch(DatabaseState& db, std::span<const Db_Batch_Statement> statements,
                              std::string_view label = "pipelined batch");

// A write that must abort its batch when it changed no row ends in this select over its
// data-modifying step instead of a plain one: one row answers `column`, anything else fails the
// statement with an error that db_result_is_refusal recognises by `label`.
std::string db_select_exactly_one(std::string_view column, std::string_view from, std::string_view label);
bool db_result_is_refusal(const PGresult* result, std::string_view label);

// Several synchronous writes whose outcomes the caller must know before it goes on, but which
// need not wait for one another: all go out as one batch (one transaction, one commit for all)
// and are answered in one round trip. When one of them fails the batch has rolled back whole, so
// each is sent again as a transaction of its own and the failure touches no other. A statement
// that matches no row is no failure. One result per statement, in order: its own answer, or null
// when none can be trusted (the connection was lost, stalled or refused the send before the
// batch's outcome was known); the caller clears them.
// For the main connection inside a synchronous barrier (outside pipeline mode, and left so).
std::vector<PGresult*> db_exec_each_in_one_round_trip(DatabaseState& db,
                                                       std::span<const Db_Batch_Statement> statements);
