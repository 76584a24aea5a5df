#pragma once
// Helpers for the golden-byte tables of the record layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "engine/memory.h"
#include "generated/records.h"
#include "networking/packet/packet.h"

struct Wire_Frame : ::testing::Test {
  Push_Allocator temporary{temporary_allocator()};
  ~Wire_Frame() override { reset_temporary_storage(); }
};

template <typename T>
std::vector<u8> encode(const T& value) {
  Packet p;
  packet_write(p, value);
  return std::vector<u8>(p.buffer, p.buffer + p.writehead);
}

// Reads `bytes` into `value`; the packet is returned so callers can look at its heads and flag.
template <typename T>
Packet decode(const std::vector<u8>& bytes, T* value, bool* ok) {
  Packet p;
  init_packet_to_read(p, bytes.empty() ? reinterpret_cast<const u8*>("") : bytes.data(), s64(bytes.size()));
  *ok = packet_read(p, value);
  return p;
}

// Little-endian image of `value` in `width` bytes.
inline std::vector<u8> le(u64 value, int width) {
  std::vector<u8> out(static_cast<size_t>(width));
  for (int i = 0; i < width; i++) out[size_t(i)] = u8(value >> (8 * i));
  return out;
}
inline std::vector<u8> le_f32(f32 v) {
  u32 bits;
  std::memcpy(&bits, &v, 4);
  return le(bits, 4);
}
inline std::vector<u8> le_f64(f64 v) {
  u64 bits;
  std::memcpy(&bits, &v, 8);
  return le(bits, 8);
}

// One expectation: these bytes at this offset of the encoding.
struct Bytes_At {
  s64 offset;
  std::vector<u8> bytes;
};

// One golden row: an encoding, its exact size and the bytes it must hold.
struct Golden_Row {
  std::string name;
  std::vector<u8> encoded;
  s64 size;
  std::vector<Bytes_At> expect;
};

inline void check_golden(const Golden_Row& row) {
  SCOPED_TRACE(row.name);
  ASSERT_EQ(s64(row.encoded.size()), row.size);
  for (const Bytes_At& e : row.expect) {
    ASSERT_LE(e.offset + s64(e.bytes.size()), row.size) << "offset " << e.offset;
    std::vector<u8> got(row.encoded.begin() + e.offset, row.encoded.begin() + e.offset + s64(e.bytes.size()));
    EXPECT_EQ(got, e.bytes) << "at offset " << e.offset;
  }
}
