#pragma once
// Fills a record's wire members with random values through its descriptor: random bytes for
// plain values, a random kind of the family, random short strings, a few elements per array,
// records member by member. For the record codec's tests and benchmark. State: the filler's.
#include <cstdlib>
#include <cstring>
#include <random>

#include "engine/memory.h"
#include "generated/records.h"

// Array<T> has the same layout whatever T is.
struct Raw_Array {
  void* data;
  s64 count;
  s64 allocated;
  Allocator allocator;
};
static_assert(sizeof(Raw_Array) == sizeof(Array<u8>) && offsetof(Raw_Array, count) == offsetof(Array<u8>, count));

struct Record_Filler {
  std::mt19937_64 random;
  s64 min_string = 0;
  s64 max_string = 39;      // short and long strings take different copies
  bool empty_kinds = true;  // a kind member may also hold no kind
  // False: strings and arrays live in frame storage; true: on the heap, for a whole run.
  bool heap = false;

  void* allocate(s64 bytes, s64 alignment) {
    if (heap) return std::aligned_alloc(size_t(alignment), size_t((bytes + alignment - 1) / alignment * alignment));
    return temporary_alloc(size_t(bytes), alignment);
  }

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
        const s64 choices = f->count + (empty_kinds ? 1 : 0);
        const s64 pick = s64(random() % u64(choices));
        const Type_Info* kind = pick == f->count ? &type_info_Empty : f->kinds[pick];
        std::memcpy(at, &kind, sizeof kind);
        break;
      }
      case Type_Kind::STRING: {
        s64 n = min_string + s64(random() % u64(max_string - min_string + 1));
        u8* bytes = static_cast<u8*>(allocate(n + 1, 1));
        for (s64 i = 0; i < n; i++) bytes[i] = u8('a' + random() % 26);
        bytes[n] = 0;
        String s{n, bytes};
        std::memcpy(at, &s, sizeof s);
        break;
      }
      case Type_Kind::DYNAMIC_ARRAY: {
        const Type_Info* e = t->element;
        s64 n = s64(random() % 4);
        auto* a = reinterpret_cast<Raw_Array*>(at);
        a->data = allocate(n * e->size + 16, 16);
        a->count = a->allocated = n;
        a->allocator = heap ? Allocator{} : temporary_allocator();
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
