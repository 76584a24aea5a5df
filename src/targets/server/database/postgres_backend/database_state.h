#pragma once
// The database handle record and the result records shared by every store operation.
// State: a DatabaseState and its connection belong to one thread (the main state to the main
// thread, each chunk-generation worker's state to its worker); only dirty_queue_mutex and the
// dirty queues and delete retry lists it guards are touched from other threads.
#include <libpq-fe.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base.h"
#include "engine/hash_table.h"
#include "engine/log/log.h"
#include "engine/log/log_throttle.h"
#include "engine/type_info.h"
#include "generated/records.h"

// The log section of everything the store and the server's store-facing code report.
constexpr u32 DB = Log_Subsystem::DATABASE;

// A kind as the registries see it: the record descriptor of the kind's class. The no-kind value
// is the descriptor of the empty record `Empty` (db_no_kind()).
using Db_Kind = const Type_Info*;

template <typename T>
struct Db_Result {
  bool ok = false;
  T value{};
  std::string error;
};

template <typename T>
struct Db_List_Result {
  bool ok = false;
  std::vector<T> rows;
  std::string error;
};

enum Db_Async_Result_Kind : u8 { QUERY = 0, SYNC = 1 };

// What the writer does with a statement of a rolled-back batch (see db_requeue_pending_write).
enum class Db_Requeue_Mode : u8 {
  NONE = 0,      // nothing can write it again: the batch's rollback loses it
  RULE = 1,      // a requeue rule asks the owner of the object to write it again
  VERBATIM = 2,  // the entry keeps a copy of the statement and sends it again
};

// A statement kept for a verbatim re-send: the text and the parameter values in one buffer,
// with the labels it was sent under.
struct Db_Retained_Param {
  u32 type = 0;
  s32 offset = -1;  // -1 for an SQL NULL, else the value's offset in buffer
  s32 length = 0;
  s32 format = 0;
};
struct Db_Retained_Statement {
  std::string buffer;  // statement text, then each parameter value, each NUL-terminated
  std::vector<Db_Retained_Param> params;
  s32 result_format = 0;
  const char* operation = "";
  const char* table = "";
  u64 object_id = 0;
  ExecStatusType expected = PGRES_COMMAND_OK;
  s32 failed_attempts = 0;  // rollbacks that this statement itself caused
};

// A kept statement that has caused this many rollbacks is dropped: the same bytes keep failing
// the same way, and every batch that carries it would roll back with it.
constexpr s32 DB_RETAINED_STATEMENT_MAX_FAILURES = 5;

// One tracked pipeline entry: a statement, or the sync that closes a batch.
struct Db_Async_Result {
  Db_Async_Result_Kind kind = QUERY;
  u64 batch_id = 0;
  s64 sequence = 0;
  const char* operation = "";  // static labels: entries refer to them without copying
  const char* table = "";
  u64 object_id = 0;  // the first row's object for a statement that writes several
  std::vector<u64> row_object_ids;  // every row's object, for a statement that writes several
  ExecStatusType expected = PGRES_EMPTY_QUERY;
  s64 batch_query_count = 0;
  f64 batch_started = 0;
  bool failed = false;  // this statement's own error aborted its batch
  Db_Requeue_Mode requeue = Db_Requeue_Mode::NONE;
  s32 requeue_rule = -1;  // index into DatabaseState::requeue_rules for RULE
  std::unique_ptr<Db_Retained_Statement> retained;  // for VERBATIM
};

// Asks the owner of an object to write it again at the next frame flush. Returns false when the
// object no longer exists (nothing is left to write).
using Db_Requeue_Fn = bool (*)(void* context, u64 object_id);

struct Db_Requeue_Rule {
  std::string operation;
  std::string table;
  Db_Requeue_Fn requeue = nullptr;
  void* context = nullptr;
};

// Told when a frame batch has settled: committed, or rolled back (after its writes were
// requeued). For state that may only follow what the store really holds.
using Db_Batch_Settled_Fn = void (*)(void* context, u64 batch_id, bool committed);
struct Db_Batch_Listener {
  Db_Batch_Settled_Fn settled = nullptr;
  void* context = nullptr;
};

// A change to the exchange caches that waits for the batch holding its write to commit.
enum class Db_Exchange_Cache_Op : u8 { WRITE_BID, WRITE_ASK, DELETE_BID, DELETE_ASK, CREATE_TRANSACTION };
struct Db_Exchange_Cache_Change {
  u64 batch_id = 0;
  Db_Exchange_Cache_Op op = Db_Exchange_Cache_Op::WRITE_BID;
  u64 id = 0;  // the order or transaction
  Cached_Bid_Order bid;  // the row written, for WRITE_BID
  Cached_Ask_Order ask;  // for WRITE_ASK
  Cached_Transaction transaction;  // for CREATE_TRANSACTION
};

// A statement prepared by name on one session, and how often it has run there.
struct Db_Prepared_Statement {
  std::string name;
  u64 runs = 0;
  bool prepared = false;
};

// Synchronous round trips on one connection, by label: each barrier under its reason, and each
// statement run outside a barrier under DB_ROUND_TRIP_UNBARRIERED. A fixed table of copied labels,
// so counting costs no allocation; labels past the table's size are only counted in `overflow`.
constexpr s32 DB_ROUND_TRIP_LABELS = 32;
constexpr s32 DB_ROUND_TRIP_LABEL_CHARS = 63;
constexpr std::string_view DB_ROUND_TRIP_UNBARRIERED = "statement outside a barrier";
struct Db_Round_Trip_Label {
  char label[DB_ROUND_TRIP_LABEL_CHARS + 1] = {};
  s64 count = 0;       // barriers (or unbarriered statements) under this label
  s64 statements = 0;  // synchronous statements run inside them
  f64 total_ms = 0;
  f64 max_ms = 0;
};
struct Db_Round_Trips {
  Db_Round_Trip_Label labels[DB_ROUND_TRIP_LABELS];
  s32 used = 0;
  s64 overflow = 0;
  s32 open = -1;  // the label of the barrier being timed, -1 when none is open
  f64 open_started = 0;
};

// Rows that fenced writes of one table left unwritten (see database_fenced_writes.h).
struct Db_Fenced_Refusals {
  const char* table = "";  // a static label
  s64 total = 0;
  s64 unreported = 0;  // since the last frame's report
};

using Db_Kind_Name_To_Id = Hash_Table<std::string, s64>;
using Db_Kind_Id_To_Kind = Hash_Table<s64, Db_Kind>;

struct DatabaseState {
  PGconn* connection = nullptr;

  // No wait for the server's reply lasts past this moment (seconds_since_init; 0: no limit),
  // except that a wait begun late still gets DB_MIN_REPLY_WAIT_SECONDS. A wait that runs out
  // marks the connection stalled: nothing more is sent on it, every later statement fails at
  // once, and db_disconnect closes it without waiting.
  f64 reply_deadline = 0;
  bool stalled = false;
  // The writer's error lines that can repeat every frame while the connection is down.
  Log_Throttle error_lines;
  // Per creature whose hand-off the recovery left frozen: its failures in a row, which space
  // out its repeated line.
  Hash_Table<u64, u64> handoff_recovery_failures;

  bool async_active = false;
  bool async_flushing = false;
  s64 async_sent_since_sync = 0;
  bool async_batch_aborted = false;
  bool async_tracker_failed = false;
  std::vector<Db_Async_Result> async_results;
  s64 async_result_read = 0;
  u64 async_next_batch_id = 1;
  u64 async_current_batch_id = 0;
  f64 async_batch_started = 0;
  u32 async_owner_thread = 0;
  bool async_owner_thread_set = false;

  Db_Round_Trips round_trips;
  std::vector<Db_Fenced_Refusals> fenced_refusals;
  // Stored item rows a chunk read set aside because they contradict the rest of the world.
  s64 items_quarantined = 0;

  // Requeue rules by (operation, table), installed by the owners of the objects, and the
  // statements of rolled-back batches waiting to be sent again.
  std::vector<Db_Requeue_Rule> requeue_rules;
  std::vector<std::unique_ptr<Db_Retained_Statement>> async_retry_statements;
  std::vector<Db_Batch_Listener> batch_listeners;

  Db_Kind_Name_To_Id entity_type_to_id;
  Db_Kind_Id_To_Kind entity_id_to_entity_type;
  bool entity_types_loaded = false;
  Db_Kind_Name_To_Id block_type_to_id;
  Db_Kind_Id_To_Kind block_id_to_block_type;
  bool block_types_loaded = false;
  Db_Kind_Name_To_Id item_type_to_id;
  Db_Kind_Id_To_Kind item_id_to_item_type;
  bool item_types_loaded = false;
  Db_Kind_Name_To_Id task_type_to_id;
  Db_Kind_Id_To_Kind task_id_to_task_type;
  bool task_types_loaded = false;

  // Every stored order and trade row, filled by the start-up load and kept in step with each
  // committed write; the per-exchange reads answer from them while orders_loaded is set.
  std::vector<Cached_Bid_Order> bid_orders;
  std::vector<Cached_Ask_Order> ask_orders;
  std::vector<Cached_Transaction> transactions;
  bool orders_loaded = false;
  // Cache changes of exchange writes still in the pipeline, in the order they were sent.
  std::vector<Db_Exchange_Cache_Change> exchange_cache_changes_in_flight;

  // The statements prepared on this connection's session; emptied when it closes.
  std::vector<Db_Prepared_Statement> prepared_statements;

  std::vector<u64> dirty_tasks;
  std::vector<u64> dirty_entities;
  std::vector<u64> dirty_items;
  std::vector<u64> dirty_blocks;
  // Task and entity ids whose row delete must be sent again; each id at most once.
  std::vector<u64> task_persistence_delete_retries;
  std::vector<u64> entity_persistence_delete_retries;
  // Guards the four dirty queues and the two delete retry lists; nothing else is locked or
  // waited on while it is held.
  std::mutex dirty_queue_mutex;

  DatabaseState();
  ~DatabaseState();
  DatabaseState(const DatabaseState&) = delete;
  DatabaseState& operator=(const DatabaseState&) = delete;
};

// Slow-operation threshold of every timed operation and barrier.
constexpr f64 DB_SLOW_LOG_MS = 1000.0;
