// The pipelined writer. State: the main DatabaseState, main thread only (owner-checked).
#include "targets/server/database/postgres_backend/database_pipeline.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "engine/assert.h"
#include "engine/log/log.h"
#include "engine/memory.h"
#include "engine/timing.h"
#include "targets/server/database/postgres_backend/database_fenced_writes.h"
#include "targets/server/database/postgres_backend/libpq_compat.h"

namespace {

s64 unread_entries(const DatabaseState& db) {
  return static_cast<s64>(db.async_results.size()) - db.async_result_read;
}

const char* entry_kind_name(Db_Async_Result_Kind kind) { return kind == SYNC ? "SYNC" : "QUERY"; }

s32 find_requeue_rule(const DatabaseState& db, const char* operation, const char* table) {
  for (size_t i = 0; i < db.requeue_rules.size(); ++i) {
    const Db_Requeue_Rule& rule = db.requeue_rules[i];
    if (rule.operation == operation && rule.table == table) return static_cast<s32>(i);
  }
  return -1;
}

std::unique_ptr<Db_Retained_Statement> retain_statement(std::string_view statement, s32 nparams, const Oid* types,
                                                        const char* const* values, const s32* lengths,
                                                        const s32* formats, s32 result_format) {
  auto kept = std::make_unique<Db_Retained_Statement>();
  kept->result_format = result_format;
  kept->params.resize(static_cast<size_t>(nparams));
  size_t bytes = statement.size() + 1;
  for (s32 i = 0; i < nparams; ++i) {
    Db_Retained_Param& p = kept->params[static_cast<size_t>(i)];
    const char* value = values ? values[i] : nullptr;
    p.type = types ? types[i] : 0;
    p.format = formats && formats[i] != 0 ? 1 : 0;
    // libpq reads a text value up to its terminating zero and a binary one by its length.
    if (value) p.length = p.format ? lengths[i] : static_cast<s32>(std::strlen(value));
    if (value) bytes += static_cast<size_t>(p.length) + 1;
  }
  kept->buffer.reserve(bytes);
  kept->buffer.assign(statement);
  kept->buffer.push_back('\0');
  for (s32 i = 0; i < nparams; ++i) {
    Db_Retained_Param& p = kept->params[static_cast<size_t>(i)];
    const char* value = values ? values[i] : nullptr;
    if (!value) continue;
    p.offset = static_cast<s32>(kept->buffer.size());
    kept->buffer.append(value, static_cast<size_t>(p.length));
    kept->buffer.push_back('\0');
  }
  return kept;
}

// Sends one statement and tracks it. `retained` is the kept copy when the statement is a
// re-send of a rolled-back write.
bool send_tracked(DatabaseState& db, const char* operation, const char* table, u64 object_id,
                  std::string_view statement, s32 nparams, const Oid* types, const char* const* values,
                  const s32* lengths, const s32* formats, s32 result_format, ExecStatusType expected,
                  std::unique_ptr<Db_Retained_Statement> retained, std::vector<u64> row_object_ids = {}) {
  if (db.async_sent_since_sync == 0) {
    db.async_current_batch_id = db.async_next_batch_id++;
    db.async_batch_started = db_log_begin();
  }
  const char* text = retained ? retained->buffer.c_str() : temporary_copy(statement).data();
  if (!PQsendQueryParams(db.connection, text, nparams, types, values, lengths, formats, result_format)) {
    log_error_throttled(db.error_lines, DB, "db async send failed %.% id=%: %", operation, table, object_id,
                        PQerrorMessage(db.connection));
    if (retained) db.async_retry_statements.push_back(std::move(retained));
    return false;
  }
  Db_Async_Result entry;
  entry.kind = QUERY;
  entry.batch_id = db.async_current_batch_id;
  entry.sequence = db.async_sent_since_sync + 1;
  entry.operation = operation;
  entry.table = table;
  entry.object_id = object_id;
  entry.row_object_ids = std::move(row_object_ids);
  entry.expected = expected;
  entry.requeue_rule = find_requeue_rule(db, operation, table);
  if (entry.requeue_rule >= 0) {
    entry.requeue = Db_Requeue_Mode::RULE;
  } else {
    entry.requeue = Db_Requeue_Mode::VERBATIM;
    entry.retained = retained ? std::move(retained)
                              : retain_statement(statement, nparams, types, values, lengths, formats, result_format);
  }
  db.async_results.push_back(std::move(entry));
  ++db.async_sent_since_sync;
  return true;
}

// Statements of rolled-back batches go out first in the next batch, ahead of newer writes of
// the same rows.
bool send_retries(DatabaseState& db) {
  if (db.async_retry_statements.empty()) return true;
  auto retries = std::move(db.async_retry_statements);
  db.async_retry_statements.clear();
  bool ok = true;
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<s32> lengths, formats;
  for (auto& kept : retries) {
    if (!ok) {
      db.async_retry_statements.push_back(std::move(kept));
      continue;
    }
    Db_Retained_Statement* raw = kept.get();  // stays alive: its ownership moves into the new entry
    types.clear();
    values.clear();
    lengths.clear();
    formats.clear();
    for (const Db_Retained_Param& p : raw->params) {
      types.push_back(p.type);
      values.push_back(p.offset < 0 ? nullptr : raw->buffer.data() + p.offset);
      lengths.push_back(p.length);
      formats.push_back(p.format);
    }
    ok = send_tracked(db, raw->operation, raw->table, raw->object_id, {}, static_cast<s32>(values.size()),
                      types.data(), values.data(), lengths.data(), formats.data(), raw->result_format, raw->expected,
                      std::move(kept));
  }
  return ok;
}

void mark_tracker_failed(DatabaseState& db) { db.async_tracker_failed = true; }

void notify_batch_settled(DatabaseState& db, u64 batch_id, bool committed) {
  for (const Db_Batch_Listener& listener : db.batch_listeners) listener.settled(listener.context, batch_id, committed);
}

// While the server lags behind a burst of writes, libpq retries its flush on every send once
// 64 KiB wait in its buffer; a wider socket buffer takes a whole frame batch at once, so the
// frame pays one system call per 64 KiB instead of two per statement. Best effort: the system
// may cap the size.
void widen_send_buffer(PGconn* connection) {
  int bytes = 4 * 1024 * 1024;
  setsockopt(PQsocket(connection), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

}  // namespace

u32 db_current_thread_index() {
  static std::atomic<u32> next{1};
  thread_local u32 index = next.fetch_add(1, std::memory_order_relaxed);
  return index;
}

bool db_async_on_owner_thread(DatabaseState& db, const char* operation) {
  u32 current = db_current_thread_index();
  if (!db.async_owner_thread_set) {
    db.async_owner_thread = current;
    db.async_owner_thread_set = true;
    log_info(DB, "db pipeline owner thread established thread=%", current);
    return true;
  }
  if (db.async_owner_thread == current) return true;
  log_error(DB, "db pipeline thread violation operation=% owner_thread=% current_thread=%", operation,
            db.async_owner_thread, current);
  return false;
}

bool db_async_start(DatabaseState& db) {
  if (db.async_active) return true;
  db_round_trip_end(db);  // a barrier ends here, whether or not the pipeline comes back
  if (!db.connection || db.stalled || db.async_tracker_failed) return false;
  if (!db_async_on_owner_thread(db, "start")) return false;
  if (PQsetnonblocking(db.connection, 1) != 0) {
    log_error(DB, "Could not enable nonblocking libpq mode: %", PQerrorMessage(db.connection));
    return false;
  }
  if (PQenterPipelineMode(db.connection) == 0) {
    log_error(DB, "Could not enter libpq pipeline mode: %", PQerrorMessage(db.connection));
    return false;
  }
  widen_send_buffer(db.connection);
  db.async_active = true;
  return true;
}

bool db_async_send_params(DatabaseState& db, const char* operation, const char* table, u64 object_id,
                          std::string_view statement, s32 nparams, const Oid* types, const char* const* values,
                          const s32* lengths, const s32* formats, s32 result_format, ExecStatusType expected) {
  quorls_assert(db.async_active, "db_async_send_params requires pipeline mode");
  if (!db.async_active) return false;
  if (!db_async_on_owner_thread(db, "send") || db.async_tracker_failed || db.stalled) return false;
  if (db.async_sent_since_sync == 0 && !send_retries(db)) return false;
  return send_tracked(db, operation, table, object_id, statement, nparams, types, values, lengths, formats,
                      result_format, expected, nullptr);
}

bool db_async_send_rows(DatabaseState& db, const char* operation, const char* table, std::vector<u64> object_ids,
                        std::string_view statement, s32 nparams, const Oid* types, const char* const* values,
                        const s32* lengths, const s32* formats, ExecStatusType expected) {
  quorls_assert(db.async_active, "db_async_send_rows requires pipeline mode");
  if (!db.async_active || object_ids.empty()) return false;
  if (!db_async_on_owner_thread(db, "send") || db.async_tracker_failed || db.stalled) return false;
  if (db.async_sent_since_sync == 0 && !send_retries(db)) return false;
  const u64 first = object_ids.front();
  return send_tracked(db, operation, table, first, statement, nparams, types, values, lengths, formats, 0, expected,
                      nullptr, std::move(object_ids));
}

Db_Check db_send_or_exec_params(DatabaseState& db, std::string_view statement, s32 nparams, const Oid* types,
                                const char* const* values, const s32* lengths, const s32* binaries, const char* op,
                                const char* table, u64 object_id) {
  Db_Check check;
  if (db.async_active) {
    check.ok = db_async_send_params(db, op, table, object_id, statement, nparams, types, values, lengths, binaries, 0,
                                    PGRES_COMMAND_OK);
    if (!check.ok) check.error = tprint("%.%.async_send failed", op, table);
    return check;
  }
  PGresult* result = db_pq_exec_params(db, statement, nparams, types, values, lengths, binaries, 0);
  check = db_result_ok(result, PGRES_COMMAND_OK, op, table);
  PQclear(result);
  return check;
}

bool db_async_sync_frame(DatabaseState& db) {
  if (!db.async_active) return true;
  if (db.async_sent_since_sync == 0 && db.async_retry_statements.empty()) return true;
  if (!db_async_on_owner_thread(db, "sync") || db.async_tracker_failed || db.stalled) return false;
  if (!send_retries(db) && db.async_sent_since_sync == 0) return false;
  if (db_pq_send_pipeline_sync(db.connection) == 0) {
    log_error_throttled(db.error_lines, DB, "db pipeline sync send failed: %", PQerrorMessage(db.connection));
    return false;
  }
  Db_Async_Result sync;
  sync.kind = SYNC;
  sync.batch_id = db.async_current_batch_id;
  sync.batch_query_count = db.async_sent_since_sync;
  sync.batch_started = db.async_batch_started;
  db.async_results.push_back(std::move(sync));
  db.async_sent_since_sync = 0;
  db.async_current_batch_id = 0;
  db.async_batch_started = 0;
  return true;
}

void db_async_pump(DatabaseState& db) {
  if (!db.async_active || !db.connection || db.stalled) return;
  if (!db_async_on_owner_thread(db, "pump") || db.async_tracker_failed) return;
  // A lost connection fails here every frame until the next lease renewal stops the server.
  if (PQflush(db.connection) < 0) {
    log_error_throttled(db.error_lines, DB, "db pipeline flush failed: %", PQerrorMessage(db.connection));
    return;
  }
  if (PQconsumeInput(db.connection) == 0) {
    log_error_throttled(db.error_lines, DB, "db pipeline input failed: %", PQerrorMessage(db.connection));
    return;
  }
  s64 read_before = db.async_result_read;
  s64 guard = -1;
  while (unread_entries(db) > 0) {
    if (PQisBusy(db.connection)) break;
    PGresult* result = PQgetResult(db.connection);
    if (result) {
      db_async_handle_result(db, result);
      PQclear(result);
      if (db.async_tracker_failed) break;
    }
    ++guard;
    if (guard >= 2 * static_cast<s64>(db.async_results.size()) + 8) {
      log_error(DB, "db pipeline pump guard exhausted pending_results=%", unread_entries(db));
      mark_tracker_failed(db);
      break;
    }
  }
  if (db.async_result_read > read_before) db_async_compact_results(db);
}

void db_async_compact_results(DatabaseState& db) {
  if (db.async_result_read == 0 || unread_entries(db) != 0) return;
  std::vector<Db_Async_Result>().swap(db.async_results);
  db.async_result_read = 0;
}

void db_async_handle_result(DatabaseState& db, PGresult* result) {
  ExecStatusType status = PQresultStatus(result);
  if (unread_entries(db) <= 0) {
    log_error(DB, "db pipeline returned an untracked result status=%", db_status_name(status));
    mark_tracker_failed(db);
    return;
  }
  Db_Async_Result& entry = db.async_results[static_cast<size_t>(db.async_result_read)];
  ++db.async_result_read;
  if (entry.kind == SYNC) {
    if (status == PGRES_PIPELINE_SYNC && !db.async_batch_aborted) {
      notify_batch_settled(db, entry.batch_id, true);
    } else if (status == PGRES_PIPELINE_SYNC) {
      Db_Requeue_Counts counts = db_requeue_failed_batch(db, entry);
      log_error(DB, "db pipeline batch rolled back id=% statements=% requeued=% retry_unavailable=% elapsed_ms=%",
                entry.batch_id, entry.batch_query_count, counts.requeued, counts.unavailable,
                entry.batch_started > 0 ? db_elapsed_ms(entry.batch_started) : 0.0);
      notify_batch_settled(db, entry.batch_id, false);
    } else {
      log_error(DB, "db pipeline batch=% expected sync, got %: %", entry.batch_id, db_status_name(status),
                PQresultErrorMessage(result));
      mark_tracker_failed(db);
    }
    db.async_batch_aborted = false;
    return;
  }
  if (status == PGRES_PIPELINE_ABORTED) {
    db.async_batch_aborted = true;
    log_error(DB, "db batch=% sequence=% %.% id=% skipped because its frame batch was aborted.", entry.batch_id,
              entry.sequence, entry.operation, entry.table, entry.object_id);
  } else if (status == entry.expected) {
    db_note_fenced_result(db, entry.table, result);
  } else if (status != entry.expected) {
    if (PQpipelineStatus(db.connection) == PQ_PIPELINE_ABORTED) {
      db.async_batch_aborted = true;
      entry.failed = true;
    }
    log_error(DB, "db batch=% sequence=% %.% id=% failed status=%: %", entry.batch_id, entry.sequence,
              entry.operation, entry.table, entry.object_id, db_status_name(status), PQresultErrorMessage(result));
  }
}

Db_Requeue_Counts db_requeue_failed_batch(DatabaseState& db, const Db_Async_Result& sync) {
  Db_Requeue_Counts counts;
  s64 sync_index = db.async_result_read - 1;
  if (sync.batch_query_count <= 0 || sync.batch_query_count > sync_index) {
    log_error(DB, "db pipeline batch retry metadata invalid id=% statements=% sync_index=%", sync.batch_id,
              sync.batch_query_count, sync_index);
    mark_tracker_failed(db);
    return counts;
  }
  s64 first = sync_index - sync.batch_query_count;
  for (s64 i = first; i < sync_index; ++i) {
    const Db_Async_Result& entry = db.async_results[static_cast<size_t>(i)];
    if (entry.kind != QUERY || entry.batch_id != sync.batch_id) {
      log_error(DB, "db pipeline batch retry metadata mismatch id=% index=% kind=% tracked_batch=%", sync.batch_id, i,
                entry_kind_name(entry.kind), entry.batch_id);
      mark_tracker_failed(db);
      return counts;
    }
  }
  const Db_Async_Result* first_unavailable = nullptr;
  for (s64 i = first; i < sync_index; ++i) {
    Db_Async_Result& entry = db.async_results[static_cast<size_t>(i)];
    if (db_requeue_pending_write(db, entry)) {
      ++counts.requeued;
    } else {
      ++counts.unavailable;
      if (!first_unavailable) first_unavailable = &entry;
    }
  }
  // A write that cannot be requeued belongs to an object that no longer exists: there is
  // nothing left to write, so the writer carries on.
  if (first_unavailable) {
    log_warning(DB, "db pipeline batch retry unavailable id=% count=% first=%.% object_id=%", sync.batch_id,
                counts.unavailable, first_unavailable->operation, first_unavailable->table,
                first_unavailable->object_id);
  }
  return counts;
}

bool db_requeue_pending_write(DatabaseState& db, Db_Async_Result& entry) {
  switch (entry.requeue) {
    case Db_Requeue_Mode::RULE: {
      const Db_Requeue_Rule& rule = db.requeue_rules[static_cast<size_t>(entry.requeue_rule)];
      if (entry.row_object_ids.empty()) return rule.requeue(rule.context, entry.object_id);
      // Rows of objects that are gone have nothing left to write; the others are written again.
      bool any = false;
      for (u64 id : entry.row_object_ids) any = rule.requeue(rule.context, id) || any;
      return any;
    }
    case Db_Requeue_Mode::VERBATIM: {
      if (!entry.retained) return false;
      if (entry.failed && ++entry.retained->failed_attempts >= DB_RETAINED_STATEMENT_MAX_FAILURES) {
        log_error(DB, "db pipeline dropped %.% id=% after % failed attempts", entry.operation, entry.table,
                  entry.object_id, entry.retained->failed_attempts);
        entry.retained.reset();
        entry.requeue = Db_Requeue_Mode::NONE;
        return false;
      }
      entry.retained->operation = entry.operation;
      entry.retained->table = entry.table;
      entry.retained->object_id = entry.object_id;
      entry.retained->expected = entry.expected;
      db.async_retry_statements.push_back(std::move(entry.retained));
      entry.requeue = Db_Requeue_Mode::NONE;
      return true;
    }
    case Db_Requeue_Mode::NONE: break;
  }
  return false;
}

bool db_async_drain(DatabaseState& db) {
  if (!db.async_active) return true;
  if (db.async_tracker_failed || db.stalled) return false;
  if (!db_async_sync_frame(db)) return false;
  f64 waited_from = seconds_since_init();
  f64 wait_end = db_reply_wait_end(db, waited_from);
  while (unread_entries(db) > 0) {
    if (wait_end > 0 && seconds_since_init() >= wait_end) {
      db.stalled = true;
      log_error(DB, "Database connection stalled: PostgreSQL sent no reply for % ms while % results were pending; "
                "the connection is given up.", perf_elapsed_ms(waited_from), unread_entries(db));
      return false;
    }
    db_async_pump(db);
    if (db.async_tracker_failed) return false;
    if (unread_entries(db) <= 0) break;
    // A lost connection never answers; waiting for it would hold the frame forever.
    if (PQstatus(db.connection) == CONNECTION_BAD) return false;
    int flushed = PQflush(db.connection);
    if (flushed < 0) return false;
    s64 deadline = db_pq_current_time_usec() + 100000;
    if (db_pq_socket_poll(PQsocket(db.connection), true, flushed == 1, deadline) < 0 && errno != EINTR) {
      log_error(DB, "db pipeline socket poll failed: %", std::strerror(errno));
      return false;
    }
  }
  return true;
}

bool db_sync_barrier_begin(DatabaseState& db, std::string_view reason) {
  if (!db.async_active) return true;
  f64 started = db_log_begin();
  db_round_trip_begin(db, reason);
  s64 pending = unread_entries(db) + db.async_sent_since_sync;
  if (!db_async_drain(db)) {
    db_round_trip_end(db);
    return false;
  }
  if (PQexitPipelineMode(db.connection) == 0) {
    log_error(DB, "Could not leave libpq pipeline mode: %", PQerrorMessage(db.connection));
    db_round_trip_end(db);
    return false;
  }
  db.async_active = false;
  f64 elapsed_ms = db_elapsed_ms(started);
  if (elapsed_ms >= DB_SLOW_LOG_MS) {
    log_warning(DB, "Slow database barrier reason=\"%\" elapsed_ms=% pending=%", reason, elapsed_ms, pending);
  }
  return true;
}

bool db_sync_barrier_end(DatabaseState& db) { return db_async_start(db); }

bool db_async_shutdown(DatabaseState& db) {
  if (!db.async_active) return true;
  f64 started = db_log_begin();
  log_info(DB, "db pipeline shutdown drain begin pending_results=% unsynced=%", unread_entries(db),
           db.async_sent_since_sync);
  bool ok = db_sync_barrier_begin(db, "shutdown");
  if (ok) log_info(DB, "db pipeline shutdown drain complete elapsed_ms=%", db_elapsed_ms(started));
  return ok;
}

void db_add_requeue_rule(DatabaseState& db, std::string_view operation, std::string_view table, Db_Requeue_Fn fn,
                         void* context) {
  for (Db_Requeue_Rule& rule : db.requeue_rules) {
    if (rule.operation == operation && rule.table == table) {
      rule.requeue = fn;
      rule.context = context;
      return;
    }
  }
  db.requeue_rules.push_back({std::string(operation), std::string(table), fn, context});
}

void db_add_batch_listener(DatabaseState& db, Db_Batch_Settled_Fn fn, void* context) {
  for (const Db_Batch_Listener& listener : db.batch_listeners) {
    if (listener.settled == fn && listener.context == context) return;
  }
  db.batch_listeners.push_back({fn, context});
}

u64 db_async_batch_mark(const DatabaseState& db) { return db.async_next_batch_id; }

bool db_async_answered_before(const DatabaseState& db, u64 mark) {
  if (!db.async_active) return true;
  if (db.async_tracker_failed) return false;
  if (db.async_sent_since_sync > 0 && db.async_current_batch_id < mark) return false;  // not yet synced
  for (size_t i = static_cast<size_t>(db.async_result_read); i < db.async_results.size(); i++) {
    if (db.async_results[i].batch_id < mark) return false;
  }
  return true;
}
