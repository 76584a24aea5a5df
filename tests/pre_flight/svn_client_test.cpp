// Finding the version-control client: fake "svn" scripts in temporary folders on PATH (what
// they print and how they end decides the status), the candidate rules, the working-copy test,
// the stage's enter / tick / ui with its log lines, and the real client this machine has.
#include "pre_flight/svn_client.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/memory.h"
#include "pre_flight/pre_flight.h"
#include "support/game_root_fixture.h"
#include "support/headless_imgui.h"
#include "support/log_capture.h"

namespace svn_client_test {

// Prints the option a 1.10 or newer client lists in "help checkout -v".
const char* const SVN_NEW = "printf 'Valid options:\\n  --password-from-stdin    : read password from stdin\\n'\n";
// The "--" is needed because the text starts with dashes, which printf would otherwise take for an
// option of its own.
const char* const SVN_NEW_ON_STDERR = "printf -- '--password-from-stdin\\n' >&2\n";
// A near miss on purpose: "--password" is a prefix of the wanted option, so a search for the
// shorter text would take this client for a new one.
const char* const SVN_OLD = "printf 'Valid options:\\n  --password ARG            : specify a password ARG\\n'\n";
// The output is that of a good client, so the exit code alone makes the difference between
// AVAILABLE and BROKEN.
const char* const SVN_FAILING = "printf -- '--password-from-stdin\\n'\nexit 1\n";
// $$ is the script's own process id: the script ends by a signal and has no exit code at all.
const char* const SVN_KILLED = "kill -KILL $$\n";

// PATH, the fixed candidates, the stage's state and the pre-flight's exit request as a test
// found them, put back afterwards; meanwhile no fixed candidate and no state.
class Svn_Environment {
 public:
  // The two members with initialisers below have taken their copies before this body runs, so
  // clearing the globals here loses nothing. The PATH text is copied because a later setenv may
  // invalidate the pointer that getenv returned.
  Svn_Environment() {
    const char* path = getenv("PATH");
    had_path_ = path != nullptr;
    if (path) saved_path_ = path;
    svn_standard_candidates.clear();
    stage_svn_deinit();
    pre_flight_state = Pre_Flight_State{};
  }
  // A PATH that was unset is unset again rather than set to "", since the two are different
  // environments. Every test that changes these globals needs one of these objects, or its changes
  // leak into the next test.
  ~Svn_Environment() {
    if (had_path_) {
      setenv("PATH", saved_path_.c_str(), 1);
    } else {
      unsetenv("PATH");
    }
    svn_standard_candidates = saved_candidates_;
    stage_svn_deinit();
    pre_flight_state = saved_state_;
    reset_temporary_storage();
  }
  Svn_Environment(const Svn_Environment&) = delete;
  Svn_Environment& operator=(const Svn_Environment&) = delete;

  void set_path(const std::string& value) { setenv("PATH", value.c_str(), 1); }
  const std::vector<std::string>& saved_candidates() const { return saved_candidates_; }

 private:
  bool had_path_ = false;
  std::string saved_path_;
  // Copied during member initialisation, ahead of the constructor's clear(). Assigning it in the
  // body after that call would save an empty list and lose the shipped one.
  std::vector<std::string> saved_candidates_ = svn_standard_candidates;
  Pre_Flight_State saved_state_ = pre_flight_state;
};

// A temporary folder for fake clients; every fake appends its own path to one count file when run.
class Svn_Scratch {
 public:
  Svn_Scratch() {
    // mkdtemp replaces the six X's in this very buffer, so the string must be writable and end
    // with them.
    std::string pattern = (std::filesystem::temp_directory_path() / "quorls-svn-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
      ADD_FAILURE() << "mkdtemp failed for " << pattern;
      return;
    }
    char resolved[PATH_MAX];
    // Detection reports resolved paths, so the root is resolved too. Otherwise a temporary folder
    // reached through a link would make every path comparison fail.
    root_ = realpath(pattern.c_str(), resolved) ? resolved : pattern;
  }
  ~Svn_Scratch() {
    // The error-code form keeps a failed removal from throwing out of a destructor. The root is
    // empty when mkdtemp failed, and then nothing is removed.
    std::error_code error;
    if (!root_.empty()) std::filesystem::remove_all(root_, error);
  }
  Svn_Scratch(const Svn_Scratch&) = delete;
  Svn_Scratch& operator=(const Svn_Scratch&) = delete;

  // Creates the folder `name` under the scratch root; its full path.
  std::string folder(const std::string& name) const {
    const std::string path = root_ + "/" + name;
    std::filesystem::create_directories(path);
    return path;
  }
  // Writes `folder`/svn: a shell script that counts its run, then runs `body`; its full path.
  std::string fake(const std::string& folder_name, const char* body, mode_t mode = 0755) const {
    const std::string path = folder(folder_name) + "/svn";
    std::ofstream file(path, std::ios::trunc);
    // The run is recorded before the body starts, so clients that fail or kill themselves are
    // counted as well. $0 is the path the script was started by, which lets a test see which
    // candidate ran and not just how many.
    file << "#!/bin/sh\necho \"$0\" >> '" << count_file() << "'\n" << body;
    // Closing writes out the buffered script and must come before any run: Linux refuses to
    // execute a file that is still open for writing.
    file.close();
    // The stream creates the file without execute permission. Setting the mode explicitly also
    // makes it independent of the umask.
    chmod(path.c_str(), mode);
    return path;
  }
  // The paths of the fakes that ran, in order.
  std::vector<std::string> runs() const {
    // Before the first run there is no count file; the stream then fails to open, the loop body is
    // skipped and the result is empty.
    std::vector<std::string> lines;
    std::ifstream file(count_file());
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }
  void clear_runs() const { std::filesystem::remove(count_file()); }
  const std::string& root() const { return root_; }

 private:
  std::string count_file() const { return root_ + "/runs"; }
  std::string root_;
};

// Builds a PATH value: {"/x/a", "/x/b"} gives "/x/a:/x/b", and an empty list gives "".
std::string svn_join_path(const std::vector<std::string>& entries) {
  std::string joined;
  for (const std::string& entry : entries) {
    if (!joined.empty()) joined += ":";
    joined += entry;
  }
  return joined;
}

// The rows fix the ranking AVAILABLE, UNSUPPORTED, BROKEN, NOT_FOUND, whatever the order on PATH.
// A usable client ends the search, while an old or broken one only sets the status to fall back
// on.
TEST(Svn_Client, DetectionTakesTheBestStatusAndTheFirstUsableClient) {
  struct Fake {
    const char* folder;
    const char* body;
  };
  struct Row {
    const char* name;
    std::vector<Fake> fakes;  // on PATH in this order
    Svn_Status status;
    const char* executable_folder;  // "" when no executable
    // How many fakes must have run. It shows where the search stopped: with old, new, new in a, b
    // and c, it is 2, because b is accepted and c is never started.
    s64 probes;
  };
  const Row rows[] = {
      {"a new client", {{"a", SVN_NEW}}, Svn_Status::AVAILABLE, "a", 1},
      {"the option on standard error", {{"a", SVN_NEW_ON_STDERR}}, Svn_Status::AVAILABLE, "a", 1},
      {"an old client", {{"a", SVN_OLD}}, Svn_Status::UNSUPPORTED, "", 1},
      {"exit code 1 despite the option", {{"a", SVN_FAILING}}, Svn_Status::BROKEN, "", 1},
      {"ended by a signal", {{"a", SVN_KILLED}}, Svn_Status::BROKEN, "", 1},
      {"no client at all", {}, Svn_Status::NOT_FOUND, "", 0},
      {"old before broken", {{"a", SVN_OLD}, {"b", SVN_FAILING}}, Svn_Status::UNSUPPORTED, "", 2},
      {"broken before old", {{"a", SVN_FAILING}, {"b", SVN_OLD}}, Svn_Status::UNSUPPORTED, "", 2},
      {"the new one last", {{"a", SVN_FAILING}, {"b", SVN_OLD}, {"c", SVN_NEW}}, Svn_Status::AVAILABLE, "c", 3},
      {"the new one first ends the search", {{"a", SVN_NEW}, {"b", SVN_OLD}, {"c", SVN_FAILING}},
       Svn_Status::AVAILABLE, "a", 1},
      {"the first of two new ones", {{"a", SVN_OLD}, {"b", SVN_NEW}, {"c", SVN_NEW}}, Svn_Status::AVAILABLE, "b",
       2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Made anew for each row, so the count file starts out missing and no status carries over from
    // the row before.
    Svn_Environment environment;
    Svn_Scratch scratch;
    // A folder without an svn leads PATH in every row, so each search must get past an entry that
    // offers nothing.
    std::vector<std::string> path = {scratch.folder("empty")};
    for (const Fake& fake : row.fakes) {
      scratch.fake(fake.folder, fake.body);
      path.push_back(scratch.root() + "/" + fake.folder);
    }
    environment.set_path(svn_join_path(path));
    Captured_Log log;
    const Svn_Detection detection = svn_detect();
    // Names are compared instead of enum values so that a failure prints readable text.
    EXPECT_EQ(svn_status_name(detection.status), svn_status_name(row.status));
    const std::string expected =
        row.executable_folder[0] ? scratch.root() + "/" + row.executable_folder + "/svn" : std::string();
    EXPECT_EQ(detection.executable, expected);
    EXPECT_EQ(static_cast<s64>(scratch.runs().size()), row.probes);
    EXPECT_EQ(log.count_containing("[Info] [Content] Preflight resolved SVN to '" + expected + "'."),
              expected.empty() ? 0u : 1u);
    // Counting the message without its path as well catches a line that names some other
    // executable, which the check above would miss.
    EXPECT_EQ(log.count_containing("Preflight resolved SVN"), expected.empty() ? 0u : 1u);
  }
}

TEST(Svn_Client, AClientStillRunningAtFiveSecondsIsKilledAndBroken) {
  Svn_Environment environment;
  Svn_Scratch scratch;
  // exec turns the shell into the sleep, so the process that gets killed is the sleeping one and
  // no grandchild is left running for the rest of the 30 seconds.
  const std::string svn = scratch.fake("slow", "exec /bin/sleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(svn_probe(svn), Svn_Status::BROKEN);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The lower bound leaves 100 ms of slack below the five seconds. The upper bound lies far under
  // the 30 second sleep, so passing it means the client was stopped and not waited for.
  EXPECT_GE(elapsed, std::chrono::milliseconds(4900));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST(Svn_Client, CandidatesFollowTheFixedListThenAbsolutePathEntriesEachOnce) {
  Svn_Environment environment;
  Svn_Scratch scratch;
  // The three acceptable clients are old ones, because a new one would end the search and the
  // later candidates would not show up in the run list. The fakes that must be refused are new, so
  // accepting one would turn the status into AVAILABLE.
  const std::string a = scratch.fake("a", SVN_OLD);
  const std::string b = scratch.fake("b", SVN_OLD);
  const std::string c = scratch.fake("c", SVN_OLD);
  const std::string relative = scratch.fake("relative", SVN_NEW);
  scratch.folder("links");
  std::filesystem::create_symlink(a, scratch.root() + "/links/svn");
  std::filesystem::create_directory_symlink(scratch.root() + "/b", scratch.root() + "/b-link");
  scratch.folder("no-svn");
  scratch.fake("not-executable", SVN_NEW, 0644);
  // Here "svn" is itself a folder. Folders normally carry execute permission, so a permission
  // check alone would let it through.
  scratch.folder("directory/svn");
  const std::string relative_entry =
      std::filesystem::relative(scratch.root() + "/relative", std::filesystem::current_path()).string();
  ASSERT_NE(relative_entry[0], '/');
  // Makes sure the relative entry really leads to a client from the current folder; it is then
  // refused for being relative and not for being missing.
  ASSERT_TRUE(std::filesystem::exists(relative_entry + "/svn"));

  svn_standard_candidates = {c, "/nonexistent/svn", "relative/svn"};
  // Seven entries lead to the three good clients: a is reached three times, b twice and c twice,
  // the last counting its place in the fixed list. The empty entry at the end becomes a trailing
  // ":", which a shell would read as the current folder.
  environment.set_path(svn_join_path({
      "",
      relative_entry,
      scratch.root() + "/no-svn",
      scratch.root() + "/not-executable",
      scratch.root() + "/directory",
      scratch.root() + "/b/",  // trailing "/": still b/svn
      scratch.root() + "/a",
      scratch.root() + "/c",       // the fixed candidate again
      scratch.root() + "/links",   // a link to a/svn
      scratch.root() + "/b-link",  // a linked folder holding b/svn
      scratch.root() + "/a",
      "",
  }));
  // c comes from the fixed list, b from the entry with the trailing slash, then a. The later links
  // resolve to paths already listed, so they add nothing and do not change the order.
  EXPECT_EQ(svn_collect_candidates(), (std::vector<std::string>{c, b, a}));

  // Each reached executable is run once however often it is reached.
  EXPECT_EQ(svn_detect().status, Svn_Status::UNSUPPORTED);
  EXPECT_EQ(scratch.runs(), (std::vector<std::string>{c, b, a}));

  // No PATH at all: the fixed list alone.
  unsetenv("PATH");
  EXPECT_EQ(svn_collect_candidates(), (std::vector<std::string>{c}));
}

// Every fake here is a new client, so a single refused path slipping through would show as
// AVAILABLE and as a line in the count file.
TEST(Svn_Client, CandidatePathsWithRefusedBytesAreNeverRun) {
  Svn_Environment environment;
  Svn_Scratch scratch;
  const std::string plain = scratch.fake("plain", SVN_NEW);
  struct Row {
    const char* name;
    std::string path;
  };
  const Row rows[] = {
      {"double quote", scratch.fake("with\"quote", SVN_NEW)},
      {"tab", scratch.fake("with\ttab", SVN_NEW)},
      {"line feed", scratch.fake("with\nfeed", SVN_NEW)},
      {"carriage return", scratch.fake("with\rreturn", SVN_NEW)},
      // stat would stop at the NUL and find plain/svn.
      {"NUL", plain + std::string("\0/x", 3)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> list;
    svn_add_candidate(&list, row.path);
    EXPECT_TRUE(list.empty());
  }
  // Through PATH and through a link leading into the quoted folder: nothing runs.
  scratch.folder("link");
  // The link's own path has no refused byte; only its target has. The rule therefore has to hold
  // for the resolved path and not just for the text found on PATH.
  std::filesystem::create_symlink(scratch.root() + "/with\"quote/svn", scratch.root() + "/link/svn");
  environment.set_path(scratch.root() + "/with\"quote:" + scratch.root() + "/link");
  EXPECT_TRUE(svn_collect_candidates().empty());
  EXPECT_EQ(svn_detect().status, Svn_Status::NOT_FOUND);
  EXPECT_TRUE(scratch.runs().empty());

  // The same rules pass an ordinary path, relative and empty ones do not.
  std::vector<std::string> list;
  svn_add_candidate(&list, "");
  svn_add_candidate(&list, "svn");
  svn_add_candidate(&list, plain);
  // The plain path comes back unchanged because the scratch root was resolved when it was made.
  EXPECT_EQ(list, std::vector<std::string>{plain});
}

TEST(Svn_Client, TheDataFolderIsAWorkingCopyWhenItOrAFolderAboveHoldsDotSvn) {
  struct Row {
    const char* name;
    const char* make_directory;  // under the game root, "" for none
    const char* make_file;       // under the game root, "" for none
    bool remove_data;
    bool working_copy;
  };
  const Row rows[] = {
      {"a plain data folder", "", "", false, false},
      {".svn inside the data folder", "data/.svn", "", false, true},
      {".svn in the game root", ".svn", "", false, true},
      {".svn in the game root, data missing", ".svn", "", true, true},
      {"a file named .svn", "", ".svn", false, false},
      {".svn in a sibling folder", "other/.svn", "", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Temporary_Game_Root game;
    // With the data folder gone the search must still climb to the game root, where the .svn of
    // that row lies.
    if (row.remove_data) std::filesystem::remove_all(game.path("data"));
    if (row.make_directory[0]) std::filesystem::create_directories(game.path(row.make_directory));
    // The unnamed stream closes at the end of the statement, so the file is complete before the
    // checks. A plain file of this name must not count as a working copy.
    if (row.make_file[0]) std::ofstream(game.path(row.make_file)) << "x";
    // The path is the same whether or not the folder exists.
    EXPECT_EQ(svn_data_directory(), game.path("data"));
    EXPECT_EQ(svn_data_is_working_copy(), row.working_copy);
  }
}

TEST(Svn_Client, APlainDataFolderSkipsDetectionAndPassesAtOnce) {
  Svn_Environment environment;
  Svn_Scratch scratch;
  Temporary_Game_Root game;
  // A usable client is on PATH, so an empty run list below proves that detection was skipped and
  // not that there was nothing to find.
  scratch.fake("a", SVN_NEW);
  environment.set_path(scratch.root() + "/a");
  Captured_Log log;
  stage_svn_enter();
  EXPECT_EQ(log.count_containing("[Info] [Content] SVN preflight skipped: data directory exists and is not an SVN "
                                 "working-copy root at " +
                                 game.path("data") + "."),
            1u);
  EXPECT_EQ(log.count_containing("detection"), 0u);
  EXPECT_EQ(stage_svn_tick(), Pre_Flight_Result::PASSED);
  EXPECT_TRUE(scratch.runs().empty());
  // Also with no client anywhere.
  environment.set_path("");
  EXPECT_EQ(stage_svn_tick(), Pre_Flight_Result::PASSED);
  EXPECT_EQ(log.count_containing("detection"), 0u);
}

TEST(Svn_Client, AMissingDataFolderWaitsForAClientAndCheckAgainFindsTheNewOne) {
  Svn_Environment environment;
  Svn_Scratch scratch;
  Temporary_Game_Root game;
  std::filesystem::remove_all(game.path("data"));
  // The folder exists but is empty, so the first detection starts nothing. The fake is put into
  // this same folder later, without touching PATH.
  environment.set_path(scratch.folder("bin"));
  Captured_Log log;
  stage_svn_enter();
  const std::vector<std::string> expected_lines = {
      "[Info] [Content] SVN preflight requires checkout: data directory missing at " + game.path("data") + ".",
      "[Info] [Content] SVN detection started.",
      "[Info] [Content] SVN detection completed: status=NOT_FOUND executable=<none>",
  };
  for (const std::string& line : expected_lines) EXPECT_EQ(log.count_containing(line), 1u) << line;
  EXPECT_EQ(stage_svn_tick(), Pre_Flight_Result::PENDING);
  EXPECT_EQ(stage_svn_tick(), Pre_Flight_Result::PENDING);
  EXPECT_EQ(log.count_containing("SVN detection started."), 1u);  // ticks alone do not detect again

  const std::string svn = scratch.fake("bin", SVN_NEW);
  // The flag stands in for a click on "Check Again"; the button merely sets it and the next tick
  // does the work.
  svn_stage.redetect_requested = true;
  EXPECT_EQ(stage_svn_tick(), Pre_Flight_Result::PASSED);
  // The tick uses the request up; if it stayed set, later ticks would probe again.
  EXPECT_FALSE(svn_stage.redetect_requested);
  EXPECT_EQ(svn_stage.status, Svn_Status::AVAILABLE);
  EXPECT_EQ(svn_stage.executable, svn);
  EXPECT_EQ(log.count_containing("[Info] [Content] SVN detection completed: status=AVAILABLE executable=" + svn), 1u);
  EXPECT_EQ(scratch.runs().size(), 1u);

  // Exit wins over a pending request.
  pre_flight_state.exit_requested = true;
  svn_stage.redetect_requested = true;
  // The status is still AVAILABLE from the step before, so exit also wins over passing. The
  // unchanged run count shows that the tick left before it probed anything.
  EXPECT_EQ(stage_svn_tick(), Pre_Flight_Result::EXIT);
  EXPECT_EQ(scratch.runs().size(), 1u);

  stage_svn_deinit();
  EXPECT_EQ(svn_stage.status, Svn_Status::NOT_FOUND);
  EXPECT_TRUE(svn_stage.executable.empty());
  EXPECT_FALSE(svn_stage.redetect_requested);
}

TEST(Svn_Client, AWorkingCopyOrADataFileRunsDetection) {
  struct Row {
    const char* name;
    bool svn_in_root;
    bool data_is_file;
    std::string line;
  };
  const Row rows[] = {
      {"inside a larger working copy", true, false, "SVN preflight will inspect the existing data working copy at "},
      {"a file in place of the folder", false, true, "SVN preflight requires checkout: data directory missing at "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Svn_Environment environment;
    Svn_Scratch scratch;
    Temporary_Game_Root game;
    if (row.svn_in_root) std::filesystem::create_directories(game.path(".svn"));
    if (row.data_is_file) {
      std::filesystem::remove_all(game.path("data"));
      std::ofstream(game.path("data")) << "x";
    }
    // An old client lets detection finish without an executable, so the stage stays pending and
    // the run list shows exactly one probe, made on entering.
    const std::string svn = scratch.fake("bin", SVN_OLD);
    environment.set_path(scratch.root() + "/bin");
    Captured_Log log;
    stage_svn_enter();
    EXPECT_EQ(log.count_containing("[Info] [Content] " + row.line + game.path("data") + "."), 1u);
    EXPECT_EQ(log.count_containing("SVN detection completed: status=UNSUPPORTED executable=<none>"), 1u);
    EXPECT_EQ(scratch.runs(), std::vector<std::string>{svn});
    EXPECT_EQ(stage_svn_tick(), Pre_Flight_Result::PENDING);
  }
}

bool svn_contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// Drawn text may break wrapped lines anywhere: compare without spaces and line breaks.
std::string svn_squeeze(std::string text) {
  // For example, "Check Again" becomes "CheckAgain", which is why the button is looked for in that
  // form.
  std::erase_if(text, [](char c) { return c == '\n' || c == ' '; });
  return text;
}

TEST(Svn_Client, TheStageShowsWhyNoClientIsUsableAndItsButtonsWork) {
  Svn_Environment environment;
  Temporary_Game_Root game;
  std::filesystem::remove_all(game.path("data"));
  ImGuiContext* context = create_headless_imgui_context(ImVec2(1280, 720));
  Headless_Panel_Window window("Quorls Setup", ImVec2(580, 500), stage_svn_ui);
  const std::string not_found =
      "The Subversion command-line client (svn) is not installed in a standard location or an absolute PATH "
      "entry. Install it, then check again.";
  const std::string unsupported =
      "An SVN installation was found, but it is too old. SVN 1.10 or newer is required so the password can be "
      "passed through stdin instead of exposed in process arguments.";
  const std::string broken = "SVN was found, but it did not respond correctly. Check the installation, then retry.";
  struct Row {
    Svn_Status status;
    const std::string* shown;  // nullptr: none of the three
  };
  const Row rows[] = {
      {Svn_Status::NOT_FOUND, &not_found},
      {Svn_Status::UNSUPPORTED, &unsupported},
      {Svn_Status::BROKEN, &broken},
      {Svn_Status::AVAILABLE, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(svn_status_name(row.status));
    // Set directly, without entering the stage or running a client: the text drawn depends on this
    // field alone, so each status can be shown at will.
    svn_stage.status = row.status;
    const std::string text = svn_squeeze(window.frame());
    EXPECT_TRUE(svn_contains(text, svn_squeeze("Torvane needs its game data before it can start. It will check out a "
                                           "local SVN working copy into:")));
    EXPECT_TRUE(svn_contains(text, svn_squeeze(game.path("data"))));
    for (const std::string* message : {&not_found, &unsupported, &broken}) {
      // Compares addresses: a message must appear exactly when it is the row's own. For AVAILABLE
      // the pointer is null and equals none of them, so all three must be absent.
      EXPECT_EQ(svn_contains(text, svn_squeeze(*message)), message == row.shown);
    }
    EXPECT_TRUE(svn_contains(text, "CheckAgain"));
    EXPECT_TRUE(svn_contains(text, "Exit"));
    // ImGui uses what follows "##" for the widget's identity and does not draw it, so the suffix
    // must not be visible.
    EXPECT_FALSE(svn_contains(text, "preflight-svn"));
  }

  // The introduction changes on the very next frame, without entering the stage again.
  std::filesystem::create_directories(game.path(".svn"));
  EXPECT_TRUE(svn_contains(svn_squeeze(window.frame()),
                           svn_squeeze("Torvane uses SVN to check the existing game-data working copy for updates:")));

  EXPECT_TRUE(window.click("Check Again"));
  // No tick runs in this test, so the flag is still set when it is read.
  EXPECT_TRUE(svn_stage.redetect_requested);
  EXPECT_FALSE(pre_flight_state.exit_requested);
  EXPECT_TRUE(window.click("Exit##preflight-svn"));
  EXPECT_TRUE(pre_flight_state.exit_requested);
  ImGui::DestroyContext(context);
}

TEST(Svn_Client, TheInstalledClientReadsThePasswordFromStandardInput) {
  Svn_Environment environment;
  // Skipping returns from the test, and the environment object still puts everything back.
  if (access("/usr/bin/svn", X_OK) != 0) GTEST_SKIP() << "no Subversion client installed";
  EXPECT_EQ(svn_probe("/usr/bin/svn"), Svn_Status::AVAILABLE);
  // The fixed list as shipped, with nothing on PATH.
  svn_standard_candidates = environment.saved_candidates();
  // With no PATH entries the client can be found through the fixed list alone.
  environment.set_path("");
  char resolved[PATH_MAX];
  // Detection reports the resolved path, and /usr/bin/svn may be a link. An assertion is used
  // because the buffer has no defined content when the call fails.
  ASSERT_NE(realpath("/usr/bin/svn", resolved), nullptr);
  const Svn_Detection detection = svn_detect();
  EXPECT_EQ(detection.status, Svn_Status::AVAILABLE);
  EXPECT_EQ(detection.executable, resolved);
}

}  // namespace svn_client_test
