#pragma once
// Default objects: one per object kind, read from data/CDO/<Kind>.cdo over the record's
// initialiser, held in six registries (one per kind family) and replaced by hot reload.
// State: the registries are process-wide. Registration and reload run on the main thread; the
// accessors may be called from any thread without a lock: slots are atomic pointers published
// with release order, and a published default object is never changed or freed.
#include <string>
#include <string_view>

#include "engine/json/json.h"
#include "generated/records.h"

// The largest default-object file read, far above any real one (those are well under 4 KiB): a
// larger file, or anything but a regular file, is refused before it is read, so a stray huge file
// or a link to a device cannot stall the frame that reloads it.
constexpr s64 CDO_MAX_FILE_BYTES = 1 << 20;

// The relative file name of a kind's default object: "data/CDO/<Kind>.cdo".
std::string cdo_file_name(const Type_Info* kind);
// The member filter of default-object files (member_json_excluded in the writer's form).
bool cdo_json_ignore(const Member_Info* member);
// Writes the record at `object` (of the kind's type) to the kind's file, creating data/CDO when
// needed. True when every byte was written.
bool save_cdo(const Type_Info* kind, const void* object);
// Copies from src to dst every member the filter admits; excluded members, at any depth of
// nested records, keep dst's values. Strings, arrays and pointers are copied as references.
void cdo_copy_json_fields(void* dst, const void* src, const Type_Info* info);

// The kind's default object into `out` (storage of the kind's size, constructed here): the
// initialiser values overlaid by the file. Never fails: a missing file is written from the
// initialiser, an invalid one is kept beside it as "<Kind>.cdo.invalid" and rewritten.
void load_cdo(const Type_Info* kind, void* out);
template <typename T>
T load_cdo() {
  T value;
  load_cdo(type_of<T>(), &value);
  return value;
}
// What a program adds to each default object between its initialiser and its file (the client's
// built-in presentation): called on the freshly initialised object, so the file overrides it.
// Unset: nothing. Set at start-up, main thread only.
using Cdo_Initialiser = void (*)(const Type_Info* kind, void* object);
void set_cdo_initialiser(Cdo_Initialiser initialiser);
// Reads the file at `path` into `out` as load_cdo does, but logs nothing of its own and writes
// no file. False (and `out` at the initialiser values) when the file cannot be read or parsed.
bool load_cdo_for_reload(const Type_Info* kind, std::string_view path, void* out);

// Registration: fills the family's registry once; later calls return at once.
void register_object_cdos();
void register_block_cdos();
void register_item_cdos();
void register_entity_cdos();
void register_order_cdos();
void register_task_cdos();

// The kind's default object, registering its family first. None for Empty, no reference, the
// family's base record and kinds of other families (and while the family is still loading).
const Object* object_cdo(const Type_Info* type);
const Block* block_cdo(const Type_Info* type);
const Item* item_cdo(const Type_Info* type);
const Entity* entity_cdo(const Type_Info* type);
const Order* order_cdo(const Type_Info* type);
const Task* task_cdo(const Type_Info* type);

// The kind named exactly `base_name` among the 57 kinds (case-sensitive), else null.
const Type_Info* cdo_kind_named(std::string_view base_name);

// Reloads the kind that the file at `path` is named after: true when the file read well and a new
// default object was published. False for an extension other than "cdo", an unknown name, or a
// file that cannot be read or parsed; the previous default object then stays in force.
bool reload_cdo_file(std::string_view path);

// Reload's publishing step (default_object_registries.cpp): registers the kind's family, then
// publishes a heap copy of `value` in the kind's slot. False for a kind outside the six families.
bool publish_reloaded_cdo(const Type_Info* kind, const void* value);

struct File_Change;
// The default-object watcher's reaction to one merged change: skips removals and files whose
// extension is not "cdo", reloads the rest and logs the outcome in the Content section.
void cdo_file_changed(const File_Change& change);

// Tests only: forgets every registration so the next use loads again. Superseded objects stay
// allocated, as after a reload.
void reset_cdo_registries_for_testing();
