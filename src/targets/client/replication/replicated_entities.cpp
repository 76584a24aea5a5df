// Replicated creatures (see replicated_entities.h). Main thread only.
#include "targets/client/replication/replicated_entities.h"

#include <new>
#include <type_traits>

#include "engine/log/log.h"
#include "game/item/item_pool.h"
#include "game/presentation/object_presentation.h"
#include "game/world/coordinates.h"
#include "generated/records_wire.h"
#include "networking/packet/packet.h"
#include "targets/client/replication/client_world.h"
#include "targets/client/replication/replicated_members.h"
#include "targets/client/replication/replication_reads.h"

namespace {

bool is_destroyed(const Entity& entity) { return has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED); }

// Verbose: one line per creature that comes into view, ten thousand of them on a busy world.
template <typename Kind>
void log_entity_init(const Kind& record) {
  log_verbose(Log_Subsystem::NETWORK, "[Client Entity] init: type=% id=% owner=% p=%", type_of<Kind>()->name,
              static_cast<u64>(record.entity.id), static_cast<u64>(record.entity.owner_id), record.entity.p);
}

// A received record made into one the store keeps: its own strings, an empty slot list on the
// heap and the kind's presentation.
template <typename Kind>
Kind new_client_record(const Kind& received) {
  Kind record = received;
  own_replicated_strings(replicated_members_of<Kind>(), &record);
  record.entity.item_slots = ItemSlotStorage{};
  record.entity.item_slots.slots.allocator = heap_allocator();
  init_entity_presentation(record);
  return record;
}

// Reads one record of the kind with its declared defaults. The kind byte decides the record's
// kind: a kind reference inside the record that names another one is not believed, so a stored
// record's `entity_type` always matches the array it is in.
template <typename Kind>
bool read_entity_record(Packet& packet, Kind* record) {
  read_replicated_record(packet, record);
  record->entity.entity_type = type_of<Kind>();
  return !packet.failed;
}

template <typename Kind>
bool materialize_from_packet(Packet& packet) {
  Kind record;
  return read_entity_record(packet, &record) && materialize_entity(record);
}

// One decoded UPDATE record waiting to be applied: the records of a message are read a few
// ahead of the one applied, and each one's index entry and then its stored record are loaded
// into the cache meanwhile, so a burst of updates does not wait on memory once per record.
constexpr s64 UPDATE_LOOKAHEAD = 16;
constexpr s64 RECORD_PREFETCH_DISTANCE = UPDATE_LOOKAHEAD / 2;

#define QUORLS_ENTITY_SIZE(Kind, name) sizeof(Kind),
constexpr size_t entity_record_sizes[] = {QUORLS_KINDS_ENTITY(QUORLS_ENTITY_SIZE)};
#undef QUORLS_ENTITY_SIZE
constexpr size_t largest_entity_record() {
  size_t largest = 0;
  for (size_t size : entity_record_sizes) largest = size > largest ? size : largest;
  return largest;
}

struct Pending_Update {
  void (*apply)(const void* record) = nullptr;
  u64 id = 0;
  alignas(16) unsigned char record[largest_entity_record()];
};

template <typename Kind>
void apply_pending(const void* bytes) {
  const Kind& record = *static_cast<const Kind*>(bytes);
  if (!apply_replicated_entity_update(record)) {
    log_warning(Log_Subsystem::NETWORK, "Trying to update an uninitialized entity id=% type=%.",
                static_cast<u64>(record.entity.id), type_of<Kind>()->name);
  }
}

// Reads one record of the kind into the pending slot; false when the packet failed.
template <typename Kind>
bool read_pending(Packet& packet, Pending_Update* pending) {
  static_assert(alignof(Kind) <= 16 && std::is_trivially_destructible_v<Kind>);
  Kind* record = new (pending->record) Kind();
  if (!read_entity_record(packet, record)) return false;
  pending->apply = &apply_pending<Kind>;
  pending->id = static_cast<u64>(record->entity.id);
  return true;
}

using Pending_Reader = bool (*)(Packet&, Pending_Update*);
// Indexed by the ENTITY_TYPE byte; null for NONE.
#define QUORLS_PENDING_READER(Kind, name) &read_pending<Kind>,
constexpr Pending_Reader pending_readers[] = {nullptr, QUORLS_KINDS_ENTITY(QUORLS_PENDING_READER)};
#undef QUORLS_PENDING_READER

using Packet_Step = bool (*)(Packet&);
// Indexed by the ENTITY_TYPE byte; null for NONE.
#define QUORLS_MATERIALIZE_STEP(Kind, name) &materialize_from_packet<Kind>,
constexpr Packet_Step materialize_steps[] = {nullptr, QUORLS_KINDS_ENTITY(QUORLS_MATERIALIZE_STEP)};
#undef QUORLS_MATERIALIZE_STEP
constexpr u8 ENTITY_KIND_LIMIT = sizeof(pending_readers) / sizeof(pending_readers[0]);

}  // namespace

template <typename Kind>
bool init_entity_presentation(Kind& record) {
  init_presentation(record);
  return true;
}

template <typename Kind>
bool materialize_entity(const Kind& received) {
  const Replicated_Members& members = replicated_members_of<Kind>();
  Kind* stored = find_client_entity_of_kind<Kind>(static_cast<u64>(received.entity.id));
  if (stored && !is_destroyed(stored->entity)) {
    assign_replicated_members(members, stored, &received);
    return true;
  }
  Kind record = new_client_record(received);
  if (stored) {
    // A DESTROYED record of the kind is replaced where it is, so that the id names one record
    // and later updates reach the new one. Stacks it still holds keep their slots.
    record.entity.item_slots = stored->entity.item_slots;
    release_replicated_strings(members, stored);
    *stored = record;
  } else {
    entity_storage_add(client_entity_storage, record);
  }
  log_entity_init(record);
  return true;
}

template <typename Kind>
bool apply_replicated_entity_update(const Kind& received) {
  Kind* stored = find_client_entity_of_kind<Kind>(static_cast<u64>(received.entity.id));
  if (!stored || is_destroyed(stored->entity)) return false;
  assign_replicated_members(replicated_members_of<Kind>(), stored, &received);
  return true;
}

#define QUORLS_INSTANTIATE_ENTITY_REPLICATION(Kind, name)    \
  template bool materialize_entity<Kind>(const Kind&);       \
  template bool apply_replicated_entity_update<Kind>(const Kind&); \
  template bool init_entity_presentation<Kind>(Kind&);
QUORLS_KINDS_ENTITY(QUORLS_INSTANTIATE_ENTITY_REPLICATION)
#undef QUORLS_INSTANTIATE_ENTITY_REPLICATION

bool materialize_replicated_entity(ENTITY_TYPE kind, Packet& packet) {
  const u8 byte = static_cast<u8>(kind);
  if (byte == 0 || byte >= ENTITY_KIND_LIMIT) return false;
  return materialize_steps[byte](packet);
}

void handle_replication_init_entity(Packet& packet) {
  u8 kind = 0;
  if (!pr_plain(packet, &kind)) return;
  materialize_replicated_entity(static_cast<ENTITY_TYPE>(kind), packet);
}

void handle_replication_update_entity(Packet& packet) {
  // Records are applied in message order; a record that does not read ends the message after
  // the ones before it are applied.
  Pending_Update pending[UPDATE_LOOKAHEAD];
  s64 read = 0;
  s64 applied = 0;
  while (packet_remaining(packet) > 0) {
    u8 kind = 0;
    if (!pr_plain(packet, &kind)) break;
    if (kind == 0 || kind >= ENTITY_KIND_LIMIT) {
      packet_fail(packet);
      break;
    }
    if (read - applied == UPDATE_LOOKAHEAD) {
      const Pending_Update& oldest = pending[applied++ % UPDATE_LOOKAHEAD];
      oldest.apply(oldest.record);
    }
    Pending_Update& next = pending[read % UPDATE_LOOKAHEAD];
    if (!pending_readers[kind](packet, &next)) break;
    prefetch_entity_index(client_entity_storage, next.id);
    read++;
    if (read - applied > RECORD_PREFETCH_DISTANCE) {
      prefetch_indexed_entity(client_entity_storage, pending[(read - 1 - RECORD_PREFETCH_DISTANCE) % UPDATE_LOOKAHEAD].id);
    }
  }
  while (applied < read) {
    const Pending_Update& oldest = pending[applied++ % UPDATE_LOOKAHEAD];
    oldest.apply(oldest.record);
  }
}

void handle_replication_destroy_entity(Packet& packet) {
  u8 kind = 0;
  u64 id = 0;
  pr_plain(packet, &kind);
  pr_plain(packet, &id);
  if (packet.failed) {
    log_warning(Log_Subsystem::NETWORK, "Dropping malformed ENTITY destroy.");
    return;
  }
  if (Entity* entity = find_entity_in_storage(client_entity_storage, id)) {
    // Its stacks leave the pool first, so no placement names a creature that is gone.
    Array<ItemSlot>& slots = entity->item_slots.slots;
    while (slots.count > 0) {
      if (!remove_item_from_owner(slots[slots.count - 1].stack_id)) slots.count--;
    }
    release_client_entity(*entity);
  }
  if (!remove_entity_from_storage(client_entity_storage, id)) {
    log_warning(Log_Subsystem::NETWORK, "ENTITY destroy ignored: id=% type=% not found.", id,
                entity_type_name(static_cast<ENTITY_TYPE>(kind)).view());
  }
}
