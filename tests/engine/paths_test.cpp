// Runtime paths: the game root derived from the executable, joins, and the data check.
#include "engine/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/game_root_fixture.h"

namespace {

namespace fs = std::filesystem;

// The root is the executable's directory with trailing separators trimmed and its last component
// cut off: "/srv/game/bin/" becomes "/srv/game". Where there is no parent to cut back to, ".." is
// joined on instead. The working directory counts only when the executable has no directory part,
// which the "/ignored" rows check. The paths are handled as text and need not exist.
TEST(GameFilesystem, RootIsTheParentOfTheExecutableDirectory) {
  const struct {
    const char* name;
    const char* executable;
    const char* working_directory;
    const char* executable_directory;
    const char* root;
  } cases[] = {
      {"installed server", "/srv/game/bin/server", "/ignored", "/srv/game/bin/", "/srv/game"},
      {"executable in /opt/a/", "/opt/a/server", "/ignored", "/opt/a/", "/opt"},
      {"doubled separators are trimmed", "/srv//game//bin//server", "/ignored", "/srv//game//bin//", "/srv//game"},
      {"executable at the filesystem root", "/server", "/ignored", "/", "/.."},
      {"relative directory without a parent", "bin/server", "/ignored", "bin/", "bin/.."},
      {"no directory part: the working directory stands in", "server", "/home/u/run", "/home/u/run", "/home/u"},
      {"nothing readable", "", "", "", ".."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Game_Filesystem_Paths paths = game_filesystem_paths_for(c.executable, c.working_directory);
    EXPECT_EQ(paths.executable_directory, c.executable_directory);
    EXPECT_EQ(paths.root, c.root);
  }
}

TEST(GameFilesystem, InitialisationUsesTheRunningExecutable) {
  // An empty root puts the paths back to uninitialised, so the getter below has to derive them by
  // itself.
  set_game_filesystem_root_for_testing("");
  EXPECT_FALSE(game_filesystem_initialized());
  fs::path executable = fs::read_symlink("/proc/self/exe");
  // Asking for the root is what triggers the initialisation; no init function is called here. The
  // expected value is read from /proc, so the test needs Linux.
  EXPECT_EQ(game_filesystem_root(), executable.parent_path().parent_path().string());
  EXPECT_EQ(game_executable_directory(), executable.parent_path().string() + "/");
  EXPECT_TRUE(game_filesystem_initialized());
  EXPECT_EQ(game_path("logs"), executable.parent_path().parent_path().string() + "/logs");
  set_game_filesystem_root_for_testing("");
}

// A root given at start-up (a server node's): taken from the working directory when relative or
// empty; the executable's directory is still the running one's, and a later init changes nothing.
TEST(GameFilesystem, AGivenRootIsTakenFromTheWorkingDirectory) {
  const std::string working = fs::current_path().string();
  const struct {
    const char* name;
    const char* given;
    std::string root;
  } cases[] = {
      {"empty: the working directory", "", working},
      {"relative", "node-b/", working + "/node-b"},
      {"absolute", "/srv/quorls/b", "/srv/quorls/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first initialisation wins, so without this reset the second case would still see the
    // root of the first.
    set_game_filesystem_root_for_testing("");
    init_game_filesystem_at(c.given);
    init_game_filesystem();
    // Neither this call nor the plain init before it may move the root, as it is already set.
    init_game_filesystem_at("/elsewhere");
    EXPECT_EQ(game_filesystem_root(), c.root);
    EXPECT_EQ(game_path("logs"), c.root + "/logs");
    EXPECT_EQ(game_executable_directory(), fs::read_symlink("/proc/self/exe").parent_path().string() + "/");
  }
  set_game_filesystem_root_for_testing("");
}

// An absolute path passes through untouched and a trailing slash is dropped, but an empty path
// leaves the root with one. A root of "/" must not give "//logs". For these inputs data_path has
// to agree with game_path.
TEST(GameFilesystem, GamePathJoinsRelativePathsToTheRoot) {
  const struct {
    const char* root;
    const char* path;
    const char* expected;
  } cases[] = {
      {"/srv/game", "/etc/x", "/etc/x"},
      {"/srv/game", "logs", "/srv/game/logs"},
      {"/srv/game", "data/recipes.json", "/srv/game/data/recipes.json"},
      {"/srv/game", "logs/", "/srv/game/logs"},
      {"/srv/game", "", "/srv/game/"},
      {"/", "logs", "/logs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " + " + c.path);
    set_game_filesystem_root_for_testing(c.root);
    EXPECT_EQ(game_path(c.path), c.expected);
    EXPECT_EQ(data_path(c.path), c.expected);
  }
  set_game_filesystem_root_for_testing("");
}

TEST(GameFilesystem, RuntimeDataNeedsADataDirectory) {
  Temporary_Game_Root root;
  EXPECT_EQ(game_filesystem_root(), root.root());
  const struct {
    const char* name;
    bool make_file;
    bool make_directory;
    bool expected;
  } cases[] = {
      {"data directory", false, true, true},
      {"missing", false, false, false},
      {"plain file named data", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture creates a data directory itself, and the previous case may have left one or a
    // file, so each case starts by removing whatever is there.
    fs::remove_all(root.path("data"));
    if (c.make_directory) fs::create_directories(root.path("data"));
    // The stream is a temporary, so the file is written and closed by the end of this statement,
    // before the check.
    if (c.make_file) std::ofstream(root.path("data")) << "x";
    EXPECT_EQ(runtime_data_available(), c.expected);
  }
}

TEST(GameFilesystem, TemporaryRootIsRestoredAndRemoved) {
  // A root other than the empty one lets the last check tell a true restore from a mere clearing.
  set_game_filesystem_root_for_testing("/srv/before");
  std::string made;
  {
    Temporary_Game_Root root;
    // Copied out because the fixture is gone after the block, while its path is still needed to
    // check that the directory was removed.
    made = root.root();
    EXPECT_TRUE(fs::is_directory(root.path("data")));
    EXPECT_TRUE(fs::is_directory(root.path("logs")));
    EXPECT_EQ(game_path("logs"), made + "/logs");
  }
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ(game_filesystem_root(), "/srv/before");
  set_game_filesystem_root_for_testing("");
}

}  // namespace
