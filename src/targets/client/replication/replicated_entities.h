#pragma once
// Replicated creatures: the ENTITY handlers of REPLICATION messages, which upsert, update and
// remove cows, quorls, pigs and carts in client_entity_storage. Each handler gets the packet with
// the read head after the operation and object kind bytes. Main thread only.
#include "generated/records.h"

struct Packet;

void handle_replication_init_entity(Packet& packet);
void handle_replication_update_entity(Packet& packet);
void handle_replication_destroy_entity(Packet& packet);

// Reads one record of the kind (1..4) and materializes it; false for any other kind (nothing is
// read) or a record that does not read whole.
bool materialize_replicated_entity(ENTITY_TYPE kind, Packet& packet);

// Instantiated for Cow, Quorl, Pig and Cart.
// Upsert: a live stored record of the kind with the id takes the received members in place; a
// DESTROYED one of the kind is replaced in place by the received record (one record per id);
// otherwise the received record is stored as a new creature. Always true.
template <typename Kind>
bool materialize_entity(const Kind& received);
// Overwrites the live stored record of the kind with the id; false when there is none.
template <typename Kind>
bool apply_replicated_entity_update(const Kind& received);
// The kind's presentation defaults, on a record not yet stored.
template <typename Kind>
bool init_entity_presentation(Kind& record);
