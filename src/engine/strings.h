#pragma once
// String: a counted byte string that does not own its bytes; whoever filled it says which
// allocator holds them (readers use the caller's current allocator). Plain data, any thread.
#include <string_view>

#include "engine/base.h"
#include "engine/memory.h"

struct String {
  s64 count = 0;
  u8* data = nullptr;

  std::string_view view() const {
    return count > 0 && data ? std::string_view(reinterpret_cast<const char*>(data), size_t(count)) : std::string_view();
  }
};

inline bool operator==(const String& a, const String& b) { return a.view() == b.view(); }

// A String over bytes that live elsewhere (a literal, a std::string kept alive by the caller).
inline String string_view_of(std::string_view text) {
  return String{s64(text.size()), reinterpret_cast<u8*>(const_cast<char*>(text.data()))};
}

// The text's bytes in a fresh allocation of `allocator` (nothing for an empty text); the caller
// frees them with that allocator and the count.
inline String string_copy(String text, Allocator allocator) {
  String out;
  if (text.count <= 0 || !text.data) return out;
  out.data = static_cast<u8*>(allocator.alloc(size_t(text.count), 1));
  __builtin_memcpy(out.data, text.data, size_t(text.count));
  out.count = text.count;
  return out;
}
