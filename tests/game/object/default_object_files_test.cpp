// Default-object files: byte-exact golden files, the secret members, and one row per way a file
// can fail to load (what is logged, whether it is rewritten, what the default object holds).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "engine/json/json.h"
#include "game/object/default_objects.h"
#include "support/game_root_fixture.h"
#include "support/log_capture.h"

namespace default_object_files_test {

namespace {

// A file that cannot be opened gives an empty string instead of an error, so callers must tell a
// missing file from an empty one themselves.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Binary mode keeps line ends as given, which the byte-for-byte comparisons need. The stream
// closes on return, before the text is loaded.
void write_bytes(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Without the environment variable the path is relative to the working directory, which must then
// be the top of the source tree.
std::string golden_path(const std::string& name) {
  const char* source = std::getenv("QUORLS_TEST_SOURCE_DIR");
  return std::string(source ? source : ".") + "/tests/game/object/golden/" + name;
}

// Writes a kind's file from its initialiser values the way a first load does.
std::string written_cdo(const Type_Info* kind) {
  // A root of its own means the kind's file does not exist yet, so load_cdo takes the path that
  // writes it. The text is read before the root is destroyed on return.
  Temporary_Game_Root root;
  Captured_Log log;
  std::vector<u8> storage(size_t(kind->size) + 16);
  // Moves the start up to a multiple of 16. An address ending in 8 gives (16 - 8) % 16 = 8 bytes,
  // and one already aligned gives 16 % 16 = 0. At most 15 bytes are skipped, so the 16 spare bytes
  // leave room for the whole object.
  void* value = storage.data() + (16 - reinterpret_cast<uintptr_t>(storage.data()) % 16) % 16;
  load_cdo(kind, value);
  return read_bytes(root.path(cdo_file_name(kind)));
}

TEST(DefaultObjectFiles, MatchTheGoldenFilesByteForByte) {
  // WalkTask: a task kind whose empty "children" list spans two lines.
  const Type_Info* kinds[] = {&type_info_Bed, &type_info_Log, &type_info_WalkTask, &type_info_Quorl};
  for (const Type_Info* kind : kinds) {
    std::string golden = read_bytes(golden_path(std::string(kind->name) + ".cdo"));
    // An unreadable golden file comes back empty, and this reports it as missing instead of as a
    // difference in content.
    ASSERT_FALSE(golden.empty()) << kind->name << ": golden file missing";
    EXPECT_EQ(written_cdo(kind), golden) << kind->name;
  }
}

TEST(DefaultObjectFiles, EveryKindWritesAFileThatLoadsBackWithoutAWord) {
  const Kind_Family* families[] = {&kind_family_OBJECT_TYPE, &kind_family_BLOCK_TYPE, &kind_family_ITEM_TYPE,
                                   &kind_family_ENTITY_TYPE, &kind_family_ORDER_TYPE, &kind_family_TASK_TYPE};
  s32 kinds = 0;
  // All kinds share this root, so two kinds with the same file name would show up: the second
  // would find a file and not log the missing one.
  Temporary_Game_Root root;
  for (const Kind_Family* family : families) {
    for (s32 i = 0; i < family->count; i++, kinds++) {
      const Type_Info* kind = family->kinds[i];
      // Words of 64 bits give the storage 8-byte alignment, and the extra word covers a size that
      // is not a multiple of 8: 20 bytes give 20 / 8 + 1 = 3 words, or 24 bytes.
      std::vector<u64> first(size_t(kind->size) / 8 + 1), second(size_t(kind->size) / 8 + 1);
      {
        Captured_Log log;
        load_cdo(kind, first.data());
        EXPECT_EQ(log.count_containing("Missing CDO"), 1u) << kind->name;
      }
      std::string text = read_bytes(root.path(cdo_file_name(kind)));
      EXPECT_EQ(text.front(), '{') << kind->name;
      EXPECT_EQ(text.back(), '}') << kind->name << ": no final line feed";
      Captured_Log log;
      // Loads the file that the first load wrote. A writer and reader that disagree about some
      // member would log a line here or rewrite the file.
      load_cdo(kind, second.data());
      EXPECT_TRUE(log.texts().empty()) << kind->name << ": " << (log.texts().empty() ? "" : log.texts()[0]);
      EXPECT_EQ(read_bytes(root.path(cdo_file_name(kind))), text) << kind->name << ": a valid file is not rewritten";
    }
  }
  // Pins the total over the six families, so adding or removing a kind means changing this number.
  EXPECT_EQ(kinds, 57);
}

TEST(DefaultObjectFiles, SecretsNeverReachAFileAndAFileCannotSetThem) {
  Temporary_Game_Root root;
  Captured_Log log;
  Player player;
  player.password = string_view_of("hunter2");
  player.username = string_view_of("ann");
  ASSERT_TRUE(save_cdo(&type_info_Player, &player));
  std::string text = read_bytes(root.path("data/CDO/Player.cdo"));
  EXPECT_NE(text.find("\"username\": \"ann\""), std::string::npos) << text;
  // The member's name must be absent as well as its value, so a secret written out blank would
  // also fail.
  EXPECT_EQ(text.find("password"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;

  write_bytes(root.path("data/CDO/Player.cdo"), R"({"username": "bob", "password": "letmein"})");
  Player loaded = load_cdo<Player>();
  EXPECT_EQ(loaded.username.view(), "bob");
  EXPECT_EQ(loaded.password.view(), Player{}.password.view()) << "a file never sets a secret";
  // The password in the file is passed over silently: it is neither reported nor treated as making
  // the file invalid.
  EXPECT_TRUE(log.texts().empty());
  // The secret the file held was released (LeakSanitizer would report it), the name is ours.
  heap_allocator().free(loaded.username.data, size_t(loaded.username.count));
}

// One row per way a bed's file can go wrong.
struct Load_Case {
  const char* name;
  std::string content;  // written to data/CDO/Bed.cdo; "<missing>" / "<directory>" for none / a directory
  // Leaves out the final line about keeping the invalid file, which the test adds to the expected
  // count itself.
  std::vector<std::string> log;  // substrings of the expected lines, in order
  bool rewritten;                // the file afterwards holds the initialiser defaults
  // Runs on the loaded bed after the log and file checks.
  std::function<void(const Bed&)> check;
};

// Used by the rows whose file supplies nothing usable. The literal numbers also pin the
// initialiser values, so changing a default in Bed can fail here.
void expect_initial(const Bed& bed) {
  Bed initial;
  EXPECT_EQ(bed.block.health, initial.block.health);
  EXPECT_EQ(bed.block.footprint.x, 1);
  EXPECT_EQ(bed.block.revision, 1u);
  EXPECT_EQ(bed.block.block_type, &type_info_Bed);
}

TEST(DefaultObjectLoading, EachFailureLogsRepairsAndFallsBackAsDescribed) {
  // Rows for bad content list the cause first and this line second, which is the order in which
  // they must be logged.
  const std::string invalid = "Invalid CDO data/CDO/Bed.cdo, regenerating from initializer defaults.";
  // One bad member rejects the whole file, while null for an integer only logs and the other
  // members are still taken. In the directory row the path can be neither read nor replaced, so
  // the defaults are used, nothing is rewritten, and the failed write adds a fourth line.
  const Load_Case cases[] = {
      {"missing file is written", "<missing>", {"[Warning] [Content] Missing CDO data/CDO/Bed.cdo, writing initializer defaults."}, true,
       expect_initial},
      {"empty object keeps every default", "{}", {}, false, expect_initial},
      {"one member changes only that member", R"({"health": 40})", {}, false,
       [](const Bed& b) { EXPECT_EQ(b.block.health, 40); EXPECT_EQ(b.block.footprint.y, 1); }},
      {"unknown key holding an object is skipped", R"({"extra": {"a": [1, {}]}, "health": 3})", {}, false,
       [](const Bed& b) { EXPECT_EQ(b.block.health, 3); }},
      {"text for an integer invalidates the whole file", R"({"owner_id": 9, "health": "high"})",
       {"JSON value of health in", "[Warning] [Content] " + invalid}, true, expect_initial},
      {"excluded member is read but not taken", R"({"revision": 7, "health": 2})", {}, false,
       [](const Bed& b) { EXPECT_EQ(b.block.revision, 1u); EXPECT_EQ(b.block.health, 2); }},
      {"excluded member of the wrong kind invalidates", R"({"revision": "seven"})", {"revision", invalid}, true, expect_initial},
      {"null for an integer keeps it and logs", R"({"health": null, "owner_id": 5})", {"[Error] [Content] JSON null for health in"}, false,
       [](const Bed& b) { EXPECT_EQ(b.block.health, 0); EXPECT_EQ(b.block.owner_id, 5u); }},
      {"null for a float gives NaN", R"({"build_progress": null})", {}, false,
       [](const Bed& b) { EXPECT_TRUE(std::isnan(b.block.build_progress)); }},
      {"unknown kind name invalidates",
       R"({"needed_materials": [{"material": "Plank"}, {}, {}, {}, {}, {}, {}, {}]})", {"material", invalid}, true, expect_initial},
      {"known kind name is taken",
       R"({"needed_materials": [{"material": "Log", "amount": 2}, {}, {}, {}, {}, {}, {}, {}]})", {}, false,
       [](const Bed& b) { EXPECT_EQ(b.block.needed_materials[0].material, &type_info_Log); EXPECT_EQ(b.block.needed_materials[0].amount, 2); }},
      {"seven needed materials instead of eight", R"({"needed_materials": [{}, {}, {}, {}, {}, {}, {}]})", {"8 elements", invalid}, true,
       expect_initial},
      {"s32 out of range", R"({"health": 3000000000})", {"32 bits", invalid}, true, expect_initial},
      {"text after the closing brace", "{\"health\": 4} x", {"Invalid JSON", invalid}, true, expect_initial},
      {"whitespace after the closing brace", "{\"health\": 4}\n\t \r\n", {}, false,
       [](const Bed& b) { EXPECT_EQ(b.block.health, 4); }},
      {"zero-byte file", "", {"Invalid JSON", invalid}, true, expect_initial},
      {"top level null is valid", "null", {"[Error] [Content] JSON null"}, false, expect_initial},
      {"top level array", "[1]", {"an object", invalid}, true, expect_initial},
      {"malformed JSON", "{\"health\": 4,}", {"Invalid JSON", invalid}, true, expect_initial},
      {"directory at the path", "<directory>", {"Refused to read \"", "Could not read file: ", invalid, "Could not open file"}, false, expect_initial},
      {"nested base record", R"({"block": {"health": 11}})", {}, false, [](const Bed& b) { EXPECT_EQ(b.block.health, 11); }},
      {"doubly nested base record", R"({"block": {"object": {}, "pos": {"x": -3}}})", {}, false,
       [](const Bed& b) { EXPECT_EQ(b.block.pos.x, -3); }},
      {"later of two keys wins", R"({"health": 1, "block": {"health": 2}, "health": 3})", {}, false,
       [](const Bed& b) { EXPECT_EQ(b.block.health, 3); }},
      {"flag set by names", R"({"state": "DESTROYED | BUILDING"})", {}, false,
       [](const Bed& b) { EXPECT_EQ(b.block.state, BLOCK_STATE::DESTROYED | BLOCK_STATE::BUILDING); }},
      {"enumerator with its enumeration's name", R"({"state": "BLOCK_STATE.BUILDING"})", {}, false,
       [](const Bed& b) { EXPECT_EQ(b.block.state, BLOCK_STATE::BUILDING); }},
      {"unknown flag name invalidates", R"({"state": "BURNING"})", {"BLOCK_STATE", invalid}, true, expect_initial},
      {"nesting past the bound invalidates", "{\"x\": " + std::string(100, '[') + std::string(100, ']') + "}", {"deeper", invalid}, true,
       expect_initial},
  };
  // The expected text comes from the writer itself, so these rows check when a file is
  // regenerated, and the golden files check what it contains.
  std::string defaults = written_cdo(&type_info_Bed);
  for (const auto& c : cases) {
    // A new root for each row keeps a .invalid file left by one row from being found in the next.
    Temporary_Game_Root root;
    std::string path = root.path("data/CDO/Bed.cdo");
    std::filesystem::create_directories(root.path("data/CDO"));
    if (c.content == "<directory>") {
      std::filesystem::create_directories(path);
    } else if (c.content != "<missing>") {
      write_bytes(path, c.content);
    }
    Captured_Log log;
    Bed bed = load_cdo<Bed>();
    std::vector<std::string> lines = log.texts();
    // A regenerated file that existed before logs one more line, for the kept copy. The zero-byte
    // row therefore expects 2 + 1 = 3 lines, and the missing row 1 + 0 = 1. Stopping on a mismatch
    // also protects the indexing below.
    ASSERT_EQ(lines.size(), c.log.size() + (c.rewritten && c.content != "<missing>" ? 1 : 0)) << c.name;
    for (size_t i = 0; i < c.log.size(); i++) {
      EXPECT_NE(lines[i].find(c.log[i]), std::string::npos) << c.name << ": line " << i << " is " << lines[i];
    }
    if (c.content != "<directory>") {
      // The file must hold the default text exactly when the row says it was rewritten. The second
      // condition allows for a row whose own content is already that text.
      EXPECT_EQ(read_bytes(path) == defaults, c.rewritten || c.content == defaults) << c.name;
      if (!c.rewritten && c.content != "<missing>") {
        // A file that loads must stay as its author wrote it, including odd spacing and members
        // that were ignored.
        EXPECT_EQ(read_bytes(path), c.content) << c.name;
      }
    }
    // An invalid regular file is kept beside the regenerated one, and the move is logged.
    bool kept = c.rewritten && c.content != "<missing>";
    EXPECT_EQ(std::filesystem::exists(path + ".invalid"), kept) << c.name;
    if (kept) {
      EXPECT_EQ(read_bytes(path + ".invalid"), c.content) << c.name;
      // The move is expected as the last line, after the cause and the notice of regeneration.
      EXPECT_NE(lines.back().find("Kept the invalid CDO as data/CDO/Bed.cdo.invalid."), std::string::npos) << c.name;
    }
    c.check(bed);
  }
}

TEST(DefaultObjectLoading, SavingCreatesOnlyTheLastDirectory) {
  Temporary_Game_Root root;
  Captured_Log log;
  Bed bed;
  EXPECT_TRUE(save_cdo(&type_info_Bed, &bed));  // data exists, data/CDO is created
  std::filesystem::remove_all(root.path("data"));
  // With data gone, two directory levels are missing. The save does not create both, so opening
  // the file fails with code 2, no such file or directory.
  EXPECT_FALSE(save_cdo(&type_info_Bed, &bed));
  // The log covers both saves, so a single line also shows that the successful one was silent.
  ASSERT_EQ(log.texts().size(), 1u);
  EXPECT_NE(log.texts()[0].find("[Error] Could not open file \"" + root.path("data/CDO/Bed.cdo") + "\": code 2, "), std::string::npos)
      << log.texts()[0];
}

TEST(DefaultObjectLoading, ExistingFileIsReplacedInFull) {
  Temporary_Game_Root root;
  std::filesystem::create_directories(root.path("data/CDO"));
  // Creates and drops a second root while the outer one is alive, so this test relies on the outer
  // root being in effect again afterwards.
  std::string defaults = written_cdo(&type_info_Bed);
  // The old content is 10001 bytes of invalid JSON. If the new text were written over it without
  // cutting the file to length, leftover bytes could follow the closing brace and the comparison
  // would fail.
  write_bytes(root.path("data/CDO/Bed.cdo"), std::string(10000, ' ') + "{");
  Captured_Log log;
  load_cdo<Bed>();
  EXPECT_EQ(read_bytes(root.path("data/CDO/Bed.cdo")), defaults);
}

}  // namespace

}  // namespace default_object_files_test
