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
#include "support/record_filler.h"

namespace {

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

// The wire format stated once more, from the descriptors alone: plain values as their raw image,
// a kind as its number in the family (0 for none), strings and arrays as an s64 count and then
// their contents, records member by member, skipping what stays off the wire. The generated
// codecs are straight-line specialisations; this is the meaning they must keep.
void reference_encode(const Type_Info* t, const u8* at, std::vector<u8>& out) {
  if (t->plain) {
    out.insert(out.end(), at, at + t->size);
    return;
  }
  switch (t->kind) {
    case Type_Kind::DISTINCT:
      reference_encode(t->element, at, out);
      break;
    case Type_Kind::RECORD:
      for (s64 i = 0; i < t->member_count; i++) {
        const Member_Info& m = t->members[i];
        if (!member_excluded_from_networking(m)) reference_encode(m.type, at + m.offset, out);
      }
      break;
    case Type_Kind::FIXED_ARRAY:
      for (s64 i = 0; i < t->length; i++) reference_encode(t->element, at + i * t->element->size, out);
      break;
    case Type_Kind::KIND: {
      const Type_Info* kind = nullptr;
      std::memcpy(&kind, at, sizeof kind);
      out.push_back(kind && kind->kind_family == t->family ? u8(kind->kind_number) : 0);
      break;
    }
    case Type_Kind::STRING: {
      String s;
      std::memcpy(&s, at, sizeof s);
      const u8* count = reinterpret_cast<const u8*>(&s.count);
      out.insert(out.end(), count, count + 8);
      if (s.count > 0) out.insert(out.end(), s.data, s.data + s.count);
      break;
    }
    case Type_Kind::DYNAMIC_ARRAY: {
      const auto* a = reinterpret_cast<const Raw_Array*>(at);
      const u8* count = reinterpret_cast<const u8*>(&a->count);
      out.insert(out.end(), count, count + 8);
      for (s64 i = 0; i < a->count; i++) reference_encode(t->element, static_cast<const u8*>(a->data) + i * t->element->size, out);
      break;
    }
    default:
      break;
  }
}

std::vector<u8> reference_encoding(const Type_Info* t, const void* record) {
  std::vector<u8> out;
  reference_encode(t, static_cast<const u8*>(record), out);
  return out;
}

// Bytes of the encoding with every string and array empty.
s64 reference_min_size(const Type_Info* t) {
  if (t->plain) return t->size;
  switch (t->kind) {
    case Type_Kind::DISTINCT:
      return reference_min_size(t->element);
    case Type_Kind::RECORD: {
      s64 total = 0;
      for (s64 i = 0; i < t->member_count; i++)
        if (!member_excluded_from_networking(t->members[i])) total += reference_min_size(t->members[i].type);
      return total;
    }
    case Type_Kind::FIXED_ARRAY:
      return t->length * reference_min_size(t->element);
    case Type_Kind::KIND:
      return 1;
    case Type_Kind::STRING:
    case Type_Kind::DYNAMIC_ARRAY:
      return 8;
    default:
      return 0;
  }
}

// A record on the wire is a list of pieces: runs of raw bytes (members next to each other in
// memory travel as one run, a gap or a member off the wire ends it), kind bytes, strings and
// arrays. Nested records and fixed arrays are looked through; array elements are records of
// their own.
struct Wire_Piece {
  enum { RUN, KIND, STRING, ARRAY } what;
  s64 offset;
  s64 size;
  const Type_Info* type;
};

void wire_pieces(const Type_Info* t, s64 offset, std::vector<Wire_Piece>& out) {
  if (t->plain) {
    if (t->size == 0) return;
    if (!out.empty() && out.back().what == Wire_Piece::RUN && out.back().offset + out.back().size == offset) {
      out.back().size += t->size;
    } else {
      out.push_back({Wire_Piece::RUN, offset, t->size, t});
    }
    return;
  }
  switch (t->kind) {
    case Type_Kind::DISTINCT:
      wire_pieces(t->element, offset, out);
      break;
    case Type_Kind::RECORD:
      for (s64 i = 0; i < t->member_count; i++) {
        const Member_Info& m = t->members[i];
        if (!member_excluded_from_networking(m)) wire_pieces(m.type, offset + m.offset, out);
      }
      break;
    case Type_Kind::FIXED_ARRAY:
      for (s64 i = 0; i < t->length; i++) wire_pieces(t->element, offset + i * t->element->size, out);
      break;
    case Type_Kind::KIND:
      out.push_back({Wire_Piece::KIND, offset, 1, t});
      break;
    case Type_Kind::STRING:
      out.push_back({Wire_Piece::STRING, offset, 0, t});
      break;
    case Type_Kind::DYNAMIC_ARRAY:
      out.push_back({Wire_Piece::ARRAY, offset, 0, t});
      break;
    default:
      break;
  }
}

// The reading rule for a packet that ends early or lies: piece by piece, each piece read whole
// or not at all, so every piece before the one that does not fit is stored; a string whose count
// is out of range or longer than the rest is left empty; an array whose count is out of range or
// more than the rest can hold at the element's minimum size is left as it was; an array's new
// elements hold their defaults before they are read.
bool reference_decode(const Type_Info* t, u8* at, Packet& p) {
  std::vector<Wire_Piece> pieces;
  wire_pieces(t, 0, pieces);
  for (const Wire_Piece& piece : pieces) {
    u8* member = at + piece.offset;
    switch (piece.what) {
      case Wire_Piece::RUN:
        if (!pr_bytes(p, member, piece.size)) return false;
        break;
      case Wire_Piece::KIND: {
        u8 number = 0;
        if (!pr_bytes(p, &number, 1)) return false;
        const Kind_Family* f = piece.type->family;
        const Type_Info* kind = number >= 1 && number <= f->count ? f->kinds[number - 1] : &type_info_Empty;
        std::memcpy(member, &kind, sizeof kind);
        break;
      }
      case Wire_Piece::STRING: {
        String s;
        s64 count = 0;
        bool ok = pr_bytes(p, &count, 8) && count >= 0 && count <= PACKET_MAX_ELEMENT_COUNT && count <= packet_remaining(p);
        if (ok) {
          s.count = count;
          s.data = static_cast<u8*>(temporary_alloc(size_t(count) + 1, 1));
          pr_bytes(p, s.data, count);
          s.data[count] = 0;
        } else {
          p.failed = true;
        }
        std::memcpy(member, &s, sizeof s);
        if (!ok) return false;
        break;
      }
      case Wire_Piece::ARRAY: {
        const Type_Info* e = piece.type->element;
        auto* a = reinterpret_cast<Raw_Array*>(member);
        s64 count = 0;
        if (!pr_bytes(p, &count, 8)) return false;
        s64 least = reference_min_size(e);
        if (count < 0 || count > PACKET_MAX_ELEMENT_COUNT || (least > 0 && count > packet_remaining(p) / least)) {
          p.failed = true;
          return false;
        }
        if (a->allocated < count) {
          void* grown = temporary_alloc(size_t(count * e->size), 16);
          if (a->count > 0) std::memcpy(grown, a->data, size_t(a->count * e->size));
          a->data = grown;
          a->allocated = count;
        }
        for (s64 i = a->count; i < count; i++) {
          u8* element = static_cast<u8*>(a->data) + i * e->size;
          std::memset(element, 0, size_t(e->size));
          if (e->kind == Type_Kind::RECORD && e->initialize) e->initialize(element);
        }
        a->count = count;
        for (s64 i = 0; i < count; i++)
          if (!reference_decode(e, static_cast<u8*>(a->data) + i * e->size, p)) return false;
        break;
      }
    }
  }
  return true;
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
  Record_Filler filler{std::mt19937_64(7)};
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
  Record_Filler filler{std::mt19937_64(11)};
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

TEST_F(EveryRecord, EncodesAsTheDescriptorsSay) {
  Record_Filler filler{std::mt19937_64(13)};
  for (s64 i = 0; i < all_record_type_count; i++) {
    const Type_Info* t = all_record_types[i];
    if (!t->packet_write) continue;
    EXPECT_EQ(t->min_encoded_size, reference_min_size(t)) << t->name;
    for (int trial = 0; trial < 8; trial++) {
      Record_Storage original(t);
      filler.fill(t, original.data());
      EXPECT_EQ(encode(t, original.data()), reference_encoding(t, original.data())) << t->name << " trial " << trial;
    }
    // Fresh records too: their kinds are mostly none and their arrays empty.
    Record_Storage fresh(t);
    EXPECT_EQ(encode(t, fresh.data()), reference_encoding(t, fresh.data())) << t->name << " fresh";
  }
}

// Cut at every byte, and again with a string or array count that claims more than is left: the
// reader keeps what the reading rule keeps and stops where it stops.
TEST_F(EveryRecord, FailedReadKeepsExactlyThePiecesBeforeTheFault) {
  Record_Filler filler{std::mt19937_64(17)};
  for (s64 i = 0; i < all_record_type_count; i++) {
    const Type_Info* t = all_record_types[i];
    if (!t->packet_write) continue;
    Record_Storage original(t);
    filler.fill(t, original.data());
    std::vector<u8> bytes = encode(t, original.data());
    std::vector<std::vector<u8>> faulty;
    for (size_t n = 0; n < bytes.size(); n++) faulty.emplace_back(bytes.begin(), bytes.begin() + s64(n));
    // Every 8-byte window that may be a count, raised past the packet's end.
    for (size_t at = 0; at + 8 <= bytes.size(); at++) {
      std::vector<u8> lying = bytes;
      s64 count = 0;
      std::memcpy(&count, lying.data() + at, 8);
      if (count < 0 || count > 64) continue;
      count += s64(bytes.size());
      std::memcpy(lying.data() + at, &count, 8);
      faulty.push_back(std::move(lying));
    }
    for (const std::vector<u8>& input : faulty) {
      const u8* data = input.empty() ? reinterpret_cast<const u8*>("") : input.data();
      Record_Storage got(t), want(t);
      Packet r, w;
      init_packet_to_read(r, data, s64(input.size()));
      init_packet_to_read(w, data, s64(input.size()));
      bool ok = t->packet_read(r, got.data());
      bool expected = reference_decode(t, want.data(), w);
      ASSERT_EQ(ok, expected) << t->name << " on " << input.size() << " bytes";
      EXPECT_EQ(r.failed, w.failed) << t->name << " on " << input.size() << " bytes";
      EXPECT_EQ(r.readhead, w.readhead) << t->name << " on " << input.size() << " bytes";
      EXPECT_EQ(reference_encoding(t, got.data()), reference_encoding(t, want.data())) << t->name << " on " << input.size() << " bytes";
    }
  }
}

}  // namespace
