#pragma once
// Packet: the growable byte buffer every message is built in and read from, and the raw codec
// pieces (bytes, strings, counted arrays, kind bytes) that the generated record codecs use.
// A packet belongs to the thread that builds or reads it; write buffers live in that thread's
// temporary storage until the end of the frame. Codec procedures never log, throw or free.
#include <cstring>
#include <type_traits>

#include "engine/array.h"
#include "engine/base.h"
#include "engine/strings.h"

struct Packet {
  u8* buffer = nullptr;
  s64 writehead = 0;
  s64 readhead = 0;
  s64 capacity = 0;
  bool failed = false;
};

// Strings and arrays above this count are refused by every reader.
constexpr s64 PACKET_MAX_ELEMENT_COUNT = 4096;
constexpr s64 PACKET_INITIAL_CAPACITY = 64;

void init_packet_to_write(Packet& packet);
// A fresh write buffer of at least this many bytes, for a writer that knows its message's size.
void init_packet_to_write(Packet& packet, s64 capacity);
void realloc_packet(Packet& packet);
void realloc_packet(Packet& packet, s64 n);
// Inline: a reader's first jump on the message's bytes waits on these two stores otherwise.
inline void init_packet_to_read(Packet& packet, const void* bytes, s64 size) {
  packet.buffer = static_cast<u8*>(const_cast<void*>(bytes));
  packet.capacity = size;
}

// Makes room for n more bytes: the first write allocates 64 bytes, each growth doubles.
inline void pw_reserve(Packet& packet, s64 n) {
  if (packet.writehead + n > packet.capacity || !packet.buffer) {
    if (!packet.buffer) init_packet_to_write(packet);
    while (packet.writehead + n > packet.capacity) realloc_packet(packet);
  }
}

inline void pw_bytes(Packet& packet, const void* source, s64 n) {
  pw_reserve(packet, n);
  if (n > 0) std::memcpy(packet.buffer + packet.writehead, source, size_t(n));
  packet.writehead += n;
}

// The generated codecs claim a record's run of fixed pieces at once and copy into or out of the
// claimed bytes. pw_claim makes room for n bytes, appends them and returns where they start.
inline u8* pw_claim(Packet& packet, s64 n) {
  pw_reserve(packet, n);
  u8* at = packet.buffer + packet.writehead;
  packet.writehead += n;
  return at;
}
inline bool packet_can_read(const Packet& packet, s64 n) {
  return !packet.failed && packet.buffer && n >= 0 && packet.readhead >= 0 && packet.readhead <= packet.capacity &&
         n <= packet.capacity - packet.readhead;
}

// The next n bytes, consumed; null (and nothing consumed, the flag untouched) when they are not
// all there, so the caller can fall back to piece-by-piece reads.
inline const u8* pr_claim(Packet& packet, s64 n) {
  if (!packet_can_read(packet, n)) return nullptr;
  const u8* at = packet.buffer + packet.readhead;
  packet.readhead += n;
  return at;
}

// Unchecked pieces for the generated codecs, used once the room for a whole record (writing) or
// the bounds of what follows (reading) have been tested. A negative count travels as written
// and stands for no contents.
inline s64 wire_extent(s64 count) { return count > 0 ? count : 0; }
inline u8* pw_put_string(u8* out, const String& value) {
  std::memcpy(out, &value.count, 8);
  if (value.count > 0) std::memcpy(out + 8, value.data, size_t(value.count));
  return out + 8 + wire_extent(value.count);
}
inline s64 wire_strings_extent(const Array<String>& strings) {
  s64 total = 0;
  for (s64 i = 0; i < strings.count; i++) total += 8 + wire_extent(strings.data[i].count);
  return total;
}
template <typename T>
inline u8* pw_put_plain_array(u8* out, const Array<T>& array) {
  std::memcpy(out, &array.count, 8);
  if (array.count > 0) std::memcpy(out + 8, static_cast<const void*>(array.data), size_t(array.count) * sizeof(T));
  return out + 8 + wire_extent(array.count) * s64(sizeof(T));
}
// A string's bytes in a fresh zero-terminated allocation of the caller's current allocator.
String packet_copy_string(const u8* bytes, s64 count);

inline bool packet_fail(Packet& packet) {
  packet.failed = true;
  return false;
}

inline bool pr_bytes(Packet& packet, void* destination, s64 n) {
  if (!packet_can_read(packet, n)) return packet_fail(packet);
  if (n > 0) std::memcpy(destination, packet.buffer + packet.readhead, size_t(n));
  packet.readhead += n;
  return true;
}

inline s64 packet_remaining(const Packet& packet) {
  return packet.readhead >= 0 && packet.readhead <= packet.capacity ? packet.capacity - packet.readhead : 0;
}

// Plain values: their raw little-endian image.
template <typename T>
inline void pw_plain(Packet& packet, const T& value) {
  pw_bytes(packet, &value, sizeof(T));
}
template <typename T>
inline bool pr_plain(Packet& packet, T* value) {
  return pr_bytes(packet, value, sizeof(T));
}

// Integers, floats, bools, enumerations and id types travel as their raw image.
template <typename T>
  requires std::is_arithmetic_v<T> || std::is_enum_v<T>
inline void packet_write(Packet& packet, T value) {
  pw_plain(packet, value);
}
template <typename T>
  requires std::is_arithmetic_v<T> || std::is_enum_v<T>
inline bool packet_read(Packet& packet, T* value) {
  return pr_plain(packet, value);
}

// A one-byte enumeration stored exactly as read, with no range test: the code that dispatches
// on it decides what an unknown value means.
template <typename E>
  requires std::is_enum_v<E> && (sizeof(E) == 1)
inline bool packet_read_checked(Packet& packet, E* value) {
  return pr_plain(packet, value);
}

// Strings: an s64 byte count, then the bytes.
void packet_write(Packet& packet, const String& value);
// Reads into a fresh allocation of count + 1 bytes (zero-terminated) from the caller's current
// allocator. Counts outside 0..4096, or more than the packet holds, fail and leave it empty.
bool packet_read(Packet& packet, String* value);

// Dynamic arrays: an s64 element count, then each element in order.
template <typename T, typename Write>
void packet_write_array(Packet& packet, const Array<T>& array, Write write_element) {
  pw_plain(packet, array.count);
  for (s64 i = 0; i < array.count; i++) write_element(packet, array.data[i]);
}

// Reads a counted array. The count must lie in 0..4096 and the packet must hold at least
// count * min_element_size more bytes, so a lying count never allocates. New elements are set
// by `initialize` before they are read, so a failed read leaves no uninitialised element.
template <typename T, typename Init, typename Read>
bool packet_read_array(Packet& packet, Array<T>* array, s64 min_element_size, Init initialize, Read read_element) {
  s64 count = 0;
  if (!pr_plain(packet, &count)) return false;
  if (count < 0 || count > PACKET_MAX_ELEMENT_COUNT) return packet_fail(packet);
  if (min_element_size > 0 && count > packet_remaining(packet) / min_element_size) return packet_fail(packet);
  if (array->allocated < count) array_reserve_exact(*array, count);
  for (s64 i = array->count; i < count; i++) initialize(&array->data[i]);
  array->count = count;
  for (s64 i = 0; i < count; i++) {
    if (!read_element(packet, &array->data[i])) return false;
  }
  return true;
}
