#pragma once
// Runtime descriptors of declared types. The tables are generated from the record declarations
// (src/generated) and are constant: safe to read from any thread.
#include <cstring>

#include "engine/base.h"

struct Packet;
struct Type_Info;

enum class Type_Kind : u8 {
  INTEGER,
  FLOAT,
  BOOL,
  ENUM,
  DISTINCT,  // an id type over another type
  RECORD,
  STRING,
  FIXED_ARRAY,
  DYNAMIC_ARRAY,
  POINTER,
  KIND,  // a reference to a kind's descriptor, one byte on the wire
};

// Member and record notes. They steer the generic code: the codec, the JSON files, the store.
enum Member_Note : u32 {
  NOTE_NETWORKING = 1u << 0,
  NOTE_NO_NETWORKING = 1u << 1,
  NOTE_JSON = 1u << 2,
  NOTE_JSON_IGNORE = 1u << 3,
  NOTE_EDITOR = 1u << 4,  // offered by the client's object editor
  NOTE_DB_TYPE_NAME = 1u << 5,  // a kind reference the store keeps as the kind's type name
};

struct Member_Info {
  const char* name;
  const Type_Info* type;
  s64 offset;
  u32 notes;  // Member_Note bits
  // Notes in declaration order as written; the first of "Networking"/"NoNetworking" wins.
  const char* const* note_texts;
  s64 note_count;
};

struct Enum_Value {
  const char* name;
  s64 value;
};

// A family of kinds: an enumeration whose values 1..count name record descriptors.
struct Kind_Family {
  const char* name;  // the enumeration, e.g. "BLOCK_TYPE"
  s32 count;
  const Type_Info* const* kinds;  // count entries in enumeration order
};

struct Type_Info {
  const char* name;
  Type_Kind kind;
  s64 size;
  s64 alignment;
  bool is_signed;      // INTEGER
  bool plain;          // travels as its raw in-memory image
  bool bit_set;        // ENUM whose values are bits
  u32 notes;           // record-level notes (Member_Note bits)
  const Type_Info* element;  // FIXED_ARRAY/DYNAMIC_ARRAY element, POINTER target, DISTINCT/ENUM underlying type
  s64 length;                // FIXED_ARRAY
  const Member_Info* members;  // RECORD, declaration order, the embedded base first
  s64 member_count;
  const Type_Info* base;  // RECORD: the embedded base record, or null
  const Enum_Value* values;  // ENUM
  s64 value_count;
  const Kind_Family* family;  // KIND
  // RECORD: sets every member to its declared default (the object must be storage of `size`).
  void (*initialize)(void* object);
  // RECORD: the record's wire codec.
  void (*packet_write)(Packet& packet, const void* object);
  bool (*packet_read)(Packet& packet, void* object);
  s64 min_encoded_size;   // bytes of the encoding with every string and array empty
  bool fixed_encoded_size;  // no string or array anywhere inside
  // RECORD that is a kind: its family and its number there (1..count); 0 otherwise.
  const Kind_Family* kind_family;
  s32 kind_number;
};

// A member is on the wire unless it is a pointer, noted "NoNetworking" (a "Networking" note
// before it keeps it), or of a record type noted "NoNetworking" (looked through one id layer).
inline bool member_excluded_from_networking(const Member_Info& m) {
  for (s64 i = 0; i < m.note_count; i++) {
    const char* n = m.note_texts[i];
    if (std::strcmp(n, "Networking") == 0) return false;
    if (std::strcmp(n, "NoNetworking") == 0) return true;
    // One program's own members never travel: the wire image is the same in both.
    if (std::strcmp(n, "ClientOnly") == 0 || std::strcmp(n, "ServerOnly") == 0) return true;
  }
  const Type_Info* t = m.type;
  if (t->kind == Type_Kind::POINTER) return true;
  if (t->kind == Type_Kind::DISTINCT) t = t->element;
  return t->kind == Type_Kind::RECORD && (t->notes & NOTE_NO_NETWORKING);
}
