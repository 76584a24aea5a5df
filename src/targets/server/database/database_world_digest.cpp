// The world digest's line builder and the store-side read (see database_world_digest.h).
// State: no shared state; the read uses the caller's connection.
#include "targets/server/database/database_world_digest.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "engine/format.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace {

// Recursive descent over one JSON value, writing its canonical form.
struct Json_Canon {
  // A view: the text must outlive the parse.
  std::string_view in;
  // Cursor into the text. It stays at or below in.size(), which literal() relies on because substr
  // throws past the end.
  size_t at = 0;
  // Number of value() calls currently nested; value() caps it.
  s32 depth = 0;

  void skip_space() {
    while (at < in.size() && (in[at] == ' ' || in[at] == '\t' || in[at] == '\n' || in[at] == '\r')) at++;
  }

  static void escape_string(std::string& out, std::string_view raw) {
    out += '"';
    for (char c : raw) {
      // char may be signed; without the cast the UTF-8 bytes from 0x80 up could be negative and
      // pass the test for control bytes.
      u8 b = static_cast<u8>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (b < 0x20) {
        out += "\\u00";
        out += "0123456789abcdef"[b >> 4];
        out += "0123456789abcdef"[b & 15];
      } else {
        out += c;
      }
    }
    out += '"';
  }

  // Writes one code point in one to four bytes. For example 0xE9 gives 0xC0 | 3 = 0xC3 and then
  // 0x80 | 0x29 = 0xA9.
  static void append_utf8(std::string& out, u32 cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Reads four hex digits at the cursor, shifting in four bits per digit: "00e9" gives 0xE9. On
  // failure *value is left unchanged.
  bool hex4(u32* value) {
    if (at + 4 > in.size()) return false;
    u32 v = 0;
    for (s32 i = 0; i < 4; i++) {
      char c = in[at++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= u32(c - '0');
      else if (c >= 'a' && c <= 'f') v |= u32(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= u32(c - 'A' + 10);
      else return false;
    }
    *value = v;
    return true;
  }

  // The decoded bytes of a string token (the cursor on its opening quote).
  bool string_token(std::string& raw) {
    at++;
    while (at < in.size()) {
      char c = in[at++];
      if (c == '"') return true;
      if (c != '\\') {
        raw += c;
        continue;
      }
      // A backslash as the last character has nothing to escape, so the string is unterminated.
      if (at >= in.size()) return false;
      char e = in[at++];
      switch (e) {
        case '"': raw += '"'; break;
        case '\\': raw += '\\'; break;
        case '/': raw += '/'; break;
        case 'b': raw += '\b'; break;
        case 'f': raw += '\f'; break;
        case 'n': raw += '\n'; break;
        case 'r': raw += '\r'; break;
        case 't': raw += '\t'; break;
        case 'u': {
          u32 cp = 0;
          if (!hex4(&cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && at + 6 <= in.size() && in[at] == '\\' && in[at + 1] == 'u') {
            at += 2;
            u32 low = 0;
            if (!hex4(&low)) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(raw, cp);
          break;
        }
        default: return false;
      }
    }
    // The text ended before the closing quote.
    return false;
  }

  // Takes the longest run of characters that can occur in a number, then decides by what it saw: a
  // token of digits with an optional leading minus stays text, the rest goes through a double.
  bool number(std::string& out) {
    size_t start = at;
    bool integral = true;
    if (at < in.size() && in[at] == '-') at++;
    while (at < in.size()) {
      char c = in[at];
      if (c >= '0' && c <= '9') {
        at++;
      } else if (c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
        integral = false;
        at++;
      } else {
        break;
      }
    }
    std::string token(in.substr(start, at - start));
    // value() sends here whatever starts no other kind of value, so an empty token is how a stray
    // character gets refused.
    if (token.empty() || token == "-") return false;
    if (integral) {
      out += token == "-0" ? "0" : token;  // integers keep every digit (ids beyond 2^53)
      return true;
    }
    char* end = nullptr;
    f64 value = std::strtod(token.c_str(), &end);
    // The whole token must be used: for "1.2.3" strtod stops after "1.2" and the token is refused.
    if (end != token.c_str() + token.size()) return false;
    // Negative zero compares equal to 0, so this assignment drops its sign, which to_chars would
    // print.
    if (value == 0) value = 0;  // -0.0 and 0.0 alike
    char buffer[64];
    // Shortest text that reads back as the same double, so 1.50 and 15e-1 both become 1.5. It fits
    // the buffer with room to spare.
    auto written = std::to_chars(buffer, buffer + sizeof(buffer), value);
    out.append(buffer, written.ptr);
    return true;
  }

  bool literal(std::string& out, std::string_view word) {
    // substr clips at the end of the text, so a cut-off word such as "tru" compares unequal
    // instead of reading past the end.
    if (in.substr(at, word.size()) != word) return false;
    at += word.size();
    out += word;
    return true;
  }

  // Parses one value of any kind at the cursor, appends its canonical form and leaves the cursor
  // just past it. object() and array() call back into it for their members. On failure out may
  // hold a partial result, which world_digest_canonical_json throws away.
  bool value(std::string& out) {
    // Bounds the recursion so that deeply nested text cannot exhaust the stack; level 129 is
    // refused. The early returns skip the decrement, which does not matter since a failure ends
    // the whole parse.
    if (++depth > 128) return false;
    skip_space();
    if (at >= in.size()) return false;
    bool ok = false;
    char c = in[at];
    if (c == '{') {
      ok = object(out);
    } else if (c == '[') {
      ok = array(out);
    } else if (c == '"') {
      std::string raw;
      ok = string_token(raw);
      if (ok) escape_string(out, raw);
    } else if (c == 't') {
      ok = literal(out, "true");
    } else if (c == 'f') {
      ok = literal(out, "false");
    } else if (c == 'n') {
      ok = literal(out, "null");
    } else {
      ok = number(out);
    }
    depth--;
    return ok;
  }

  // Each member is made canonical in its own string and nothing is written until the closing
  // brace, because the order is known only then: {"b":1, "a":2} becomes {"a":2,"b":1}.
  bool object(std::string& out) {
    at++;
    std::vector<std::pair<std::string, std::string>> members;
    skip_space();
    if (at < in.size() && in[at] == '}') {
      at++;
    } else {
      for (;;) {
        skip_space();
        // Also refuses a trailing comma, since after a comma another key must follow.
        if (at >= in.size() || in[at] != '"') return false;
        std::string key;
        if (!string_token(key)) return false;
        skip_space();
        if (at >= in.size() || in[at++] != ':') return false;
        std::string member;
        if (!value(member)) return false;
        // A repeated key keeps its last value, as the store does.
        auto same = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
        // The keys are compared after decoding: {"a":1,"a":2} gives {"a":2}. It also leaves the
        // keys unique, so the sort below has exactly one outcome.
        if (same != members.end()) members.erase(same);
        members.emplace_back(std::move(key), std::move(member));
        skip_space();
        if (at >= in.size()) return false;
        if (in[at] == ',') {
          at++;
          continue;
        }
        if (in[at++] != '}') return false;
        break;
      }
    }
    // std::string compares its characters as unsigned bytes, which gives the same order whatever
    // the locale.
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out += '{';
    for (size_t i = 0; i < members.size(); i++) {
      if (i) out += ',';
      escape_string(out, members[i].first);
      out += ':';
      out += members[i].second;
    }
    out += '}';
    return true;
  }

  // Elements keep their order, since it is part of an array's value, and so can be written
  // straight to out.
  bool array(std::string& out) {
    at++;
    out += '[';
    skip_space();
    if (at < in.size() && in[at] == ']') {
      at++;
      out += ']';
      return true;
    }
    for (bool first = true;; first = false) {
      if (!first) out += ',';
      // For "[1,]" this call finds the closing bracket where a value should start and fails.
      if (!value(out)) return false;
      skip_space();
      if (at >= in.size()) return false;
      if (in[at] == ',') {
        at++;
        continue;
      }
      if (in[at++] != ']') return false;
      out += ']';
      return true;
    }
  }
};

// How add_cell decodes a binary cell and which World_Digest_Line method prints it.
enum class Column : u8 { INT8, FLOAT4, BOOL, NAME, JSON, BYTES };

// The name is the label printed in the line, not a column looked up in the result: block_type, for
// instance, labels the joined t.name.
struct Field {
  const char* name;
  Column type;
};

// Fields match the columns of the SELECT by position alone, so a change to one list needs the same
// change in the other. The table name starts each line.
struct Table {
  const char* table;
  const char* statement;
  std::vector<Field> fields;
};

// Each table's columns in the order the server writes its lines; kinds by their registry name.
const std::vector<Table>& digest_tables() {
  static const std::vector<Table> tables = {
      {"blocks",
       "SELECT b.id, t.name, b.owner_id, b.x, b.y, b.health, b.state, b.build_progress, b.needed_materials, b.data, "
       "b.generated, b.generator_version FROM blocks b JOIN block_types t ON t.id = b.block_type WHERE NOT b.deleted",
       {{"id", Column::INT8}, {"block_type", Column::NAME}, {"owner_id", Column::INT8}, {"x", Column::INT8},
        {"y", Column::INT8}, {"health", Column::INT8}, {"state", Column::INT8}, {"build_progress", Column::FLOAT4},
        {"needed_materials", Column::JSON}, {"data", Column::JSON}, {"generated", Column::BOOL},
        {"generator_version", Column::INT8}}},
      {"entities",
       "SELECT e.id, t.name, e.owner_id, e.x, e.y, e.health, e.data, e.simulation_unit_id, e.revision, "
       "e.execution_state FROM entities e JOIN entity_types t ON t.id = e.entity_type WHERE NOT e.deleted",
       {{"id", Column::INT8}, {"entity_type", Column::NAME}, {"owner_id", Column::INT8}, {"x", Column::FLOAT4},
        {"y", Column::FLOAT4}, {"health", Column::INT8}, {"data", Column::JSON}, {"simulation_unit_id", Column::INT8},
        {"revision", Column::INT8}, {"execution_state", Column::BYTES}}},
      {"item_stacks",
       "SELECT s.id, s.owner_id, t.name, s.count, s.state, s.simulation_unit_id, s.revision, s.finance_sequence "
       "FROM item_stacks s JOIN item_types t ON t.id = s.item_type",
       {{"id", Column::INT8}, {"owner_id", Column::INT8}, {"item_type", Column::NAME}, {"count", Column::INT8},
        {"state", Column::INT8}, {"simulation_unit_id", Column::INT8}, {"revision", Column::INT8},
        {"finance_sequence", Column::INT8}}},
      {"item_slots", "SELECT stack_id, owner_kind, owner_key, x, y, slot_index, state FROM item_slots",
       {{"stack_id", Column::INT8}, {"owner_kind", Column::INT8}, {"owner_key", Column::INT8}, {"x", Column::INT8},
        {"y", Column::INT8}, {"slot_index", Column::INT8}, {"state", Column::INT8}}},
      {"tasks",
       "SELECT k.id, t.name, k.owner_id, k.parent_id, k.assigned_quorl_id, k.state, k.location_x, k.location_y, "
       "k.order_index, k.data, k.revision, k.executor_unit_id, k.executor_unit_epoch, k.claimed_tool_id, "
       "k.walk_failed FROM tasks k JOIN task_types t ON t.id = k.task_type",
       {{"id", Column::INT8}, {"task_type", Column::NAME}, {"owner_id", Column::INT8}, {"parent_id", Column::INT8},
        {"assigned_quorl_id", Column::INT8}, {"state", Column::INT8}, {"location_x", Column::INT8},
        {"location_y", Column::INT8}, {"order_index", Column::INT8}, {"data", Column::JSON},
        {"revision", Column::INT8}, {"executor_unit_id", Column::INT8}, {"executor_unit_epoch", Column::INT8},
        {"claimed_tool_id", Column::INT8}, {"walk_failed", Column::BOOL}}},
      {"stockpiles", "SELECT id, owner_id, start_x, start_y, end_x, end_y FROM stockpiles",
       {{"id", Column::INT8}, {"owner_id", Column::INT8}, {"start_x", Column::INT8}, {"start_y", Column::INT8},
        {"end_x", Column::INT8}, {"end_y", Column::INT8}}},
  };
  return tables;
}

// PostgreSQL sends binary values in network byte order. The bytes 3F 80 00 00 give 0x3F800000, the
// bits of 1.0f.
u32 big_endian_u32(const char* p) {
  const u8* b = reinterpret_cast<const u8*>(p);
  return (u32(b[0]) << 24) | (u32(b[1]) << 16) | (u32(b[2]) << 8) | u32(b[3]);
}

// One binary cell into the line; false when the cell's width does not fit its column.
bool add_cell(World_Digest_Line& line, const Field& field, const PGresult* r, s32 row, s32 col) {
  // Tested before the type, because libpq returns an empty value for NULL and the width checks
  // would take that for an error.
  if (PQgetisnull(r, row, col)) {
    line.null(field.name);
    return true;
  }
  const char* v = PQgetvalue(r, row, col);
  s32 n = PQgetlength(r, row, col);
  switch (field.type) {
    case Column::INT8: {
      Db_Parsed_S64 parsed = parse_binary_s64(r, row, col);
      if (!parsed.ok) return false;
      line.int8(field.name, parsed.value);
      return true;
    }
    case Column::FLOAT4: {
      if (n != 4) return false;
      u32 bits = big_endian_u32(v);
      f32 value;
      // Copies the bits as they are; a cast of the number would convert its value instead.
      std::memcpy(&value, &bits, 4);
      line.float4(field.name, value);
      return true;
    }
    case Column::BOOL:
      if (n != 1) return false;
      line.boolean(field.name, v[0] != 0);
      return true;
    case Column::NAME:
      // The binary form of text is simply its bytes, so there is no width to check.
      line.kind(field.name, std::string_view(v, size_t(n)));
      return true;
    case Column::JSON:
      // The binary jsonb form is a version byte, then the text.
      if (n < 1 || v[0] != 1) return false;
      line.json(field.name, std::string_view(v + 1, size_t(n - 1)));
      return true;
    case Column::BYTES:
      line.bytes(field.name, reinterpret_cast<const u8*>(v), n);
      return true;
  }
  return false;
}

void field_name(std::string& out, std::string_view name) {
  out += ' ';
  out += name;
  out += '=';
}

}  // namespace

void World_Digest_Line::int8(std::string_view name, s64 value) {
  field_name(text, name);
  text += std::to_string(value);
}

void World_Digest_Line::id_or_null(std::string_view name, u64 value) {
  // Prints 0 as add_cell prints a NULL cell, so a line built from memory matches the stored one.
  if (value == 0) {
    null(name);
  } else {
    id(name, value);
  }
}

void World_Digest_Line::float4(std::string_view name, f32 value) {
  field_name(text, name);
  char buffer[32];
  // The f32 overload gives the shortest text for a float: 0.1f prints as 0.1, not as the longer
  // digits of its double value.
  auto written = std::to_chars(buffer, buffer + sizeof(buffer), value);
  text.append(buffer, written.ptr);
}

void World_Digest_Line::boolean(std::string_view name, bool value) {
  field_name(text, name);
  text += value ? "true" : "false";
}

void World_Digest_Line::kind(std::string_view name, std::string_view kind_name) {
  field_name(text, name);
  text += kind_name;
}

void World_Digest_Line::json(std::string_view name, std::string_view json_text) {
  field_name(text, name);
  // Made canonical here, in the shared builder, so both sides of a comparison go through the same
  // rules.
  text += world_digest_canonical_json(json_text);
}

void World_Digest_Line::bytes(std::string_view name, const u8* data, s64 count) {
  field_name(text, name);
  // The leading x keeps an empty array, printed as "x", apart from NULL, printed as "null". The
  // bytes 0A FF print as x0aff.
  text += "x";
  for (s64 i = 0; i < count; i++) {
    text += "0123456789abcdef"[data[i] >> 4];
    text += "0123456789abcdef"[data[i] & 15];
  }
}

void World_Digest_Line::null(std::string_view name) {
  field_name(text, name);
  text += "null";
}

std::string world_digest_canonical_json(std::string_view text) {
  Json_Canon canon{text};
  std::string out;
  bool ok = canon.value(out);
  canon.skip_space();
  // The value must be the whole text: "1 2" parses its first number, but the cursor stops at 2 of
  // 3 characters, so the result is !"1 2".
  if (ok && canon.at == text.size()) return out;
  // Not JSON: the text itself, quoted, behind a mark no JSON value starts with.
  out = "!";
  Json_Canon::escape_string(out, text);
  return out;
}

std::string world_digest_text(std::vector<std::string> lines) {
  // The SELECTs have no ORDER BY, so sorting is what makes the text independent of the order in
  // which rows arrive. Equal lines are kept.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

// Runs one SELECT per table and turns each row into a line. Outside a transaction every SELECT
// sees its own moment, so writes in between can leave the tables out of step with each other.
Db_List_Result<std::string> db_read_world_digest_lines(DatabaseState& db) {
  Db_List_Result<std::string> out;
  for (const Table& table : digest_tables()) {
    // The last argument asks for binary results, the only form add_cell can read.
    PGresult* r = db_pq_exec_params(db, table.statement, 0, nullptr, nullptr, nullptr, nullptr, 1);
    Db_Check check = db_result_ok(r, PGRES_TUPLES_OK, "read", "world_digest");
    if (!check.ok) {
      PQclear(r);
      // Lines of earlier tables are dropped too, so a failed read cannot be compared as if it were
      // a smaller world.
      out.rows.clear();
      out.error = check.error;
      return out;
    }
    const s32 rows = PQntuples(r);
    for (s32 row = 0; row < rows; row++) {
      World_Digest_Line line(table.table);
      for (size_t col = 0; col < table.fields.size(); col++) {
        if (!add_cell(line, table.fields[col], r, row, s32(col))) {
          PQclear(r);
          out.rows.clear();
          out.error = tprint("read.world_digest: % column % has an unexpected width", table.table, table.fields[col].name);
          return out;
        }
      }
      out.rows.push_back(std::move(line.text));
    }
    PQclear(r);
  }
  out.ok = true;
  return out;
}
