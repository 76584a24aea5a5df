// Replicated tasks: the server's task records filed into the client's task storage, and the
// quorl freed when its task ends. Main thread only; no locks.
#include "game/model/task_storage.h"
#include "generated/records.h"
#include "networking/packet/packet.h"
#include "targets/client/replication/record_copies.h"
#include "targets/client/replication/replicated_stores.h"
#include "targets/client/replication/replication.h"
#include "targets/client/replication/replication_reads.h"

namespace {

// The stored record of the task's own kind, for releasing or replacing it whole.
template <typename Kind>
Kind& task_record(Task* task) {
  return *reinterpret_cast<Kind*>(task);
}

// Releases a stored task's copies through its kind's descriptor (the kind record embeds the
// task first, so the task's address is the record's).
void release_stored_task(Task* task) {
  if (task && task->task_type) release_record_copies(task->task_type, task);
}

template <typename Kind>
bool store_task(const Kind& record) {
  TaskStorage* storage = client_task_storage();
  if (!storage) return false;
  const u64 id = u64(record.task.id);
  // A task the server sends again replaces the stored one: a second record under the id could
  // be neither found nor removed.
  if (find_task_in_storage(*storage, id)) remove_replicated_task(id);
  Kind kept = record;
  keep_record_copies(kept);
  if (task_storage_add(*storage, kept)) return true;
  release_record_copies(kept);
  return false;
}

template <typename Kind>
bool apply_task_update(const Kind& record) {
  Task* stored = get_task(u64(record.task.id));
  if (!task_is<Kind>(stored)) return false;
  Kind& target = task_record<Kind>(stored);
  release_record_copies(target);
  target = record;
  keep_record_copies(target);
  return true;
}

using Task_Apply = bool (*)(Packet& packet);

// Reads one record of the kind from its declared defaults and applies it when it read whole.
template <typename Kind, bool UPSERT>
bool read_and_apply_task(Packet& packet) {
  Kind record;
  if (!read_replicated_record(packet, &record)) return false;
  // The kind byte decides the record's layout; the kind references inside the record travel
  // too and must not name another layout, or lookups and releases would read past the record.
  const Kind defaults;
  record.task.object.object_type = defaults.task.object.object_type;
  record.task.task_type = defaults.task.task_type;
  return UPSERT ? store_replicated_task(record) : apply_replicated_task_update(record);
}

// Index: TASK_TYPE number - 1.
#define QUORLS_TASK_UPSERT_ROW(Kind, name) read_and_apply_task<Kind, true>,
constexpr Task_Apply TASK_UPSERTS[] = {QUORLS_KINDS_TASK(QUORLS_TASK_UPSERT_ROW)};
#undef QUORLS_TASK_UPSERT_ROW
#define QUORLS_TASK_UPDATE_ROW(Kind, name) read_and_apply_task<Kind, false>,
constexpr Task_Apply TASK_UPDATES[] = {QUORLS_KINDS_TASK(QUORLS_TASK_UPDATE_ROW)};
#undef QUORLS_TASK_UPDATE_ROW
constexpr s64 TASK_KIND_COUNT = s64(sizeof(TASK_UPSERTS) / sizeof(TASK_UPSERTS[0]));

// A kind byte outside 1..19 ends the handler without reading on or marking the packet.
void read_task_record(Packet& packet, const Task_Apply* appliers) {
  u8 kind = 0;
  if (!packet_read(packet, &kind)) return;
  if (kind < 1 || kind > TASK_KIND_COUNT) return;
  appliers[kind - 1](packet);
}

}  // namespace

#define QUORLS_DEFINE_TASK_REPLICATION(Kind, name)                                              \
  bool store_replicated_task(const Kind& record) { return store_task(record); }              \
  bool apply_replicated_task_update(const Kind& record) { return apply_task_update(record); }
QUORLS_KINDS_TASK(QUORLS_DEFINE_TASK_REPLICATION)
#undef QUORLS_DEFINE_TASK_REPLICATION

bool remove_replicated_task(u64 id) {
  TaskStorage* storage = client_task_storage();
  if (!storage) return false;
  Task* stored = find_task_in_storage(*storage, id);
  if (!stored) return false;
  release_stored_task(stored);
  return remove_task_from_storage(*storage, id);
}

void reset_client_task_storage() {
  TaskStorage* storage = client_task_storage();
  if (!storage) return;
  for_each_stored_task(*storage, [](Task& task) { release_stored_task(&task); });
  reset_task_storage(*storage);
}

void handle_replication_init_task(Packet& packet) { read_task_record(packet, TASK_UPSERTS); }

void handle_replication_update_task(Packet& packet) { read_task_record(packet, TASK_UPDATES); }

void handle_replication_destroy_task(Packet& packet) {
  u8 kind = 0;  // not used: the id names the task
  u64 quorl_id = 0;
  u64 id = 0;
  packet_read(packet, &kind);
  packet_read(packet, &quorl_id);
  packet_read(packet, &id);
  // A cut record names no task and no quorl that can be trusted.
  if (packet.failed) return;
  if (quorl_id != 0) {
    // The client's copy only: the quorl's next entity record sets these again.
    if (Quorl* quorl = get_quorl(quorl_id)) {
      quorl->state = QUORL_STATE::IDLE;
      quorl->taskid = task_id{0};
      quorl->assigned = false;
    }
  }
  remove_replicated_task(id);
}
