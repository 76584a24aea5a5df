// Creature, item stack, stockpile and player records to their audiences (see replication_send.h).
// Main thread only.
#include "engine/log/log.h"
#include "game/item/item_pool.h"
#include "generated/records_wire.h"
#include "networking/messages.h"
#include "networking/packet/packet.h"
#include "targets/server/adapters/replication/replication_audience.h"
#include "targets/server/adapters/replication/replication_send.h"
#include "targets/server/fault_injection.h"

namespace replication_send_entities {

// Writes creature, item, stockpile and player records into packets and chooses a route for each.
// Initial creature, item and stockpile records go straight to a given peer or the relay, and
// otherwise to the subscribers of the chunk they lie in. Items differ in that a stack held by a
// creature follows that creature's audience, and in that sending one needs both the stack and its
// slot. Players have no chunk route: they go to one peer or to everybody. Functions taking a plain
// Entity find the concrete kind first, then call the typed templates.
u8 entity_kind_byte(const Entity& creature) { return u8(entity_type_to_index(creature.entity_type)); }

// A peer, or the relay of a snapshot made for another node, takes the message directly.
bool addressed_directly(Socket_Peer* peer) { return peer || replication_send_context.client_chunk_relay; }

// A creature's stack goes to the creature's subscribers, or to everyone when none can see it;
// any other stack to the subscribers of its tile's chunk.
void send_item_to_audience(const Packet& packet, const ItemStack& stack, const ItemSlot& slot) {
  // Starts out empty, and its kind is read only when the lookup succeeded, so a stack without an
  // owner falls through to the chunk route.
  ItemOwner owner{};
  const bool found = get_item_owner(stack.id, &owner);
  if (found && owner.kind == OWNER_KIND::ENTITY) {
    if (!packet_send_to_entity_owner_subscribers(packet, owner)) packet_broadcast(packet);
    return;
  }
  // Stacks with no owner and stacks whose owner is not a creature both end here, so slot.pos must
  // be a usable tile for them.
  packet_send_to_chunk_subscribers(packet, replication_tile_chunk(slot.pos));
}

}  // namespace replication_send_entities

// Body shared by UPSERT and UPDATE: the stack first, then its slot. The caller has already begun
// the packet.
void write_item_replication_body(Packet& packet, const ItemStack& stack, const ItemSlot& slot) {
  wire_write(packet, stack);
  // A copy, because the next step may clear the owner's key and the stored slot must keep it. A
  // slot owned by simulation unit 7 goes out with the same owner kind and key 0, while the server
  // still holds 7.
  ItemSlot sent = slot;
  if (sent.owner.kind == OWNER_KIND::SIMULATION_UNIT) sent.owner.key = 0;
  wire_write(packet, sent);
}

// Writes the kind byte and record without a header, so the caller begins the packet, as
// send_replication_init_entity does. The byte comes from Kind, which must therefore be the
// creature's real type.
template <typename Kind>
void write_entity_update_entry(Packet& packet, const Kind& creature) {
  packet_write(packet, u8(entity_type_to_index(type_of<Kind>())));
  if (server_faults_drop_replicated_creature_health()) {
    Kind sent = creature;  // a test's fault: the member left unset, as a forgetful sender would
    // Only the copy loses its health; the live creature is untouched.
    sent.entity.health = 0;
    wire_write(packet, sent);
    return;
  }
  wire_write(packet, creature);
}

// The result depends on the route: for a direct send it is what server_send_packet returns, for
// the chunk route it is true only if at least one subscriber was reached. False can thus simply
// mean that nobody is subscribed to the chunk.
template <typename Kind>
bool send_replication_init_entity(const Kind& creature, Socket_Peer* peer) {
  Packet packet;
  packet_begin_replication(packet, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::ENTITY);
  write_entity_update_entry(packet, creature);
  if (replication_send_entities::addressed_directly(peer)) return server_send_packet(peer, &packet, 0);
  return packet_send_to_chunk_subscribers(packet, world_to_chunk(creature.entity.p)) > 0;
}

#define QUORLS_INSTANTIATE_ENTITY_SENDERS(Kind, name)                                  \
  template void write_entity_update_entry<Kind>(Packet & packet, const Kind& creature); \
  template bool send_replication_init_entity<Kind>(const Kind& creature, Socket_Peer* peer);
// Instantiates both templates for each listed creature kind, which lets other files call them
// although the bodies are here.
QUORLS_KINDS_ENTITY(QUORLS_INSTANTIATE_ENTITY_SENDERS)
#undef QUORLS_INSTANTIATE_ENTITY_SENDERS

bool send_replication_init_entity_of_kind(const Entity& creature, Socket_Peer* peer) {
#define QUORLS_INIT_ENTITY_OF_KIND(Kind, name) \
  if (creature.entity_type == type_of<Kind>()) \
    return send_replication_init_entity(reinterpret_cast<const Kind&>(creature), peer);
  // Tests the kinds in turn and casts on a match, which relies on Entity being the first member of
  // each kind's record. A creature of no listed kind sends nothing and returns false.
  QUORLS_KINDS_ENTITY(QUORLS_INIT_ENTITY_OF_KIND)
#undef QUORLS_INIT_ENTITY_OF_KIND
  return false;
}

// Sends only kind byte and id. The position is still read to find the audience, so call this
// before the creature is freed or moved away.
void send_replication_destroy_entity(const Entity* creature) {
  if (!creature) return;
  Packet packet;
  packet_begin_replication(packet, REPLICATION_TYPE::DESTROY, OBJECT_TYPE::ENTITY);
  packet_write(packet, replication_send_entities::entity_kind_byte(*creature));
  // The cast fixes the id at 8 bytes on the wire, whatever the member's own type.
  packet_write(packet, u64(creature->id));
  packet_send_to_chunk_subscribers(packet, world_to_chunk(creature->p));
}

// Fails with a warning, and sends nothing, when the stack is null or has no slot. Otherwise it
// returns true whatever became of the send, unlike the creature version.
bool send_replication_init_item(const ItemStack* stack, Socket_Peer* peer) {
  if (!stack) {
    log_warning(Log_Subsystem::ITEMS, "item.replication init failed: null stack");
    return false;
  }
  // The slot is part of the record and also gives the tile for the chunk route, so the stack
  // cannot be sent without it.
  const ItemSlot* slot = get_item_slot(stack->id);
  if (!slot) {
    log_warning(Log_Subsystem::ITEMS, "item.replication init failed: missing slot stack=% type=%", stack->id,
                item_type_to_index(stack->item_type));
    return false;
  }
  Packet packet;
  packet_begin_replication(packet, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::ITEM);
  write_item_replication_body(packet, *stack, *slot);
  if (replication_send_entities::addressed_directly(peer)) {
    server_send_packet(peer, &packet, 0);
  } else {
    replication_send_entities::send_item_to_audience(packet, *stack, *slot);
  }
  return true;
}

// Same body as the initial record, but it has no direct route: the audience follows from owner and
// slot even while the relay is set.
void send_replication_update_item(const ItemStack* stack) {
  if (!stack) {
    log_warning(Log_Subsystem::ITEMS, "item.replication update failed: null stack");
    return;
  }
  const ItemSlot* slot = get_item_slot(stack->id);
  if (!slot) {
    log_warning(Log_Subsystem::ITEMS, "item.replication update failed: missing slot stack=% type=%", stack->id,
                item_type_to_index(stack->item_type));
    return;
  }
  Packet packet;
  packet_begin_replication(packet, REPLICATION_TYPE::UPDATE, OBJECT_TYPE::ITEM);
  write_item_replication_body(packet, *stack, *slot);
  replication_send_entities::send_item_to_audience(packet, *stack, *slot);
}

void send_replication_destroy_item(const ItemStack* stack) {
  if (!stack) return;
  // The slot may be null here: the packet carries only the stack's id, and the slot merely helps
  // to find the audience.
  const ItemSlot* slot = get_item_slot_raw(stack->id);
  ItemOwner owner{};
  const bool owned = get_item_owner(stack->id, &owner);
  Packet packet;
  packet_begin_replication(packet, REPLICATION_TYPE::DESTROY, OBJECT_TYPE::ITEM);
  packet_write(packet, stack->id);
  if (owned && owner.kind == OWNER_KIND::ENTITY) {
    if (!packet_send_to_entity_owner_subscribers(packet, owner)) packet_broadcast(packet);
  } else if (slot) {
    packet_send_to_chunk_subscribers(packet, replication_tile_chunk(slot->pos));
  } else {
    // With neither an owning creature nor a slot there is no place to derive an audience from, so
    // everyone is told and no holder of the stack is left out.
    packet_broadcast(packet);
  }
}

// The members are written one by one, so this order is the wire format: id, owner, start x and y,
// end x and y. A reader has to follow any change made here.
void write_stockpile_replication_body(Packet& packet, const Stockpile& stockpile) {
  packet_write(packet, stockpile.id);
  packet_write(packet, stockpile.owner_id);
  packet_write(packet, stockpile.start.x);
  packet_write(packet, stockpile.start.y);
  packet_write(packet, stockpile.end.x);
  packet_write(packet, stockpile.end.y);
}

bool send_replication_init_stockpile(const Stockpile& stockpile, Socket_Peer* peer) {
  Packet packet;
  packet_begin_replication(packet, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::STOCKPILE);
  write_stockpile_replication_body(packet, stockpile);
  if (replication_send_entities::addressed_directly(peer)) return server_send_packet(peer, &packet, 0);
  // The start corner alone selects the chunk, also for a stockpile that reaches into a
  // neighbouring one. The result is true on this route even with no subscribers.
  packet_send_to_chunk_subscribers(packet, replication_tile_chunk(stockpile.start));
  return true;
}

void send_player_replication_upsert(Socket_Peer* peer, const Player& player) {
  // A null peer ends the call here, so this record does not take the relay route that the other
  // initial records have.
  if (!peer) return;
  Packet packet;
  packet_begin_replication(packet, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::PLAYER);
  wire_write(packet, player);
  server_send_packet(peer, &packet, 0);
}

// Same bytes as the single-peer version, sent to everyone in place of one connection.
void broadcast_player_replication_upsert(const Player& player) {
  Packet packet;
  packet_begin_replication(packet, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::PLAYER);
  wire_write(packet, player);
  packet_broadcast(packet);
}
