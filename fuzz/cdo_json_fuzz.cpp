// libFuzzer target: arbitrary text into the default-object JSON reader, with the options a
// default-object file is read with (kind references resolved by name). The first byte picks the
// kind. The reader must never crash, overflow the stack or leak, and whatever it accepts must be
// written and read back to the same text.
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/json/json.h"
#include "engine/memory.h"
#include "generated/records.h"

namespace {

// The kinds a default-object file can hold: the records a kind name resolves to.
const std::vector<const Type_Info*>& kinds() {
  static const std::vector<const Type_Info*> list = [] {
    std::vector<const Type_Info*> found;
    for (s64 i = 0; i < all_record_type_count; i++) {
      const Type_Info* t = all_record_types[i];
      const Type_Info* named = nullptr;
      if (t->initialize && cdo_name_to_type(t->name, &named) && named == t) found.push_back(t);
    }
    if (found.empty()) std::abort();
    return found;
  }();
  return static_cast<const std::vector<const Type_Info*>&>(list);
}

bool exclude(const Member_Info* member) { return member_json_excluded(member); }

bool read(const Type_Info* kind, std::string_view text, void* value) {
  kind->initialize(value);
  Json_Read_Options options;
  options.resolve_kind = cdo_name_to_type;
  options.source = "fuzz.cdo";
  options.allocator = temporary_allocator();
  return json_read_value(text, value, kind, options);
}

std::string write(const Type_Info* kind, const void* value) {
  Json_Write_Options options;
  options.exclude = exclude;
  options.empty_kind = &type_info_Empty;
  std::string out;
  json_write_value(out, value, kind, options);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 1 || size > (1 << 16)) return 0;
  Push_Allocator temporary{temporary_allocator()};
  const Type_Info* kind = kinds()[data[0] % kinds().size()];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::max_align_t> first(size_t(kind->size) / sizeof(std::max_align_t) + 1);
  std::vector<std::max_align_t> second(first.size());
  if (read(kind, text, first.data())) {
    // Floats are written with at most six decimals, so the first text may round; from then on
    // writing and reading is stable.
    std::string once = write(kind, first.data());
    if (!read(kind, once, second.data())) std::abort();
    if (write(kind, second.data()) != once) std::abort();
  }
  reset_temporary_storage();
  return 0;
}
