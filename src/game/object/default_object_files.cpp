// Default-object files: naming, writing, first loading and the member copy.
// No state of its own; runs on the caller's thread (registration: the main thread).
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "engine/array.h"
#include "engine/file_io.h"
#include "engine/log/log.h"
#include "engine/paths.h"
#include "game/object/default_objects.h"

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

// Frees what the reader allocated under `value`: every string, array or pointed-to record that
// differs from the same place in `initial` (the initialiser's value) came from the file.
void release_read_value(void* value, const void* initial, const Type_Info* type) {
  Allocator heap = heap_allocator();
  u8* v = static_cast<u8*>(value);
  const u8* i = static_cast<const u8*>(initial);
  switch (type->kind) {
    case Type_Kind::DISTINCT: release_read_value(value, initial, type->element); break;
    case Type_Kind::RECORD:
      for (s64 m = 0; m < type->member_count; m++) {
        const Member_Info& member = type->members[m];
        release_read_value(v + member.offset, i + member.offset, member.type);
      }
      break;
    case Type_Kind::FIXED_ARRAY:
      for (s64 e = 0; e < type->length; e++) release_read_value(v + e * type->element->size, i + e * type->element->size, type->element);
      break;
    case Type_Kind::STRING: {
      auto* text = reinterpret_cast<String*>(v);
      if (text->data && text->data != reinterpret_cast<const String*>(i)->data) heap.free(text->data, size_t(text->count));
      break;
    }
    case Type_Kind::DYNAMIC_ARRAY: {
      auto* array = reinterpret_cast<Array<u8>*>(v);
      if (!array->data || array->data == reinterpret_cast<const Array<u8>*>(i)->data) break;
      Scratch_Value fresh_element(type->element);
      for (s64 e = 0; e < array->count; e++) {
        release_read_value(array->data + e * type->element->size, fresh_element.memory, type->element);
      }
      heap.free(array->data, size_t(array->allocated * type->element->size));
      break;
    }
    case Type_Kind::POINTER: {
      void* target;
      const void* initial_target;
      std::memcpy(&target, v, sizeof target);
      std::memcpy(&initial_target, i, sizeof initial_target);
      if (!target || target == initial_target || !type->element) break;
      Scratch_Value fresh_target(type->element);
      release_read_value(target, fresh_target.memory, type->element);
      heap.free(target, size_t(type->element->size));
      break;
    }
    default: break;
  }
}

// The members the filter keeps out were read (and checked) but are not taken: what the file put
// there is released, so a secret a file tried to set does not linger in memory.
void release_excluded_members(void* parsed, const void* initial, const Type_Info* info) {
  if (info->kind == Type_Kind::DISTINCT) info = info->element;
  if (info->kind != Type_Kind::RECORD) return;
  for (s64 m = 0; m < info->member_count; m++) {
    const Member_Info& member = info->members[m];
    u8* p = static_cast<u8*>(parsed) + member.offset;
    const u8* i = static_cast<const u8*>(initial) + member.offset;
    if (member_json_excluded(&member)) {
      release_read_value(p, i, member.type);
    } else {
      release_excluded_members(p, i, member.type);
    }
  }
}

// Reads the file over a fresh value and copies the admitted members onto `out`.
bool read_cdo_over(const Type_Info* kind, std::string_view path, void* out) {
  Scratch_Value parsed(kind);
  std::string text;
  if (!read_regular_file(path, CDO_MAX_FILE_BYTES, &text)) {
    log_error(Log_Subsystem::CONTENT, "Could not read file: %", path);
    return false;
  }
  if (!json_read_value(text, parsed.memory, kind, cdo_read_options(path))) return false;
  cdo_copy_json_fields(out, parsed.memory, kind);
  Scratch_Value initial(kind);
  release_excluded_members(parsed.memory, initial.memory, kind);
  return true;
}

// An operator's hand edit that no longer parses is kept beside the regenerated file instead of
// being lost. Only a regular file is moved; anything else stays for the rewrite to report.
void keep_invalid_cdo(const std::string& path, const std::string& name) {
  if (keep_file_aside(path, ".invalid")) log_info(Log_Subsystem::CONTENT, "Kept the invalid CDO as %.invalid.", name);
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

namespace {
Cdo_Initialiser cdo_initialiser = nullptr;

void initialise_cdo(const Type_Info* kind, void* out) {
  kind->initialize(out);
  if (cdo_initialiser) cdo_initialiser(kind, out);
}
}  // namespace

void set_cdo_initialiser(Cdo_Initialiser initialiser) { cdo_initialiser = initialiser; }

void load_cdo(const Type_Info* kind, void* out) {
  initialise_cdo(kind, out);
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
  initialise_cdo(kind, out);
  if (read_cdo_over(kind, path, out)) return true;
  initialise_cdo(kind, out);
  return false;
}
