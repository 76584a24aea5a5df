// State: none.
#include "networking/messages.h"

// Reads a message's type byte without judging its value, and appends the replication header in a
// single write.
bool read_message_header_checked(Packet& packet, PACKET_TYPE* type) { return packet_read_checked(packet, type); }

void packet_begin_replication(Packet& packet, REPLICATION_TYPE replication, OBJECT_TYPE object) {
  u8 header[3] = {u8(PACKET_TYPE::REPLICATION), u8(replication), u8(object)};
  pw_bytes(packet, header, 3);
}
