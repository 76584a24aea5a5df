// Checks that hold for every declared record, driven by the descriptors: records declared later
// are covered without new tests.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <vector>

#include "engine/memory.h"
#include "generated/records.h"
#include "networking/packet/packet.h"

namespace {

// Array<T> has the same layout whatever T is.
struct Raw_Array {
  void* data;
  s64 count;
  s64 allocated;
  Allocator allocator;
};
static_assert(sizeof(Raw_Array) == sizeof(Array<u8>) && offsetof(Raw_Array, count) == offsetof(Array<u8>, count));

struct Filler {
  std::mt19937_64 random;

  void fill(const Type_Info* t, u8* at) {
    switch (t->kind) {
      case Type_Kind::BOOL:
        *at = u8(random() & 1);
        break;
      case Type_Kind::INTEGER:
      case Type_Kind::FLOAT:
      case Type_Kind::ENUM:
        for (s64 i = 0; i < t->size; i++) at[i] = u8(random());
        break;
      case Type_Kind::DISTINCT:
        fill(t->element, at);
        break;
      case Type_Kind::KIND: {
        const Kind_Family* f = t->family;
        s64 pick = s64(random() % u64(f->count + 1));
        const Type_Info* kind = pick == f->count ? &type_info_Empty : f->kinds[pick];
        std::memcpy(at, &kind, sizeof kind);
        break;
      }
      case Type_Kind::STRING: {
        s64 n = s64(random() % 12);
        u8* bytes = static_cast<u8*>(temporary_alloc(size_t(n) + 1, 1));
        for (s64 i = 0; i < n; i++) bytes[i] = u8('a' + random() % 26);
        String s{n, bytes};
        std::memcpy(at, &s, sizeof s);
        break;
      }
      case Type_Kind::DYNAMIC_ARRAY: {
        const Type_Info* e = t->element;
        s64 n = s64(random() % 4);
        auto* a = reinterpret_cast<Raw_Array*>(at);
        a->data = temporary_alloc(size_t(n * e->size) + 1, 16);
        a->count = a->allocated = n;
        a->allocator = temporary_allocator();
        for (s64 i = 0; i < n; i++) {
          u8* element = static_cast<u8*>(a->data) + i * e->size;
          if (e->initialize) e->initialize(element);
          fill(e, element);
        }
        break;
      }
      case Type_Kind::FIXED_ARRAY:
        for (s64 i = 0; i < t->length; i++) fill(t->element, at + i * t->element->size);
        break;
      case Type_Kind::RECORD:
        for (s64 i = 0; i < t->member_count; i++) {
          const Member_Info& m = t->members[i];
          if (!member_excluded_from_networking(m)) fill(m.type, at + m.offset);
        }
        break;
      case Type_Kind::POINTER:
        break;
    }
  }
};

struct Record_Storage {
  explicit Record_Storage(const Type_Info* t) : bytes(size_t(t->size) + 16) { t->initialize(data()); }
  u8* data() { return reinterpret_cast<u8*>((reinterpret_cast<uintptr_t>(bytes.data()) + 15) & ~uintptr_t(15)); }
  std::vector<u8> bytes;
};

std::vector<u8> encode(const Type_Info* t, const void* record) {
  Packet p;
  t->packet_write(p, record);
  return std::vector<u8>(p.buffer, p.buffer + p.writehead);
}

struct EveryRecord : ::testing::Test {
  Push_Allocator temporary{temporary_allocator()};
  ~EveryRecord() override { reset_temporary_storage(); }
};

TEST_F(EveryRecord, DescriptorOffsetsAndSizesMatchTheCompiler) {
  ASSERT_GT(record_member_layout_count, 0);
  for (s64 i = 0; i < record_member_layout_count; i++) {
    const Record_Member_Layout& l = record_member_layouts[i];
    const Member_Info& m = l.record->members[l.member];
    EXPECT_EQ(m.offset, l.offset) << l.record->name << "." << m.name;
    EXPECT_EQ(m.type->size, l.size) << l.record->name << "." << m.name;
  }
}

TEST_F(EveryRecord, EmbeddedBaseIsTheFirstMember) {
  for (s64 i = 0; i < all_record_type_count; i++) {
    const Type_Info* t = all_record_types[i];
    if (!t->base) continue;
    ASSERT_GT(t->member_count, 0) << t->name;
    EXPECT_EQ(t->members[0].type, t->base) << t->name;
    EXPECT_EQ(t->members[0].offset, 0) << t->name;
  }
}

TEST_F(EveryRecord, RoundTripsThroughItsCodec) {
  Filler filler{std::mt19937_64(7)};
  for (s64 i = 0; i < all_record_type_count; i++) {
    const Type_Info* t = all_record_types[i];
    if (!t->packet_write) continue;
    for (int trial = 0; trial < 8; trial++) {
      Record_Storage original(t);
      filler.fill(t, original.data());
      std::vector<u8> bytes = encode(t, original.data());
      if (t->fixed_encoded_size) {
        EXPECT_EQ(s64(bytes.size()), t->min_encoded_size) << t->name;
      }
      EXPECT_GE(s64(bytes.size()), t->min_encoded_size) << t->name;

      Record_Storage copy(t);
      Packet r;
      init_packet_to_read(r, bytes.data(), s64(bytes.size()));
      ASSERT_TRUE(t->packet_read(r, copy.data())) << t->name;
      EXPECT_EQ(r.readhead, s64(bytes.size())) << t->name;
      EXPECT_EQ(encode(t, copy.data()), bytes) << t->name;
    }
  }
}

TEST_F(EveryRecord, TruncatedAtEveryByteFailsCleanly) {
  Filler filler{std::mt19937_64(11)};
  for (s64 i = 0; i < all_record_type_count; i++) {
    const Type_Info* t = all_record_types[i];
    if (!t->packet_write) continue;
    Record_Storage original(t);
    filler.fill(t, original.data());
    std::vector<u8> bytes = encode(t, original.data());
    for (size_t n = 0; n < bytes.size(); n++) {
      // An exact-size copy, so a read past the end is caught by the sanitizers.
      std::vector<u8> cut(bytes.begin(), bytes.begin() + s64(n));
      Record_Storage target(t);
      Packet r;
      init_packet_to_read(r, cut.empty() ? reinterpret_cast<const u8*>("") : cut.data(), s64(n));
      EXPECT_FALSE(t->packet_read(r, target.data())) << t->name << " cut at " << n;
      EXPECT_TRUE(r.failed) << t->name << " cut at " << n;
      EXPECT_LE(r.readhead, s64(n)) << t->name << " cut at " << n;
    }
  }
}

}  // namespace
