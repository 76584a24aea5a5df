// Placeholders so this branch links before the creature and item replication land;
// those files provide every definition below and this file goes when they are merged.
#include "game/entity/entity_storage.h"
#include "generated/records.h"
#include "networking/packet/packet.h"
#include "targets/client/replication/replicated_stores.h"
#include "targets/client/replication/replication.h"

void handle_replication_init_entity(Packet&) {}     // provided by the entity replication
void handle_replication_update_entity(Packet&) {}   // provided by the entity replication
void handle_replication_destroy_entity(Packet&) {}  // provided by the entity replication

void handle_replication_init_item(Packet&) {}     // provided by the item replication
void handle_replication_update_item(Packet&) {}   // provided by the item replication
void handle_replication_destroy_item(Packet&) {}  // provided by the item replication

// Provided by the entity replication.
EntityStorage client_entity_storage;

// Provided by the entity replication: FROZEN quorls are returned, DESTROYED ones refused.
Quorl* get_quorl(u64 id) {
  Entity* entity = find_entity_in_storage(client_entity_storage, id);
  if (!entity || entity->entity_type != type_of<Quorl>()) return nullptr;
  if (has_flag(entity->lifecycle_state, ENTITY_STATE::DESTROYED)) return nullptr;
  return reinterpret_cast<Quorl*>(entity);
}
