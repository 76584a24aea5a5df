/*
 * Builds creature, item stack and slot records with fixed defaults (owner 7, lifecycle NONE, one
 * Log), so a test states only the ids, positions and holders it depends on.
 */
#pragma once
// Creature records and stacks as the server sends them, for the creature and item tests.
#include "generated/records.h"
#include "networking/packet/packet.h"

inline Quorl make_quorl(u64 id, vec2 p, u64 owner = 7) {
  Quorl quorl;
  quorl.entity.id = entity_id{id};
  quorl.entity.owner_id = player_id{owner};
  quorl.entity.p = world_pos{p};
  quorl.entity.lifecycle_state = ENTITY_STATE::NONE;
  quorl.name = string_view_of("Ada");
  return quorl;
}

template <typename Kind>
Kind make_creature(u64 id, vec2 p = {16, 16}) {
  Kind creature;
  creature.entity.id = entity_id{id};
  creature.entity.owner_id = player_id{7};
  creature.entity.p = world_pos{p};
  creature.entity.lifecycle_state = ENTITY_STATE::NONE;
  return creature;
}

// One (kind byte, record) pair.
template <typename Kind>
void write_entity(Packet& packet, const Kind& creature) {
  // The byte comes from the template argument, not from the record's own entity_type, so a test
  // can make the two disagree.
  packet_write(packet, u8(entity_type_to_index(type_of<Kind>())));
  packet_write(packet, creature);
}

// owner_id is the owning player; which holder has the stack is told by the slot passed along with
// it.
inline ItemStack stack_of(u64 id, s64 count = 1, const Type_Info* type = &type_info_Log) {
  ItemStack stack;
  stack.id = id;
  stack.owner_id = 7;
  stack.item_type = type;
  stack.count = count;
  return stack;
}

inline ItemSlot slot_of(ItemOwner owner, vec2l pos = {3, 4}) {
  ItemSlot slot;
  slot.owner = owner;
  slot.pos = world_tile{pos};
  slot.state = ITEM_SLOT_STATE::OCCUPIED;
  return slot;
}
