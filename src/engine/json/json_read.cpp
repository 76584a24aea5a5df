// The JSON reader over record descriptors. RapidJSON parses the text (iteratively, with a depth
// bound, so a hostile file cannot exhaust the stack); the descriptors place each value.
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/array.h"
#include "engine/file_io.h"
#include "engine/json/json.h"
#include "engine/log/log.h"
#include "engine/strings.h"

namespace {

using Json_Value = rapidjson::Value;

// Forwards the parser's events to the document and stops the parse past JSON_MAX_DEPTH.
struct Depth_Limited_Handler {
  rapidjson::Document& document;
  s32 depth = 0;
  bool too_deep = false;

  // Runs before the document sees the opening bracket, and returning false makes the parser stop.
  // With the limit at 64, the 64th nested container is accepted and the 65th ends the parse. The
  // bound also limits the recursion in Reader, which later walks the finished document level by
  // level.
  bool open() {
    if (++depth > JSON_MAX_DEPTH) too_deep = true;
    return !too_deep;
  }
  bool Null() { return document.Null(); }
  bool Bool(bool b) { return document.Bool(b); }
  // The parse flags deliver numbers to RawNumber alone; the typed number calls are here because
  // the parser's template still has to compile against them.
  bool Int(int i) { return document.Int(i); }
  bool Uint(unsigned u) { return document.Uint(u); }
  bool Int64(int64_t i) { return document.Int64(i); }
  bool Uint64(uint64_t u) { return document.Uint64(u); }
  bool Double(double d) { return document.Double(d); }
  // Numbers arrive as their text (see Text_Generator) and are converted here, correctly rounded.
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    const char* end = s + n;
    // Text with neither a point nor an exponent is tried as a 64-bit integer first, so
    // 9007199254740993 keeps its last digit, which a double would lose.
    const bool integral = std::string_view(s, n).find_first_of(".eE") == std::string_view::npos;
    if (integral && n > 0 && s[0] == '-') {
      s64 i = 0;
      auto [at, error] = std::from_chars(s, end, i);
      if (error == std::errc() && at == end) {
        return i >= std::numeric_limits<int>::min() ? document.Int(static_cast<int>(i)) : document.Int64(i);
      }
    } else if (integral) {
      u64 u = 0;
      auto [at, error] = std::from_chars(s, end, u);
      // An integer that overflows fails this test and falls through to the double conversion:
      // 18446744073709551616, one past the u64 range, is stored as a double.
      if (error == std::errc() && at == end) {
        return u <= std::numeric_limits<unsigned>::max() ? document.Uint(static_cast<unsigned>(u)) : document.Uint64(u);
      }
    }
    // A fraction, an exponent, or an integer past 64 bits is a double, as the parser itself
    // would make it; one past the double range is an error, one below it is a signed zero.
    f64 d = 0;
    auto [at, error] = std::from_chars(s, end, d);
    if (at != end) return false;
    // from_chars gives the same error for too large and too small, so the sign of the exponent
    // decides: 1e400 stops the parse, -1e-400 becomes -0.0.
    if (error == std::errc::result_out_of_range) {
      const char* exponent = std::find_if(s, end, [](char c) { return c == 'e' || c == 'E'; });
      if (exponent == end || exponent + 1 == end || exponent[1] != '-') return false;
      d = s[0] == '-' ? -0.0 : 0.0;
    } else if (error != std::errc()) {
      return false;
    }
    return document.Double(d);
  }
  bool String(const char* s, rapidjson::SizeType n, bool copy) { return document.String(s, n, copy); }
  bool StartObject() { return open() && document.StartObject(); }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) { return document.Key(s, n, copy); }
  bool EndObject(rapidjson::SizeType n) { depth--; return document.EndObject(n); }
  bool StartArray() { return open() && document.StartArray(); }
  bool EndArray(rapidjson::SizeType n) { depth--; return document.EndArray(n); }
};

// Reads the parsed document into a described value; remembers what it allocates so that a
// failed read can release it.
struct Reader {
  const Json_Read_Options& options;
  Allocator allocator;
  std::string path;  // of the member being read, for error lines
  struct Allocation {
    void* memory;
    size_t size;
  };
  // Holds each block with the size it was requested at, because the allocator's free needs that
  // size.
  std::vector<Allocation> allocations;

  // Zero sizes and alignments are raised to one, and the raised size is the one recorded, so the
  // later free matches the request.
  void* allocate(size_t size, size_t alignment) {
    void* memory = allocator.alloc(size ? size : 1, alignment ? alignment : 1);
    allocations.push_back({memory, size ? size : 1});
    return memory;
  }
  // Goes newest first, so a pointed-to record is released after the strings and arrays read into
  // it.
  void release_all() {
    for (auto it = allocations.rbegin(); it != allocations.rend(); ++it) allocator.free(it->memory, it->size);
    allocations.clear();
  }

  std::string where() const { return path.empty() ? std::string("(top level)") : path; }
  bool fail(std::string_view expected) {
    log_error(Log_Subsystem::CONTENT, "JSON value of % in \"%\" is not %.", where(), options.source, expected);
    return false;
  }

  // Dispatches on the descriptor and recurses through elements and record for nested values. Null
  // is settled first, so the cases below never see one. A false result means the error line was
  // already logged where the mismatch was found; callers only pass it up.
  bool value(const Json_Value& v, void* p, const Type_Info* type) {
    if (v.IsNull()) return null_value(p, type);
    switch (type->kind) {
      case Type_Kind::INTEGER: return integer(v, p, type);
      case Type_Kind::FLOAT: {
        if (!v.IsNumber()) return fail("a number");
        f64 d = v.GetDouble();
        if (type->size == 4) {
          f32 f = f32(d);
          std::memcpy(p, &f, 4);
        } else {
          std::memcpy(p, &d, 8);
        }
        return true;
      }
      case Type_Kind::BOOL:
        if (!v.IsBool()) return fail("true or false");
        *static_cast<bool*>(p) = v.GetBool();
        return true;
      case Type_Kind::ENUM: return enumeration(v, p, type);
      case Type_Kind::DISTINCT: return value(v, p, type->element);
      case Type_Kind::STRING: {
        if (!v.IsString()) return fail("a string");
        // The parsed document is gone once json_read_value returns, so the bytes are copied into
        // their own allocation. No terminator is added, and an empty string gets count 0 without
        // an allocation.
        String s{};
        s.count = s64(v.GetStringLength());
        if (s.count > 0) {
          s.data = static_cast<u8*>(allocate(size_t(s.count), 1));
          std::memcpy(s.data, v.GetString(), size_t(s.count));
        }
        std::memcpy(p, &s, sizeof s);
        return true;
      }
      case Type_Kind::KIND: {
        if (!v.IsString()) return fail("a kind name");
        const Type_Info* kind = nullptr;
        std::string_view name(v.GetString(), v.GetStringLength());
        if (!options.resolve_kind || !options.resolve_kind(name, &kind)) return fail("a known kind name");
        std::memcpy(p, &kind, sizeof kind);
        return true;
      }
      case Type_Kind::POINTER: {
        const Type_Info* target = type->element;
        if (!v.IsObject() || !target || target->kind != Type_Kind::RECORD) return fail("null or an object");
        // The record is filled before its address is stored, so a failure leaves the pointer as it
        // was. The half-filled block is already in the allocation list and is released with the
        // rest.
        void* object = new_element(target);
        if (!record(v, object, target)) return false;
        std::memcpy(p, &object, sizeof object);
        return true;
      }
      case Type_Kind::RECORD:
        if (!v.IsObject()) return fail("an object");
        return record(v, p, type);
      case Type_Kind::FIXED_ARRAY:
        // The length must match exactly: two or four values for a three-element array are refused,
        // not padded or cut.
        if (!v.IsArray() || s64(v.Size()) != type->length) return fail(tprint("an array of % elements", type->length));
        return elements(v, p, type->element);
      case Type_Kind::DYNAMIC_ARRAY: return dynamic_array(v, p, type);
    }
    // A descriptor kind without a case above ends here and fails the read, so the member is not
    // silently passed over.
    return fail("readable");
  }

  // null: floats become NaN, pointers and kinds none; anything else keeps its value.
  bool null_value(void* p, const Type_Info* type) {
    while (type->kind == Type_Kind::DISTINCT) type = type->element;
    if (type->kind == Type_Kind::FLOAT) {
      if (type->size == 4) {
        f32 f = std::numeric_limits<f32>::quiet_NaN();
        std::memcpy(p, &f, 4);
      } else {
        f64 d = std::numeric_limits<f64>::quiet_NaN();
        std::memcpy(p, &d, 8);
      }
    } else if (type->kind == Type_Kind::POINTER || type->kind == Type_Kind::KIND) {
      std::memset(p, 0, sizeof(void*));
    } else {
      // Logged as an error yet counted as success, so one stray null does not discard the whole
      // read.
      log_error(Log_Subsystem::CONTENT, "JSON null for % in \"%\" leaves it unchanged.", where(), options.source);
    }
    return true;
  }

  // Takes sign and magnitude separately, so one function covers the full signed and unsigned
  // 64-bit ranges. Nothing is written unless the value fits.
  bool store_integer(void* p, const Type_Info* type, bool negative, u64 magnitude) {
    s64 bits = type->size * 8;
    if (type->is_signed) {
      // One more value fits below zero than above: for 8 signed bits the limit is 128, so -128
      // passes and 128 is refused.
      u64 limit = bits == 64 ? u64(1) << 63 : u64(1) << (bits - 1);
      if (negative ? magnitude > limit : magnitude >= limit) return false;
    } else {
      if (negative && magnitude != 0) return false;
      // Bits left above the width mean overflow: for a u8, 256 >> 8 is 1. The 64-bit case is kept
      // out because shifting by the full width is undefined.
      if (bits < 64 && magnitude >> bits) return false;
    }
    // Wrapping subtraction gives the two's complement: magnitude 1 becomes all ones, and its low
    // byte 0xFF is -1 in a signed byte.
    u64 raw = negative ? u64(0) - magnitude : magnitude;
    switch (type->size) {
      case 1: { u8 v = u8(raw); std::memcpy(p, &v, 1); break; }
      case 2: { u16 v = u16(raw); std::memcpy(p, &v, 2); break; }
      case 4: { u32 v = u32(raw); std::memcpy(p, &v, 4); break; }
      default: std::memcpy(p, &raw, 8); break;
    }
    return true;
  }

  bool integer(const Json_Value& v, void* p, const Type_Info* type) {
    bool ok = false;
    // Non-negative integers take this branch, so the next one sees only negatives. A number
    // written as 2.0 or 2e0 was stored as a double, passes neither test and is refused.
    if (v.IsUint64()) {
      ok = store_integer(p, type, false, v.GetUint64());
    } else if (v.IsInt64()) {
      s64 i = v.GetInt64();
      // Negating in u64 also works for the lowest s64, whose positive counterpart does not fit an
      // s64.
      ok = store_integer(p, type, true, u64(0) - u64(i));
    }
    return ok || fail(tprint("an integer that fits % bits (%)", type->size * 8, type->is_signed ? "signed" : "unsigned"));
  }

  // An enumerator's name: bare, after a point, or after the enumeration's own name and a point.
  static bool enumerator_named(std::string_view name, const Type_Info* type, s64* result) {
    std::string_view own = type->name;
    // For a type Color, "Color.RED" loses the type name here and the point in the next step, so it
    // finds the same entry as "RED" and ".RED". Requiring the point leaves an enumerator such as
    // "Colorful" whole.
    if (name.starts_with(own) && name.size() > own.size() && name[own.size()] == '.') name.remove_prefix(own.size());
    if (name.starts_with('.')) name.remove_prefix(1);
    for (s64 i = 0; i < type->value_count; i++) {
      if (name == type->values[i].name) {
        *result = type->values[i].value;
        return true;
      }
    }
    return false;
  }

  static std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  }

  bool enumeration(const Json_Value& v, void* p, const Type_Info* type) {
    const Type_Info* underlying = type->element;
    // A number is checked only against the width of the underlying integer, not against the
    // declared enumerators, so a value without a name is stored too.
    if (v.IsNumber()) return integer(v, p, underlying);
    if (!v.IsString()) return fail("an enumerator name or number");
    std::string_view text(v.GetString(), v.GetStringLength());
    s64 result = 0;
    if (type->bit_set) {
      // Takes one piece per round and ORs its flag in: with A = 1 and C = 4, "A | C" gives 5. At
      // the last piece find returns npos and substr takes the rest. The piece after a trailing bar
      // is empty and is looked up like any other name, so it fails the set.
      for (;;) {
        size_t bar = text.find('|');
        s64 flag = 0;
        if (!enumerator_named(trim(text.substr(0, bar)), type, &flag)) return fail(tprint("a set of % flags", type->name));
        result |= flag;
        if (bar == std::string_view::npos) break;
        text.remove_prefix(bar + 1);
      }
    } else if (!enumerator_named(text, type, &result)) {
      return fail(tprint("a name of %", type->name));
    }
    return store_integer(p, underlying, result < 0, result < 0 ? u64(0) - u64(result) : u64(result)) ||
           fail(tprint("a value of %", type->name));
  }

  void* new_element(const Type_Info* type) {
    void* object = allocate(size_t(type->size), size_t(type->alignment));
    // Starting values must be in place before reading, because members the text does not name keep
    // what is put here.
    if (type->kind == Type_Kind::RECORD && type->initialize) {
      type->initialize(object);
    } else {
      std::memset(object, 0, size_t(type->size));
    }
    return object;
  }

  bool elements(const Json_Value& v, void* data, const Type_Info* element) {
    // The index is appended for error lines, giving a path such as items[2].name, and cut off
    // again so that the next sibling starts from the same prefix.
    size_t saved = path.size();
    u8* base = static_cast<u8*>(data);
    for (rapidjson::SizeType i = 0; i < v.Size(); i++) {
      path += tprint("[%]", i);
      // The stride is the described size: with 12-byte elements, v[2] is read into offset 24.
      bool ok = value(v[i], base + s64(i) * element->size, element);
      path.resize(saved);
      if (!ok) return false;
    }
    return true;
  }

  bool dynamic_array(const Json_Value& v, void* p, const Type_Info* type) {
    if (!v.IsArray()) return fail("an array");
    const Type_Info* element = type->element;
    // The element type is known only from its descriptor, so the array is built as bytes with
    // counts in elements. The length is known up front, so a single block is enough and its slots
    // do not move while they are filled.
    Array<u8> array{};
    array.allocator = allocator;
    if (v.Size() > 0) {
      array.data = static_cast<u8*>(allocate(size_t(element->size) * v.Size(), size_t(element->alignment)));
      array.count = array.allocated = s64(v.Size());
      // Slots get their starting values first, because an element's object may leave members out
      // and a null may leave its slot as it is.
      for (s64 i = 0; i < array.count; i++) {
        u8* slot = array.data + i * element->size;
        if (element->kind == Type_Kind::RECORD && element->initialize) {
          element->initialize(slot);
        } else {
          std::memset(slot, 0, size_t(element->size));
        }
      }
    }
    // Array<T> has the same layout for every T; its allocated count is in elements.
    std::memcpy(p, &array, sizeof array);
    // The array header is already stored by now, so a failing element leaves it pointing at a
    // block that release_all then frees.
    return elements(v, array.data, element);
  }

  // Finds the member a key names: the record's own members first, then those of its embedded
  // base records, which the files write flattened into the kind's object.
  static bool find_member(const Type_Info* record, std::string_view key, s64 offset, const Member_Info** found, s64* found_offset) {
    // The declared name matches as well as the JSON key. The first hit in declaration order wins,
    // and an own member hides a base member of the same name.
    for (s64 i = 0; i < record->member_count; i++) {
      const Member_Info& m = record->members[i];
      if (key == m.name || key == member_json_key(m)) {
        *found = &m;
        *found_offset = offset + m.offset;
        return true;
      }
    }
    // Only the first member is considered as the embedded base. Offsets add up on the way down: a
    // base at 8 holding a member at 4 gives 12 from the start of the outer record.
    if (member_is_embedded_base(record, 0)) {
      return find_member(record->members[0].type, key, offset + record->members[0].offset, found, found_offset);
    }
    return false;
  }

  // Walks the keys of the text, not the members of the record, which is why members left out of
  // the text are not touched. A key that appears twice is read twice, and the later value is
  // written over the earlier one.
  bool record(const Json_Value& v, void* p, const Type_Info* type) {
    size_t saved = path.size();
    for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
      std::string_view key(it->name.GetString(), it->name.GetStringLength());
      const Member_Info* member = nullptr;
      s64 offset = 0;
      if (!find_member(type, key, 0, &member, &offset)) continue;  // unknown keys are skipped
      if (!path.empty()) path += '.';
      // The path carries the declared name, even where the text used the key from a JsonName note.
      path += member->name;
      bool ok = value(it->value, static_cast<u8*>(p) + offset, member->type);
      path.resize(saved);
      if (!ok) return false;
    }
    return true;
  }
};

// Document::Populate calls this object and takes over the built value only when it returns true.
// The parse result and the depth flag are kept here because the parser and its handler are gone
// when the call ends.
struct Text_Generator {
  std::string_view text;
  rapidjson::ParseResult result;
  bool too_deep = false;

  bool operator()(rapidjson::Document& document) {
    Depth_Limited_Handler handler{document};
    rapidjson::Reader reader;
    // The stream is bounded by the size, so the text needs no terminator.
    rapidjson::MemoryStream stream(text.data(), text.size());
    // Numbers are handed over as text: the library's own full-precision conversion normalises a
    // zero significand with clz(0), undefined, on inputs such as "30.000…0" with many zeros.
    result = reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag>(stream, handler);
    too_deep = handler.too_deep;
    return !result.IsError();
  }
};

}  // namespace

bool json_read_value(std::string_view text, void* value, const Type_Info* type, const Json_Read_Options& options) {
  // Parsing finishes before anything is stored, so a syntax error or too much nesting leaves the
  // value as it was. Only a mismatch in the second phase, under Reader, can leave it partly
  // written.
  rapidjson::Document document;
  Text_Generator generator{text, {}, false};
  document.Populate(generator);
  if (generator.result.IsError()) {
    // A stop by the handler also arrives as a parse error, so the flag is tested first to name the
    // real cause.
    if (generator.too_deep) {
      log_error(Log_Subsystem::CONTENT, "JSON in \"%\" nests deeper than % levels.", options.source, JSON_MAX_DEPTH);
    } else {
      log_error(Log_Subsystem::CONTENT, "Invalid JSON in \"%\" at offset %: %", options.source, generator.result.Offset(),
                rapidjson::GetParseError_En(generator.result.Code()));
    }
    return false;
  }
  // Options without an allocate function count as having no allocator, and the current one is
  // used.
  Reader reader{options, options.allocator.allocate ? options.allocator : current_allocator(), {}, {}};
  bool ok = reader.value(document, value, type);
  // On success the list is simply dropped with the reader, and the blocks stay allocated for the
  // value that now points to them.
  if (!ok) reader.release_all();
  return ok;
}

bool json_read_file(std::string_view path, void* value, const Type_Info* type, const Json_Read_Options& options) {
  std::string text;
  if (!read_entire_file(path, &text)) {
    log_error(Log_Subsystem::CONTENT, "Could not read file: %", path);
    return false;
  }
  Json_Read_Options with_source = options;
  // A source name set by the caller wins; otherwise the path names the text in error lines.
  if (with_source.source.empty()) with_source.source = path;
  return json_read_value(text, value, type, with_source);
}
