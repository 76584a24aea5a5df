// Task records to every logged-in player of this node (see replication_send.h). Main thread only.
#include "game/model/task_manager.h"
#include "generated/records_wire.h"
#include "networking/messages.h"
#include "networking/packet/packet.h"
#include "targets/server/adapters/replication/replication_audience.h"
#include "targets/server/adapters/replication/replication_send.h"

namespace replication_send_tasks {

// Sends task records, either one task to one peer or changes to everyone. A packet holds the kind
// byte, read from the task's own task_type, and then the typed record; a destroy holds ids alone.
// The functions taking a plain Task compare its type with each listed kind and pass the cast
// record to the typed sender. Sending a task with its children alternates between these two
// layers, because a child's kind is known only at run time.
template <typename Kind>
void broadcast_task(REPLICATION_TYPE replication, const Kind& task) {
  Packet packet;
  packet_begin_replication(packet, replication, OBJECT_TYPE::TASK);
  packet_write(packet, u8(task_type_to_index(task.task.task_type)));
  wire_write(packet, task);
  packet_broadcast(packet);
}

// Writes the same layout as broadcast_task, so a receiver reads both alike. The result is that of
// the send.
template <typename Kind>
bool send_task_to_peer(const Kind& task, Socket_Peer* peer) {
  Packet packet;
  packet_begin_replication(packet, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::TASK);
  packet_write(packet, u8(task_type_to_index(task.task.task_type)));
  wire_write(packet, task);
  return server_send_packet(peer, &packet, 0);
}

}  // namespace replication_send_tasks

// Broadcasts this task alone; its children are neither visited nor sent.
template <typename Kind>
void send_replication_update_task(const Kind& task) {
  replication_send_tasks::broadcast_task(REPLICATION_TYPE::UPDATE, task);
}

template <typename Kind>
void send_replication_init_task_with_children(const Kind& task) {
  // Post-order: each child's whole subtree first, in the stored order; no visited set, as task
  // trees are acyclic.
  for (s64 i = 0; i < task.task.children.count; i++) {
    // Children are stored as ids. One that no longer resolves is skipped, and its siblings still
    // go out.
    const Task* child = get_task(u64(task.task.children[i]));
    // The result is ignored: a child of no listed kind is left out together with its subtree, and
    // the walk goes on.
    if (child) send_replication_init_task_with_children_of_kind(*child);
  }
  // Sent last, so the children's records are on their way before the parent that refers to them.
  // For a root with children A and B, where A has a child C, the order is C, A, B, root.
  replication_send_tasks::broadcast_task(REPLICATION_TYPE::UPSERT, task);
}

#define QUORLS_INSTANTIATE_TASK_SENDERS(Kind, name)                \
  template void send_replication_update_task<Kind>(const Kind&); \
  template void send_replication_init_task_with_children<Kind>(const Kind&);
// Instantiates the two public templates for each listed kind; the helpers in the namespace above
// are used only within this .cpp.
QUORLS_KINDS_TASK(QUORLS_INSTANTIATE_TASK_SENDERS)
#undef QUORLS_INSTANTIATE_TASK_SENDERS

bool send_replication_update_task_of_kind(const Task& task) {
#define QUORLS_UPDATE_TASK_OF_KIND(Kind, name)                           \
  if (task.task_type == type_of<Kind>()) {                               \
    send_replication_update_task(reinterpret_cast<const Kind&>(task)); \
    return true;                                                         \
  }
  // The cast is valid only while Task is the first member of each kind's record. True says that a
  // kind matched, not that anyone was connected to hear it.
  QUORLS_KINDS_TASK(QUORLS_UPDATE_TASK_OF_KIND)
#undef QUORLS_UPDATE_TASK_OF_KIND
  return false;
}

bool send_replication_init_task_with_children_of_kind(const Task& task) {
#define QUORLS_INIT_TASK_OF_KIND(Kind, name)                                         \
  if (task.task_type == type_of<Kind>()) {                                           \
    send_replication_init_task_with_children(reinterpret_cast<const Kind&>(task)); \
    return true;                                                                     \
  }
  // False means the task's kind is not listed, in which case its children are not sent either.
  QUORLS_KINDS_TASK(QUORLS_INIT_TASK_OF_KIND)
#undef QUORLS_INIT_TASK_OF_KIND
  return false;
}

// Takes plain values instead of a Task, so it can be called after the task has been removed. Both
// ids follow the kind byte, the assigned quorl's before the task's.
void send_replication_destroy_task(u64 assigned_quorl_id, const Type_Info* task_type, u64 task_id) {
  Packet packet;
  packet_begin_replication(packet, REPLICATION_TYPE::DESTROY, OBJECT_TYPE::TASK);
  packet_write(packet, u8(task_type_to_index(task_type)));  // 0 for a kind none of the nineteen
  packet_write(packet, assigned_quorl_id);
  packet_write(packet, task_id);
  packet_broadcast(packet);
}

// Sends the one task without its children, so a caller that wants a whole tree makes a call per
// task. False means either that no kind matched or that the send failed.
bool send_replication_init_task_of_kind(const Task& task, Socket_Peer* peer) {
#define QUORLS_INIT_ONE_TASK_OF_KIND(Kind, name) \
  if (task.task_type == type_of<Kind>())         \
    return replication_send_tasks::send_task_to_peer(reinterpret_cast<const Kind&>(task), peer);
  QUORLS_KINDS_TASK(QUORLS_INIT_ONE_TASK_OF_KIND)
#undef QUORLS_INIT_ONE_TASK_OF_KIND
  return false;
}
