// Hot reload of default objects in a temporary game root: the watcher's reaction to each kind of
// change (one row per case), and the whole path from an edited file to a new published object.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "engine/file_watcher.h"
#include "game/object/default_objects.h"
#include "support/fake_clock.h"
#include "support/game_root_fixture.h"
#include "support/log_capture.h"

namespace {

// The stream closes on return, so the whole text is in the file before a caller reports the
// change.
void write_bytes(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The temporary root is a member, so it exists before SetUp registers anything and outlives
// TearDown. The registries are shared by the whole process, hence the reset on both sides of a
// test.
class Cdo_Hot_Reload : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_cdo_registries_for_testing();
    // This capture ends with SetUp, which keeps the lines logged by registration out of the log a
    // test opens for itself.
    Captured_Log quiet;
    register_block_cdos();
    register_entity_cdos();
  }
  void TearDown() override { reset_cdo_registries_for_testing(); }
  std::string cdo(const std::string& name) const { return root.path("data/CDO/" + name); }
  Temporary_Game_Root root;
};

TEST_F(Cdo_Hot_Reload, EachChangeIsReloadedOrReportedAsDescribed) {
  struct Case {
    const char* name;
    std::string file;     // under data/CDO
    std::string content;  // "<none>": no file at that path
    u32 events;
    // The number of lines must match as well, so an empty list means the change is handled in
    // silence.
    std::vector<std::string> log;  // substrings, in order
    s32 bed_health;                // the Bed default object's health afterwards
  };
  const std::string failed = "[Error] [Content] Failed to hot reload CDO ";
  std::string at_limit = R"({"health": 9})";
  // The padding goes just after the opening brace, where JSON allows whitespace. The text is 13
  // bytes long, so inserting the limit minus 13 spaces makes the file exactly as long as the
  // limit.
  at_limit.insert(1, size_t(CDO_MAX_FILE_BYTES) - at_limit.size(), ' ');
  const Case cases[] = {
      {"valid edit reloads", "Bed.cdo", R"({"health": 40})", File_Event::MODIFIED, {"[Info] [Content] Hot reloaded CDO 'Bed'."}, 40},
      {"file that appeared reloads", "Bed.cdo", R"({"health": 41})", File_Event::ADDED | File_Event::MODIFIED, {"Hot reloaded CDO 'Bed'."}, 41},
      {"attribute change alone reloads", "Bed.cdo", R"({"health": 42})", File_Event::ATTRIBUTES, {"Hot reloaded CDO 'Bed'."}, 42},
      {"empty object gives the declared defaults", "Bed.cdo", "{}", File_Event::MODIFIED, {"Hot reloaded CDO 'Bed'."}, 0},
      {"unknown member is ignored", "Bed.cdo", R"({"colour": 1, "health": 7})", File_Event::MODIFIED, {"Hot reloaded CDO 'Bed'."}, 7},
      {"syntax error keeps the previous defaults", "Bed.cdo", R"({"health": 40,)", File_Event::MODIFIED,
       {"Invalid JSON", failed + "'Bed' from '" + cdo("Bed.cdo") + "'; keeping the previous defaults."}, 0},
      {"wrong case names no kind", "bed.cdo", "{}", File_Event::MODIFIED, {failed + "'bed' from '" + cdo("bed.cdo") + "'"}, 0},
      {"unknown name", "Foo.cdo", "{}", File_Event::MODIFIED, {failed + "'Foo' from '" + cdo("Foo.cdo") + "'"}, 0},
      {"upper-case extension is ignored", "Bed.CDO", R"({"health": 5})", File_Event::MODIFIED, {}, 0},
      {"further extension is ignored", "Bed.cdo.bak", R"({"health": 5})", File_Event::MODIFIED, {}, 0},
      {"other extension is ignored", "Bed.json", R"({"health": 5})", File_Event::MODIFIED, {}, 0},
      {"dot file without extension is ignored", ".cdo", R"({"health": 5})", File_Event::MODIFIED, {}, 0},
      {"deletion is ignored", "Bed.cdo", "<none>", File_Event::REMOVED, {}, 0},
      {"moved away: the read fails", "Bed.cdo", "<none>", File_Event::MOVED_FROM,
       {"[Error] Could not open file \"" + cdo("Bed.cdo") + "\": code 2, ", "[Error] [Content] Could not read file: " + cdo("Bed.cdo"),
        failed + "'Bed'"},
       0},
      {"sub-directory file selects its kind", "old/Bed.cdo", R"({"health": 8})", File_Event::MODIFIED, {"Hot reloaded CDO 'Bed'."}, 8},
      {"file at the size limit reloads", "Bed.cdo", at_limit, File_Event::MODIFIED, {"Hot reloaded CDO 'Bed'."}, 9},
      {"file over the size limit is refused unread", "Bed.cdo", "<over the limit>", File_Event::MODIFIED,
       {"[Error] Refused to read \"" + cdo("Bed.cdo") + "\": its " + std::to_string(CDO_MAX_FILE_BYTES + 1) +
            " bytes are over the limit of " + std::to_string(CDO_MAX_FILE_BYTES) + " bytes.",
        "[Error] [Content] Could not read file: " + cdo("Bed.cdo"), failed + "'Bed'"},
       0},
      {"link to a device is refused", "Bed.cdo", "<link to /dev/zero>", File_Event::ADDED,
       {"[Error] Refused to read \"" + cdo("Bed.cdo") + "\": it is not a regular file.", "Could not read file: ", failed + "'Bed'"},
       0},
      {"pipe is refused without waiting for a writer", "Bed.cdo", "<pipe>", File_Event::ADDED,
       {"it is not a regular file.", "Could not read file: ", failed + "'Bed'"}, 0},
      {"directory is refused", "Bed.cdo", "<directory>", File_Event::ADDED,
       {"it is not a regular file.", "Could not read file: ", failed + "'Bed'"}, 0},
  };
  for (const auto& c : cases) {
    // Every case starts from newly registered objects and an emptied directory, so a health set by
    // one row cannot satisfy the next. That is why rows without a reload expect 0.
    reset_cdo_registries_for_testing();
    std::filesystem::remove_all(root.path("data/CDO"));
    // The "old" directory has to exist for the sub-directory row, because write_bytes does not
    // create directories.
    std::filesystem::create_directories(root.path("data/CDO/old"));
    {
      Captured_Log quiet;
      register_block_cdos();
    }
    // Kept for its address. In the "{}" row the health is 0 both before and after, so only a
    // changed pointer shows that a reload took place.
    const Block* before = block_cdo(&type_info_Bed);
    // The path must be free before the special rows, since a link, pipe or directory cannot be
    // created over an existing file. Removing a path that does not exist is no error.
    std::filesystem::remove(cdo(c.file));
    if (c.content == "<over the limit>") {
      write_bytes(cdo(c.file), "");
      // Growing an empty file gives it a size one byte over the limit without building a text of
      // that length.
      std::filesystem::resize_file(cdo(c.file), uintmax_t(CDO_MAX_FILE_BYTES + 1));
    } else if (c.content == "<link to /dev/zero>") {
      // Reading /dev/zero has no end, so a reader that followed the link without checking the
      // file's type would not finish.
      std::filesystem::create_symlink("/dev/zero", cdo(c.file));
    } else if (c.content == "<pipe>") {
      // Opening a pipe for reading normally blocks until a writer opens it. No writer exists here,
      // so a plain open would hang the test.
      ASSERT_EQ(mkfifo(cdo(c.file).c_str(), 0600), 0);
    } else if (c.content == "<directory>") {
      std::filesystem::create_directory(cdo(c.file));
    } else if (c.content != "<none>") {
      write_bytes(cdo(c.file), c.content);
    }
    Captured_Log log;
    // Called directly, without a watcher, so the handler sees exactly the event flags in the row.
    cdo_file_changed(File_Change{cdo(c.file), c.events, 0});
    std::vector<std::string> lines = log.texts();
    // This must stop the test on a mismatch, because the loop below uses the index of a logged
    // line to read c.log.
    ASSERT_EQ(lines.size(), c.log.size()) << c.name << (lines.empty() ? "" : ": " + lines[0]);
    for (size_t i = 0; i < lines.size(); i++) EXPECT_NE(lines[i].find(c.log[i]), std::string::npos) << c.name << ": " << lines[i];
    EXPECT_EQ(block_cdo(&type_info_Bed)->health, c.bed_health) << c.name;
    bool reloaded = !lines.empty() && lines[0].find("Hot reloaded") != std::string::npos;
    // Checks both directions: a logged reload must publish a different object, and an ignored or
    // failed change must leave the same object in place.
    EXPECT_EQ(block_cdo(&type_info_Bed) != before, reloaded) << c.name;
    // A reload never writes: a broken or missing file stays as it was.
    if (c.content == "<none>") {
      EXPECT_FALSE(std::filesystem::exists(cdo(c.file))) << c.name;
    }
    std::filesystem::remove_all(cdo(c.file));
  }
}

TEST_F(Cdo_Hot_Reload, WatcherReloadsEditedFilesOncePerBurst) {
  Fake_Process_Clock clock(10.0);
  File_Watcher watcher;
  ASSERT_TRUE(file_watcher_init(&watcher, [](const File_Change& change, void*) { cdo_file_changed(change); }, nullptr));
  ASSERT_TRUE(file_watcher_add_directory(&watcher, root.path("data/CDO")));
  // The clock moves after the watcher has run, so the time given to one call is first seen by the
  // next. After a write, frame(101) lets the watcher notice the change, and frame(0) runs it again
  // 101 ms later, when the reload is expected.
  auto frame = [&](f64 ms) {
    file_watcher_process_changes(&watcher);
    clock.advance_ms(ms);
  };
  Captured_Log log;

  const Block* first = block_cdo(&type_info_Bed);
  write_bytes(cdo("Bed.cdo"), R"({"health": 40})");
  frame(101);
  frame(0);
  EXPECT_EQ(log.count_containing("Hot reloaded CDO 'Bed'."), 1u);
  const Block* second = block_cdo(&type_info_Bed);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->health, 40);
  // Reads through the pointer taken before the reload, so publishing a new object must neither
  // free nor overwrite the old one.
  EXPECT_EQ(first->health, 0) << "the superseded object keeps its values";

  // Five saves within 50 ms: one reload, of the last content.
  log.clear();
  for (int i = 1; i <= 5; i++) {
    // The saves write 51 to 55 with 10 ms between them. A reload per save would raise the count
    // above 1, and a reload of an earlier save would leave a health below 55.
    write_bytes(cdo("Bed.cdo"), tprint(R"({"health": %})", 50 + i));
    frame(10);
  }
  frame(101);
  frame(0);
  EXPECT_EQ(log.count_containing("Hot reloaded CDO 'Bed'."), 1u);
  EXPECT_EQ(block_cdo(&type_info_Bed)->health, 55);

  // Saved through a temporary file renamed onto the kind's file: one reload.
  log.clear();
  write_bytes(cdo("Bed.cdo.tmp"), R"({"health": 60})");
  std::rename(cdo("Bed.cdo.tmp").c_str(), cdo("Bed.cdo").c_str());
  frame(101);
  frame(0);
  // Counting all lines, not just reloads, also shows that the temporary file, whose extension is
  // .tmp, caused no message.
  EXPECT_EQ(log.texts().size(), 1u);
  EXPECT_EQ(log.count_containing("Hot reloaded CDO 'Bed'."), 1u);
  EXPECT_EQ(block_cdo(&type_info_Bed)->health, 60);

  // Deleting the file: no line, no reload, and the file is not recreated.
  log.clear();
  std::filesystem::remove(cdo("Bed.cdo"));
  frame(101);
  frame(0);
  EXPECT_TRUE(log.texts().empty());
  EXPECT_FALSE(std::filesystem::exists(cdo("Bed.cdo")));
  // The object from the renamed file stays published after its file is gone.
  EXPECT_EQ(block_cdo(&type_info_Bed)->health, 60);

  // A sub-directory made while running is watched; a kind's file there reloads that kind.
  std::filesystem::create_directories(root.path("data/CDO/mods"));
  // Gives the watcher one pass to find the new directory before a file is written into it.
  frame(1);
  write_bytes(cdo("mods/Quorl.cdo"), R"({"speed": 12})");
  frame(101);
  frame(0);
  EXPECT_EQ(log.count_containing("Hot reloaded CDO 'Quorl'."), 1u);
  EXPECT_EQ(reinterpret_cast<const Quorl*>(entity_cdo(&type_info_Quorl))->speed, 12.0f);
  file_watcher_release(&watcher);
}

}  // namespace
