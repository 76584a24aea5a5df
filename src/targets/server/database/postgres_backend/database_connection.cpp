// Opening and closing a DatabaseState's connection. State: the DatabaseState given, used by its
// owning thread only.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "engine/log/log.h"
#include "engine/memory.h"
#include "engine/timing.h"
#include "targets/server/database/postgres_backend/libpq_compat.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_statements.h"

// Opens and closes the PostgreSQL connection of a DatabaseState and masks passwords in connection
// strings. Connecting merges the settings with the URL, starts a nonblocking libpq connect and
// polls it until it succeeds, fails, times out or is told to stop; a failed attempt frees the
// connection again. Disconnecting shuts the pipeline down, closes the connection and puts the
// session state back to its starting values, so the same object can connect again.
DatabaseState::DatabaseState() = default;

// Only frees the connection. Shutting the pipeline down in order is the work of db_disconnect,
// which leaves connection null so that it is not freed twice.
DatabaseState::~DatabaseState() {
  if (connection) PQfinish(connection);
}

namespace {

// Server notices (such as "relation already exists, skipping") go to the log, not to stderr.
void log_server_notice(void*, const char* message) {
  log_verbose(Log_Subsystem::DATABASE, "PostgreSQL notice: %", message);
}

}  // namespace

Db_Connection_Settings db_worker_connection_settings() {
  Db_Connection_Settings settings;
  // 30 s; db_connect passes it to the server as "-c statement_timeout=30000".
  settings.statement_timeout_ms = 30000;
  return settings;
}

namespace {

// The connect timeout in effect: the URL may override the settings' value. Like libpq, a value
// below 2 s counts as 2 s and 0 or none as no limit.
s32 effective_connect_timeout(PGconn* connection) {
  s32 seconds = 0;
  PQconninfoOption* options = PQconninfo(connection);
  for (PQconninfoOption* o = options; o && o->keyword; ++o) {
    if (std::strcmp(o->keyword, "connect_timeout") != 0 || !o->val) continue;
    Db_Parsed_S64 parsed = parse_s64_text(o->val);
    // The cap of 1 << 20 seconds keeps the cast to s32 in range. Text that does not parse, zero
    // and negative values leave 0, no limit.
    if (parsed.ok && parsed.value > 0) seconds = static_cast<s32>(std::min<s64>(parsed.value, 1 << 20));
  }
  PQconninfoFree(options);
  // A timeout of 1 becomes 2, while 0 must stay 0 because finish_connect reads it as no deadline.
  return seconds == 0 ? 0 : std::max(seconds, 2);
}

enum class Connect_Outcome : u8 { OK, FAILED, TIMED_OUT, ABANDONED };

// Drives the nonblocking connect, polling its socket in short slices so that a stop request is
// seen within one slice even while the host does not answer.
Connect_Outcome finish_connect(PGconn* connection, const Db_Connection_Settings& settings) {
  constexpr s64 SLICE_USEC = 50000;
  s32 timeout = effective_connect_timeout(connection);
  // PQconnectPoll does not apply connect_timeout itself, so the deadline is kept here; 0 stands
  // for none.
  f64 deadline = timeout > 0 ? seconds_since_init() + timeout : 0;
  // libpq asks callers to wait for the socket to become writable before the first PQconnectPoll.
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  for (;;) {
    if (status == PGRES_POLLING_OK) return Connect_Outcome::OK;
    if (status == PGRES_POLLING_FAILED) return Connect_Outcome::FAILED;
    // Tested after the two final states, so a connect that has just completed is not thrown away.
    // Without a keep_waiting flag the wait cannot be abandoned.
    if (settings.keep_waiting && !settings.keep_waiting->load()) return Connect_Outcome::ABANDONED;
    if (deadline > 0 && seconds_since_init() >= deadline) return Connect_Outcome::TIMED_OUT;
    bool for_read = status == PGRES_POLLING_READING;
    // The socket is asked for on each round because libpq may switch to another one during the
    // connect, for example when it tries the next host.
    s32 ready = db_pq_socket_poll(PQsocket(connection), for_read, !for_read, db_pq_current_time_usec() + SLICE_USEC);
    // Slice over or interrupted by a signal: the socket is not ready, so go round and test the
    // stop flag and the deadline again.
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    status = PQconnectPoll(connection);  // a failed poll is left to libpq to report
  }
}

}  // namespace

Db_Result<bool> db_connect(DatabaseState& db, std::string_view database_url, const Db_Connection_Settings& settings) {
  f64 started = db_log_begin();
  log_info(Log_Subsystem::DATABASE, "Database connection starting.");

  // The defaults come first and the URL last: libpq expands the URL in place, so whatever the
  // operator wrote there overrides them.
  std::string connect_timeout = std::to_string(settings.connect_timeout_seconds);
  std::string idle = std::to_string(settings.keepalives_idle_seconds);
  std::string interval = std::to_string(settings.keepalives_interval_seconds);
  std::string count = std::to_string(settings.keepalives_count);
  std::string user_timeout = std::to_string(settings.tcp_user_timeout_ms);
  std::string options = tprint("-c statement_timeout=%", settings.statement_timeout_ms);
  // Both lists hold bare pointers into the strings above, which must therefore live until
  // PQconnectStartParams returns. Keyword and value share an index, so each push to one needs a
  // push to the other.
  std::vector<const char*> keywords = {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                                       "keepalives_count"};
  std::vector<const char*> values = {connect_timeout.c_str(), "1", idle.c_str(), interval.c_str(), count.c_str()};
  if (settings.tcp_user_timeout_ms > 0) {
    keywords.push_back("tcp_user_timeout");
    values.push_back(user_timeout.c_str());
  }
  if (settings.statement_timeout_ms > 0) {
    keywords.push_back("options");
    values.push_back(options.c_str());
  }
  keywords.push_back("dbname");
  // libpq reads a C string, and a string_view promises no terminator, hence the copy.
  values.push_back(temporary_copy(database_url).data());
  keywords.push_back(nullptr);
  values.push_back(nullptr);

  db.prepared_statements.clear();  // a new session knows none of them
  db.stalled = false;
  // Overwrites db.connection without freeing it, so an earlier connection must be closed with
  // db_disconnect first.
  db.connection = PQconnectStartParams(keywords.data(), values.data(), /*expand_dbname=*/1);
  Db_Result<bool> result;
  Connect_Outcome outcome = Connect_Outcome::FAILED;
  if (!db.connection) {
    result.error = "Connection to database failed: PQconnectdb returned null.";
  } else if (PQstatus(db.connection) != CONNECTION_BAD) {
    outcome = finish_connect(db.connection, settings);
  }
  if (outcome == Connect_Outcome::OK) {
    PQsetNoticeProcessor(db.connection, log_server_notice, nullptr);
    db_log_finish("connect", "database", started, -1, "");
    result.ok = true;
    result.value = true;
    return result;
  }
  if (outcome == Connect_Outcome::ABANDONED) {
    result.error = std::string(DB_CONNECT_ABANDONED_ERROR);
  } else if (outcome == Connect_Outcome::TIMED_OUT) {
    result.error = "Connection to database failed: timeout expired";
  } else if (db.connection) {
    // The message belongs to the connection, so it is copied before PQfinish below.
    result.error = tprint("Connection to database failed: %", PQerrorMessage(db.connection));
  }
  if (db.connection) PQfinish(db.connection);
  db.connection = nullptr;
  if (outcome == Connect_Outcome::ABANDONED) {
    log_info(Log_Subsystem::DATABASE, "%", result.error);
  } else {
    log_error(Log_Subsystem::DATABASE, "%", result.error);
  }
  return result;
}

void db_disconnect(DatabaseState& db) {
  // Must come before PQfinish, while there is still a connection to finish the pipeline on. It is
  // skipped for a stalled server, which might never answer.
  if (db.connection && db.async_active && !db.stalled) db_async_shutdown(db);
  if (db.connection) {
    // A stalled server may not read the goodbye either: it must not hold up the close.
    if (db.stalled) PQsetnonblocking(db.connection, 1);
    PQfinish(db.connection);
    db.connection = nullptr;
  }
  log_throttle_flush(db.error_lines, Log_Flags::ERROR, DB);
  db.stalled = false;
  db.reply_deadline = 0;
  db.prepared_statements.clear();
  db.async_active = false;
  db.async_flushing = false;
  db.async_batch_aborted = false;
  db.async_tracker_failed = false;
  db.async_owner_thread_set = false;
  db.async_sent_since_sync = 0;
  db.async_result_read = 0;
  db.async_current_batch_id = 0;
  db.async_batch_started = 0;
  db.async_owner_thread = 0;
  db.round_trips.open = -1;
  // Swapping with an empty vector also gives the memory back, which clear() would not.
  std::vector<Db_Async_Result>().swap(db.async_results);
  if (!db.async_retry_statements.empty()) {
    log_error(Log_Subsystem::DATABASE, "db pipeline dropped % rolled-back statements that were never sent again",
              db.async_retry_statements.size());
    db.async_retry_statements.clear();
  }
  {
    // The dirty queues are the part of this state guarded by a mutex, so they are emptied under
    // it.
    std::lock_guard<std::mutex> lock(db.dirty_queue_mutex);
    std::vector<u64>().swap(db.dirty_tasks);
    std::vector<u64>().swap(db.dirty_entities);
    std::vector<u64>().swap(db.dirty_items);
    std::vector<u64>().swap(db.dirty_blocks);
  }
  db.entity_types_loaded = false;
  db.block_types_loaded = false;
  db.item_types_loaded = false;
  db.task_types_loaded = false;
  db.orders_loaded = false;
}

namespace {

// key=value form: each password value, quoted or not, becomes ****.
std::string redact_key_value(std::string_view s) {
  // Copies the text piece by piece, keeping the spacing: "user=a password = 'x y' host=h" becomes
  // "user=a password = **** host=h".
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ' || s[i] == '\t' || s[i] == '\n') {
      out.push_back(s[i++]);
      continue;
    }
    size_t start = i;
    while (i < s.size() && s[i] != '=' && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') ++i;
    std::string_view keyword = s.substr(start, i - start);
    size_t after_key = i;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    // A word with no "=" after it is not a setting and is copied as it stands.
    if (i >= s.size() || s[i] != '=') {
      out.append(s.substr(start, i - start));
      if (i < s.size()) out.push_back(s[i++]);
      continue;
    }
    out.append(s.substr(start, after_key - start));
    out.append(s.substr(after_key, i + 1 - after_key));
    ++i;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) out.push_back(s[i++]);
    size_t value_start = i;
    if (i < s.size() && s[i] == '\'') {
      // A backslash skips two characters, so an escaped quote inside the value does not end it
      // early and let the rest of the password through.
      ++i;
      while (i < s.size() && s[i] != '\'') i += (s[i] == '\\' && i + 1 < s.size()) ? 2 : 1;
      if (i < s.size()) ++i;
    } else {
      while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') i += (s[i] == '\\' && i + 1 < s.size()) ? 2 : 1;
    }
    if (keyword == "password") out.append("****");
    else out.append(s.substr(value_start, i - value_start));
  }
  return out;
}

// URI form: the password of the user information and any password= query parameter.
std::string redact_uri(std::string_view s) {
  std::string out;
  size_t scheme_end = s.find("://");
  // Relies on the caller having matched a scheme with "://"; otherwise scheme_end would be npos.
  size_t authority = scheme_end + 3;
  size_t authority_end = s.find_first_of("/?", authority);
  if (authority_end == std::string_view::npos) authority_end = s.size();
  size_t at = s.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
  if (at != std::string_view::npos && at >= authority) {
    size_t colon = s.find(':', authority);
    // In "u@h:5432" the first colon lies after the "@" and starts the port, so there is no
    // password to mask.
    if (colon != std::string_view::npos && colon < at) {
      out.append(s.substr(0, colon + 1)).append("****");
      out.append(s.substr(at, authority_end - at));
    } else {
      out.append(s.substr(0, authority_end));
    }
  } else {
    out.append(s.substr(0, authority_end));
  }
  std::string_view rest = s.substr(authority_end);
  size_t q = rest.find('?');
  if (q == std::string_view::npos) {
    out.append(rest);
    return out;
  }
  out.append(rest.substr(0, q + 1));
  std::string_view query = rest.substr(q + 1);
  bool first = true;
  // Testing first lets an empty query, a bare "?", pass through once. Each later round puts back
  // the "&" that the split removed.
  while (!query.empty() || first) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == "password") {
      out.append(pair.substr(0, eq + 1)).append("****");
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out;
}

}  // namespace

std::string db_redacted_url(std::string_view database_url) {
  if (database_url.starts_with("postgresql://") || database_url.starts_with("postgres://")) {
    return redact_uri(database_url);
  }
  return redact_key_value(database_url);
}
