#pragma once
// The main connection's nonblocking pipelined writer: frame batches closed by one sync each,
// results read without blocking and matched to tracked entries, synchronous barriers, and the
// requeue of every write of a rolled-back batch. State: main thread only; every start, send,
// sync and pump checks the caller's thread and refuses any other.
#include <string_view>
#include <vector>

#include "targets/server/database/postgres_backend/database_state.h"
#include "targets/server/database/postgres_backend/database_statements.h"

bool db_async_start(DatabaseState& db);
bool db_async_send_params(DatabaseState& db, const char* operation, const char* table, u64 object_id,
                          std::string_view statement, s32 nparams, const Oid* types, const char* const* values,
                          const s32* lengths, const s32* formats, s32 result_format, ExecStatusType expected);
// One statement that writes the rows of several objects (see database_row_batch.h); its entry
// stands for all of them when a rolled-back batch is requeued.
bool db_async_send_rows(DatabaseState& db, const char* operation, const char* table, std::vector<u64> object_ids,
                        std::string_view statement, s32 nparams, const Oid* types, const char* const* values,
                        const s32* lengths, const s32* formats, ExecStatusType expected);
// Through the pipeline when it is active (ok means queued), synchronously otherwise.
Db_Check db_send_or_exec_params(DatabaseState& db, std::string_view statement, s32 nparams, const Oid* types,
                                const char* const* values, const s32* lengths, const s32* binaries, const char* op,
                                const char* table, u64 object_id);
bool db_async_sync_frame(DatabaseState& db);
void db_async_pump(DatabaseState& db);
bool db_async_drain(DatabaseState& db);
bool db_sync_barrier_begin(DatabaseState& db, std::string_view reason);
bool db_sync_barrier_end(DatabaseState& db);
bool db_async_shutdown(DatabaseState& db);
// A mark of the writer's progress: every batch opened from now on has an id at least this one.
u64 db_async_batch_mark(const DatabaseState& db);
// Every batch opened before the mark was taken has been answered (committed or rolled back and
// requeued); also true while the pipeline is off. Reads only what a pump already read.
bool db_async_answered_before(const DatabaseState& db, u64 mark);

// Internal steps, visible for the tests.
bool db_async_on_owner_thread(DatabaseState& db, const char* operation);
void db_async_handle_result(DatabaseState& db, PGresult* result);
void db_async_compact_results(DatabaseState& db);
struct Db_Requeue_Counts {
  s64 requeued = 0;
  s64 unavailable = 0;
};
Db_Requeue_Counts db_requeue_failed_batch(DatabaseState& db, const Db_Async_Result& sync);
bool db_requeue_pending_write(DatabaseState& db, Db_Async_Result& entry);

// A stable small index of the calling thread (1, 2, ... in order of first use).
u32 db_current_thread_index();

// Requeue rules. A write whose (operation, table) has a rule is requeued by asking the object's
// owner to write the object again, with its state at the next flush; every other write is kept
// as sent and sent again, ahead of the next frame's writes.
void db_add_requeue_rule(DatabaseState& db, std::string_view operation, std::string_view table, Db_Requeue_Fn fn,
                         void* context);
// Batch listeners: each is told once per settled frame batch, in the order they were added.
// Adding the same listener again changes nothing.
void db_add_batch_listener(DatabaseState& db, Db_Batch_Settled_Fn fn, void* context);
