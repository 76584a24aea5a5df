// Statement helpers, result checks and cell parsing. Keeps no state; each call touches only the
// connection or result it is given, so it is safe from whichever thread owns them.
#include "targets/server/database/postgres_backend/database_statements.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "engine/assert.h"
#include "engine/log/log.h"
#include "engine/memory.h"
#include "engine/timing.h"
#include "targets/server/database/postgres_backend/libpq_compat.h"

namespace {

// Polls the connection's socket in short slices, so a wait never outlives the deadline by more
// than one slice. False when the deadline passed first.
constexpr s64 DB_WAIT_SLICE_USEC = 100000;

// The deadline is on the seconds_since_init clock. True means only that the socket deserves a
// look, not that a whole reply has arrived, so callers loop around it.
bool wait_socket(PGconn* connection, bool for_read, bool for_write, f64 deadline) {
  for (;;) {
    f64 left = deadline - seconds_since_init();
    if (left <= 0) return false;
    // With 0.5 s left the slice is the full 100000 µs; with 0.03125 s left it is 31251. The added
    // 1 keeps a remainder below one microsecond from becoming an empty slice.
    s64 slice = std::min<s64>(DB_WAIT_SLICE_USEC, static_cast<s64>(left * 1e6) + 1);
    // The poll takes an end time rather than a duration, hence the current time plus the slice. A
    // slice that runs out, or an interrupted poll, goes round again and checks the deadline anew.
    s32 ready = db_pq_socket_poll(PQsocket(connection), for_read, for_write, db_pq_current_time_usec() + slice);
    if (ready > 0) return true;
    // A failed poll (a closed socket) is left to libpq, which reports it on the next read.
    if (ready < 0 && errno != EINTR) return true;
  }
}

// Once the flag is set, the statement helpers below return null without using the connection.
// Nothing among them clears it again.
void mark_stalled(DatabaseState& db, f64 waited_from) {
  db.stalled = true;
  log_error(DB, "Database connection stalled: PostgreSQL sent no reply for % ms; the connection is given up.",
            perf_elapsed_ms(waited_from));
}

// Reads the reply of the statement just sent, as PQexec does: the last result, or the first
// error. None when the server did not answer in time.
PGresult* wait_for_reply(DatabaseState& db, f64 waited_from) {
  PGconn* connection = db.connection;
  f64 wait_end = db_reply_wait_end(db, waited_from);
  for (;;) {
    // PQflush gives 1 while output is still queued, 0 when all is sent and -1 on failure. A
    // failure also leaves the loop, since reading the result below brings it to light.
    s32 flushed = PQflush(connection);
    if (flushed <= 0) break;
    // Waits for reading as well as writing: a server blocked on sending to us would not take more
    // of our data until its output is read.
    if (!wait_socket(connection, true, true, wait_end)) {
      mark_stalled(db, waited_from);
      return nullptr;
    }
    if (PQconsumeInput(connection) == 0) break;
  }
  PGresult* kept = nullptr;
  for (;;) {
    while (PQisBusy(connection)) {
      if (!wait_socket(connection, true, false, wait_end)) {
        // The result kept so far is owned here and would leak on this way out.
        PQclear(kept);
        mark_stalled(db, waited_from);
        return nullptr;
      }
      if (PQconsumeInput(connection) == 0) break;  // PQgetResult reports the lost connection
    }
    PGresult* result = PQgetResult(connection);
    if (!result) break;
    ExecStatusType status = PQresultStatus(result);
    // libpq hands out the same copy status again for as long as the copy is open, so reading on to
    // a null result would never end.
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
      PQclear(kept);  // as PQexec: the copy result, and the caller goes on with the copy
      return result;
    }
    if (kept && PQresultStatus(kept) == PGRES_FATAL_ERROR) {
      PQclear(result);  // the first error stands
      continue;
    }
    // A later result replaces an earlier one: of "SELECT 1; SELECT 2" only the second answer is
    // returned.
    PQclear(kept);
    kept = result;
  }
  return kept;
}

// With a reply deadline: send, then wait for the reply under it. `send` returns libpq's 1 or 0.
template <typename Send>
PGresult* exec_with_deadline(DatabaseState& db, Send send) {
  if (db.stalled || !db.connection) return nullptr;
  // Taken before the send, so time spent pushing the statement out counts towards the wait.
  f64 started = seconds_since_init();
  // The empty result takes over the connection's error message, so db_error_message has a text to
  // show, unlike with the null of a stalled connection.
  if (send() == 0) return PQmakeEmptyPGresult(db.connection, PGRES_FATAL_ERROR);
  return wait_for_reply(db, started);
}

}  // namespace

f64 db_reply_wait_end(const DatabaseState& db, f64 started) {
  // This 0 means no limit, yet wait_socket would take it for a deadline already past, so callers
  // test reply_deadline before waiting.
  if (db.reply_deadline <= 0) return 0;
  // The later of the two wins: a wait begun just before or after the deadline still gets the
  // minimum, counted from its own start.
  return std::max(db.reply_deadline, started + DB_MIN_REPLY_WAIT_SECONDS);
}

// Waits without taking the result. After true the caller's PQgetResult finds a reply or the
// connection's failure; with no deadline set it returns at once and PQgetResult does the blocking.
bool db_wait_for_result(DatabaseState& db, f64 started) {
  if (db.reply_deadline <= 0) return true;
  PGconn* connection = db.connection;
  f64 wait_end = db_reply_wait_end(db, started);
  for (;;) {
    s32 flushed = PQflush(connection);
    if (flushed <= 0) break;
    if (!wait_socket(connection, true, true, wait_end)) {
      mark_stalled(db, started);
      return false;
    }
    if (PQconsumeInput(connection) == 0) break;
  }
  while (PQisBusy(connection)) {
    if (!wait_socket(connection, true, false, wait_end)) {
      mark_stalled(db, started);
      return false;
    }
    if (PQconsumeInput(connection) == 0) break;  // PQgetResult reports the lost connection
  }
  return true;
}

namespace {

s32 round_trip_slot(DatabaseState& db, std::string_view label) {
  Db_Round_Trips& trips = db.round_trips;
  // Cut to the length that is stored, or a longer label would never match its own copy and would
  // take a new slot each time. Labels that agree in their first 63 characters share one slot.
  label = label.substr(0, DB_ROUND_TRIP_LABEL_CHARS);
  for (s32 i = 0; i < trips.used; ++i) {
    if (label == trips.labels[i].label) return i;
  }
  if (trips.used == DB_ROUND_TRIP_LABELS) return -1;
  Db_Round_Trip_Label& slot = trips.labels[trips.used];
  // db_round_trips_reset only lowers `used`, so a reused slot may still hold old counts.
  slot = {};
  std::memcpy(slot.label, label.data(), label.size());
  slot.label[label.size()] = '\0';
  return trips.used++;
}

void round_trip_add(DatabaseState& db, s32 slot, s64 statements, f64 ms) {
  // A slot of -1 means the table was full: the trip is counted as overflow, and its time and
  // statements are not kept.
  if (slot < 0) {
    ++db.round_trips.overflow;
    return;
  }
  Db_Round_Trip_Label& entry = db.round_trips.labels[slot];
  ++entry.count;
  entry.statements += statements;
  entry.total_ms += ms;
  entry.max_ms = std::max(entry.max_ms, ms);
}

// Counts one synchronous statement into the open barrier; outside one, the statement is its own
// round trip and is timed by the returned guard.
struct Round_Trip_Statement {
  DatabaseState& db;
  f64 started = 0;
  explicit Round_Trip_Statement(DatabaseState& state) : db(state) {
    // Inside a barrier `started` stays 0, so the destructor adds nothing; the barrier's own time
    // already covers the statement.
    if (db.round_trips.open >= 0) {
      ++db.round_trips.labels[db.round_trips.open].statements;
    } else {
      started = db_log_begin();
    }
  }
  ~Round_Trip_Statement() {
    // Runs as the calling function returns, after the reply has come, so the time spans sending
    // and waiting.
    if (started > 0) round_trip_add(db, round_trip_slot(db, DB_ROUND_TRIP_UNBARRIERED), 1, db_elapsed_ms(started));
  }
  Round_Trip_Statement(const Round_Trip_Statement&) = delete;
  Round_Trip_Statement& operator=(const Round_Trip_Statement&) = delete;
};

}  // namespace

void db_round_trip_begin(DatabaseState& db, std::string_view label) {
  // Only one barrier is timed at a time, so one still open is closed and recorded first.
  db_round_trip_end(db);
  s32 slot = round_trip_slot(db, label);
  // With the table full no barrier is opened, so statements run inside it are counted as
  // unbarriered ones.
  if (slot < 0) {
    ++db.round_trips.overflow;
    return;
  }
  db.round_trips.open = slot;
  db.round_trips.open_started = db_log_begin();
}

void db_round_trip_end(DatabaseState& db) {
  Db_Round_Trips& trips = db.round_trips;
  if (trips.open < 0) return;
  const s32 slot = trips.open;
  trips.open = -1;
  // Passes 0 statements because each was added to the label as it ran; this adds the barrier
  // itself and its time.
  round_trip_add(db, slot, 0, db_elapsed_ms(trips.open_started));
}

void db_round_trip_count_batch(DatabaseState& db, s64 statements, f64 started) {
  if (statements <= 0) return;
  Db_Round_Trips& trips = db.round_trips;
  if (trips.open >= 0) {
    trips.labels[trips.open].statements += statements;
    return;
  }
  // The whole batch is one round trip: 5 statements outside a barrier add 1 to the count and 5 to
  // the statements.
  round_trip_add(db, round_trip_slot(db, DB_ROUND_TRIP_UNBARRIERED), statements, db_elapsed_ms(started));
}

// Cuts the label as round_trip_slot does, so a long one is still found. The pointer leads into the
// live table, whose slots are reused after a reset.
const Db_Round_Trip_Label* db_round_trip_find(const DatabaseState& db, std::string_view label) {
  label = label.substr(0, DB_ROUND_TRIP_LABEL_CHARS);
  for (s32 i = 0; i < db.round_trips.used; ++i) {
    if (label == db.round_trips.labels[i].label) return &db.round_trips.labels[i];
  }
  return nullptr;
}

// An open barrier survives the reset: its label moves to slot 0 with zeroed counts and `open`
// follows it. open_started is left alone, so the barrier is later recorded with its full duration,
// including the part before the reset.
void db_round_trips_reset(DatabaseState& db) {
  Db_Round_Trips& trips = db.round_trips;
  const s32 open = trips.open;
  Db_Round_Trip_Label kept;
  if (open >= 0) {
    kept = trips.labels[open];
    kept.count = kept.statements = 0;
    kept.total_ms = kept.max_ms = 0;
  }
  trips.used = 0;
  trips.overflow = 0;
  trips.open = -1;
  if (open >= 0) {
    trips.labels[0] = kept;
    trips.used = 1;
    trips.open = 0;
  }
}

PGresult* db_pq_exec(DatabaseState& db, std::string_view query) {
  // Comes before the counter, so a statement refused on a stalled connection is not counted as a
  // round trip.
  if (db.stalled) return nullptr;
  Round_Trip_Statement counted(db);
  // libpq reads the text up to a NUL, which a string_view need not have, hence the copy.
  std::string_view text = temporary_copy(query);
  if (db.reply_deadline <= 0) return PQexec(db.connection, text.data());
  return exec_with_deadline(db, [&] { return PQsendQuery(db.connection, text.data()); });
}

PGresult* db_pq_exec_params(DatabaseState& db, std::string_view command, s32 nParams, const Oid* paramTypes,
                            const char* const* paramValues, const s32* paramLengths, const s32* paramFormats,
                            s32 resultFormat) {
  if (db.stalled) return nullptr;
  Round_Trip_Statement counted(db);
  std::string_view text = temporary_copy(command);
  if (db.reply_deadline <= 0) {
    return PQexecParams(db.connection, text.data(), nParams, paramTypes, paramValues, paramLengths, paramFormats,
                        resultFormat);
  }
  // The send is passed as a callable so that exec_with_deadline can check the connection and start
  // its clock before anything goes out.
  return exec_with_deadline(db, [&] {
    return PQsendQueryParams(db.connection, text.data(), nParams, paramTypes, paramValues, paramLengths,
                             paramFormats, resultFormat);
  });
}

namespace {

// A session keeps the plan it made from the table sizes of that moment: a task statement
// planned while `tasks` held a page scans every row once the table holds thousands, and keeps
// doing so until something invalidates the plan. So a statement is prepared again each time
// its runs double from this many on: a handful of prepares over a session, and the plan never
// lags far behind the tables it reads.
constexpr u64 FIRST_REPLAN_RUN = 32;

// A power of two shares no bit with the number below it: 64 & 63 is 0, while 96 & 95 is 64. Runs
// 32, 64, 128 and so on are therefore due.
bool replan_due(u64 runs) { return runs >= FIRST_REPLAN_RUN && (runs & (runs - 1)) == 0; }

// The statement is dropped whatever DEALLOCATE answers: had it failed to drop, the prepare under
// the same name fails next and its result is returned as the statement's own.
void deallocate(DatabaseState& db, const char* name) {
  // DEALLOCATE takes the name as part of its text, so it is quoted as an identifier. The quoted
  // copy belongs to libpq and is released with PQfreemem.
  char* quoted = PQescapeIdentifier(db.connection, name, std::strlen(name));
  if (!quoted) return;
  PQclear(db_pq_exec(db, tprint("DEALLOCATE %", quoted)));
  PQfreemem(quoted);
}

}  // namespace

bool db_prepared_replan_due(u64 runs) { return replan_due(runs); }

// Prepares the statement on its first use in the session and runs it by name afterwards. `command`
// and `paramTypes` count only when it is prepared, so a name must always stand for the same text
// and types.
PGresult* db_pq_exec_prepared(DatabaseState& db, const char* name, std::string_view command, s32 nParams,
                              const Oid* paramTypes, const char* const* paramValues, const s32* paramLengths,
                              const s32* paramFormats, s32 resultFormat) {
  auto& statements = db.prepared_statements;
  auto it = std::find_if(statements.begin(), statements.end(),
                         [&](const Db_Prepared_Statement& s) { return s.name == name; });
  if (it == statements.end()) it = statements.insert(statements.end(), Db_Prepared_Statement{name});
  // Taken after the insert, which may move the vector's elements; nothing further down adds to the
  // vector.
  Db_Prepared_Statement& statement = *it;
  statement.runs++;
  // The 32nd run of a prepared statement therefore makes three round trips: DEALLOCATE, prepare
  // and execute.
  if (statement.prepared && replan_due(statement.runs)) {
    deallocate(db, name);
    statement.prepared = false;
  }
  // Checked after the DEALLOCATE, which may itself have run out of time and stalled the
  // connection.
  if (db.stalled) return nullptr;
  Round_Trip_Statement counted(db);
  bool limited = db.reply_deadline > 0;
  if (!statement.prepared) {
    std::string_view text = temporary_copy(command);
    PGresult* prepared =
        limited ? exec_with_deadline(db, [&] { return PQsendPrepare(db.connection, name, text.data(), nParams,
                                                                    paramTypes); })
                : PQprepare(db.connection, name, text.data(), nParams, paramTypes);
    // The failed prepare is returned as the statement's own result. `prepared` stays false, so the
    // next call prepares again.
    if (!prepared || PQresultStatus(prepared) != PGRES_COMMAND_OK) return prepared;
    PQclear(prepared);
    statement.prepared = true;
  }
  if (!limited) {
    return PQexecPrepared(db.connection, name, nParams, paramValues, paramLengths, paramFormats, resultFormat);
  }
  return exec_with_deadline(db, [&] {
    return PQsendQueryPrepared(db.connection, name, nParams, paramValues, paramLengths, paramFormats, resultFormat);
  });
}

const char* db_status_name(ExecStatusType status) { return PQresStatus(status); }

std::string db_error_message(const PGresult* result, std::string_view operation, std::string_view table) {
  if (!result) return tprint("%.% failed: no PGresult", operation, table);
  return tprint("%.% failed: %", operation, table, PQresultErrorMessage(result));
}

// Any status but the expected one fails, even a successful one: rows where PGRES_COMMAND_OK was
// expected are an error. The result is only read; the caller still has to clear it.
Db_Check db_result_ok(const PGresult* result, ExecStatusType expected, std::string_view operation,
                      std::string_view table) {
  Db_Check check;
  if (result && PQresultStatus(result) == expected) {
    check.ok = true;
    return check;
  }
  check.error = db_error_message(result, operation, table);
  log_error(Log_Subsystem::DATABASE, "%", check.error);
  return check;
}

// An SQL NULL and an empty string both come back as an empty view. The view points into the result
// and ends with its PQclear.
std::string_view db_text_value(const PGresult* result, s32 row, s32 col) {
  if (PQgetisnull(result, row, col)) return {};
  const char* value = PQgetvalue(result, row, col);
  if (!value) return {};
  return std::string_view(value, static_cast<size_t>(PQgetlength(result, row, col)));
}

Db_Parsed_S64 parse_s64_text(std::string_view text) {
  Db_Parsed_S64 parsed;
  if (text.empty()) return parsed;
  auto r = std::from_chars(text.data(), text.data() + text.size(), parsed.value, 10);
  // The whole text must be a number: "12x" parses as 12 but stops before the end, so it is refused
  // and its value set back to 0. Leading spaces, a plus sign and values outside 64 bits fail too.
  parsed.ok = r.ec == std::errc() && r.ptr == text.data() + text.size();
  if (!parsed.ok) parsed.value = 0;
  return parsed;
}

Db_Parsed_S64 parse_s64_column(const PGresult* result, s32 row, const char* name) {
  s32 col = PQfnumber(result, name);
  // A missing column, a row out of range and an SQL NULL all give the same not-ok answer; the
  // bounds are checked before the cell is asked for.
  if (col < 0 || row < 0 || row >= PQntuples(result) || PQgetisnull(result, row, col)) return {};
  return parse_s64_text(db_text_value(result, row, col));
}

Db_Parsed_S64 parse_binary_s64(const PGresult* result, s32 row, s32 col) {
  Db_Parsed_S64 parsed;
  // Only eight-byte cells are taken, so a binary int4 is refused rather than widened.
  if (PQgetisnull(result, row, col) || PQgetlength(result, row, col) != 8) return parsed;
  // Read as unsigned, or a byte of 0x80 and above would be sign-extended and spoil the bits
  // already gathered.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(PQgetvalue(result, row, col));
  u64 v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  parsed.value = static_cast<s64>(v);
  parsed.ok = true;
  return parsed;
}

std::string db_hex_preview(std::string_view text, s64 max_bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  s64 n = static_cast<s64>(text.size());
  // A negative limit shows no bytes. With a limit of 2, "ABC" gives "41 42 ...".
  if (max_bytes < n) n = max_bytes < 0 ? 0 : max_bytes;
  std::string out;
  // Two digits and a space per byte, plus four characters for the closing " ...".
  out.reserve(static_cast<size_t>(n) * 3 + 4);
  for (s64 i = 0; i < n; ++i) {
    if (i) out.push_back(' ');
    u8 b = static_cast<u8>(text[static_cast<size_t>(i)]);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  if (n < static_cast<s64>(text.size())) out.append(" ...");
  return out;
}

f64 db_log_begin() {
  // The steady clock is not moved by changes to the system time. Its zero point is arbitrary, so
  // the value is only good for db_elapsed_ms, not for comparing with seconds_since_init.
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration<f64>(now).count();
}

f64 db_elapsed_ms(f64 started) {
  f64 now = db_log_begin();
  return now < started ? 0.0 : (now - started) * 1000.0;
}

void db_log_finish(std::string_view operation, std::string_view table, f64 started, s32 rows,
                   std::string_view detail) {
  f64 elapsed_ms = db_elapsed_ms(started);
  if (elapsed_ms < DB_SLOW_LOG_MS) return;
  log_warning(Log_Subsystem::DATABASE, "Slow database operation=%.% elapsed_ms=% rows=% %", operation, table,
              elapsed_ms, rows, detail);
}

void db_assert_params_valid(std::string_view label, s32 nparams, const char* const* values, const s32* lengths,
                            const s32* binaries) {
  for (s32 i = 0; i < nparams; ++i) {
    // An absent array counts as length 0 or a null value, so parameters without lengths pass every
    // rule.
    s32 length = lengths ? lengths[i] : 0;
    const char* value = values ? values[i] : nullptr;
    // A non-empty binary parameter has to be 8 bytes long, so this check suits statements whose
    // binary parameters are all int8; a row batch's array would be reported.
    bool binary = binaries && binaries[i] != 0;
    // One report per parameter: the first rule it breaks.
    if (length < 0) {
      assert_report(tprint("% param % has negative length %", label, i, length), true);
    } else if (length > 0 && !value) {
      assert_report(tprint("% param % has length % but null value", label, i, length), true);
    } else if (binary && length > 0 && length != static_cast<s32>(sizeof(s64))) {
      assert_report(tprint("% binary param % length % != size_of(s64)", label, i, length), true);
    }
  }
}

Db_Check db_set_statement_timeout(DatabaseState& db, s64 milliseconds) {
  // Holds for the whole session, not just the next statement; PostgreSQL takes 0 as no timeout.
  PGresult* result = db_pq_exec(db, tprint("SET statement_timeout = %", milliseconds));
  Db_Check check = db_result_ok(result, PGRES_COMMAND_OK, "set", "statement_timeout");
  PQclear(result);
  return check;
}

bool db_exec_ddl(DatabaseState& db, std::string_view sql) {
  PGresult* result = db.connection ? db_pq_exec(db, sql) : nullptr;
  // Only a statement that returns no rows counts as done: a SELECT would be reported as failed.
  const bool ok = result && PQresultStatus(result) == PGRES_COMMAND_OK;
  if (!ok) {
    // The text comes from the connection because the result may be null; libpq ends it with a
    // newline, which is trimmed for the log line.
    std::string error = db.connection ? PQerrorMessage(db.connection) : "no database connection";
    while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
    log_error(Log_Subsystem::DATABASE, "db_exec_ddl failed: %\nSQL: %", error, sql);
  }
  PQclear(result);
  return ok;
}

Db_Int8_Param::Db_Int8_Param(s64 v) {
  // Unsigned, so negative values shift as plain bits. 258 fills bytes 6 and 7 with 1 and 2 and the
  // rest with 0, the form parse_binary_s64 reads back.
  u64 u = static_cast<u64>(v);
  for (int i = 7; i >= 0; --i) {
    bytes[i] = static_cast<char>(u & 0xFF);
    u >>= 8;
  }
}
