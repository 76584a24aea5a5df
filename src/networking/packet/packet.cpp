// State: none; each packet belongs to the thread that uses it.
#include "networking/packet/packet.h"

#include "engine/memory.h"

// Holds the out-of-line codec pieces, which are the ones that allocate. Write buffers start and
// grow in temporary storage, while a string that is read gets its own copy from the current
// allocator and does not depend on the packet's buffer.
void init_packet_to_write(Packet& packet) { init_packet_to_write(packet, PACKET_INITIAL_CAPACITY); }

void init_packet_to_write(Packet& packet, s64 capacity) {
  if (capacity < PACKET_INITIAL_CAPACITY) capacity = PACKET_INITIAL_CAPACITY;
  packet.buffer = static_cast<u8*>(temporary_alloc(size_t(capacity), 16));
  packet.capacity = capacity;
}

void realloc_packet(Packet& packet) { realloc_packet(packet, packet.capacity > 0 ? packet.capacity : PACKET_INITIAL_CAPACITY); }

void realloc_packet(Packet& packet, s64 n) {
  s64 grown = packet.capacity + n;
  packet.buffer = static_cast<u8*>(temporary_realloc(packet.buffer, size_t(packet.capacity), size_t(grown), 16));
  packet.capacity = grown;
}

void packet_write(Packet& packet, const String& value) {
  pw_plain(packet, value.count);
  if (value.count > 0) pw_bytes(packet, value.data, value.count);
}

bool packet_read(Packet& packet, String* value) {
  s64 count = 0;
  bool ok = pr_plain(packet, &count);
  // The count is tested before the copy is allocated, so a false count costs no memory.
  if (ok && (count < 0 || count > PACKET_MAX_ELEMENT_COUNT || !packet_can_read(packet, count))) ok = packet_fail(packet);
  if (!ok) {
    *value = String{};
    return false;
  }
  *value = packet_copy_string(packet.buffer + packet.readhead, count);
  // pr_plain has already moved past the 8 count bytes; this skips the contents.
  packet.readhead += count;
  return true;
}

String packet_copy_string(const u8* bytes, s64 count) {
  // The extra byte holds the terminator, so an empty string also gets an allocation.
  u8* copy = static_cast<u8*>(current_alloc(size_t(count) + 1, 1));
  if (count > 0) std::memcpy(copy, bytes, size_t(count));
  copy[count] = 0;
  return String{count, copy};
}
