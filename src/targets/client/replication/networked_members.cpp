// The descriptor walk behind the stored copies of received records (see networked_members.h).
#include "targets/client/replication/networked_members.h"

#include <cstddef>
#include <cstring>

#include "engine/array.h"
#include "engine/assert.h"

namespace {

// Array<T> whatever T: the same members in the same places, reached with the element's size.
struct Untyped_Array {
  void* data = nullptr;
  s64 count = 0;
  s64 allocated = 0;
  Allocator allocator{};
};
static_assert(sizeof(Untyped_Array) == sizeof(Array<u8>));
static_assert(offsetof(Untyped_Array, count) == offsetof(Array<u8>, count));
static_assert(offsetof(Untyped_Array, allocated) == offsetof(Array<u8>, allocated));
static_assert(offsetof(Untyped_Array, allocator) == offsetof(Array<u8>, allocator));

bool owns_storage(const Type_Info* type) {
  switch (type->kind) {
    case Type_Kind::STRING:
    case Type_Kind::DYNAMIC_ARRAY:
      return true;
    case Type_Kind::FIXED_ARRAY:
    case Type_Kind::DISTINCT:
      return owns_storage(type->element);
    case Type_Kind::RECORD:
      for (s64 i = 0; i < type->member_count; i++) {
        if (owns_storage(type->members[i].type)) return true;
      }
      return false;
    default:
      return false;
  }
}

void free_array(Untyped_Array& array, const Type_Info* element) {
  if (array.data) array.allocator.free(array.data, size_t(array.allocated) * size_t(element->size));
  array.data = nullptr;
  array.count = 0;
  array.allocated = 0;
}

void copy_array(const Type_Info* type, Untyped_Array& target, const Untyped_Array& source, Allocator allocator) {
  const Type_Info* element = type->element;
  quorls_assert(!owns_storage(element), "a networked array of % would share its elements' storage", element->name);
  free_array(target, element);
  target.allocator = allocator;
  if (source.count <= 0) return;
  const size_t bytes = size_t(source.count) * size_t(element->size);
  target.data = allocator.alloc(bytes, size_t(element->alignment));
  std::memcpy(target.data, source.data, bytes);
  target.count = source.count;
  target.allocated = source.count;
}

void copy_value(const Type_Info* type, u8* target, const u8* source, Allocator allocator) {
  switch (type->kind) {
    case Type_Kind::RECORD:
      if (type->member_count > 0) {
        copy_networked_members(type, target, source, allocator);
        return;
      }
      break;
    case Type_Kind::FIXED_ARRAY:
      if (type->element->kind == Type_Kind::RECORD) {
        for (s64 i = 0; i < type->length; i++) {
          const s64 at = i * type->element->size;
          copy_value(type->element, target + at, source + at, allocator);
        }
        return;
      }
      break;
    case Type_Kind::DYNAMIC_ARRAY:
      copy_array(type, *reinterpret_cast<Untyped_Array*>(target), *reinterpret_cast<const Untyped_Array*>(source),
                 allocator);
      return;
    case Type_Kind::STRING:
      quorls_assert(false, "a networked string has no owned copy in a stored record");
      return;
    default:
      break;
  }
  std::memcpy(target, source, size_t(type->size));
}

void free_value(const Type_Info* type, u8* value) {
  switch (type->kind) {
    case Type_Kind::RECORD:
      free_networked_members(type, value);
      return;
    case Type_Kind::FIXED_ARRAY:
      if (type->element->kind == Type_Kind::RECORD) {
        for (s64 i = 0; i < type->length; i++) free_value(type->element, value + i * type->element->size);
      }
      return;
    case Type_Kind::DYNAMIC_ARRAY:
      free_array(*reinterpret_cast<Untyped_Array*>(value), type->element);
      return;
    default:
      return;
  }
}

}  // namespace

void copy_networked_members(const Type_Info* type, void* target, const void* source, Allocator allocator) {
  u8* to = static_cast<u8*>(target);
  const u8* from = static_cast<const u8*>(source);
  for (s64 i = 0; i < type->member_count; i++) {
    const Member_Info& member = type->members[i];
    if (member_excluded_from_networking(member)) continue;
    copy_value(member.type, to + member.offset, from + member.offset, allocator);
  }
}

void free_networked_members(const Type_Info* type, void* record) {
  u8* at = static_cast<u8*>(record);
  for (s64 i = 0; i < type->member_count; i++) {
    const Member_Info& member = type->members[i];
    if (member_excluded_from_networking(member)) continue;
    free_value(member.type, at + member.offset);
  }
}
