// The JSON writer over record descriptors: the byte-exact layout of the game's JSON files.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/array.h"
#include "engine/json/json.h"
#include "engine/strings.h"

namespace {

// strcmp without the library call: the filter runs for every member of every written record.
bool note_is(const char* note, const char* word) {
  while (*word && *note == *word) {
    ++note;
    ++word;
  }
  return *note == *word;
}

}  // namespace

bool member_json_excluded(const Member_Info* member) {
  if (!member) return true;
  // The note bits summarise the note texts; only a member holding both notes needs their order.
  const u32 json_notes = member->notes & (NOTE_JSON | NOTE_JSON_IGNORE);
  if (json_notes == NOTE_JSON) return false;
  if (json_notes == NOTE_JSON_IGNORE) return true;
  for (s64 i = 0; json_notes != 0 && i < member->note_count; i++) {
    const char* note = member->note_texts[i];
    if (note[0] != 'J') continue;
    if (note_is(note, "Json")) return false;
    if (note_is(note, "JsonIgnore")) return true;
  }
  const Type_Info* t = member->type;
  if (t && t->kind == Type_Kind::DISTINCT) t = t->element;
  return t && t->kind == Type_Kind::RECORD && (t->notes & NOTE_JSON_IGNORE);
}

std::string_view member_json_key(const Member_Info& member) {
  constexpr std::string_view prefix = "JsonName(";
  for (s64 i = 0; i < member.note_count; i++) {
    if (member.note_texts[i][0] != 'J') continue;
    std::string_view note = member.note_texts[i];
    if (note.size() > 10 && note.starts_with(prefix) && note.back() == ')') {
      return note.substr(prefix.size(), note.size() - prefix.size() - 1);
    }
  }
  return member.name;
}

bool member_is_embedded_base(const Type_Info* record, s64 index) {
  return index == 0 && record->base && record->member_count > 0 && record->members[0].type == record->base;
}

void json_write_string(std::string& out, std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  // Runs without an escape go in as one append; keys and names rarely hold any.
  const char* run = text.data();
  const char* end = run + text.size();
  for (const char* p = run; p < end; ++p) {
    const u8 c = u8(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, size_t(p - run));
    run = p + 1;
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.append(run, size_t(end - run));
  out.push_back('"');
}

namespace {

// Loads an integer of the descriptor's width; `is_signed` picks sign extension.
u64 load_unsigned(const void* p, s64 size) {
  switch (size) {
    case 1: { u8 v; std::memcpy(&v, p, 1); return v; }
    case 2: { u16 v; std::memcpy(&v, p, 2); return v; }
    case 4: { u32 v; std::memcpy(&v, p, 4); return v; }
    default: { u64 v; std::memcpy(&v, p, 8); return v; }
  }
}

s64 load_signed(const void* p, s64 size) {
  switch (size) {
    case 1: { s8 v; std::memcpy(&v, p, 1); return v; }
    case 2: { s16 v; std::memcpy(&v, p, 2); return v; }
    case 4: { s32 v; std::memcpy(&v, p, 4); return v; }
    default: { s64 v; std::memcpy(&v, p, 8); return v; }
  }
}

template <typename Integer>
void append_decimal(std::string& out, Integer v) {
  char buffer[24];
  out.append(buffer, size_t(std::to_chars(buffer, buffer + sizeof buffer, v).ptr - buffer));
}

// Exact floats are printf's "%.9g" (f32) or "%.17g" (f64) text, byte for byte: stored rows and
// digests compare it. to_chars with the same precision is specified to give that text without
// printf's cost; an integral value below 10^precision is its plain digits in that form.
void write_float(std::string& out, f64 v, bool exact, bool single) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buffer[400];  // the fixed form of the largest f64 needs 309 digits before the point
  char* const end = buffer + sizeof buffer;
  if (exact) {
    const int precision = single ? 9 : 17;
    if (v == std::trunc(v) && std::fabs(v) < (single ? 1e9 : 1e17)) {
      if (v == 0) {
        out += std::signbit(v) ? "-0" : "0";
      } else {
        append_decimal(out, s64(v));
      }
      return;
    }
    out.append(buffer, size_t(std::to_chars(buffer, end, v, std::chars_format::general, precision).ptr - buffer));
    return;
  }
  // "%.6f", then trailing zeros and a bare point dropped.
  std::string_view text(buffer, size_t(std::to_chars(buffer, end, v, std::chars_format::fixed, 6).ptr - buffer));
  while (text.back() == '0') text.remove_suffix(1);
  if (text.back() == '.') text.remove_suffix(1);
  out += text;
}

// The value of an enumeration as a signed number (enumerators are declared as s64).
s64 enum_value(const void* p, const Type_Info* type) {
  const Type_Info* underlying = type->element;
  s64 size = underlying ? underlying->size : type->size;
  if (underlying && underlying->is_signed) return load_signed(p, size);
  return s64(load_unsigned(p, size));
}

void write_enum(std::string& out, s64 value, const Type_Info* type) {
  for (s64 i = 0; i < type->value_count; i++) {
    if (type->values[i].value == value) {
      json_write_string(out, type->values[i].name);
      return;
    }
  }
  if (value == 0) {
    out += "\"0\"";
    return;
  }
  out += "\"(enum out of range: ";
  append_decimal(out, value);
  out += ")\"";
}

void write_flags(std::string& out, u64 value, const Type_Info* type) {
  if (value == 0) {
    write_enum(out, 0, type);
    return;
  }
  std::string text;
  u64 named = 0;
  for (s64 i = 0; i < type->value_count; i++) {
    u64 bits = u64(type->values[i].value);
    if (bits == 0 || (bits & value) != bits || (bits & ~named) == 0) continue;
    if (!text.empty()) text += " | ";
    text += type->values[i].name;
    named |= bits;
  }
  u64 rest = value & ~named;
  if (rest) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(rest));
    text += text.empty() ? std::string(hex) : std::string(" | 0x") + hex;
  }
  json_write_string(out, text);
}

struct Writer {
  std::string& out;
  const Json_Write_Options& options;
  // Pointed-to records being written (the root first): a pointer back writes null.
  const void* records_open[JSON_MAX_DEPTH] = {};
  s32 open_count = 0;

  void newline(s32 level) {
    out.push_back('\n');
    out.append(size_t(level), '\t');
  }

  void value(const void* p, const Type_Info* type, s32 level) {
    switch (type->kind) {
      case Type_Kind::INTEGER:
        if (type->is_signed) {
          append_decimal(out, load_signed(p, type->size));
        } else {
          append_decimal(out, load_unsigned(p, type->size));
        }
        break;
      case Type_Kind::FLOAT: {
        f64 v;
        if (type->size == 4) {
          f32 f;
          std::memcpy(&f, p, 4);
          v = f;
        } else {
          std::memcpy(&v, p, 8);
        }
        write_float(out, v, options.exact_floats, type->size == 4);
        break;
      }
      case Type_Kind::BOOL: out += *static_cast<const u8*>(p) ? "true" : "false"; break;
      case Type_Kind::ENUM:
        if (type->bit_set) {
          write_flags(out, load_unsigned(p, type->element ? type->element->size : type->size), type);
        } else {
          write_enum(out, enum_value(p, type), type);
        }
        break;
      case Type_Kind::DISTINCT: value(p, type->element, level); break;
      case Type_Kind::STRING: json_write_string(out, static_cast<const String*>(p)->view()); break;
      case Type_Kind::KIND: {
        const Type_Info* kind;
        std::memcpy(&kind, p, sizeof kind);
        if (!kind || kind == options.empty_kind) {
          out += "null";
        } else {
          json_write_string(out, kind->kind == Type_Kind::RECORD ? kind->name : "");
        }
        break;
      }
      case Type_Kind::POINTER: pointer(p, type, level); break;
      case Type_Kind::RECORD: {
        out.push_back('{');
        bool first = true;
        members(p, type, level, first);
        newline(level);
        out.push_back('}');
        break;
      }
      case Type_Kind::FIXED_ARRAY: elements(p, type->element, type->length, level); break;
      case Type_Kind::DYNAMIC_ARRAY: {
        const auto* array = static_cast<const Array<u8>*>(p);
        elements(array->data, type->element, array->count, level);
        break;
      }
    }
  }

  void pointer(const void* p, const Type_Info* type, s32 level) {
    const void* target;
    std::memcpy(&target, p, sizeof target);
    // An opaque target has nothing to describe; a pointer back into the chain would never end.
    bool open = false;
    for (s32 i = 0; i < open_count; i++) open |= records_open[i] == target;
    if (!target || !type->element || open || open_count >= JSON_MAX_DEPTH) {
      out += "null";
      return;
    }
    records_open[open_count++] = target;
    value(target, type->element, level);
    open_count--;
  }

  // The record's members at this level; an embedded base record adds its own members here.
  void members(const void* p, const Type_Info* record, s32 level, bool& first) {
    const u8* base = static_cast<const u8*>(p);
    for (s64 i = 0; i < record->member_count; i++) {
      const Member_Info& m = record->members[i];
      if (options.exclude && options.exclude(&m)) continue;
      if (member_is_embedded_base(record, i)) {
        members(base + m.offset, m.type, level, first);
        continue;
      }
      if (!first) out.push_back(',');
      first = false;
      newline(level + 1);
      json_write_string(out, member_json_key(m));
      out += ": ";
      value(base + m.offset, m.type, level + 1);
    }
  }

  void elements(const void* data, const Type_Info* element, s64 count, s32 level) {
    out.push_back('[');
    const u8* base = static_cast<const u8*>(data);
    for (s64 i = 0; i < count; i++) {
      if (i > 0) out.push_back(',');
      newline(level + 1);
      value(base + i * element->size, element, level + 1);
    }
    newline(level);
    out.push_back(']');
  }
};

}  // namespace

void json_write_value(std::string& out, const void* value, const Type_Info* type, const Json_Write_Options& options) {
  Writer writer{out, options};
  writer.records_open[writer.open_count++] = value;
  writer.value(value, type, 0);
}
