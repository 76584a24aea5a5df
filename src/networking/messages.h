#pragma once
// Message headers: the first byte of every client-server message, and the three bytes that
// open a replication message. No state.
#include "generated/records.h"
#include "networking/packet/packet.h"

// Reads the message's first byte. Any value 0..255 is accepted; false only when it is missing.
bool read_message_header_checked(Packet& packet, PACKET_TYPE* type);

// Writes REPLICATION (8), the replication type and the object type; the record follows.
void packet_begin_replication(Packet& packet, REPLICATION_TYPE replication, OBJECT_TYPE object);
