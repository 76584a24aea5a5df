// The descriptor-driven JSON writer and reader, over small hand-made descriptors: every value
// form of the writer, and the reader's number ranges, value forms, null rules and limits.
#include "engine/json/json.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/array.h"
#include "engine/strings.h"
#include "support/log_capture.h"

// Descriptors are written here the way the generator writes them, naming only the fields that
// matter; the rest are zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Alignment is set equal to size, which holds for the 1-, 4- and 8-byte scalars built here but not
// for strings or records, so those spell out both. Leaving out is_signed gives an unsigned type.
constexpr Type_Info scalar(const char* name, Type_Kind kind, s64 size, bool is_signed = false) {
  return Type_Info{.name = name, .kind = kind, .size = size, .alignment = size, .is_signed = is_signed};
}

// Also the element of every enumeration below, where it gives the width of the stored value: 255
// is the largest number that fits.
const Type_Info t_u8 = scalar("u8", Type_Kind::INTEGER, 1);
const Type_Info t_s32 = scalar("s32", Type_Kind::INTEGER, 4, true);
const Type_Info t_u64 = scalar("u64", Type_Kind::INTEGER, 8);
const Type_Info t_s64 = scalar("s64", Type_Kind::INTEGER, 8, true);
// The two float descriptors share one kind and differ in size, which separates nine-digit from
// seventeen-digit text in the exact form.
const Type_Info t_f32 = scalar("f32", Type_Kind::FLOAT, 4);
const Type_Info t_f64 = scalar("f64", Type_Kind::FLOAT, 8);
const Type_Info t_bool = scalar("bool", Type_Kind::BOOL, 1);
const Type_Info t_string = Type_Info{.name = "string", .kind = Type_Kind::STRING, .size = 16, .alignment = 8};

// Bit 1 has no name here, and neither do the bits from 8 up, so the tests can build values with
// leftover bits. For instance 0x1A is DESTROYED (2) plus an unnamed 0x18.
const Enum_Value block_state_values[] = {{"NONE", 0}, {"DESTROYED", 2}, {"BUILDING", 4}};
// bit_set is what makes a value a combination of names instead of one name; t_cow_state leaves it
// out and is written as a single name.
const Type_Info t_block_state = {.name = "BLOCK_STATE", .kind = Type_Kind::ENUM, .size = 1, .alignment = 1, .bit_set = true,
                                 .element = &t_u8, .values = block_state_values, .value_count = 3};
// The last value equals 1 | 2, both already named. Writing 3 must give the two single names and
// not add the combined one after them.
const Enum_Value item_state_values[] = {{"NONE", 0}, {"DESTROYED", 1}, {"RESERVED", 2}, {"DESTROYED_AND_RESERVED", 3}};
const Type_Info t_item_state = {.name = "ITEM_STATE", .kind = Type_Kind::ENUM, .size = 1, .alignment = 1, .bit_set = true,
                                .element = &t_u8, .values = item_state_values, .value_count = 4};
// NONE is a real bit here, so 3 is written "NONE | DESTROYED", and 0 has no enumerator and comes
// out as "0".
const Enum_Value entity_state_values[] = {{"NONE", 1}, {"DESTROYED", 2}, {"FROZEN", 4}};
const Type_Info t_entity_state = {.name = "ENTITY_STATE", .kind = Type_Kind::ENUM, .size = 1, .alignment = 1, .bit_set = true,
                                  .element = &t_u8, .values = entity_state_values, .value_count = 3};
// A plain enumeration with values 0 to 2; the writer test uses 9 to reach the out-of-range text.
const Enum_Value cow_state_values[] = {{"NONE", 0}, {"IDLE", 1}, {"WALKING", 2}};
const Type_Info t_cow_state = {.name = "COW_STATE", .kind = Type_Kind::ENUM, .size = 1, .alignment = 1,
                               .element = &t_u8, .values = cow_state_values, .value_count = 3};
const Enum_Value action_values[] = {{"WOODCUTTING", 1}, {"MINING", 2}};  // no enumerator for 0
const Type_Info t_action = {.name = "ACTION", .kind = Type_Kind::ENUM, .size = 1, .alignment = 1,
                            .element = &t_u8, .values = action_values, .value_count = 2};

// A record with a base, a secret and the compound forms, like a game kind.
struct Test_Base {
  // Starts at 5, not 0, so that a test can tell a kept value from one that was zeroed.
  s32 health;
  u8 state;
};
// A plain aggregate holding bare pointers. After a successful read, the name, the children and the
// next record are heap allocations that the test must free itself; the tests that only write point
// them at literals or stack data instead.
struct Test_Account {
  Test_Base base;
  u64 id;
  String name;
  // Flagged NOTE_JSON_IGNORE in its descriptor; the writer drops it when the options carry
  // member_json_excluded.
  String password;
  s32 pair[2];
  Array<u64> children;
  f32 speed;
  const Type_Info* kind;
  // Lets one record point to another of its type, which makes both nested records and cycles
  // possible.
  Test_Account* next;
};

// Each row gives the key, type, offset, flag bits, notes and note count. The count in the record's
// descriptor must be changed along with the rows.
const Member_Info base_members[] = {
    {"health", &t_s32, offsetof(Test_Base, health), 0, nullptr, 0},
    {"state", &t_block_state, offsetof(Test_Base, state), 0, nullptr, 0},
};
// Constructs in place, so p may be raw memory, and whatever it held before is overwritten without
// being released.
void initialize_base(void* p) { new (p) Test_Base{5, 0}; }
const Type_Info t_base = {.name = "Test_Base", .kind = Type_Kind::RECORD, .size = sizeof(Test_Base), .alignment = 4,
                          .members = base_members, .member_count = 2, .initialize = initialize_base};

// The notes are only the text form; the same row in account_members also sets the NOTE_JSON_IGNORE
// flag, and the two are kept in step by hand.
const char* const secret_notes[] = {"NoNetworking", "JsonIgnore"};
// Replaces the key "name" with "display_name" in both directions: the writer test expects it and
// the reader tests supply it.
const char* const renamed_notes[] = {"JsonName(display_name)"};
// The length is a requirement on reading, not a maximum: lists of one or three numbers are both
// rejected.
const Type_Info t_pair = {.name = "s32[2]", .kind = Type_Kind::FIXED_ARRAY, .size = 8, .alignment = 4, .element = &t_s32, .length = 2};
const Type_Info t_children = {.name = "[..]u64", .kind = Type_Kind::DYNAMIC_ARRAY, .size = sizeof(Array<u64>), .alignment = 8, .element = &t_u64};
const Type_Info t_kind = {.name = "kind", .kind = Type_Kind::KIND, .size = 8, .alignment = 8};
// Declared ahead because the descriptors form a loop: t_account lists account_members, whose
// "next" row points to t_account_pointer, whose element is t_account again. Only the address is
// needed before the definition.
extern const Type_Info t_account;
const Type_Info t_account_pointer = {.name = "*Test_Account", .kind = Type_Kind::POINTER, .size = 8, .alignment = 8, .element = &t_account};

// Rows are written in this order, which the layout test compares literally. The "base" row
// produces no key of its own in the text; its members appear at the same level as "id".
const Member_Info account_members[] = {
    {"base", &t_base, offsetof(Test_Account, base), 0, nullptr, 0},
    {"id", &t_u64, offsetof(Test_Account, id), 0, nullptr, 0},
    {"name", &t_string, offsetof(Test_Account, name), 0, renamed_notes, 1},
    {"password", &t_string, offsetof(Test_Account, password), NOTE_JSON_IGNORE, secret_notes, 2},
    {"pair", &t_pair, offsetof(Test_Account, pair), 0, nullptr, 0},
    {"children", &t_children, offsetof(Test_Account, children), 0, nullptr, 0},
    {"speed", &t_f32, offsetof(Test_Account, speed), 0, nullptr, 0},
    {"kind", &t_kind, offsetof(Test_Account, kind), 0, nullptr, 0},
    {"next", &t_account_pointer, offsetof(Test_Account, next), 0, nullptr, 0},
};
// Value-initialisation zeroes every member first, then the base and speed get their non-zero
// defaults. The reader also runs this for a record it creates behind a pointer, so a nested
// account without a "speed" key has 1.5.
void initialize_account(void* p) {
  auto* a = new (p) Test_Account{};
  initialize_base(&a->base);
  a->speed = 1.5f;
}
const Type_Info t_account = {.name = "Test_Account", .kind = Type_Kind::RECORD, .size = sizeof(Test_Account), .alignment = 8,
                             .members = account_members, .member_count = 9, .base = &t_base, .initialize = initialize_account};

// Kind names resolve to two known descriptors.
bool resolve_kind(std::string_view name, const Type_Info** type) {
  // An unknown name returns false and leaves *type as it was; the reader then fails the whole
  // read, as the "Nothing" case checks.
  if (name == "Test_Base") *type = &t_base;
  else if (name == "Test_Account") *type = &t_account;
  else return false;
  return true;
}

// Without options, floats take the short form of at most six decimals. Tests that need exact
// floats or hidden members pass their own options.
std::string written(const void* value, const Type_Info* type, Json_Write_Options options = {}) {
  std::string out;
  json_write_value(out, value, type, options);
  return out;
}

// Holds the value as raw bytes beside its descriptor, so one table can mix types of different
// sizes and the writer sees only memory, as it does for a record's member.
struct Value_Case {
  const char* name;
  const Type_Info* type;
  std::vector<u8> bytes;
  std::string expected;
};

// The size comes from the argument's own type, so it must match the descriptor: u8(2) gives one
// byte for an enumeration, where a bare 2 would give four. Pointers and strings are copied
// shallowly, so what they point to must outlive the case.
template <typename T>
std::vector<u8> bytes_of(T v) {
  std::vector<u8> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

TEST(JsonWriter, WritesEachValueForm) {
  String control = string_view_of("a\tb\nc\rd\"e\\f\x1b g\x01 h\xc3\xa9");
  // For flags, each named bit is taken out and the rest follows in hex: 0x1A gives DESTROYED for
  // 0x02 and leaves 0x18. With no name matched, the hex stands alone without its 0x, so 0x18 is
  // written "18". Among the floats, 1e-7 is 0.000000 at six decimals and trims to "0", and NaN and
  // the infinities become null because JSON has no number for them.
  const Value_Case cases[] = {
      {"float 1.0 loses its point", &t_f32, bytes_of(1.0f), "1"},
      {"float 0.1 keeps six decimals then trims", &t_f32, bytes_of(0.1f), "0.1"},
      {"float 0.5", &t_f32, bytes_of(0.5f), "0.5"},
      {"float 2.25", &t_f32, bytes_of(2.25f), "2.25"},
      {"float 1e-7 rounds to 0", &t_f32, bytes_of(1e-7f), "0"},
      {"float negative", &t_f32, bytes_of(-3.75f), "-3.75"},
      {"float large, never an exponent", &t_f64, bytes_of(1e20), "100000000000000000000"},
      {"double 0.1234567 rounds to six", &t_f64, bytes_of(0.1234567), "0.123457"},
      {"NaN is null", &t_f32, bytes_of(std::numeric_limits<f32>::quiet_NaN()), "null"},
      {"+infinity is null", &t_f64, bytes_of(std::numeric_limits<f64>::infinity()), "null"},
      {"-infinity is null", &t_f64, bytes_of(-std::numeric_limits<f64>::infinity()), "null"},
      {"u64 maximum", &t_u64, bytes_of(std::numeric_limits<u64>::max()), "18446744073709551615"},
      {"s64 minimum", &t_s64, bytes_of(std::numeric_limits<s64>::min()), "-9223372036854775808"},
      {"s32 negative", &t_s32, bytes_of(s32(-7)), "-7"},
      {"bool true", &t_bool, bytes_of(true), "true"},
      {"enum by name", &t_cow_state, bytes_of(u8(2)), "\"WALKING\""},
      {"enum out of range", &t_cow_state, bytes_of(u8(9)), "\"(enum out of range: 9)\""},
      {"enum 0 without enumerator", &t_action, bytes_of(u8(0)), "\"0\""},
      {"flags 0 is NONE", &t_block_state, bytes_of(u8(0)), "\"NONE\""},
      {"flags 6 joins names", &t_block_state, bytes_of(u8(6)), "\"DESTROYED | BUILDING\""},
      {"flags combined name adds no bit", &t_item_state, bytes_of(u8(3)), "\"DESTROYED | RESERVED\""},
      {"flags unnamed bits follow in hex", &t_block_state, bytes_of(u8(0x1A)), "\"DESTROYED | 0x18\""},
      {"flags no name matched: bare hex", &t_block_state, bytes_of(u8(0x18)), "\"18\""},
      {"flags whose NONE is a bit", &t_entity_state, bytes_of(u8(3)), "\"NONE | DESTROYED\""},
      {"flags 0 without zero enumerator", &t_entity_state, bytes_of(u8(0)), "\"0\""},
      {"control characters escaped, UTF-8 kept", &t_string, bytes_of(control),
       "\"a\\tb\\nc\\rd\\\"e\\\\f\\u001b g\\u0001 h\xc3\xa9\""},
      {"empty string", &t_string, bytes_of(String{}), "\"\""},
      {"kind reference empty", &t_kind, bytes_of<const Type_Info*>(nullptr), "null"},
      {"kind reference by record name", &t_kind, bytes_of(&t_account), "\"Test_Account\""},
      {"kind reference to a non-record", &t_kind, bytes_of(&t_u64), "\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(c.bytes.data(), c.type), c.expected) << c.name;
  }
}

// Stored rows, world digests and restart digests compare exact floats as text, so they must stay
// printf's "%.9g" (f32) and "%.17g" (f64) text byte for byte, at every change of form: signed
// zero, integers up to and past 10^precision, the exponent form's small and large ends, denormals.
TEST(JsonWriter, ExactFloatsKeepTheirPrintedText) {
  Json_Write_Options exact;
  exact.exact_floats = true;
  // printf's %g switches to the exponent form when the decimal exponent is below -4 or reaches the
  // precision. So 999999936 (exponent 8) stays plain for f32 and 1e9 (exponent 9) does not. The
  // f32 nearest 1e-4 lies just under it, at exponent -5, and takes the exponent form, while the
  // f64 nearest 1e-4 stays at -4 and is written "0.0001".
  const Value_Case cases[] = {
      {"f32 zero", &t_f32, bytes_of(0.0f), "0"},
      {"f32 negative zero keeps its sign", &t_f32, bytes_of(-0.0f), "-0"},
      {"f32 one", &t_f32, bytes_of(1.0f), "1"},
      {"f32 0.1 with nine digits", &t_f32, bytes_of(0.1f), "0.100000001"},
      {"f32 1e-7 in exponent form", &t_f32, bytes_of(1e-7f), "1.00000001e-07"},
      {"f32 1e-4 is below 1e-4, so exponent form", &t_f32, bytes_of(1e-4f), "9.99999975e-05"},
      {"f32 fraction", &t_f32, bytes_of(12.3456789f), "12.3456793"},
      {"f32 negative fraction", &t_f32, bytes_of(-3.75f), "-3.75"},
      {"f32 integer of nine digits", &t_f32, bytes_of(123456789.0f), "123456792"},
      {"f32 largest below 1e9", &t_f32, bytes_of(999999936.0f), "999999936"},
      {"f32 1e9 needs the exponent", &t_f32, bytes_of(1e9f), "1e+09"},
      {"f32 negative integer", &t_f32, bytes_of(-16777216.0f), "-16777216"},
      {"f32 1e21", &t_f32, bytes_of(1e21f), "1.00000002e+21"},
      {"f32 maximum", &t_f32, bytes_of(FLT_MAX), "3.40282347e+38"},
      {"f32 smallest normal", &t_f32, bytes_of(FLT_MIN), "1.17549435e-38"},
      {"f32 smallest denormal", &t_f32, bytes_of(-FLT_TRUE_MIN), "-1.40129846e-45"},
      {"f32 NaN", &t_f32, bytes_of(std::numeric_limits<f32>::quiet_NaN()), "null"},
      {"f32 -infinity", &t_f32, bytes_of(-std::numeric_limits<f32>::infinity()), "null"},
      {"f64 negative zero", &t_f64, bytes_of(-0.0), "-0"},
      {"f64 0.1 with seventeen digits", &t_f64, bytes_of(0.1), "0.10000000000000001"},
      {"f64 a third", &t_f64, bytes_of(1.0 / 3), "0.33333333333333331"},
      {"f64 1e-4 trims its zeros", &t_f64, bytes_of(1e-4), "0.0001"},
      {"f64 1e-5 in exponent form", &t_f64, bytes_of(1e-5), "1.0000000000000001e-05"},
      {"f64 1e-7", &t_f64, bytes_of(1e-7), "9.9999999999999995e-08"},
      {"f64 integer past 2^53", &t_f64, bytes_of(9007199254740994.0), "9007199254740994"},
      {"f64 largest below 1e17", &t_f64, bytes_of(99999999999999984.0), "99999999999999984"},
      {"f64 1e17 needs the exponent", &t_f64, bytes_of(1e17), "1e+17"},
      {"f64 1e21", &t_f64, bytes_of(1e21), "1e+21"},
      {"f64 negative integer", &t_f64, bytes_of(-123456789012345.0), "-123456789012345"},
      {"f64 maximum", &t_f64, bytes_of(DBL_MAX), "1.7976931348623157e+308"},
      {"f64 smallest normal", &t_f64, bytes_of(DBL_MIN), "2.2250738585072014e-308"},
      {"f64 smallest denormal", &t_f64, bytes_of(DBL_TRUE_MIN), "4.9406564584124654e-324"},
      {"f64 NaN", &t_f64, bytes_of(std::numeric_limits<f64>::quiet_NaN()), "null"},
      {"f64 +infinity", &t_f64, bytes_of(std::numeric_limits<f64>::infinity()), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(c.bytes.data(), c.type, exact), c.expected) << c.name;
  }
}

// Both float forms against printf itself over random bit patterns and integral values, which
// reach the corners no hand-picked table lists.
TEST(JsonWriter, FloatFormsMatchPrintfOverRandomValues) {
  Json_Write_Options exact;
  exact.exact_floats = true;
  // The seed is fixed and the generator's sequence is set by the standard, so a mismatch shows up
  // again on the next run.
  std::mt19937_64 random(20261215);
  // Must hold the longest "%.6f" text: the largest double has 309 digits before the point, so
  // sign, point, decimals and terminator bring it to 318 bytes. snprintf returns the length it
  // wanted, and printed() uses that as the string's size, so a smaller buffer would be read past
  // its end.
  char text[400];
  auto printed = [&](const char* format, f64 v) { return std::string(text, size_t(std::snprintf(text, sizeof text, format, v))); };
  // "%.6f" with trailing zeros and a bare point dropped.
  auto six_decimals = [&](f64 v) {
    std::string s = printed("%.6f", v);
    while (s.back() == '0') s.pop_back();
    // The zeros go first and the point second, which stops the trimming at the point: 100.000000
    // becomes "100." and then "100". Dropping the point first would let the loop eat the integer's
    // own zeros.
    if (s.back() == '.') s.pop_back();
    return s;
  };
  s64 mismatches = 0;
  // Stops after about ten mismatches so that a broken formatter does not flood the output; the
  // count is checked between rounds, so the last round may add a few more.
  for (s32 i = 0; i < 40000 && mismatches < 10; i++) {
    // One draw feeds all four values of the round: its full pattern, its low half, and two
    // integral values derived from its parts.
    const u64 bits = random();
    f64 d;
    std::memcpy(&d, &bits, sizeof d);
    f32 f;
    const u32 low = u32(bits);
    std::memcpy(&f, &low, sizeof f);
    // Integral values on both sides of the plain-digit limits (1e9, 1e17), with either sign.
    const f64 integral = std::ldexp(f64(bits >> 11), s32(bits % 64) - 40) * ((bits & 1024) ? -1 : 1);
    // The remainder minus 1e9 runs from -1000000000 to 999999999. Near the ends the conversion to
    // f32 rounds to 1e9 itself, which needs the exponent form, while smaller values stay in plain
    // digits.
    const f32 integral_f32 = f32(std::trunc(f64(u32(bits >> 32) % 2000000000u) - 1e9));
    // Every value is carried as f64, which holds any f32 exactly, and "single" remembers which
    // form to test. The scaled value is truncated here because scaling by as little as 2^-40 can
    // leave a fraction.
    const struct {
      f64 value;
      bool single;
    } values[] = {{d, false}, {f, true}, {std::trunc(integral), false}, {integral_f32, true}};
    for (const auto& v : values) {
      // Random patterns include NaN and infinities, for which printf prints words and the writer
      // prints null; the tables above cover those.
      if (!std::isfinite(v.value)) continue;
      const std::string want_exact = printed(v.single ? "%.9g" : "%.17g", v.value);
      const Type_Info* type = v.single ? &t_f32 : &t_f64;
      // Narrowing back to f32 loses nothing for a single value, and the bytes then have the width
      // that the chosen descriptor expects.
      std::vector<u8> bytes = v.single ? bytes_of(f32(v.value)) : bytes_of(v.value);
      const std::string got_exact = written(bytes.data(), type, exact);
      const std::string got_six = written(bytes.data(), type);
      if (got_exact != want_exact || got_six != six_decimals(v.value)) {
        ADD_FAILURE() << "value " << want_exact << ": exact " << got_exact << ", six decimals " << got_six
                      << " (printf " << six_decimals(v.value) << ")";
        mismatches++;
      }
    }
  }
}

TEST(JsonWriter, LaysOutRecordsWithTabsFlatBaseAndNoFinalNewline) {
  Test_Account account;
  initialize_account(&account);
  account.id = 7;
  account.name = string_view_of("Ann");
  account.password = string_view_of("hunter2");
  Json_Write_Options options;
  // Without this the options would not tell the writer to drop the password, and the expected text
  // below has no such key.
  options.exclude = member_json_excluded;
  // Fixes the layout byte for byte: one tab per level, one array element per line, and an empty
  // array that still breaks the line between its brackets. The base's health and state stand
  // beside "id", and the text ends at the closing brace.
  EXPECT_EQ(written(&account, &t_account, options),
            "{\n\t\"health\": 5,\n\t\"state\": \"NONE\",\n\t\"id\": 7,\n\t\"display_name\": \"Ann\",\n"
            "\t\"pair\": [\n\t\t0,\n\t\t0\n\t],\n\t\"children\": [\n\t],\n\t\"speed\": 1.5,\n\t\"kind\": null,\n"
            "\t\"next\": null\n}");
}

TEST(JsonWriter, FollowsPointersAndStopsAtOnesLeadingBack) {
  Test_Account a, b;
  initialize_account(&a);
  initialize_account(&b);
  a.next = &b;
  b.next = &a;  // back to a record being written
  // The array is pointed at stack memory by hand, so it must not be passed to array_free.
  u64 children[] = {4, 5};
  b.children.data = children;
  b.children.count = 2;
  std::string text = written(&a, &t_account);
  // The record behind the pointer is written in full, one tab deeper than its owner, with its base
  // members flat again.
  EXPECT_NE(text.find("\t\"next\": {\n\t\t\"health\": 5,"), std::string::npos) << text;
  EXPECT_NE(text.find("\t\t\"children\": [\n\t\t\t4,\n\t\t\t5\n\t\t],"), std::string::npos) << text;
  // While b is being written, a is still open, so b's pointer back to a becomes null instead of
  // recursing without end. The two braces close b and then a.
  EXPECT_NE(text.find("\t\t\"next\": null\n\t}\n}"), std::string::npos) << text;
}

TEST(JsonWriter, SecretMembersNeverReachTheText) {
  Test_Account account;
  initialize_account(&account);
  account.password = string_view_of("hunter2");
  Json_Write_Options options;
  options.exclude = member_json_excluded;
  std::string text = written(&account, &t_account, options);
  // Both the key and the value are searched for, so a password written under another key would
  // still be caught.
  EXPECT_EQ(text.find("password"), std::string::npos);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

// Carries the outcome, the record and the lines logged during the read. Copying it copies only the
// pointers, so a successful read must be freed once, by the test.
struct Read_Result {
  bool ok;
  Test_Account account;
  std::vector<std::string> log;
};

Read_Result read_account(std::string_view text) {
  // Has to exist before the read starts, so that the lines logged by json_read_value are caught.
  Captured_Log log;
  Read_Result r{};
  // The reader changes only what the text mentions, so the record needs its defaults first; the
  // null tests rely on health still being 5 afterwards.
  initialize_account(&r.account);
  Json_Read_Options options;
  // Needed for "kind", whose text is a name that the reader cannot turn into a descriptor by
  // itself.
  options.resolve_kind = resolve_kind;
  options.source = "test.json";
  r.ok = json_read_value(text, &r.account, &t_account, options);
  r.log = log.texts();
  return r;
}

TEST(JsonReader, NumberRangesFollowTheMemberWidth) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Integers are judged by how they are written as well as by range: 1.0 and 1e3 are whole numbers
  // but fail for a u64. Floats treat the two ends differently: -1e-400 is too small for a double
  // and is accepted as zero, while 1e400 is too large and fails. A number for an enumeration must
  // fit its byte, so 256 fails.
  const Case cases[] = {
      {"u64 maximum", R"({"id": 18446744073709551615})", true},
      {"u64 one past maximum", R"({"id": 18446744073709551616})", false},
      {"u64 negative", R"({"id": -1})", false},
      {"u64 written as float", R"({"id": 1.0})", false},
      {"s32 maximum", R"({"health": 2147483647})", true},
      {"s32 minimum", R"({"health": -2147483648})", true},
      {"s32 above range", R"({"health": 3000000000})", false},
      {"s32 below range", R"({"health": -2147483649})", false},
      {"s32 as text", R"({"health": "5"})", false},
      {"float takes an integer literal", R"({"speed": 3})", true},
      {"float NaN as text fails", R"({"speed": "NaN"})", false},
      {"float Infinity literal fails", R"({"speed": Infinity})", false},
      {"float far below the double range", R"({"speed": -1e-400})", true},
      {"float past the double range fails", R"({"speed": 1e400})", false},
      {"u64 written with an exponent", R"({"id": 1e3})", false},
      {"enum as number within its byte", R"({"state": 4})", true},
      {"enum number out of its byte", R"({"state": 256})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_account(c.text).ok, c.ok) << c.name;
  }
  // Checks the stored value and not just acceptance: a reader that went through a double would
  // round 2^64 - 1 up to 2^64.
  EXPECT_EQ(read_account(R"({"id": 18446744073709551615})").account.id, std::numeric_limits<u64>::max());
  EXPECT_EQ(read_account(R"({"health": -2147483648})").account.base.health, std::numeric_limits<s32>::min());
  // More digits than a double holds, all zeros past the point: read exactly.
  Read_Result zeros = read_account(R"({"speed": 30.0000000000000000000000000000000000000000000000000000})");
  EXPECT_TRUE(zeros.ok);
  EXPECT_EQ(zeros.account.speed, 30.0f);
  EXPECT_EQ(read_account(R"({"speed": 0.1})").account.speed, 0.1f);
  // The comparison holds for negative zero as well, so the sign of the result is left open.
  EXPECT_EQ(read_account(R"({"speed": -1e-400})").account.speed, 0.0f);
}

TEST(JsonReader, ReadsEachValueForm) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    // Compared only when the read succeeds; the 0 in the failing rows is a filler.
    u8 state;
  };
  // Joined names are or-ed, so DESTROYED (2) and BUILDING (4) give 6. A repeated key replaces the
  // earlier value instead of adding to it: BUILDING then DESTROYED gives 2, not 6. The nested
  // "base" form and the flat form reach the same byte, so the one that comes later in the text
  // wins.
  const Case cases[] = {
      {"flag names joined", R"({"state": "DESTROYED | BUILDING"})", true, 6},
      {"flag names without blanks", R"({"state": "DESTROYED|BUILDING"})", true, 6},
      {"flag after a point", R"({"state": ".BUILDING"})", true, 4},
      {"flag after its enumeration's name", R"({"state": "BLOCK_STATE.DESTROYED"})", true, 2},
      {"another enumeration's name fails", R"({"state": "COW_STATE.DESTROYED"})", false, 0},
      {"unknown flag name fails", R"({"state": "DESTROYED | BURNING"})", false, 0},
      {"names are case-sensitive", R"({"state": "destroyed"})", false, 0},
      {"nested base object", R"({"base": {"state": "BUILDING"}})", true, 4},
      {"later duplicate key wins", R"({"state": "BUILDING", "state": "DESTROYED"})", true, 2},
      {"flat key after nested base wins", R"({"base": {"state": "BUILDING"}, "state": "NONE"})", true, 0},
  };
  for (const auto& c : cases) {
    Read_Result r = read_account(c.text);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    if (r.ok) {
      EXPECT_EQ(r.account.base.state, c.state) << c.name;
    }
  }
}

TEST(JsonReader, ReadsCompoundMembers) {
  Read_Result r = read_account(R"({"display_name": "Zo\u00e9\n", "pair": [3, -4], "children": [1, 2, 3],
      "kind": "Test_Base", "next": {"id": 9, "health": 2}, "unknown": {"deep": [1, {"x": null}]}})");
  // Fatal, because the checks below index the array and follow the pointer, which are only filled
  // in by a successful read.
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.account.name.view(), "Zo\xc3\xa9\n");
  EXPECT_EQ(r.account.pair[0], 3);
  EXPECT_EQ(r.account.pair[1], -4);
  ASSERT_EQ(r.account.children.count, 3);
  EXPECT_EQ(r.account.children[2], 3u);
  EXPECT_EQ(r.account.kind, &t_base);
  ASSERT_NE(r.account.next, nullptr);
  EXPECT_EQ(r.account.next->id, 9u);
  EXPECT_EQ(r.account.next->base.health, 2);
  EXPECT_EQ(r.account.next->speed, 1.5f);  // the pointed-to record starts from its initialiser
  // The "unknown" key was skipped with everything nested in it, without a log line.
  EXPECT_TRUE(r.log.empty());
  // Nothing in the record frees itself. The sizes given must match the allocations: the string's
  // byte count, and one Test_Account for the pointer. The nested record got no name or children
  // from the text, so freeing the record itself is enough.
  heap_allocator().free(r.account.name.data, size_t(r.account.name.count));
  array_free(r.account.children);
  heap_allocator().free(r.account.next, sizeof(Test_Account));
}

TEST(JsonReader, RejectsWhatDoesNotFit) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Each text goes wrong in one way, and one failing member fails the whole read. The password row
  // shows that the exclusion from writing does not exempt a member from the type check on reading.
  const Case cases[] = {
      {"fixed array too short", R"({"pair": [1]})"},
      {"fixed array too long", R"({"pair": [1, 2, 3]})"},
      {"unknown kind name", R"({"kind": "Nothing"})"},
      {"kind as number", R"({"kind": 1})"},
      {"record as array", R"({"base": []})"},
      {"pointer as number", R"({"next": 5})"},
      {"excluded member still type-checked", R"({"password": 5})"},
      {"trailing text", "{} x"},
      {"two top-level values", "{} {}"},
      {"empty text", ""},
      {"top level an array", "[]"},
      {"malformed", R"({"id": })"},
      {"NaN literal", R"({"speed": NaN})"},
  };
  for (const auto& c : cases) {
    Read_Result r = read_account(c.text);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_FALSE(r.log.empty()) << c.name << ": a failure logs an Error line";
  }
}

TEST(JsonReader, NullKeepsTheValueExceptForFloatsPointersAndKinds) {
  // "id" comes after a null integer to show that the read carries on. The null "speed" matches the
  // writer, which writes NaN as null, so NaN survives a round trip.
  Read_Result r = read_account(R"({"health": null, "id": 4, "speed": null, "kind": null, "next": null})");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.account.base.health, 5);
  EXPECT_EQ(r.account.id, 4u);
  EXPECT_TRUE(std::isnan(r.account.speed));
  EXPECT_EQ(r.account.kind, nullptr);
  // Only the null that was ignored is logged, naming its member; floats, pointers and kinds accept
  // null silently.
  ASSERT_EQ(r.log.size(), 1u);
  EXPECT_NE(r.log[0].find("health"), std::string::npos) << r.log[0];

  // A top-level null, with blanks around it, succeeds and leaves the record at its defaults, with
  // one log line, whereas a top-level array fails.
  Read_Result top = read_account("  null \n");
  EXPECT_TRUE(top.ok);
  EXPECT_EQ(top.account.base.health, 5);
  EXPECT_EQ(top.log.size(), 1u);
}

TEST(JsonReader, NestingDepthIsBounded) {
  // For depth 2 this gives {"unknown": [[]]}. The arrays sit under a key that no member has, so
  // the limit must hold while skipping values too.
  auto nested = [](int depth) {
    std::string text = "{\"unknown\": ";
    text += std::string(size_t(depth), '[') + std::string(size_t(depth), ']') + "}";
    return text;
  };
  // The outer object counts as a level, so JSON_MAX_DEPTH - 1 arrays reach the limit exactly and
  // one more passes it.
  EXPECT_TRUE(read_account(nested(JSON_MAX_DEPTH - 1)).ok);
  Read_Result deep = read_account(nested(JSON_MAX_DEPTH));
  EXPECT_FALSE(deep.ok);
  ASSERT_FALSE(deep.log.empty());
  EXPECT_NE(deep.log[0].find("deeper"), std::string::npos) << deep.log[0];
  // Far deeper than any stack would take recursively.
  EXPECT_FALSE(read_account(nested(1000000)).ok);
}

TEST(JsonReader, ReleasesWhatAFailedReadAllocated) {
  // Runs clean under LeakSanitizer only when the string and array taken before the failure
  // are released.
  Read_Result r = read_account(R"({"display_name": "x", "children": [1, 2], "pair": [1]})");
  // Nothing is freed here: after a failure the caller owns none of the allocations. "pair" comes
  // last in the text so that the name and the children are already allocated when it fails.
  EXPECT_FALSE(r.ok);
}

TEST(JsonRoundTrip, WrittenTextReadsBackToTheSameValues) {
  Test_Account a;
  initialize_account(&a);
  a.id = std::numeric_limits<u64>::max();
  a.base.health = -12;
  a.base.state = 6;
  a.name = string_view_of("tab\there \x1b");
  a.pair[1] = 99;
  // The writer runs in its six-decimal form here, so the value must survive that: 0.25 does, while
  // 1e-7 would come back as 0.
  a.speed = 0.25f;
  // Must be one of the two descriptors that resolve_kind knows, since the text holds only the
  // record's name.
  a.kind = &t_account;
  Json_Write_Options options;
  options.exclude = member_json_excluded;
  Read_Result r = read_account(written(&a, &t_account, options));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.account.id, a.id);
  EXPECT_EQ(r.account.base.health, -12);
  EXPECT_EQ(r.account.base.state, 6);
  EXPECT_EQ(r.account.name.view(), a.name.view());
  EXPECT_EQ(r.account.pair[1], 99);
  EXPECT_EQ(r.account.speed, 0.25f);
  EXPECT_EQ(r.account.kind, &t_account);
  // The name is the one member to release, because a's children are empty and its next pointer is
  // null.
  heap_allocator().free(r.account.name.data, size_t(r.account.name.count));
}

}  // namespace
