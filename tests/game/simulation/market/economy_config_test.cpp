// data/economy.json: a file is used whole or replaced whole by the compiled defaults; a missing
// one is written with the defaults, an invalid one is left to the operator.
#include <gtest/gtest.h>

#include "engine/format.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/file_io.h"
#include "engine/memory.h"
#include "game/simulation/market/economy_config.h"
#include "game/simulation/market/economy_runtime.h"
#include "support/game_root_fixture.h"
#include "support/log_capture.h"

namespace {

// One item row as it will appear in the JSON text, held as a plain name and numbers so that a case
// can carry values the reader must reject.
struct Entry {
  std::string item;
  s64 base_price;
  s64 minimum_daily_volume;
  s64 minimum_quote_depth;
};

// A valid file that differs from the defaults (Berry costs 7), in a different order, with keys
// the reader must ignore.
std::vector<Entry> valid_entries() {
  // Axe and Pickaxe have minimums of -1 and -5 and the file is still accepted, because minimums
  // are not checked for kinds that are not traded. Of the prices, Berry's alone differs from the
  // compiled table, so looking up that one price tells which source was used.
  return {{"ItemCart", 30, 1, 1},   {"Berry", 7, 10, 10},   {"Gold", 1, 0, 0},      {"ItemBed", 20, 1, 1},
          {"ItemWheat", 1, 20, 20}, {"Log", 1, 20, 20},     {"Axe", 3, -1, 0},      {"IronOreItem", 4, 8, 8},
          {"Pickaxe", 10, 0, -5},   {"RawMeat", 4, 8, 8},   {"Bread", 12, 4, 4},    {"Flour", 5, 4, 4}};
}

// Entries are written in the order given and nothing is validated here, so bad versions, names and
// prices reach the reader as they are. The top-level comment and each entry's note are the extra
// keys it must skip.
std::string file_text(s64 version, const std::vector<Entry>& entries) {
  std::string text = tprint("{\"version\": %, \"comment\": \"ignored\", \"items\": [", version);
  for (size_t i = 0; i < entries.size(); i++) {
    const Entry& e = entries[i];
    text += tprint("%{\"item\": \"%\", \"base_price\": %, \"minimum_daily_volume\": %, \"minimum_quote_depth\": %, "
                   "\"note\": 3}",
                   i ? "," : "", e.item, e.base_price, e.minimum_daily_volume, e.minimum_quote_depth);
  }
  return text + "]}";
}

// The list is taken by value, so the caller's entries are not altered. A name that matches nothing
// returns the list unchanged, which would turn a case meant to be rejected into a valid file.
std::vector<Entry> with(std::vector<Entry> entries, const std::string& item, Entry replacement) {
  for (Entry& e : entries) {
    if (e.item == item) e = replacement;
  }
  return entries;
}

const Type_Info* kind(const char* name) { return item_name_to_type(name); }

// A file that cannot be read gives an empty string, so comparing with non-empty text also fails
// when the file is gone.
std::string on_disk(const std::string& path) {
  std::string text;
  return read_entire_file_quietly(path, &text) ? text : std::string();
}

class Economy_Config_Test : public ::testing::Test {
 protected:
  void SetUp() override { economy_reset_runtime(false); }
  void TearDown() override {
    economy_reset_runtime(false);
    reset_temporary_storage();
  }
  Temporary_Game_Root root_;
};

struct File_Case {
  const char* name;
  std::string text;
  bool file_used;
};

TEST_F(Economy_Config_Test, FileIsUsedWholeOrReplacedByTheDefaults) {
  std::vector<Entry> eleven = valid_entries();
  eleven.pop_back();
  // Both Berry entries are well formed on their own, so it is the repetition, thirteen entries in
  // all, that has to cause the rejection.
  std::vector<Entry> duplicate = valid_entries();
  duplicate.push_back({"Berry", 3, 10, 10});
  // Apart from the truncated JSON at the end, each rejected case departs from the valid file in
  // one respect, so a failure points to one rule.
  const File_Case cases[] = {
      {"valid, reordered, extra keys, non-tradeable minimums unchecked", file_text(1, valid_entries()), true},
      {"version 2", file_text(2, valid_entries()), false},
      {"eleven entries", file_text(1, eleven), false},
      {"thirteen entries with Berry twice", file_text(1, duplicate), false},
      {"unknown item name berry", file_text(1, with(valid_entries(), "Berry", {"berry", 7, 10, 10})), false},
      {"Gold with price 2", file_text(1, with(valid_entries(), "Gold", {"Gold", 2, 0, 0})), false},
      {"Berry with quote depth 0", file_text(1, with(valid_entries(), "Berry", {"Berry", 7, 10, 0})), false},
      {"Flour with daily volume 0", file_text(1, with(valid_entries(), "Flour", {"Flour", 5, 0, 4})), false},
      {"Axe with base price 0", file_text(1, with(valid_entries(), "Axe", {"Axe", 0, 0, 0})), false},
      {"not JSON", std::string("{\"version\": 1, \"items\": ["), false},
  };
  for (const File_Case& c : cases) {
    SCOPED_TRACE(c.name);
    economy_reset_runtime(false);
    std::string path = root_.path("data/economy.json");
    ASSERT_TRUE(write_entire_file(path, c.text));
    // Created anew for each case, so the counts below belong to this one call of
    // init_economy_config.
    Captured_Log log;
    init_economy_config();
    EXPECT_EQ(log.count_containing("Invalid or missing data/economy.json. Using compiled economic defaults."),
              c.file_used ? 0u : 1u);
    EXPECT_EQ(log.count_containing("Missing economy file"), 0u);
    EXPECT_EQ(on_disk(path), c.text) << "the operator's file is never replaced";
    // Holds for the version 2 case as well: a rejected file leaves nothing behind, and the version
    // is that of the defaults.
    EXPECT_EQ(economy_runtime.config_version, 1);
    ASSERT_TRUE(economy_config_is_complete(economy_runtime.configs));
    EXPECT_EQ(economy_item_config(kind("Berry"))->base_price, c.file_used ? 7 : 2);
    // The file's order is kept; the defaults come in the economy item order.
    EXPECT_EQ(economy_runtime.configs[0].item_type, kind(c.file_used ? "ItemCart" : "Berry"));
  }
}

// The first start in a fresh game root (no data/ yet) writes the file with the compiled defaults
// and reads it back without an error; the next start reads that file and writes nothing.
TEST_F(Economy_Config_Test, AMissingFileIsWrittenWithTheDefaultsThatMatchTheCompiledTable) {
  std::filesystem::remove_all(root_.path("data"));
  const std::string path = root_.path("data/economy.json");
  std::string written;
  // The second pass resets the runtime but keeps the disk, so it has to load what the first pass
  // wrote. The absence of an invalid-file message there shows that the written defaults satisfy
  // the reader's own checks.
  for (int start = 0; start < 2; start++) {
    SCOPED_TRACE(start == 0 ? "first start" : "second start");
    economy_reset_runtime(false);
    Captured_Log log;
    init_economy_config();
    EXPECT_EQ(log.count_containing("Missing economy file data/economy.json, writing defaults."), start == 0 ? 1u : 0u);
    EXPECT_EQ(log.count_containing("Invalid or missing"), 0u);
    if (start == 0) written = on_disk(path);
    // Without this check two failed reads would compare equal as empty strings and pass.
    EXPECT_FALSE(written.empty());
    EXPECT_EQ(on_disk(path), written);
  }
  struct Row {
    const char* item;
    s64 base, volume, depth;
  };
  // Row i is compared with configs[i], so the order is tested as well as the numbers. The
  // comparison runs after the second start.
  const Row rows[] = {{"Berry", 2, 10, 10},   {"Gold", 1, 0, 0},        {"ItemBed", 20, 1, 1}, {"ItemWheat", 1, 20, 20},
                      {"Log", 1, 20, 20},     {"Axe", 3, 0, 0},         {"IronOreItem", 4, 8, 8}, {"Pickaxe", 10, 0, 0},
                      {"RawMeat", 4, 8, 8},   {"Bread", 12, 4, 4},      {"Flour", 5, 4, 4},    {"ItemCart", 30, 1, 1}};
  ASSERT_EQ(economy_runtime.configs.count, 12);
  for (s32 i = 0; i < 12; i++) {
    SCOPED_TRACE(rows[i].item);
    const EconomyItemConfig& config = economy_runtime.configs[i];
    EXPECT_EQ(config.item_type, kind(rows[i].item));
    EXPECT_EQ(economy_item_name(config.item_type), rows[i].item);
    EXPECT_EQ(config.base_price, rows[i].base);
    EXPECT_EQ(config.minimum_daily_volume, rows[i].volume);
    EXPECT_EQ(config.minimum_quote_depth, rows[i].depth);
  }
  // A null kind is an accepted argument: it yields the fallback name here and no configuration
  // below.
  EXPECT_EQ(economy_item_name(nullptr), "Unknown");
  EXPECT_FALSE(economy_item_config(nullptr));
}

TEST_F(Economy_Config_Test, FrozenBasisFallsBackToTheConfiguration) {
  Captured_Log log;
  init_economy_config();
  // The frozen list holds Berry alone, at 9 against a configured 2, so each lookup reveals which
  // table answered it.
  Array<EconomyItemConfig> frozen{};
  array_add(frozen, EconomyItemConfig{kind("Berry"), 9, 10, 10});
  economy_initialize_runtime(1, frozen, 1, false, 0);
  EXPECT_EQ(economy_frozen_item_config(kind("Berry"))->base_price, 9);
  EXPECT_EQ(economy_frozen_item_config(kind("Bread"))->base_price, 12) << "no frozen entry: the current configuration";
  EXPECT_EQ(economy_item_config(kind("Berry"))->base_price, 2);
  array_free(frozen);
}

}  // namespace
