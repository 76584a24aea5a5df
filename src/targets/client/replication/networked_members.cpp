// The descriptor walk behind the stored copies of received records (see networked_members.h).
#include "targets/client/replication/networked_members.h"

#include <cstring>

#include "targets/client/replication/record_copies.h"

namespace {

// A nested record with members goes back through copy_networked_members, so the exclusion test
// applies again inside it. A record whose descriptor lists no members has nothing to walk and
// falls through to the whole-value copy at the end.
void copy_value(const Type_Info* type, u8* target, const u8* source) {
  switch (type->kind) {
    case Type_Kind::RECORD:
      if (type->member_count > 0) return copy_networked_members(type, target, source);
      break;
    case Type_Kind::FIXED_ARRAY:
      if (type->element->kind == Type_Kind::RECORD) {
        // Elements sit inline, one element size apart: with 24-byte elements, i = 2 works at
        // offset 48 on both sides.
        for (s64 i = 0; i < type->length; i++) {
          const s64 at = i * type->element->size;
          copy_value(type->element, target + at, source + at);
        }
        return;
      }
      break;
    default:
      break;
  }
  // A string or array (at any depth) is replaced as a whole, by copies the target owns.
  release_record_copies(type, target);
  // The release has to come first, because this overwrites the target's pointers to its old
  // copies. Until keep_record_copies runs, the target's strings and arrays still point into the
  // source's storage.
  std::memcpy(target, source, size_t(type->size));
  keep_record_copies(type, target);
}

// Takes the same branches as copy_value, so it reaches the members that were copied. Plain values
// such as numbers keep their contents.
void release_value(const Type_Info* type, u8* value) {
  switch (type->kind) {
    case Type_Kind::RECORD:
      if (type->member_count > 0) return release_networked_members(type, value);
      break;
    case Type_Kind::FIXED_ARRAY:
      if (type->element->kind == Type_Kind::RECORD) {
        for (s64 i = 0; i < type->length; i++) release_value(type->element, value + i * type->element->size);
        return;
      }
      break;
    default:
      break;
  }
  release_record_copies(type, value);
}

}  // namespace

void copy_networked_members(const Type_Info* type, void* target, const void* source) {
  u8* to = static_cast<u8*>(target);
  const u8* from = static_cast<const u8*>(source);
  for (s64 i = 0; i < type->member_count; i++) {
    const Member_Info& member = type->members[i];
    // Skipping here leaves out everything nested under an excluded member too.
    if (member_excluded_from_networking(member)) continue;
    copy_value(member.type, to + member.offset, from + member.offset);
  }
}

void release_networked_members(const Type_Info* type, void* record) {
  u8* at = static_cast<u8*>(record);
  for (s64 i = 0; i < type->member_count; i++) {
    const Member_Info& member = type->members[i];
    if (!member_excluded_from_networking(member)) release_value(member.type, at + member.offset);
  }
}
