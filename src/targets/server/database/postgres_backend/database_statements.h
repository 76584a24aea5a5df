#pragma once
// Connection and synchronous statements over libpq: connect and disconnect, statement helpers,
// result checks, cell parsing, operation timing. State: a DatabaseState is used by one thread
// only (see database_state.h); the free helpers keep no state.
#include <libpq-fe.h>

#include <atomic>
#include <string>
#include <string_view>

#include "targets/server/database/postgres_backend/database_state.h"

// Connection settings the statements do not see: how long a connect may take, when a silent
// peer counts as dead, and how long one statement may run. Values an operator gives in the URL
// win over these.
struct Db_Connection_Settings {
  s32 connect_timeout_seconds = 10;
  s32 keepalives_idle_seconds = 30;
  s32 keepalives_interval_seconds = 10;
  s32 keepalives_count = 3;
  // How long sent bytes may stay unacknowledged before the system drops the connection; keepalive
  // probes are not sent while data is outstanding. 0: the system's default.
  s32 tcp_user_timeout_ms = 0;
  s64 statement_timeout_ms = 0;  // 0: no limit
  // The connect gives up as soon as this reads false (a stop signal during start-up); none: it
  // waits for the connect timeout.
  const std::atomic<bool>* keep_waiting = nullptr;
};

// The settings of a chunk-generation worker's connection: a statement that hangs on a stalled
// server is cancelled instead of freezing the worker for good.
Db_Connection_Settings db_worker_connection_settings();

Db_Result<bool> db_connect(DatabaseState& db, std::string_view database_url,
                           const Db_Connection_Settings& settings = {});
void db_disconnect(DatabaseState& db);

// The URL with its password replaced by "****", for log lines and reports.
std::string db_redacted_url(std::string_view database_url);

// A wait that begins close to or past the reply deadline still gives the server this long, so
// a healthy server that is merely asked late (after a slow frame) is not taken for a stalled one.
constexpr f64 DB_MIN_REPLY_WAIT_SECONDS = 1.0;
// When a wait that begins at `started` gives up: never, for a state without a reply deadline (0).
f64 db_reply_wait_end(const DatabaseState& db, f64 started);
// For a caller that reads results itself (a pipelined batch): sends what is queued and waits
// until PQgetResult would not block, under the reply deadline of a wait begun at `started`.
// False when the server did not answer in time; the connection is then marked stalled.
bool db_wait_for_result(DatabaseState& db, f64 started);

// Connection failures and the abandoned connect say so in their error text.
constexpr std::string_view DB_CONNECT_ABANDONED_ERROR = "Connection to database abandoned: the server is stopping.";

// The synchronous statements. Each waits for its reply at most until the state's reply_deadline;
// a wait that reaches it marks the connection stalled and returns no result, as does any
// statement on a stalled connection.
PGresult* db_pq_exec(DatabaseState& db, std::string_view query);
PGresult* db_pq_exec_params(DatabaseState& db, std::string_view command, s32 nParams, const Oid* paramTypes,
                            const char* const* paramValues, const s32* paramLengths, const s32* paramFormats,
                            s32 resultFormat);

// Runs a statement under a name prepared per session (on first use): statements whose planning
// costs more than their execution keep their plan. The statement is prepared again each time its
// runs on the session double (from 32 on), so that its plan follows tables that grew since. A
// failed prepare returns its result.
PGresult* db_pq_exec_prepared(DatabaseState& db, const char* name, std::string_view command, s32 nParams,
                              const Oid* paramTypes, const char* const* paramValues, const s32* paramLengths,
                              const s32* paramFormats, s32 resultFormat);
// Whether a named statement at this many runs is due to be prepared again (see above).
bool db_prepared_replan_due(u64 runs);

struct Db_Check {
  bool ok = false;
  std::string error;
};
Db_Check db_result_ok(const PGresult* result, ExecStatusType expected, std::string_view operation,
                      std::string_view table);
std::string db_error_message(const PGresult* result, std::string_view operation, std::string_view table);

std::string_view db_text_value(const PGresult* result, s32 row, s32 col);

struct Db_Parsed_S64 {
  s64 value = 0;
  bool ok = false;
};
Db_Parsed_S64 parse_s64_column(const PGresult* result, s32 row, const char* name);
// The whole text as a base-10 s64, or not ok.
Db_Parsed_S64 parse_s64_text(std::string_view text);
// An 8-byte big-endian integer cell of a binary result.
Db_Parsed_S64 parse_binary_s64(const PGresult* result, s32 row, s32 col);

std::string db_hex_preview(std::string_view text, s64 max_bytes);

// The session's statement timeout from now on (SET statement_timeout).
Db_Check db_set_statement_timeout(DatabaseState& db, s64 milliseconds);
// One schema statement, synchronously (outside pipeline mode); false, with an Error line that
// carries the server's message and the SQL, unless the server answered COMMAND_OK.
bool db_exec_ddl(DatabaseState& db, std::string_view sql);

f64 db_log_begin();
void db_log_finish(std::string_view operation, std::string_view table, f64 started, s32 rows,
                   std::string_view detail);
// Milliseconds since started on the same clock, 0 when the clock reads earlier.
f64 db_elapsed_ms(f64 started);

// Accounting of synchronous round trips (the table in DatabaseState::round_trips). A barrier
// opens its label at its start and closes it when the pipeline starts again; a barrier opened
// while another is open closes the other first. Every synchronous statement counts into the
// open label, or, with none open, is timed under DB_ROUND_TRIP_UNBARRIERED by itself.
void db_round_trip_begin(DatabaseState& db, std::string_view label);
void db_round_trip_end(DatabaseState& db);
// The statements of one batch answered in a single round trip (sent since `started`, a
// db_log_begin reading): counted into the open label, or, with none open, as one round trip of
// its own under DB_ROUND_TRIP_UNBARRIERED. Nothing when no statement was sent.
void db_round_trip_count_batch(DatabaseState& db, s64 statements, f64 started);
// The label's entry; null when nothing was counted under it since the last reset.
const Db_Round_Trip_Label* db_round_trip_find(const DatabaseState& db, std::string_view label);
// Forgets every count (an open barrier stays open and is counted when it ends).
void db_round_trips_reset(DatabaseState& db);

void db_assert_params_valid(std::string_view label, s32 nparams, const char* const* values, const s32* lengths,
                            const s32* binaries);

// Binary int8 parameter: 8 bytes, big-endian two's complement.
struct Db_Int8_Param {
  char bytes[8];
  explicit Db_Int8_Param(s64 v);
};
constexpr Oid DB_OID_BYTEA = 17;
constexpr Oid DB_OID_INT8 = 20;
constexpr Oid DB_OID_TEXT = 25;
constexpr Oid DB_OID_FLOAT8 = 701;

// libpq's name of a result status (PGRES_FATAL_ERROR and so on).
const char* db_status_name(ExecStatusType status);
