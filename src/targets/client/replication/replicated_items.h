#pragma once
// Replicated item stacks: the ITEM handlers of REPLICATION messages. A record names the stack
// and the slot it now occupies, so a record for a known stack moves it there and replaces its
// contents. Each handler gets the packet with the read head after the operation and object
// kind bytes. Main thread only.
#include "generated/records.h"

struct Packet;

void handle_replication_init_item(Packet& packet);
void handle_replication_update_item(Packet& packet);
void handle_replication_destroy_item(Packet& packet);

// Upsert and move: a new stack is added to client_item_pool with its slot; a known one is filed
// into the slot's owner at the slot received (its old slot removed when that slot is still its
// own) and takes the received contents. False when the owner is not stored, a cart is full, or
// the stack's entry is inconsistent.
bool materialize_item(const ItemStack& stack, const ItemSlot& slot);
