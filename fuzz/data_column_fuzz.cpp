// libFuzzer target: arbitrary text as a stored row's `data` column, read onto a fresh block or
// creature of the kind the first byte picks: creatures through their row reader, blocks through
// the same shared reader with the blocks' member filter (the block reader's own file needs the
// simulation, which this build cannot compile), and the workshop's row record. A reader must
// never crash or leak, and a text it accepts must be written and read back to the same text.
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/array.h"
#include "engine/memory.h"
#include "game/simulation/changes/entity_kind_data.h"
#include "game/simulation/changes/kind_data_json.h"
#include "generated/records.h"

namespace {

// The block reader's filter (block_kind_data.cpp): the embedded Block stays out.
bool block_member_ignored(const Member_Info* member) {
  return !member || member->type == type_of<Block>() || specialization_member_excluded(member);
}

const std::vector<const Type_Info*>& kinds() {
  static const std::vector<const Type_Info*> list = [] {
    std::vector<const Type_Info*> found;
    for (s64 i = 0; i < all_record_type_count; i++) {
      const Type_Info* t = all_record_types[i];
      bool block = t->kind_family == &kind_family_BLOCK_TYPE && t != type_of<Block>();
      bool entity = t->kind_family == &kind_family_ENTITY_TYPE && t != type_of<Entity>();
      if (t->initialize && (block || entity)) found.push_back(t);
    }
    if (found.empty()) std::abort();
    return found;
  }();
  return list;
}

// A fresh record of the kind, as the store's loaders build one before reading its row.
struct Fresh {
  const Type_Info* kind;
  std::vector<std::max_align_t> storage;
  explicit Fresh(const Type_Info* k) : kind(k), storage(size_t(k->size) / sizeof(std::max_align_t) + 1) {
    kind->initialize(storage.data());
    if (is_block()) {
      block()->block_type = kind;
    } else {
      reinterpret_cast<Entity*>(storage.data())->entity_type = kind;
    }
  }
  ~Fresh() {
    // The readers put the strings they read (and a workshop's orders) on the heap; the
    // initialiser's own strings are not theirs to free.
    std::vector<std::max_align_t> initial(storage.size());
    kind->initialize(initial.data());
    for (s64 m = 0; m < kind->member_count; m++) {
      const Member_Info& member = kind->members[m];
      if (member.type->kind != Type_Kind::STRING) continue;
      auto* text = reinterpret_cast<String*>(reinterpret_cast<u8*>(storage.data()) + member.offset);
      auto* was = reinterpret_cast<String*>(reinterpret_cast<u8*>(initial.data()) + member.offset);
      if (text->data && text->count > 0 && text->data != was->data) heap_allocator().free(text->data, size_t(text->count));
    }
  }
  bool is_block() const { return kind->kind_family == &kind_family_BLOCK_TYPE; }
  Block* block() { return reinterpret_cast<Block*>(storage.data()); }
  bool read(std::string_view text) {
    return is_block() ? specialization_read_json(text, block(), kind, block_member_ignored, "blocks.data")
                      : entity_read_specialization_json(reinterpret_cast<Entity*>(storage.data()), text);
  }
  std::string write() {
    return is_block() ? specialization_to_json(block(), kind, block_member_ignored)
                      : entity_specialization_to_json(reinterpret_cast<Entity*>(storage.data()));
  }
};

// The workshop's row record, read as its reader reads it (temporary storage).
void read_workshop_data(std::string_view text) {
  WorkshopData data;
  Json_Read_Options options;
  options.source = "blocks.data";
  options.allocator = temporary_allocator();
  if (!json_read_value(text, &data, type_of<WorkshopData>(), options)) return;
  Json_Write_Options exact;
  exact.exact_floats = true;
  std::string once;
  json_write_value(once, &data, type_of<WorkshopData>(), exact);
  WorkshopData again;
  if (!json_read_value(once, &again, type_of<WorkshopData>(), options)) std::abort();
  std::string twice;
  json_write_value(twice, &again, type_of<WorkshopData>(), exact);
  if (twice != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 1 || size > (1 << 16)) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t pick = data[0] % (kinds().size() + 1);
  if (pick == kinds().size()) {
    read_workshop_data(text);
  } else {
    const Type_Info* kind = kinds()[pick];
    Fresh first(kind);
    if (first.read(text)) {
      std::string once = first.write();
      Fresh second(kind);
      if (!second.read(once) || second.write() != once) std::abort();
    }
  }
  reset_temporary_storage();
  return 0;
}
