// Applying a staged update in a test install root: the swap with ".old" backups, the rollback
// that leaves the previous files and the whole staged update in place, the clean-up at the next
// start, and the relaunch of a stand-in executable (a shell script that reports how it was run).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/paths.h"
#include "pre_flight/update_install.h"
#include "support/game_root_fixture.h"
#include "support/log_capture.h"

namespace update_apply_test {

namespace fs = std::filesystem;

// A descriptor the test holds open without close-on-exec: the relaunched instance must not have it.
constexpr int APPLY_INHERITABLE_FD = 77;

void apply_write_file(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream file(path, std::ios::binary);
  file << text;
}

std::string apply_read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The names directly in a folder, in the order the listing gives them.
std::vector<std::string> apply_listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

// What the relaunched instance wrote: its pid, its argument count, its session and whether it
// had the test's open descriptor.
struct Apply_Relaunch_Report {
  bool ran = false;
  pid_t pid = 0;
  int arguments = -1;
  pid_t session = 0;
  std::string inherited;
};

// A test install: the game root, its bin folder, the staging folder and a stand-in executable.
struct Apply_Install {
  Temporary_Game_Root root;
  Captured_Log log{VERBOSE};
  std::string staging = root.path(".torvane-update-staging");
  std::string staged_bin = staging + "/quorls/bin";
  std::string install_bin = root.path("bin");
  std::string marker = staging + "/READY";
  std::string report = root.path("relaunched");
  std::string saved_executable = update_install_executable_path;

  Apply_Install() {
    const std::string script = root.path("relaunch.sh");
    apply_write_file(script, "#!/bin/sh\n"
                             "n=$#\n"
                             "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
                             "if [ -e /proc/$$/fd/" + std::to_string(APPLY_INHERITABLE_FD) + " ]; then fd=yes; else fd=no; fi\n"
                             "echo \"$$ $n $sid $fd\" > '" + report + ".part'\n"
                             "mv '" + report + ".part' '" + report + "'\n");
    chmod(script.c_str(), 0755);
    update_install_executable_path = script;
    const int fd = open("/dev/null", O_RDONLY);
    dup2(fd, APPLY_INHERITABLE_FD);
    close(fd);
  }
  ~Apply_Install() {
    close(APPLY_INHERITABLE_FD);
    update_install_executable_path = saved_executable;
  }

  void stage(const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [name, text] : files) apply_write_file(staged_bin + "/" + name, text);
    apply_write_file(marker, "quorls-0-1-15.tar.gz");
  }

  // Waits (at most 5 s) for the relaunched instance's report and reaps it.
  Apply_Relaunch_Report relaunched() const {
    Apply_Relaunch_Report result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!fs::exists(report) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::istringstream text(apply_read_file(report));
    result.ran = static_cast<bool>(text >> result.pid >> result.arguments >> result.session >> result.inherited);
    if (result.ran) waitpid(result.pid, nullptr, 0);
    return result;
  }
};

// A staged update found at start-up is swapped in, the marker goes and a new instance starts: its
// own process and session, no arguments, none of this process's descriptors beyond the three.
// Only the files directly in the staged bin folder are installed.
TEST(Update_Apply, AStagedUpdateIsAppliedAtStartAndANewInstanceStarts) {
  Apply_Install install;
  apply_write_file(install.install_bin + "/quorls", "old quorls");
  apply_write_file(install.install_bin + "/readme", "old readme");
  install.stage({{"quorls", "new quorls"}, {"libquorls.so", "new library"}, {"plugins/extra", "plugin"}});

  EXPECT_TRUE(update_install_apply_pending());

  EXPECT_EQ(apply_read_file(install.install_bin + "/quorls"), "new quorls");
  EXPECT_EQ(apply_read_file(install.install_bin + "/quorls.old"), "old quorls");
  EXPECT_EQ(apply_read_file(install.install_bin + "/libquorls.so"), "new library");
  EXPECT_FALSE(fs::exists(install.install_bin + "/libquorls.so.old")) << "nothing was there to back up";
  EXPECT_EQ(apply_read_file(install.install_bin + "/readme"), "old readme");
  EXPECT_FALSE(fs::exists(install.install_bin + "/plugins"));
  EXPECT_TRUE(fs::exists(install.staged_bin + "/plugins/extra"));
  EXPECT_FALSE(fs::exists(install.marker));
  EXPECT_EQ(install.log.count_containing("Found a staged update from a previous session; applying it now."), 1u);
  EXPECT_EQ(install.log.count_containing("Update applied. Relaunching."), 1u);

  const Apply_Relaunch_Report report = install.relaunched();
  ASSERT_TRUE(report.ran) << "the new instance did not run";
  EXPECT_NE(report.pid, getpid());
  EXPECT_EQ(report.arguments, 0);
  EXPECT_EQ(report.session, report.pid) << "the new instance leads a session of its own";
  EXPECT_EQ(report.inherited, "no");
}

// The start after an applied update finds no marker: every "*.old" file directly in the bin
// folder goes (also ones the updater did not make), folders and other files stay, and the
// staging folder is removed. Nothing is relaunched.
TEST(Update_Apply, TheNextStartRemovesThePreviousVersionAndTheStagingFolder) {
  Apply_Install install;
  apply_write_file(install.install_bin + "/quorls", "new quorls");
  apply_write_file(install.install_bin + "/quorls.old", "old quorls");
  apply_write_file(install.install_bin + "/notes.old", "not the updater's");
  apply_write_file(install.install_bin + "/saves.old/slot", "a folder");
  apply_write_file(install.install_bin + "/sub/deep.old", "not directly in bin");
  apply_write_file(install.staged_bin + "/plugins/extra", "plugin");

  EXPECT_FALSE(update_install_apply_pending());

  EXPECT_EQ(apply_listing(install.install_bin).size(), 3u);
  EXPECT_TRUE(fs::exists(install.install_bin + "/quorls"));
  EXPECT_TRUE(fs::exists(install.install_bin + "/saves.old/slot"));
  EXPECT_TRUE(fs::exists(install.install_bin + "/sub/deep.old"));
  EXPECT_FALSE(fs::exists(install.staging));
  EXPECT_EQ(install.log.count_containing("Found a staged update"), 0u);
  EXPECT_FALSE(fs::exists(install.report));
}

// One file that cannot be swapped, the last in listing order so the others were moved first:
// every earlier file is put back from its backup, the staged files and the marker stay, and the
// next launch, with the obstacle gone, applies the whole update.
TEST(Update_Apply, AFailedSwapRollsBackAndLeavesTheUpdateStaged) {
  struct Case {
    const char* name;
    const char* obstacle;  // a non-empty folder at this path below the last target
    const char* error;
  };
  const Case cases[] = {
      {"a folder under the target's name", "", "Could not install %; rolling back."},
      {"a folder under the backup's name", ".old", "Could not move % aside; rolling back."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Apply_Install install;
    install.stage({{"quorls", "new quorls"}, {"libquorls.so", "new library"}, {"tool", "new tool"}});
    const std::vector<std::string> order = apply_listing(install.staged_bin);
    ASSERT_EQ(order.size(), 3u);
    for (size_t i = 0; i + 1 < order.size(); i++) apply_write_file(install.install_bin + "/" + order[i], "old " + order[i]);
    const std::string last = install.install_bin + "/" + order.back();
    if (std::string(c.obstacle).empty()) {
      apply_write_file(last + "/inside", "blocks");
    } else {
      apply_write_file(last, "old " + order.back());
      apply_write_file(last + c.obstacle + "/inside", "blocks");
    }

    EXPECT_FALSE(update_install_apply_pending());

    std::string error = c.error;
    error.replace(error.find('%'), 1, last);
    EXPECT_EQ(install.log.count_containing(error), 1u);
    EXPECT_EQ(install.log.count_containing("Could not apply the staged update; leaving it staged for the next launch."), 1u);
    for (size_t i = 0; i + 1 < order.size(); i++) {
      EXPECT_EQ(apply_read_file(install.install_bin + "/" + order[i]), "old " + order[i]);
      EXPECT_FALSE(fs::exists(install.install_bin + "/" + order[i] + ".old"));
    }
    EXPECT_EQ(apply_listing(install.staged_bin).size(), 3u) << "the staged update lost files";
    EXPECT_TRUE(fs::exists(install.marker));
    EXPECT_EQ(install.log.count_containing("Update applied. Relaunching."), 0u);

    fs::remove_all(last + c.obstacle);
    EXPECT_TRUE(update_install_apply_pending());
    EXPECT_EQ(apply_read_file(install.install_bin + "/quorls"), "new quorls");
    EXPECT_EQ(apply_read_file(install.install_bin + "/libquorls.so"), "new library");
    EXPECT_EQ(apply_read_file(install.install_bin + "/tool"), "new tool");
    EXPECT_TRUE(install.relaunched().ran);
  }
}

// A staged bin folder without files (empty, or only sub-folders) installs nothing and stays
// staged.
TEST(Update_Apply, AStagedUpdateWithoutFilesIsRefused) {
  for (const bool with_folder : {false, true}) {
    Apply_Install install;
    fs::create_directories(install.staged_bin);
    if (with_folder) apply_write_file(install.staged_bin + "/plugins/extra", "plugin");
    install.stage({});
    apply_write_file(install.install_bin + "/quorls", "old quorls");

    EXPECT_FALSE(update_install_apply_and_relaunch());

    EXPECT_EQ(install.log.count_containing("The staged update contained no files to install."), 1u);
    EXPECT_EQ(install.log.count_containing("Could not apply the staged update; leaving it staged for the next launch."), 1u);
    EXPECT_TRUE(fs::exists(install.marker));
    EXPECT_EQ(apply_listing(install.install_bin), std::vector<std::string>{"quorls"});
  }
}

// Without a marker nothing is applied; an executable that cannot be started gives the warning.
TEST(Update_Apply, NothingStagedOrNothingToRelaunch) {
  Apply_Install install;
  apply_write_file(install.staged_bin + "/quorls", "new quorls");
  EXPECT_FALSE(update_install_apply_and_relaunch());
  EXPECT_TRUE(fs::exists(install.staged_bin + "/quorls"));

  for (const std::string& executable : {install.root.path("missing"), std::string()}) {
    Update_Install_Layout layout = update_install_layout();
    layout.executable = executable;
    EXPECT_FALSE(update_install_relaunch(layout));
  }
  EXPECT_EQ(install.log.count_containing("Update installed, but the game could not be relaunched. Start it again manually."), 2u);
}

}  // namespace update_apply_test
