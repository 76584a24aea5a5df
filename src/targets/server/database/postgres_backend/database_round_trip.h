#pragma once
// Several synchronous statements in one round trip, with the outcome each would have alone:
// all are sent before the first answer is read, as one transaction; when one of them fails, the
// transaction has rolled back whole and each is sent again as its own transaction (one pipeline
// sync after each), a second round trip, so one statement's failure touches no other. For writes
// whose outcomes the caller must know before it goes on, but which need not wait for one another.
// State: main thread only, on the main connection outside the pipelined writer (inside a
// synchronous barrier).
#include <libpq-fe.h>

#include <string_view>
#include <vector>

#include "targets/server/database/postgres_backend/database_state.h"

struct Db_Round_Trip_Statement {
  // Prepared per session under this name (renewed as db_pq_exec_prepared does); null: sent as text.
  const char* prepared_name = nullptr;
  std::string_view text;  // must stay alive until the call returns, as must the parameters
  s32 nparams = 0;
  const Oid* types = nullptr;
  const char* const* values = nullptr;
  const s32* lengths = nullptr;
  const s32* formats = nullptr;
  s32 result_format = 0;
};

// One result per statement, in order: its own answer (the second pass's after a failure), or null
// when no answer came (the connection was lost, stalled or refused the send).
// The caller clears them. The connection must be outside pipeline mode and is left so.
std::vector<PGresult*> db_exec_each_in_one_round_trip(DatabaseState& db,
                                                       const std::vector<Db_Round_Trip_Statement>& statements);
