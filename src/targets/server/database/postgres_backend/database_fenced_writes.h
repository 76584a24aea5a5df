#pragma once
// Rows that a write statement's ownership fence left unwritten. A fenced object write names the
// writer (this node's id and live lease token) and answers one row with one column,
// `fenced_refused`: how many of its rows belonged to a unit the writer did not own under that
// lease. Such rows are dropped, not retried; they are counted here per table for the metrics and
// reported in one line per frame.
// State: the DatabaseState's thread (the main thread for the main connection).
#include <string_view>

#include "targets/server/database/postgres_backend/database_state.h"

// The column a fenced statement answers with.
constexpr std::string_view DB_FENCED_REFUSED_COLUMN = "fenced_refused";

// Counts the refusals a result reports under `table` when it is a fenced statement's answer (one
// row, one `fenced_refused` column); any other result is left alone. Whether it was one.
bool db_note_fenced_result(DatabaseState& db, const char* table, const PGresult* result);
void db_count_fenced_refusals(DatabaseState& db, const char* table, s64 rows);
// Refused rows of `table` since the connection's state was made.
s64 db_fenced_writes_refused(const DatabaseState& db, std::string_view table);
// One line for the refusals counted since the last call, if any: the frame's report.
void db_log_fenced_refusals(DatabaseState& db);
