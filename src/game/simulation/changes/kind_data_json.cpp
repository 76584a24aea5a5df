// The shared part of the `data` column codec (see kind_data_json.h). State: none.
#include "game/simulation/changes/kind_data_json.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "engine/strings.h"

namespace {

// Writes a record's members as JSON and reads them back, driven by the kind's type information and
// a filter that names the members to leave out. Writing goes straight from the record. Reading
// first checks that each kept member can be copied, parses into scratch storage, and touches the
// record only once the whole text has parsed. This helper looks through one id wrapper, so that a
// wrapped pointer is recognised as a pointer.
const Type_Info* through_id(const Type_Info* type) {
  return type && type->kind == Type_Kind::DISTINCT ? type->element : type;
}

// A value that can be copied as bytes: it owns no memory (a string or array would be shared
// with temporary storage) and refers to nothing.
bool holds_no_memory(const Type_Info* type) {
  if (!type) return false;
  switch (type->kind) {
    case Type_Kind::INTEGER:
    case Type_Kind::FLOAT:
    case Type_Kind::BOOL:
    case Type_Kind::ENUM: return true;
    case Type_Kind::DISTINCT:
    // The answer is that of the element type, so a fixed array of integers passes and a fixed
    // array of strings does not.
    case Type_Kind::FIXED_ARRAY: return holds_no_memory(type->element);
    case Type_Kind::RECORD:
      for (s64 i = 0; i < type->member_count; i++) {
        // One owning member, at whatever depth, disqualifies the whole record.
        if (!holds_no_memory(type->members[i].type)) return false;
      }
      return true;
    default: return false;
  }
}

}  // namespace

bool specialization_member_excluded(const Member_Info* member) {
  if (!member || member_json_excluded(member)) return true;
  const Type_Info* type = through_id(member->type);
  return !type || type->kind == Type_Kind::POINTER || type->kind == Type_Kind::KIND;
}

std::string specialization_to_json(const void* record, const Type_Info* kind, Json_Member_Filter exclude) {
  std::string out;
  specialization_append_json(out, record, kind, exclude);
  return out;
}

void specialization_append_json(std::string& out, const void* record, const Type_Info* kind, Json_Member_Filter exclude) {
  if (!record || !kind) {
    out += "{}";
    return;
  }
  Json_Write_Options options;
  options.exclude = exclude;
  options.exact_floats = true;
  json_write_value(out, record, kind, options);
}

bool specialization_read_json(std::string_view text, void* record, const Type_Info* kind, Json_Member_Filter exclude,
                              std::string_view source) {
  if (!record || !kind || kind->kind != Type_Kind::RECORD || !kind->initialize) return false;
  if (text.empty()) return true;
  // Checked before parsing: copying the bytes of an owning member would leave the record pointing
  // into temporary storage.
  for (s64 i = 0; i < kind->member_count; i++) {
    const Member_Info& m = kind->members[i];
    if (exclude && exclude(&m)) continue;
    if (m.type->kind != Type_Kind::STRING && !holds_no_memory(m.type)) return false;
  }
  // Scratch storage of the kind's size, aligned for any member.
  std::vector<std::max_align_t> scratch_storage(size_t(kind->size) / sizeof(std::max_align_t) + 1);
  // The division rounds down and the added unit covers the rest: with 16-byte units, a 40-byte
  // kind gets 40 / 16 + 1 = 3 units, or 48 bytes.
  void* scratch = scratch_storage.data();
  // Members absent from the text keep these defaults in the scratch record, and the copy below
  // writes them over the record's own values.
  kind->initialize(scratch);
  Json_Read_Options options;
  options.source = source;
  options.allocator = temporary_allocator();
  if (!json_read_value(text, scratch, kind, options)) return false;
  for (s64 i = 0; i < kind->member_count; i++) {
    const Member_Info& m = kind->members[i];
    if (exclude && exclude(&m)) continue;
    void* to = static_cast<char*>(record) + m.offset;
    const void* from = static_cast<const char*>(scratch) + m.offset;
    // Parsed strings live in the temporary allocator, so the record needs its own heap copy to
    // outlast it.
    if (m.type->kind == Type_Kind::STRING) {
      *static_cast<String*>(to) = string_copy(*static_cast<const String*>(from), heap_allocator());
    } else {
      std::memcpy(to, from, size_t(m.type->size));
    }
  }
  return true;
}
