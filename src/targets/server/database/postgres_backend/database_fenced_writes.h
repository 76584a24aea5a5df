#pragma once
// Rows that a write statement's ownership fence left unwritten. A fenced object write names the
// writer (this node's id and live lease token) and answers one row with one column,
// `fenced_refused`: how many of its rows belonged to a unit the writer did not own under that
// lease. Such rows are dropped, not retried; they are counted here per table for the metrics and
// reported in one line per frame.
// State: the DatabaseState's thread (the main thread for the main connection).
#include <string_view>

#include "targets/server/database/postgres_backend/database_state.h"
#include "targets/server/database/postgres_backend/database_statements.h"

// Every table a fenced write counts its refusals under: the object rows (fenced by their unit),
// then the rows fenced by the lease alone, and the stockpile delete (by the unit of its chunk).
constexpr const char* DB_FENCED_TABLES[] = {
    "entities",     "blocks",       "item_stacks",     "item_slots",   "bid_orders",            "ask_orders",
    "transactions", "player_loans", "users.timetable", "users.camera", "users.starting_bundle", "stockpiles"};

// The column a fenced statement answers with.
constexpr std::string_view DB_FENCED_REFUSED_COLUMN = "fenced_refused";

// Counts the refusals a result reports under `table` when it is a fenced statement's answer (one
// row, one `fenced_refused` column); any other result is left alone. Whether it was one.
bool db_note_fenced_result(DatabaseState& db, const char* table, const PGresult* result);
void db_count_fenced_refusals(DatabaseState& db, const char* table, s64 rows);
// A fenced statement of one object, queued on the pipeline when it is active (the refusal is
// counted when the answer arrives) and otherwise run at once and counted; the check of the send
// or of the statement. `written`, when given, is set after a run at once: whether the row
// passed its fence (false when it was refused or the statement failed).
Db_Check db_send_or_exec_fenced(DatabaseState& db, std::string_view statement, s32 nparams, const Oid* types,
                                const char* const* values, const s32* lengths, const s32* formats, const char* op,
                                const char* table, u64 object_id, bool* written = nullptr);
// Refused rows of `table` since the connection's state was made.
s64 db_fenced_writes_refused(const DatabaseState& db, std::string_view table);
// One line for the refusals counted since the last call, if any: the frame's report.
void db_log_fenced_refusals(DatabaseState& db);
