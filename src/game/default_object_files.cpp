// Default-object files: naming, writing, first loading and the member copy.
// No state of its own; runs on the caller's thread (registration: the main thread).
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "engine/file_io.h"
#include "engine/log.h"
#include "engine/paths.h"
#include "game/default_objects.h"

namespace {

constexpr std::string_view CDO_DIRECTORY = "data/CDO";

bool cdo_kind_resolver(std::string_view name, const Type_Info** type) { return cdo_name_to_type(name, type); }

// Default objects live until the process ends, so what a file's text needs is taken from the heap
// whatever allocator the calling thread has pushed.
Json_Read_Options cdo_read_options(std::string_view source) {
  Json_Read_Options options;
  options.resolve_kind = cdo_kind_resolver;
  options.source = source;
  options.allocator = heap_allocator();
  return options;
}

// A fresh value of the kind at its initialiser values, in heap storage released by the owner.
struct Scratch_Value {
  const Type_Info* kind;
  void* memory;
  explicit Scratch_Value(const Type_Info* k) : kind(k), memory(heap_allocator().alloc(size_t(k->size), size_t(k->alignment))) {
    kind->initialize(memory);
  }
  ~Scratch_Value() { heap_allocator().free(memory, size_t(kind->size)); }
  Scratch_Value(const Scratch_Value&) = delete;
  Scratch_Value& operator=(const Scratch_Value&) = delete;
};

// Reads the file over a fresh value and copies the admitted members onto `out`.
bool read_cdo_over(const Type_Info* kind, std::string_view path, void* out) {
  Scratch_Value parsed(kind);
  if (!json_read_file(path, parsed.memory, kind, cdo_read_options(path))) return false;
  cdo_copy_json_fields(out, parsed.memory, kind);
  return true;
}

// An operator's hand edit that no longer parses is kept beside the regenerated file instead of
// being lost. Only a regular file is moved; anything else stays for the rewrite to report.
void keep_invalid_cdo(const std::string& path, const std::string& name) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  std::string kept = path + ".invalid";
  if (std::rename(path.c_str(), kept.c_str()) == 0) {
    log_info(Log_Subsystem::CONTENT, "Kept the invalid CDO as %.invalid.", name);
  }
}

}  // namespace

std::string cdo_file_name(const Type_Info* kind) { return tprint("%/%.cdo", CDO_DIRECTORY, kind->name); }

bool cdo_json_ignore(const Member_Info* member) { return member_json_excluded(member); }

bool save_cdo(const Type_Info* kind, const void* object) {
  // Only the last component is created; a missing parent shows as the open failing below.
  mkdir(game_path(CDO_DIRECTORY).c_str(), 0777);
  std::string text;
  Json_Write_Options options;
  options.exclude = cdo_json_ignore;
  options.empty_kind = &type_info_Empty;
  json_write_value(text, object, kind, options);
  return write_entire_file(game_path(cdo_file_name(kind)), text);
}

void cdo_copy_json_fields(void* dst, const void* src, const Type_Info* info) {
  if (!dst || !src || !info) return;
  if (info->kind == Type_Kind::DISTINCT) info = info->element;
  if (info->kind != Type_Kind::RECORD) {
    std::memcpy(dst, src, size_t(info->size));
    return;
  }
  for (s64 i = 0; i < info->member_count; i++) {
    const Member_Info& m = info->members[i];
    if (member_json_excluded(&m)) continue;
    u8* d = static_cast<u8*>(dst) + m.offset;
    const u8* s = static_cast<const u8*>(src) + m.offset;
    if (m.type->kind == Type_Kind::RECORD || m.type->kind == Type_Kind::DISTINCT) {
      cdo_copy_json_fields(d, s, m.type);
    } else {
      std::memcpy(d, s, size_t(m.type->size));
    }
  }
}

void load_cdo(const Type_Info* kind, void* out) {
  kind->initialize(out);
  std::string name = cdo_file_name(kind);
  std::string path = game_path(name);
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    log_warning(Log_Subsystem::CONTENT, "Missing CDO %, writing initializer defaults.", name);
    save_cdo(kind, out);
    return;
  }
  if (read_cdo_over(kind, path, out)) return;
  log_warning(Log_Subsystem::CONTENT, "Invalid CDO %, regenerating from initializer defaults.", name);
  keep_invalid_cdo(path, name);
  save_cdo(kind, out);
}

bool load_cdo_for_reload(const Type_Info* kind, std::string_view path, void* out) {
  kind->initialize(out);
  if (read_cdo_over(kind, path, out)) return true;
  kind->initialize(out);
  return false;
}
