// The generic value text (see value_text.h).
#include "presentation/diagnostics/value_text.h"

#include <charconv>
#include <cstring>

#include "engine/format.h"
#include "engine/strings.h"

namespace {

// Builds the text of a value by following its type descriptor. append_value_text chooses by kind,
// and the record and array helpers call it again for each member or element, so nested values
// unfold recursively into one string. Text is only ever appended; value_text supplies an empty
// string for callers that want a fresh one.
constexpr s64 RECORD_COMPACT_MEMBERS = 5;

// Widens by size and sign: the byte 0xFF reads as -1 when signed and 255 when not. Any size other
// than 1, 2 or 4 is read as eight signed bytes, which is why append_integer handles unsigned
// 64-bit values itself.
s64 read_integer(const void* value, s64 size, bool is_signed) {
  switch (size) {
    case 1: return is_signed ? s64(*static_cast<const s8*>(value)) : s64(*static_cast<const u8*>(value));
    case 2: return is_signed ? s64(*static_cast<const s16*>(value)) : s64(*static_cast<const u16*>(value));
    case 4: return is_signed ? s64(*static_cast<const s32*>(value)) : s64(*static_cast<const u32*>(value));
    default: return *static_cast<const s64*>(value);
  }
}

// Straight to the text: the inspector prints thousands of these a frame.
void append_integer(std::string& out, const Type_Info* type, const void* value) {
  // The longest 64-bit results take 20 characters. to_chars writes no terminator, so the append
  // relies on the returned end.
  char buffer[24];
  const std::to_chars_result end =
      type->size == 8 && !type->is_signed
          ? std::to_chars(buffer, buffer + sizeof buffer, *static_cast<const u64*>(value))
          : std::to_chars(buffer, buffer + sizeof buffer, read_integer(value, type->size, type->is_signed));
  out.append(buffer, end.ptr);
}

void append_enum(std::string& out, const Type_Info* type, const void* value) {
  const Type_Info* underlying = type->element;
  // Without an underlying type the enumeration's own size is used and the number is read as
  // unsigned.
  const s64 size = underlying ? underlying->size : type->size;
  const s64 number = read_integer(value, size, underlying ? underlying->is_signed : false);
  for (s64 i = 0; i < type->value_count; i++) {
    // The first match wins when several names share a number.
    if (type->values[i].value == number) {
      out += type->values[i].name;
      return;
    }
  }
  // A combination of bits, or a value the declaration does not name.
  tprint_append(out, "%", number);
}

// An Array<T> begins with its element pointer and count whatever T is.
struct Array_Image {
  const u8* data;
  s64 count;
};

// Elements lie element->size bytes apart; a count of zero or less gives "[]".
void append_elements(std::string& out, const Type_Info* element, const u8* data, s64 count) {
  out += "[";
  for (s64 i = 0; i < count; i++) {
    if (i > 0) out += ", ";
    append_value_text(out, element, data + i * element->size);
  }
  out += "]";
}

void append_record(std::string& out, const Type_Info* type, const u8* record) {
  out += "{";
  // Two members print as "{1, 2}". Above the limit each member is named and ends in "; ", the last
  // one included.
  if (type->member_count <= RECORD_COMPACT_MEMBERS) {
    for (s64 i = 0; i < type->member_count; i++) {
      if (i > 0) out += ", ";
      append_value_text(out, type->members[i].type, record + type->members[i].offset);
    }
  } else {
    for (s64 i = 0; i < type->member_count; i++) {
      out += type->members[i].name;
      out += " = ";
      append_value_text(out, type->members[i].type, record + type->members[i].offset);
      out += "; ";
    }
  }
  out += "}";
}

}  // namespace

void append_value_text(std::string& out, const Type_Info* type, const void* value) {
  // Also covers recursive calls, so a member or element without a descriptor prints "(null)".
  if (!type || !value) {
    out += "(null)";
    return;
  }
  const u8* bytes = static_cast<const u8*>(value);
  switch (type->kind) {
    case Type_Kind::INTEGER: append_integer(out, type, value); return;
    case Type_Kind::FLOAT:
      if (type->size == 4) {
        tprint_append(out, "%", *static_cast<const f32*>(value));
      } else {
        tprint_append(out, "%", *static_cast<const f64*>(value));
      }
      return;
    case Type_Kind::BOOL: out += *static_cast<const bool*>(value) ? "true" : "false"; return;
    case Type_Kind::ENUM: append_enum(out, type, value); return;
    case Type_Kind::DISTINCT: append_value_text(out, type->element, value); return;
    case Type_Kind::RECORD: append_record(out, type, bytes); return;
    case Type_Kind::STRING: out += static_cast<const String*>(value)->view(); return;
    case Type_Kind::FIXED_ARRAY: append_elements(out, type->element, bytes, type->length); return;
    case Type_Kind::DYNAMIC_ARRAY: {
      // Only the leading pointer and count are copied out, since the element type is known just
      // through its descriptor. A null pointer prints as an empty list whatever the count says.
      Array_Image image;
      std::memcpy(&image, value, sizeof image);
      append_elements(out, type->element, image.data, image.data ? image.count : 0);
      return;
    }
    // The address is printed without being followed, so records that point at each other cannot
    // recurse endlessly.
    case Type_Kind::POINTER: tprint_append(out, "%", *static_cast<const void* const*>(value)); return;
    case Type_Kind::KIND: {
      const Type_Info* kind = *static_cast<const Type_Info* const*>(value);
      out += kind ? kind->name : "Empty";
      return;
    }
  }
}

std::string value_text(const Type_Info* type, const void* value) {
  std::string out;
  append_value_text(out, type, value);
  return out;
}
