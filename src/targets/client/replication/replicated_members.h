#pragma once
// What a received record overwrites in a stored one: the members that travel, as byte runs
// found once per record type from its descriptor, and its strings, which the stored record owns
// on the heap. Whatever does not travel (item slots, simulation-only and presentation members)
// is never written, so an update keeps it. Main thread only.
#include <vector>

#include "engine/type_info.h"
#include "generated/records.h"

struct Replicated_Members {
  struct Run {
    s64 offset = 0;
    s64 size = 0;
  };
  std::vector<Run> runs;        // adjacent members merged
  std::vector<s64> strings;     // offsets of the String members that travel
  struct Owned_Array {
    s64 offset = 0;
    const Type_Info* type = nullptr;
  };
  std::vector<Owned_Array> arrays;  // the counted arrays that travel (a workshop's craft orders)
};

// Built from the descriptor.
Replicated_Members build_replicated_members(const Type_Info* type);

template <typename Kind>
const Replicated_Members& replicated_members_of() {
  static const Replicated_Members members = build_replicated_members(type_of<Kind>());
  return members;
}

// Copies the members that travel from `received` into `stored`; a string that changed is copied
// to the heap and the stored one freed; a counted array is replaced whole by a heap copy.
void assign_replicated_members(const Replicated_Members& members, void* stored, const void* received);
// Gives a record just copied from a received one its own heap copies of its strings and arrays.
void own_replicated_strings(const Replicated_Members& members, void* record);
// Frees the heap copies own_replicated_strings or assign_replicated_members made.
void release_replicated_strings(const Replicated_Members& members, void* record);
