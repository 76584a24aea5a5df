// Hot reload of default objects from changed files.
// Main thread only (the watcher's poll); readers on other threads see each slot change through
// one atomic pointer store (default_object_registries.cpp).
#include "engine/file_watcher.h"
#include "engine/log/log.h"
#include "game/object/default_objects.h"

namespace {

struct Cdo_Path_Parts {
  std::string_view base_name;
  std::string_view extension;
  bool has_extension = false;
};

// The last component is the text after the last slash or backslash; a component whose only dot
// is its first character has no extension.
Cdo_Path_Parts split_cdo_path(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}, false};
  return {name.substr(0, dot), name.substr(dot + 1), true};
}

}  // namespace

bool reload_cdo_file(std::string_view path) {
  Cdo_Path_Parts parts = split_cdo_path(path);
  if (!parts.has_extension || parts.extension != "cdo") return false;
  const Type_Info* kind = cdo_kind_named(parts.base_name);
  if (!kind) return false;
  void* value = heap_allocator().alloc(size_t(kind->size), size_t(kind->alignment));
  bool loaded = load_cdo_for_reload(kind, path, value);
  bool published = loaded && publish_reloaded_cdo(kind, value);
  heap_allocator().free(value, size_t(kind->size));
  return published;
}

void cdo_file_changed(const File_Change& change) {
  constexpr u32 relevant = File_Event::ADDED | File_Event::MODIFIED | File_Event::MOVED_TO | File_Event::REMOVED;
  if ((change.events & relevant) == File_Event::REMOVED) return;
  Cdo_Path_Parts parts = split_cdo_path(change.full_path);
  if (!parts.has_extension || parts.extension != "cdo") return;
  if (reload_cdo_file(change.full_path)) {
    log_info(Log_Subsystem::CONTENT, "Hot reloaded CDO '%'.", parts.base_name);
  } else {
    log_error(Log_Subsystem::CONTENT, "Failed to hot reload CDO '%' from '%'; keeping the previous defaults.", parts.base_name,
              change.full_path);
  }
}
