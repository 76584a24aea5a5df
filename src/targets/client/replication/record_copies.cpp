// Heap copies of a kept record's strings and arrays (see record_copies.h).
#include "targets/client/replication/record_copies.h"

#include <cstring>

#include "engine/array.h"
#include "engine/memory.h"
#include "engine/strings.h"

namespace {

// Every Array<T> has this layout whatever T is; the descriptor gives the element.
using Raw_Array = Array<u8>;

// Calls visit for strings and dynamic arrays only, with distinct types already unwrapped, so a
// visitor can treat whatever is not a string as an array. It does not enter a dynamic array's
// elements; the visitors do that themselves.
template <typename Visit>
void for_each_owning_member(const Type_Info* type, u8* at, Visit&& visit) {
  switch (type->kind) {
    case Type_Kind::STRING:
    case Type_Kind::DYNAMIC_ARRAY:
      visit(type, at);
      return;
    case Type_Kind::DISTINCT:
      for_each_owning_member(type->element, at, visit);
      return;
    case Type_Kind::FIXED_ARRAY:
      for (s64 i = 0; i < type->length; i++) for_each_owning_member(type->element, at + i * type->element->size, visit);
      return;
    case Type_Kind::RECORD:
      for (s64 i = 0; i < type->member_count; i++) {
        const Member_Info& member = type->members[i];
        for_each_owning_member(member.type, at + member.offset, visit);
      }
      return;
    default:
      return;
  }
}

// The old pointer is overwritten without being freed, so a member that already owns a heap copy
// must be released first.
void keep_member(const Type_Info* type, u8* at) {
  if (type->kind == Type_Kind::STRING) {
    String* text = reinterpret_cast<String*>(at);
    *text = string_copy(*text, heap_allocator());
    return;
  }
  Raw_Array* array = reinterpret_cast<Raw_Array*>(at);
  const Type_Info* element = type->element;
  Raw_Array copy;
  // Set even when there is nothing to copy, so an empty array does not keep the message's
  // allocator.
  copy.allocator = heap_allocator();
  if (array->count > 0 && array->data) {
    const size_t bytes = size_t(array->count) * size_t(element->size);
    copy.data = static_cast<u8*>(copy.allocator.alloc(bytes, size_t(element->alignment)));
    std::memcpy(copy.data, array->data, bytes);
    copy.count = array->count;
    copy.allocated = array->count;
    // The byte copy leaves strings and arrays inside the elements pointing at the source, so each
    // element is kept in turn.
    for (s64 i = 0; i < copy.count; i++) keep_record_copies(element, copy.data + i * element->size);
  }
  *array = copy;
}

void release_member(const Type_Info* type, u8* at) {
  if (type->kind == Type_Kind::STRING) {
    String* text = reinterpret_cast<String*>(at);
    if (text->data && text->count > 0) heap_allocator().free(text->data, size_t(text->count));
    *text = String{};
    return;
  }
  Raw_Array* array = reinterpret_cast<Raw_Array*>(at);
  const Type_Info* element = type->element;
  // Nested copies go first, while the block holding their pointers still exists.
  for (s64 i = 0; i < array->count && array->data; i++) release_record_copies(element, array->data + i * element->size);
  // The size comes from allocated, not count: 5 elements of 16 bytes in room for 8 free 128 bytes.
  if (array->data) array->allocator.free(array->data, size_t(array->allocated) * size_t(element->size));
  *array = Raw_Array{};
}

}  // namespace

void keep_record_copies(const Type_Info* type, void* record) {
  if (type && record) for_each_owning_member(type, static_cast<u8*>(record), keep_member);
}

// Applies no networking exclusion, so each string and array in the record must be its own.
void release_record_copies(const Type_Info* type, void* record) {
  if (type && record) for_each_owning_member(type, static_cast<u8*>(record), release_member);
}
