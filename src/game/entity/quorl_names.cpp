// Given names for new quorls. Draws from the calling thread's generator; the table is constant.
#include "game/entity/quorl_names.h"

#include <cstring>

#include "engine/memory.h"
#include "engine/thread_random.h"

namespace {
// Picks names from a fixed table and hands out heap copies. The table must fill its declared size,
// as a missing entry would be a null pointer passed to strlen.
constexpr const char* QUORL_GIVEN_NAMES[QUORL_GIVEN_NAME_COUNT] = {
    "Ada",   "Bram",  "Cato",  "Dara",  "Edda", "Finn",  "Greta", "Hob",  "Ilse",
    "Jory",  "Kasia", "Lorn",  "Mira",  "Nils", "Odo",   "Pella", "Quin", "Runa",
    "Sten",  "Tova",  "Ulla",  "Vesk",  "Wren", "Xaver", "Yrsa",  "Zeno", "Alda",
};
}  // namespace

String generate_quorl_name() {
  const char* entry = QUORL_GIVEN_NAMES[thread_random_u64() % QUORL_GIVEN_NAME_COUNT];
  String name;
  name.count = s64(std::strlen(entry));
  if (name.count == 0) return name;
  name.data = static_cast<u8*>(heap_allocator().alloc(size_t(name.count), 1));
  // No terminator is copied; the count alone marks the end.
  std::memcpy(name.data, entry, size_t(name.count));
  return name;
}

void free_quorl_name(String& name) {
  // The allocator gets back the size it was asked for, so count must not change in between.
  if (name.data) heap_allocator().free(name.data, size_t(name.count));
  name = {};
}
