// The store's world digest split into bodies and fences, and its comparison (see
// store_world_digest.h).
#include "support/world_seed/store_world_digest.h"

#include <algorithm>
#include <cstdlib>

#include "targets/server/database/database_world_digest.h"

namespace {

// Splits digest lines into key, body and fence, and compares two worlds by those parts. Lines from
// the store or from a text go through the same split and are then sorted by key, an order the
// comparison relies on as it walks both lists side by side. Bodies must match exactly, while of
// the fence only the rising columns are compared, so a changed unit id or run state passes.
constexpr std::string_view FENCE_COLUMNS[] = {"simulation_unit_id", "revision", "execution_state", "executor_unit_id",
                                              "executor_unit_epoch"};
// The fence columns whose value must never go back.
constexpr std::string_view RISING_COLUMNS[] = {"revision", "executor_unit_epoch"};

// The value of " name=" in a fence text, empty when absent.
std::string fence_value(const std::string& fence, std::string_view name) {
  // The leading space and the "=" keep "revision" from matching the end of a longer column name.
  const std::string marker = " " + std::string(name) + "=";
  size_t at = fence.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  // For the last column find gives npos, and substr then stops at the end of the text.
  return fence.substr(at, fence.find(' ', at) - at);
}

bool by_key(const World_Digest_Object& a, const World_Digest_Object& b) { return a.key < b.key; }

}  // namespace

bool world_digest_is_fence_column(std::string_view name) {
  return std::find(std::begin(FENCE_COLUMNS), std::end(FENCE_COLUMNS), name) != std::end(FENCE_COLUMNS);
}

World_Digest_Object world_digest_object(std::string_view line) {
  World_Digest_Object out;
  // The key: the table and the first column (the id), which precede any JSON column.
  size_t first = line.find(' ');
  // With fewer than two spaces this is npos: the whole line is the key, every cut below is skipped
  // and the fence stays empty.
  size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  out.key = std::string(line.substr(0, second));
  // Every fence column follows the line's JSON columns, so the last " name=" of each is its own
  // and never text inside a JSON string.
  struct Cut {
    size_t from, to;
  };
  std::vector<Cut> cuts;
  for (std::string_view name : FENCE_COLUMNS) {
    const std::string marker = " " + std::string(name) + "=";
    size_t at = line.rfind(marker);
    // A match inside the key is no fence column; one starting right at the key's end is.
    if (at == std::string_view::npos || at < second) continue;
    // Starts after the marker's own leading space, which would otherwise be found as the end.
    size_t end = line.find(' ', at + 1);
    cuts.push_back({at, end == std::string_view::npos ? line.size() : end});
  }
  // Cuts were found in FENCE_COLUMNS order, but the copying below needs them in line order.
  std::sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) { return a.from < b.from; });
  size_t at = 0;
  for (const Cut& cut : cuts) {
    // "entities id=5 revision=7 x=1" gives the body "entities id=5 x=1" and the fence "
    // revision=7": the body keeps the key, and each cut takes its leading space along.
    out.body += line.substr(at, cut.from - at);
    out.fence += line.substr(cut.from, cut.to - cut.from);
    at = cut.to;
  }
  out.body += line.substr(at);
  return out;
}

std::vector<World_Digest_Object> world_digest_objects(const std::vector<std::string>& lines) {
  std::vector<World_Digest_Object> out;
  out.reserve(lines.size());
  for (const std::string& line : lines) out.push_back(world_digest_object(line));
  // Keys sort as text, so "id=10" comes before "id=5"; the comparison uses the same text order.
  std::sort(out.begin(), out.end(), by_key);
  return out;
}

std::vector<std::string> world_digest_text_lines(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without a line end is still taken.
    if (end == std::string_view::npos) end = text.size();
    if (end > at) out.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

Store_World_Digest read_store_world_digest(DatabaseState& db) {
  Store_World_Digest out;
  Db_List_Result<std::string> lines = db_read_world_digest_lines(db);
  if (!lines.ok) {
    out.error = lines.error;
    return out;
  }
  out.objects = world_digest_objects(lines.rows);
  out.ok = true;
  return out;
}

std::string world_digest_first_difference(const std::vector<World_Digest_Object>& expected,
                                          const std::vector<World_Digest_Object>& actual) {
  size_t e = 0;
  size_t a = 0;
  while (e < expected.size() || a < actual.size()) {
    // The smaller key has no partner on the other side: with expected A, C and actual A, B, the
    // second step reports B as unexpected, since B sorts before C.
    if (a == actual.size() || (e < expected.size() && expected[e].key < actual[a].key)) {
      return "missing: " + expected[e].body + expected[e].fence;
    }
    if (e == expected.size() || actual[a].key < expected[e].key) {
      return "unexpected: " + actual[a].body + actual[a].fence;
    }
    const World_Digest_Object& x = expected[e];
    const World_Digest_Object& y = actual[a];
    if (x.body != y.body) return "body differs: expected " + x.body + " actual " + y.body;
    for (std::string_view name : RISING_COLUMNS) {
      const std::string before = fence_value(x.fence, name);
      const std::string after = fence_value(y.fence, name);
      // A column present on one side only is a difference too. Values compare as numbers, so going
      // from 9 to 10 is a rise, though "10" sorts before "9" as text.
      if (before.empty() != after.empty() ||
          (!before.empty() && std::strtoll(after.c_str(), nullptr, 10) < std::strtoll(before.c_str(), nullptr, 10))) {
        return std::string(name) + " went back: " + x.key + " expected" + x.fence + " actual" + y.fence;
      }
    }
    e++;
    a++;
  }
  return {};
}
