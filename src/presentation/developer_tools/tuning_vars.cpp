// Tuning variables and the variables file (see tuning_vars.h).
#include "presentation/developer_tools/tuning_vars.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <limits>
#include <type_traits>

#include "engine/file_io.h"
#include "engine/log/log.h"
#include "engine/paths.h"
#include "engine/renderer/texture/asset_fallback.h"

Array<VariableFolder> registered_folders;

namespace {

constexpr std::string_view TUNING_VARS_FILE = "data/variables.vars";

// Integers of 1, 2, 4 or 8 bytes, floats of 4 or 8 and one-byte bools; nothing else is a variable.
bool tuning_takes_part(const Type_Info* type) {
  switch (type->kind) {
    case Type_Kind::INTEGER: return type->size == 1 || type->size == 2 || type->size == 4 || type->size == 8;
    case Type_Kind::FLOAT: return type->size == 4 || type->size == 8;
    case Type_Kind::BOOL: return type->size == 1;
    default: return false;
  }
}

std::string_view tuning_skip_blanks(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++;
  return text.substr(i);
}

bool tuning_is_digit(char c) { return c >= '0' && c <= '9'; }

// Base-10 with an optional sign, up to the first non-digit; no digits give 0. Wraps modulo 2^64
// (the unsigned arithmetic keeps an overlong number defined).
s64 tuning_parse_integer(std::string_view text) {
  text = tuning_skip_blanks(text);
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  u64 value = 0;
  for (; i < text.size() && tuning_is_digit(text[i]); i++) value = value * 10 + u64(text[i] - '0');
  return static_cast<s64>(negative ? 0 - value : value);
}

// Decimal text (sign, digits, fraction, exponent) up to the first byte that cannot continue it,
// rounded to float; no number gives 0. Read without the C library so the locale's decimal
// separator cannot change it.
f32 tuning_parse_float(std::string_view text) {
  text = tuning_skip_blanks(text);
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t int_start = i;
  while (i < text.size() && tuning_is_digit(text[i])) i++;
  const std::string_view int_digits = text.substr(int_start, i - int_start);
  std::string_view frac_digits;
  if (i < text.size() && text[i] == '.') {
    const size_t frac_start = ++i;
    while (i < text.size() && tuning_is_digit(text[i])) i++;
    frac_digits = text.substr(frac_start, i - frac_start);
  }
  if (int_digits.empty() && frac_digits.empty()) return 0.0f;
  std::string_view exponent;  // sign and digits, only when digits follow the "e"
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) j++;
    const size_t digits_start = j;
    while (j < text.size() && tuning_is_digit(text[j])) j++;
    if (j > digits_start) exponent = text.substr(i + 1, j - i - 1);
  }

  std::string number;
  if (negative) number += '-';
  number += int_digits.empty() ? std::string_view("0") : int_digits;
  if (!frac_digits.empty()) number.append(".").append(frac_digits);
  if (!exponent.empty()) number.append("e").append(exponent[0] == '+' ? exponent.substr(1) : exponent);
  f32 value = 0.0f;
  if (std::from_chars(number.data(), number.data() + number.size(), value).ec != std::errc::result_out_of_range) {
    return value;
  }
  // Too large or too small for a float: infinity when the first significant digit stands left of
  // the point (after the exponent), zero otherwise.
  s64 order = 0;
  const size_t first = int_digits.find_first_not_of('0');
  if (first != std::string_view::npos) {
    order = s64(int_digits.size() - first);
  } else {
    const size_t zeros = frac_digits.find_first_not_of('0');
    order = zeros == std::string_view::npos ? 0 : -s64(zeros);
  }
  if (!exponent.empty()) {
    // Saturated: any exponent this large decides the result alone.
    const bool exponent_negative = exponent[0] == '-';
    s64 e = 0;
    for (char c : exponent) {
      if (tuning_is_digit(c)) e = std::min<s64>(e * 10 + (c - '0'), 1'000'000);
    }
    order += exponent_negative ? -e : e;
  }
  const f32 magnitude = order > 0 ? std::numeric_limits<f32>::infinity() : 0.0f;
  return negative ? -magnitude : magnitude;
}

template <typename T>
T tuning_load_member(const VariableFolder& folder, const Member_Info& member) {
  T value;
  std::memcpy(&value, static_cast<const u8*>(folder.data) + member.offset, sizeof(T));
  return value;
}

template <typename T>
void tuning_store_member(const VariableFolder& folder, const Member_Info& member, T value) {
  std::memcpy(static_cast<u8*>(folder.data) + member.offset, &value, sizeof(T));
}

// Integers plain; floats fixed-point with `decimals` digits after the point. Locale-free.
template <typename T>
void tuning_append_number(std::string* text, T value, int decimals = 0) {
  // A double's largest value has 309 integer digits; 17 decimals, the sign and the point follow.
  char buffer[400];
  std::to_chars_result result;
  if constexpr (std::is_integral_v<T>) {
    result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  } else {
    result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, decimals);
  }
  if (result.ec == std::errc()) text->append(buffer, result.ptr);
}

}  // namespace


void add_folder(const Type_Info& info, void* data) {
  VariableFolder folder;
  folder.info = info;
  folder.data = data;
  array_add(registered_folders, folder);
}

bool consume_next_line(std::string_view* remaining, std::string_view* line) {
  const size_t lf = remaining->find('\n');
  if (lf == std::string_view::npos) {
    if (remaining->empty()) return false;
    *line = *remaining;
    *remaining = {};
    return true;
  }
  *line = remaining->substr(0, lf);
  if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
  remaining->remove_prefix(lf + 1);
  return true;
}

void read_variables(const VariableFolder& folder, const Member_Info& member, std::string_view value) {
  const Type_Info* type = member.type;
  if (!tuning_takes_part(type)) return;
  switch (type->kind) {
    case Type_Kind::BOOL: tuning_store_member(folder, member, value == "1" || value == "true"); break;
    case Type_Kind::INTEGER: {
      // Two's complement: the low bytes of the 64-bit value, whatever the member's signedness.
      const u64 bits = static_cast<u64>(tuning_parse_integer(value));
      switch (type->size) {
        case 1: tuning_store_member(folder, member, static_cast<u8>(bits)); break;
        case 2: tuning_store_member(folder, member, static_cast<u16>(bits)); break;
        case 4: tuning_store_member(folder, member, static_cast<u32>(bits)); break;
        default: tuning_store_member(folder, member, bits); break;
      }
      break;
    }
    case Type_Kind::FLOAT: {
      const f32 number = tuning_parse_float(value);
      if (type->size == 4) tuning_store_member(folder, member, number);
      else tuning_store_member(folder, member, static_cast<f64>(number));
      break;
    }
    default: break;
  }
}

void load_vars_file() {
  std::string text;
  if (!read_entire_file_quietly(game_path(TUNING_VARS_FILE), &text)) {
    log_asset_fallback_once("variables file", TUNING_VARS_FILE, "<built-in defaults>");
    return;
  }
  std::string_view remaining = text;
  std::string_view line;
  const VariableFolder* bound = nullptr;
  for (s64 line_number = 1; consume_next_line(&remaining, &line); line_number++) {
    if (line.empty() || line.starts_with("//")) continue;
    if (line[0] == '/') {
      const std::string_view name = tuning_skip_blanks(line.substr(1));
      bound = nullptr;
      for (const VariableFolder& folder : registered_folders) {
        if (name == folder.info.name) bound = &folder;
      }
      if (!bound) log_error(Log_Subsystem::CONTENT, "Could not find the folder % among the registered folders.", name);
      continue;
    }
    if (!bound) {
      log_error(Log_Subsystem::CONTENT,
                "At line % of the variables file. We saw a variable/value, but there's no bound folder.", line_number);
      continue;
    }
    // A line without a space carries no value: there is nothing to store.
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, space);
    const std::string_view value = tuning_skip_blanks(line.substr(space + 1));
    for (s64 i = 0; i < bound->info.member_count; i++) {
      const Member_Info& member = bound->info.members[i];
      if (name == member.name) read_variables(*bound, member, value);
    }
  }
}

bool write_variable(std::string* text, const VariableFolder& folder, const Member_Info& member) {
  const Type_Info* type = member.type;
  if (!tuning_takes_part(type)) return false;
  text->append(member.name).append(" ");
  switch (type->kind) {
    case Type_Kind::BOOL: text->append(tuning_load_member<bool>(folder, member) ? "true" : "false"); break;
    case Type_Kind::INTEGER:
      switch (type->size) {
        case 1: type->is_signed ? tuning_append_number(text, tuning_load_member<s8>(folder, member))
                                : tuning_append_number(text, tuning_load_member<u8>(folder, member)); break;
        case 2: type->is_signed ? tuning_append_number(text, tuning_load_member<s16>(folder, member))
                                : tuning_append_number(text, tuning_load_member<u16>(folder, member)); break;
        case 4: type->is_signed ? tuning_append_number(text, tuning_load_member<s32>(folder, member))
                                : tuning_append_number(text, tuning_load_member<u32>(folder, member)); break;
        default: type->is_signed ? tuning_append_number(text, tuning_load_member<s64>(folder, member))
                                 : tuning_append_number(text, tuning_load_member<u64>(folder, member)); break;
      }
      break;
    default:
      if (type->size == 4) tuning_append_number(text, tuning_load_member<f32>(folder, member), 9);
      else tuning_append_number(text, tuning_load_member<f64>(folder, member), 17);
      break;
  }
  text->append("\n");
  return true;
}

bool write_variables() {
  std::string text;
  for (const VariableFolder& folder : registered_folders) {
    text.append("/").append(folder.info.name).append("\n");
    for (s64 i = 0; i < folder.info.member_count; i++) write_variable(&text, folder, folder.info.members[i]);
    text.append("\n");
  }
  // Written beside and renamed over the old file, so a failed write never leaves half a file.
  return write_entire_file_replacing(game_path(TUNING_VARS_FILE), text);
}

bool write_vars_file() { return write_variables(); }
