/*
 * Tests the packet buffer at its lowest level: how it grows while being written, how reads are
 * bounded, and how strings and arrays with a count in front are decoded. Once a read fails, the
 * packet stays failed and later reads are refused, so many cases check both the return value and
 * the failed flag. Broken input is made either by putting a false count before some bytes or by
 * overwriting a count inside a correctly written packet. The tests run in a fixture that directs
 * allocation to temporary storage and resets it after each one.
 */
#include "networking/packet/packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/memory.h"
#include "generated/records.h"

namespace {

// The destructor body runs before the member is destroyed, so storage is reset while the temporary
// allocator is still in place.
struct Frame : ::testing::Test {
  Push_Allocator temporary{temporary_allocator()};
  ~Frame() override { reset_temporary_storage(); }
};

Packet read_packet(const std::vector<u8>& bytes) {
  Packet p;
  init_packet_to_read(p, bytes.data(), s64(bytes.size()));
  return p;
}

// Builds an 8-byte count followed by filler. The two are independent, so count_then(10, 9) claims
// one byte more than it supplies.
std::vector<u8> count_then(s64 count, size_t rest_bytes = 0, u8 fill = 0) {
  std::vector<u8> out(8 + rest_bytes, fill);
  std::memcpy(out.data(), &count, 8);
  return out;
}

using PacketBuffer = Frame;

// Even a write of zero bytes allocates the first 64. Beyond that capacity doubles until the data
// fits: 1000 bytes take 64, 128, 256, 512, 1024.
TEST_F(PacketBuffer, CapacityStartsAt64AndDoublesAsWritesGrow) {
  struct Case {
    const char* name;
    s64 bytes;
    s64 capacity;
  } cases[] = {{"nothing", 0, 64}, {"exactly 64", 64, 64}, {"65", 65, 128}, {"1000", 1000, 1024}};
  for (const Case& c : cases) {
    Packet p;
    std::vector<u8> data(size_t(c.bytes), 0x5A);
    pw_bytes(p, data.data(), c.bytes);
    EXPECT_NE(p.buffer, nullptr) << c.name;
    EXPECT_EQ(p.capacity, c.capacity) << c.name;
    EXPECT_EQ(p.writehead, c.bytes) << c.name;
    if (c.bytes > 0) {
      EXPECT_EQ(std::memcmp(p.buffer, data.data(), data.size()), 0) << c.name;
    }
  }
}

TEST_F(PacketBuffer, ManySmallWritesKeepEveryByteAcrossGrowth) {
  Packet p;
  for (u32 i = 0; i < 300; i++) pw_plain(p, i);
  ASSERT_EQ(p.writehead, 1200);
  // 300 values of 4 bytes make 1200, which is past 1024, so the buffer doubles once more to 2048.
  EXPECT_EQ(p.capacity, 2048);
  for (u32 i = 0; i < 300; i++) {
    u32 v;
    std::memcpy(&v, p.buffer + 4 * i, 4);
    ASSERT_EQ(v, i);
  }
}

TEST_F(PacketBuffer, ReadsStopAtCapacityAndFailureIsSticky) {
  std::vector<u8> bytes = {1, 2, 3, 4};
  Packet p = read_packet(bytes);
  u8 out[8] = {};
  EXPECT_TRUE(pr_bytes(p, out, 4));  // ends exactly at capacity
  EXPECT_EQ(p.readhead, 4);
  EXPECT_FALSE(pr_bytes(p, out, 1));
  EXPECT_TRUE(p.failed);
  // The refused read leaves the head where the last good read ended.
  EXPECT_EQ(p.readhead, 4);
  EXPECT_FALSE(pr_bytes(p, out, 0));  // even an empty read fails once failed
  EXPECT_FALSE(packet_can_read(p, 0));
}

TEST_F(PacketBuffer, InvalidReadsFailWithoutConsuming) {
  std::vector<u8> bytes = {9, 9};
  u8 out[4] = {};
  struct Case {
    const char* name;
    s64 readhead;
    s64 n;
  } cases[] = {{"negative size", 0, -1}, {"negative head", -1, 1}, {"past the end", 1, 2}};
  // The two bytes present would satisfy a smaller request: in the last case the head is at 1 and 2
  // more are asked for, ending at 3. The head must keep its value, even a negative one.
  for (const Case& c : cases) {
    Packet p = read_packet(bytes);
    p.readhead = c.readhead;
    EXPECT_FALSE(pr_bytes(p, out, c.n)) << c.name;
    EXPECT_TRUE(p.failed) << c.name;
    EXPECT_EQ(p.readhead, c.readhead) << c.name;
  }
  Packet none;
  EXPECT_FALSE(pr_bytes(none, out, 0));  // no buffer at all
  // packet_fail itself returns false, so a reader can mark the packet and report failure in one
  // return statement.
  EXPECT_FALSE(packet_fail(none));
  EXPECT_TRUE(none.failed);
}

TEST_F(PacketBuffer, StringCountsOutsideTheLimitFailAndLeaveTheStringEmpty) {
  struct Case {
    const char* name;
    s64 count;
    size_t bytes_present;
    bool ok;
  } cases[] = {{"empty", 0, 0, true},          {"4096 accepted", 4096, 4096, true}, {"4097 refused", 4097, 4097, false},
               {"negative refused", -1, 0, false}, {"count beyond packet", 10, 9, false}};
  // The 4097 case supplies all its bytes, so it is the limit that refuses it, not a shortage. The
  // count of 10 is within the limit but has only 9 bytes behind it.
  for (const Case& c : cases) {
    std::vector<u8> bytes = count_then(c.count, c.bytes_present, 'q');
    Packet p = read_packet(bytes);
    // The string starts out non-empty so that a failed read must clear it, not merely leave it
    // alone.
    String s = string_view_of("old");
    EXPECT_EQ(packet_read(p, &s), c.ok) << c.name;
    EXPECT_EQ(p.failed, !c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(s.count, c.count) << c.name;
      ASSERT_NE(s.data, nullptr) << c.name;  // even an empty string gets its zero byte
      EXPECT_EQ(s.data[s.count], 0) << c.name;
    } else {
      EXPECT_EQ(s.count, 0) << c.name;
      EXPECT_EQ(s.data, nullptr) << c.name;
    }
  }
}

TEST_F(PacketBuffer, StringRoundTripsWithItsCountFirst) {
  Packet w;
  packet_write(w, string_view_of("Adalia"));
  // 8 bytes of count plus 6 characters; the terminating zero is not sent.
  ASSERT_EQ(w.writehead, 14);
  EXPECT_EQ(std::memcmp(w.buffer + 8, "Adalia", 6), 0);
  Packet r;
  init_packet_to_read(r, w.buffer, w.writehead);
  String s;
  ASSERT_TRUE(packet_read(r, &s));
  EXPECT_EQ(s.view(), "Adalia");
}

TEST_F(PacketBuffer, ArrayCountsAreCheckedBeforeAnythingIsAllocated) {
  struct Case {
    const char* name;
    s64 count;
    size_t elements_present;
    bool ok;
  } cases[] = {{"empty", 0, 0, true},
               {"two", 2, 2, true},
               {"4097 refused", 4097, 4097, false},
               {"negative refused", -1, 0, false},
               {"claims more than the packet holds", 4096, 3, false}};
  for (const Case& c : cases) {
    // Each task_id takes 8 bytes on the wire. The last case claims 4096 elements, which the limit
    // allows, yet carries only 24 bytes.
    std::vector<u8> bytes = count_then(c.count, c.elements_present * 8, 0x11);
    Packet p = read_packet(bytes);
    Array<task_id> a;
    EXPECT_EQ(packet_read(p, &a), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(a.count, c.count) << c.name;
    } else {
      EXPECT_EQ(a.count, 0) << c.name;
      EXPECT_EQ(a.data, nullptr) << c.name;  // nothing was allocated for a lying count
    }
  }
}

TEST_F(PacketBuffer, FailedArrayReadLeavesEveryElementInitialised) {
  // Two quorls whose bytes are all there, but the second one's name claims 4097 bytes.
  Array<Quorl> quorls;
  Quorl q;
  q.entity.id = entity_id{42};
  q.name = string_view_of("ab");
  array_add(quorls, q);
  array_add(quorls, q);
  Packet w;
  packet_write(w, quorls);
  // Each quorl takes 128 bytes here, including the two characters of its name.
  ASSERT_EQ(w.writehead, 8 + 2 * 128);
  s64 lying = 4097;
  // Skips the array count (8) and the first quorl (128), then goes 55 bytes into the second, where
  // the count of its name lies.
  std::memcpy(w.buffer + 8 + 128 + 55, &lying, 8);

  Packet r;
  init_packet_to_read(r, w.buffer, w.writehead);
  Array<Quorl> read;
  EXPECT_FALSE(packet_read(r, &read));
  EXPECT_TRUE(r.failed);
  // The array keeps its full count after the failure, so callers can reach the second element and
  // it must hold valid values.
  ASSERT_EQ(read.count, 2);
  EXPECT_EQ(read[0].name.view(), "ab");
  EXPECT_EQ(read[1].entity.id, entity_id{42});  // pieces before the failure are stored
  EXPECT_EQ(read[1].name.count, 0);
  EXPECT_EQ(read[1].speed, 32.0f);  // later members hold declared defaults, not garbage
  EXPECT_EQ(read[1].entity.revision, 1u);
}

}  // namespace
