// A stored copy of a received record, member by member from the descriptor: what travels is
// replaced (strings and arrays by copies of its own), what does not travel is never touched.
#include "targets/client/replication/replicated_members.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "networking/packet/packet.h"
#include "support/record_filler.h"

namespace replicated_members_test {
namespace {

constexpr u8 KEPT = 0x5A;

// Byte ranges (offset, size) of every member kept off the wire, nested records included.
void collect_off_wire(const Type_Info* type, s64 base, std::vector<std::pair<s64, s64>>& out) {
  for (s64 i = 0; i < type->member_count; i++) {
    const Member_Info& member = type->members[i];
    const s64 at = base + member.offset;
    if (member_excluded_from_networking(member)) {
      out.push_back({at, member.type->size});
    } else if (member.type->kind == Type_Kind::RECORD) {
      collect_off_wire(member.type, at, out);
    } else if (member.type->kind == Type_Kind::FIXED_ARRAY && member.type->element->kind == Type_Kind::RECORD) {
      for (s64 e = 0; e < member.type->length; e++) collect_off_wire(member.type->element, at + e * member.type->element->size, out);
    }
  }
}

// Offsets of the dynamic arrays that travel, nested records included.
std::vector<s64> networked_arrays(const Type_Info* type, s64 base) {
  std::vector<s64> out;
  for (s64 i = 0; i < type->member_count; i++) {
    const Member_Info& member = type->members[i];
    if (member_excluded_from_networking(member)) continue;
    if (member.type->kind == Type_Kind::DYNAMIC_ARRAY) out.push_back(base + member.offset);
    if (member.type->kind == Type_Kind::RECORD) {
      for (s64 at : networked_arrays(member.type, base + member.offset)) out.push_back(at);
    }
  }
  return out;
}

std::string wire_image(const Type_Info* type, const void* record) {
  Packet packet;
  type->packet_write(packet, record);
  return std::string(reinterpret_cast<const char*>(packet.buffer), size_t(packet.writehead));
}

struct Record_Buffer {
  explicit Record_Buffer(const Type_Info* type)
      : memory(static_cast<u8*>(std::aligned_alloc(size_t(type->alignment), size_t((type->size + 63) / 64 * 64)))) {
    type->initialize(memory);
  }
  ~Record_Buffer() { std::free(memory); }
  u8* memory;
};

// Every block and creature kind: the stored copy writes the received record's wire image,
// keeps every member that does not travel, and holds its strings and arrays in storage of its
// own that outlives the message.
TEST(Replicated_Members, StoredCopiesCarryTheWireImageAndNothingElse) {
  Record_Filler filler;
  filler.random.seed(41);
  for (const Kind_Family* family : {&kind_family_BLOCK_TYPE, &kind_family_ENTITY_TYPE}) {
    for (s32 k = 0; k < family->count; k++) {
      const Type_Info* kind = family->kinds[k];
      SCOPED_TRACE(kind->name);
      const Replicated_Members members = build_replicated_members(kind);
      Record_Buffer stored(kind);
      std::vector<std::pair<s64, s64>> off_wire;
      collect_off_wire(kind, 0, off_wire);
      for (auto [at, size] : off_wire) std::memset(stored.memory + at, KEPT, size_t(size));

      for (s32 round = 0; round < 3; round++) {  // later rounds replace the held strings and arrays
        reset_temporary_storage();  // the received record in the first block, which is reused below
        Record_Buffer received(kind);
        filler.fill(kind, received.memory);
        const std::string expected = wire_image(kind, received.memory);
        assign_replicated_members(members, stored.memory, received.memory);
        reset_temporary_storage();
        std::memset(temporary_alloc(16 * 1024), 0xEE, 16 * 1024);  // the message's storage handed out again
        EXPECT_EQ(wire_image(kind, stored.memory), expected);
      }
      for (auto [at, size] : off_wire) {
        for (s64 i = 0; i < size; i++) ASSERT_EQ(stored.memory[at + i], KEPT) << "off-wire byte " << at + i;
      }
      release_replicated_strings(members, stored.memory);
      for (s64 at : networked_arrays(kind, 0)) {
        const auto* array = reinterpret_cast<const Raw_Array*>(stored.memory + at);
        EXPECT_EQ(array->data, nullptr);
        EXPECT_EQ(array->count, 0);
      }
    }
  }
  reset_temporary_storage();
}

}  // namespace
}  // namespace replicated_members_test
