#pragma once
// JSON text of declared records, walked through their runtime descriptors (engine/type_info.h):
// one writer and one reader serve every record, so a record declared later is covered without
// new code. No shared state: safe from any thread; the reader allocates on the allocator it is
// given and logs on the calling thread.
#include <string>
#include <string_view>

#include "engine/base.h"
#include "engine/memory.h"
#include "engine/type_info.h"

// The member filter of JSON files: the first of a member's notes that reads exactly "Json" or
// "JsonIgnore" decides (keep, leave out); without one, a member whose type (looked through one
// id layer) is a record noted "JsonIgnore" is left out. No member: left out.
bool member_json_excluded(const Member_Info* member);
// The member's key: the text of a "JsonName(...)" note (longer than ten characters), else its name.
std::string_view member_json_key(const Member_Info& member);
// True for member `index` of `record` when it is the embedded base record, whose members are
// written flattened into the record's own object.
bool member_is_embedded_base(const Type_Info* record, s64 index);

// Returns true for a member that stays out of the written text.
using Json_Member_Filter = bool (*)(const Member_Info* member);
// Resolves a kind name to its descriptor; false fails the read.
using Json_Kind_Resolver = bool (*)(std::string_view name, const Type_Info** type);

struct Json_Write_Options {
  Json_Member_Filter exclude = nullptr;  // null: every member is written
  const Type_Info* empty_kind = nullptr;  // a kind reference to it is written as null
  // Floats with as many digits as reading them back unchanged takes (stored rows), instead of
  // at most six decimals (files people edit).
  bool exact_floats = false;
};

// Appends the value as tab-indented JSON at level 0: no final line feed, floats with at most
// six decimals (unless exact_floats), NaN and infinities as null, enumerations by name.
void json_write_value(std::string& out, const void* value, const Type_Info* type, const Json_Write_Options& options = {});
// Appends `text` as a quoted JSON string with the escapes the files use.
void json_write_string(std::string& out, std::string_view text);

struct Json_Read_Options {
  Json_Kind_Resolver resolve_kind = nullptr;  // null: kind names fail the read
  std::string_view source;                   // names the text in error lines (a path)
  Allocator allocator{};                     // strings, arrays, pointed-to records; none: current
};

constexpr s32 JSON_MAX_DEPTH = 64;

// Reads `text` over `value` (already set to its starting values): members the text names are
// replaced, the others keep theirs; unknown keys are skipped. False, with an Error line, when the
// text is not one JSON value (trailing text included), nests deeper than JSON_MAX_DEPTH, or a
// value does not fit its member. On failure `value` must be discarded: what the read allocated
// has been released. A null that fits no member logs an Error line and keeps the value.
bool json_read_value(std::string_view text, void* value, const Type_Info* type, const Json_Read_Options& options = {});
// The same over the whole file at `path`; logs "Could not read file: %" when it cannot be read.
bool json_read_file(std::string_view path, void* value, const Type_Info* type, const Json_Read_Options& options = {});
