// The inotify watcher: merged reports per path, renames, removals and directories created later.
#include "engine/file_watcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>

#include "support/fake_clock.h"

namespace {

class File_Watcher_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs this writable string, which
    // then holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "quorls-watch-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    ASSERT_TRUE(file_watcher_init(&watcher, record_change, &changes));
    ASSERT_TRUE(file_watcher_add_directory(&watcher, dir));
  }
  void TearDown() override {
    file_watcher_release(&watcher);
    std::filesystem::remove_all(dir);
  }
  // Being static it has no fixture to reach, so the changes vector arrives through the user
  // pointer given to file_watcher_init.
  static void record_change(const File_Change& change, void* user) { static_cast<std::vector<File_Change>*>(user)->push_back(change); }

  // inotify queues an event when the call that causes it returns, so polling right after a
  // file operation sees it; the fake clock makes the merge window exact.
  void settle() {
    // The first pass picks up the queued events at the present fake time; the second, 101 ms
    // later, finds the merge window over and delivers the reports.
    file_watcher_process_changes(&watcher);
    clock.advance_ms(101);
    file_watcher_process_changes(&watcher);
  }
  // The temporary stream closes at the end of the statement, so the text is on file before the
  // next poll.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir + "/" + name, std::ios::trunc) << text; }

  Fake_Process_Clock clock{100.0};
  std::string dir;
  File_Watcher watcher;
  std::vector<File_Change> changes;
};

TEST_F(File_Watcher_Test, WritesWithinTheWindowMakeOneReport) {
  // The writes are seen at 0, 10, 20, 30 and 40 ms. The checks below fall at 139 and 141 ms, so
  // the window must run from the last write: counted from the first, it would have ended before
  // 139.
  for (int i = 0; i < 5; i++) {
    write("Bed.cdo", std::to_string(i));
    file_watcher_process_changes(&watcher);
    clock.advance_ms(10);
  }
  clock.advance_ms(89);  // 99 ms after the last write was seen
  file_watcher_process_changes(&watcher);
  EXPECT_TRUE(changes.empty()) << "reported inside the merge window";
  clock.advance_ms(2);
  file_watcher_process_changes(&watcher);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].full_path, dir + "/Bed.cdo");
  EXPECT_EQ(changes[0].events, File_Event::ADDED | File_Event::MODIFIED);
}

TEST_F(File_Watcher_Test, RenameOntoAFileReportsItMovedTo) {
  write("Bed.cdo", "old");
  settle();
  changes.clear();
  write("Bed.cdo.tmp", "new");
  std::rename((dir + "/Bed.cdo.tmp").c_str(), (dir + "/Bed.cdo").c_str());
  settle();
  ASSERT_EQ(changes.size(), 2u);
  for (const auto& c : changes) {
    // The temporary file was created, written and renamed away inside one window, so its flags
    // merge. The target was only replaced, hence MOVED_TO alone.
    u32 expected = c.full_path == dir + "/Bed.cdo" ? File_Event::MOVED_TO : File_Event::ADDED | File_Event::MODIFIED | File_Event::MOVED_FROM;
    EXPECT_EQ(c.events, expected) << c.full_path;
  }
}

TEST_F(File_Watcher_Test, RemovalIsReported) {
  write("Bed.cdo", "x");
  settle();
  changes.clear();
  std::filesystem::remove(dir + "/Bed.cdo");
  settle();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].events, File_Event::REMOVED);
}

TEST_F(File_Watcher_Test, DirectoriesCreatedLaterAreWatched) {
  std::filesystem::create_directories(dir + "/a");
  // Polling here lets the watcher start watching the new directory before the file is written into
  // it.
  file_watcher_process_changes(&watcher);
  write("a/Quorl.cdo", "1");
  settle();
  // A tree made at once: its files may predate their directory's watch and are reported too.
  std::filesystem::create_directories(dir + "/b/c");
  write("b/c/Pig.cdo", "2");
  settle();
  // The parent b/c was itself found late, so this shows that such a directory gets a watch of its
  // own.
  std::filesystem::create_directories(dir + "/b/c/d");
  file_watcher_process_changes(&watcher);
  write("b/c/d/Cow.cdo", "3");
  settle();
  std::vector<std::string> paths;
  for (const auto& c : changes) paths.push_back(c.full_path);
  EXPECT_NE(std::find(paths.begin(), paths.end(), dir + "/a/Quorl.cdo"), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), dir + "/b/c/Pig.cdo"), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), dir + "/b/c/d/Cow.cdo"), paths.end());
  // A file found both by looking through a new directory and by an event must still be reported
  // once.
  for (const auto& c : changes) EXPECT_EQ(std::count(paths.begin(), paths.end(), c.full_path), 1) << c.full_path;
}

TEST(File_Watcher, MissingDirectoryCannotBeWatched) {
  File_Watcher watcher;
  ASSERT_TRUE(file_watcher_init(&watcher, [](const File_Change&, void*) {}, nullptr));
  EXPECT_FALSE(file_watcher_add_directory(&watcher, "/nonexistent/quorls/CDO"));
  file_watcher_release(&watcher);
}

}  // namespace
