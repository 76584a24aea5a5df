// Replicated member runs of a record type (see replicated_members.h). Main thread only.
#include "targets/client/replication/replicated_members.h"

#include <algorithm>
#include <cstring>

#include "engine/strings.h"
#include "targets/client/replication/record_copies.h"

namespace {

// Walks the descriptor depth first and turns nested members into offsets from the outermost
// record: a record at 16 with a member at 8 yields 24. An excluded member is skipped before its
// type is looked at, so everything nested in it stays out too.
void collect(const Type_Info* type, s64 base, Replicated_Members& out) {
  for (s64 i = 0; i < type->member_count; i++) {
    const Member_Info& member = type->members[i];
    if (member_excluded_from_networking(member)) continue;
    const Type_Info* t = member.type;
    const s64 at = base + member.offset;
    if (t->kind == Type_Kind::RECORD) {
      collect(t, at, out);
    } else if (t->kind == Type_Kind::FIXED_ARRAY && t->element->kind == Type_Kind::RECORD) {
      // Each element is expanded separately, so strings and counted arrays inside it get their own
      // entries instead of being copied as raw bytes.
      for (s64 e = 0; e < t->length; e++) collect(t->element, at + e * t->element->size, out);
    } else if (t->kind == Type_Kind::STRING) {
      out.strings.push_back(at);
    } else if (t->kind == Type_Kind::DYNAMIC_ARRAY) {
      out.arrays.push_back({at, t});
    } else {
      out.runs.push_back({at, t->size});
    }
  }
}

String* string_at(void* record, s64 offset) { return reinterpret_cast<String*>(static_cast<u8*>(record) + offset); }

// Leaves the string empty, so releasing it a second time frees nothing.
void free_heap_string(String& text) {
  if (text.data && text.count > 0) heap_allocator().free(text.data, size_t(text.count));
  text = String{};
}

}  // namespace

Replicated_Members build_replicated_members(const Type_Info* type) {
  Replicated_Members members;
  collect(type, 0, members);
  // The merge below compares a run only with the last one kept, so it relies on ascending offsets.
  std::sort(members.runs.begin(), members.runs.end(),
            [](const Replicated_Members::Run& a, const Replicated_Members::Run& b) { return a.offset < b.offset; });
  std::vector<Replicated_Members::Run> merged;
  for (const Replicated_Members::Run& run : members.runs) {
    // Only runs that touch are joined: {0,8}, {8,4}, {16,4} become {0,12}, {16,4}. The gap at 12
    // stays out, as it may hold a member that must keep its stored value.
    if (!merged.empty() && merged.back().offset + merged.back().size == run.offset) {
      merged.back().size += run.size;
    } else {
      merged.push_back(run);
    }
  }
  members.runs = std::move(merged);
  return members;
}

void assign_replicated_members(const Replicated_Members& members, void* stored, const void* received) {
  u8* to = static_cast<u8*>(stored);
  const u8* from = static_cast<const u8*>(received);
  for (const Replicated_Members::Run& run : members.runs) std::memcpy(to + run.offset, from + run.offset, size_t(run.size));
  for (s64 offset : members.strings) {
    String& kept = *string_at(stored, offset);
    const String& arrived = *reinterpret_cast<const String*>(from + offset);
    if (kept == arrived) continue;  // names rarely change: no allocation per update
    free_heap_string(kept);
    kept = string_copy(arrived, heap_allocator());
  }
  for (const Replicated_Members::Owned_Array& array : members.arrays) {
    // The old copies go first, because the memcpy overwrites the only reference to them. Until
    // keep_record_copies runs, the stored array refers to the received record's elements.
    release_record_copies(array.type, to + array.offset);
    std::memcpy(to + array.offset, from + array.offset, size_t(array.type->size));
    keep_record_copies(array.type, to + array.offset);
  }
}

void own_replicated_strings(const Replicated_Members& members, void* record) {
  for (s64 offset : members.strings) {
    String& text = *string_at(record, offset);
    // The old pointer still belongs to the received record, so it is replaced without being freed.
    // Calling this on a record that already owns its copies would leak them.
    text = string_copy(text, heap_allocator());
  }
  for (const Replicated_Members::Owned_Array& array : members.arrays) {
    keep_record_copies(array.type, static_cast<u8*>(record) + array.offset);
  }
}

void release_replicated_strings(const Replicated_Members& members, void* record) {
  for (s64 offset : members.strings) free_heap_string(*string_at(record, offset));
  for (const Replicated_Members::Owned_Array& array : members.arrays) {
    release_record_copies(array.type, static_cast<u8*>(record) + array.offset);
  }
}
