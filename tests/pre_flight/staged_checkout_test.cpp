/*
 * Drives the two steps that bring a staged Subversion checkout into use: preparing the staging
 * path, and promoting the staged copy to data/. They run against a real client and a fixture
 * repository, with a temporary game root for each case. A case sets its input through the globals
 * data_repository_address and svn_stage.executable, builds the folders, calls one step, then
 * compares the result, the text left in data_stage and the folders on disk. Where the commands
 * themselves matter, a recording script stands in for the client and its call list is compared
 * too.
 */
#include "pre_flight/staged_checkout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/format.h"
#include "engine/paths.h"
#include "pre_flight/data_repository.h"
#include "pre_flight/data_stage.h"
#include "pre_flight/svn_client.h"
#include "pre_flight/svn_repository_fixture.h"
#include "support/game_root_fixture.h"
#include "support/log_capture.h"

namespace staged_checkout_test {

namespace fs = std::filesystem;

// Must be an absolute path to an installed client: the recording script execs it, and one setup
// below runs it directly.
constexpr const char* REAL_SVN = "/usr/bin/svn";

// The globals these procedures read and write, put back after each test.
struct Staged_Globals {
  // The member initializers run before the constructor body, so these hold the caller's values and
  // not REAL_SVN. Declare the struct before changing either global, or the changed value is what
  // gets put back.
  std::string executable = svn_stage.executable;
  std::string address = data_repository_address;
  Staged_Globals() {
    svn_stage.executable = REAL_SVN;
    data_stage.message.clear();
    data_stage.latest_output.clear();
  }
  // The two settings are restored, but the message and output are only cleared, so text from one
  // case can't satisfy the checks of the next.
  ~Staged_Globals() {
    svn_stage.executable = executable;
    data_repository_address = address;
    data_stage.message.clear();
    data_stage.latest_output.clear();
  }
};

// Replaces a file that is already there. The stream closes on return, so a script written here can
// be executed straight after.
void staged_write_file(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
}

// A missing file reads as an empty string, so comparing with "keep me\n" also fails when the file
// has been deleted.
std::string staged_read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A stand-in client that records each call's arguments and passes it to the real one, except
// the subcommand `fail_on`, which fails with a message on standard error.
std::string staged_recording_svn(const std::string& folder, const std::string& fail_on = "-") {
  // The folder is placed between single quotes in the script, so its path must not contain one.
  const std::string script = folder + "/recording-svn";
  // The "%" signs are tprint's placeholders, filled in order: "%s" (the shell's own printf format,
  // passed as an argument so tprint doesn't consume it), the folder, fail_on and the real client.
  // "$*" joins the arguments with spaces, giving one line per call. The line is written before the
  // fail_on test, so a refused call is recorded too. The default "-" matches none of the
  // subcommands used here.
  staged_write_file(script, tprint("#!/bin/sh\n"
                                   "printf '%\\n' \"$*\" >> '%/calls.txt'\n"
                                   "if [ \"$1\" = '%' ]; then echo 'svn: E155004: refused for the test' >&2; exit 1; fi\n"
                                   "exec % \"$@\"\n",
                                   "%s", folder, fail_on, REAL_SVN));
  // A file made through ofstream has no execute permission, so without this the script could not
  // be started.
  chmod(script.c_str(), 0755);
  return script;
}

// Returns the calls in the order they ran. With no calls.txt the list is empty, which is how the
// tests show that no command was run.
std::vector<std::string> staged_recorded_calls(const std::string& folder) {
  std::vector<std::string> calls;
  std::ifstream file(folder + "/calls.txt");
  for (std::string line; std::getline(file, line);) calls.push_back(line);
  return calls;
}

// The error_code overload makes a missing path return false instead of throwing. Links are
// followed, so a link to a folder counts as a folder.
bool staged_is_directory(const std::string& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// Looks at the entry itself without following links, so even a link whose target is gone counts as
// existing.
bool staged_exists(const std::string& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// The suffix extends the folder's name, which makes the staging folder a sibling of data/ and not
// a child. It can therefore exist while data/ is absent.
TEST(Staged_Checkout, StagingPathIsTheDataFolderWithTheSuffixAppended) {
  Temporary_Game_Root game;
  EXPECT_EQ(svn_staging_path(), game.root() + "/data.checkout-partial");
}

// PREPARE calls checkout_prepare_staging_path and expects both ok and resume to be false; PROMOTE
// calls checkout_promote_staging and expects 2.
enum class Staged_Action : u8 { PREPARE, PROMOTE };

// One refusal case. The setup and the expected message are functions because both depend on a game
// root that exists only once the loop reaches the row.
struct Staged_Row {
  const char* name;
  // Sets up the game root and the repository address; false when the setup itself failed.
  std::function<bool(Svn_Repository_Fixture&, const Temporary_Game_Root&)> setup;
  Staged_Action action;
  // Called after the step has run, so it sees the repository address as the setup left it.
  std::function<std::string(Svn_Repository_Fixture&, const Temporary_Game_Root&)> message;
  bool data_before;  // whether data/ is left in place by the setup
  // Files (under the game root) the setup wrote "keep me\n" into; they must still hold it.
  std::vector<std::string> kept = {};
};

// The rows share one repository, but each has its own game root and its own saved globals. The
// state of the staging path is noted after the setup and compared after the refusal, so a step
// that deletes, replaces or moves something fails here even if its message is right.
TEST(Staged_Checkout, RefusalsStopWithTheirMessageAndTouchNothing) {
  Svn_Repository_Fixture repository;
  ASSERT_TRUE(repository.ok()) << repository.error();
  const auto staging_of = [](const Temporary_Game_Root& game) { return game.path("data.checkout-partial"); };
  const auto remove_data = [](const Temporary_Game_Root& game) { return fs::remove(game.path("data")); };
  const auto versioned_subfolder = [&](Svn_Repository_Fixture& repo, const Temporary_Game_Root& game) {
    // The game root itself is a working copy; the staging folder is a folder added inside it.
    if (!repo.checkout_directly(game.root())) return false;
    const std::vector<std::string> mkdir = {REAL_SVN, "mkdir", "--quiet", "--", staging_of(game)};
    if (!child_run_capture(mkdir, 10000).succeeded()) return false;
    // The address matches the URL the added folder has inside the outer working copy. The URL
    // comparison therefore passes, and the refusal has to come from the root check.
    data_repository_address = repo.file_url() + "/data.checkout-partial";
    return true;
  };
  const std::string not_valid =
      "The staging path already exists but is not a valid SVN working copy:\n%\n\nMove or remove it, then retry.";
  // The first placeholder is the URL found in the staged copy, the second the configured address.
  const std::string different = "The staged working copy belongs to a different URL:\n%\n\nExpected:\n%";
  const Staged_Row rows[] = {
      {"a staged copy of another URL",
       [&](Svn_Repository_Fixture& repo, const Temporary_Game_Root& game) {
         // checkout_directly checks out file_url(), so configuring url() makes the two addresses
         // differ.
         data_repository_address = repo.url();
         return repo.checkout_directly(staging_of(game));
       },
       Staged_Action::PREPARE,
       [&](Svn_Repository_Fixture& repo, const Temporary_Game_Root&) {
         return tprint(different, repo.file_url(), repo.url());
       },
       true},
      {"a staged copy of a URL differing only in letter case",
       [&](Svn_Repository_Fixture& repo, const Temporary_Game_Root& game) {
         data_repository_address = repo.file_url();
         // Changes the first "run_tree" in the address to "Run_tree" while the staged copy keeps
         // the original spelling, so a comparison that ignored case would wrongly accept it. The
         // npos test guards the indexing below.
         const size_t at = data_repository_address.find("run_tree");
         if (at == std::string::npos) return false;
         data_repository_address[at] = 'R';
         return repo.checkout_directly(staging_of(game));
       },
       Staged_Action::PREPARE,
       [&](Svn_Repository_Fixture& repo, const Temporary_Game_Root&) {
         return tprint(different, repo.file_url(), data_repository_address);
       },
       true},
      {"a staging folder inside another working copy, at promotion", versioned_subfolder, Staged_Action::PROMOTE,
       [](Svn_Repository_Fixture&, const Temporary_Game_Root&) {
         return std::string("The staged directory is not the root of its SVN working copy.");
       },
       true},
      {"a staging folder inside another working copy, with a stray .svn folder",
       [&](Svn_Repository_Fixture& repo, const Temporary_Game_Root& game) {
         // The empty .svn folder gets this case past the refusal for a folder without .svn, which
         // has a different message. The client then finds the outer working copy, and the root
         // check refuses.
         return versioned_subfolder(repo, game) && fs::create_directory(staging_of(game) + "/.svn");
       },
       Staged_Action::PREPARE,
       [](Svn_Repository_Fixture&, const Temporary_Game_Root&) {
         return std::string("The staged directory is not the root of its SVN working copy.");
       },
       true},
      {"a file named like the staging folder",
       [&](Svn_Repository_Fixture& repo, const Temporary_Game_Root& game) {
         data_repository_address = repo.file_url();
         staged_write_file(staging_of(game), "keep me\n");
         return true;
       },
       Staged_Action::PREPARE,
       [&](Svn_Repository_Fixture&, const Temporary_Game_Root& game) { return tprint(not_valid, staging_of(game)); },
       true,
       {"data.checkout-partial"}},
      {"a folder without .svn named like the staging folder",
       [&](Svn_Repository_Fixture& repo, const Temporary_Game_Root& game) {
         data_repository_address = repo.file_url();
         if (!fs::create_directory(staging_of(game))) return false;
         staged_write_file(staging_of(game) + "/mine.txt", "keep me\n");
         return true;
       },
       Staged_Action::PREPARE,
       [&](Svn_Repository_Fixture&, const Temporary_Game_Root& game) { return tprint(not_valid, staging_of(game)); },
       true,
       {"data.checkout-partial/mine.txt"}},
      {"an unversioned file in the staged copy",
       [&](Svn_Repository_Fixture& repo, const Temporary_Game_Root& game) {
         data_repository_address = repo.file_url();
         // data/ has to go first, because a data folder present at promotion has a refusal of its
         // own. fs::remove deletes a folder only when it is empty.
         if (!remove_data(game) || !repo.checkout_directly(staging_of(game))) return false;
         staged_write_file(staging_of(game) + "/notes.txt", "keep me\n");
         return true;
       },
       Staged_Action::PROMOTE,
       [](Svn_Repository_Fixture&, const Temporary_Game_Root&) {
         return std::string(
             "The staged working copy contains local, switched, conflicted, ignored, or unversioned changes. Move or "
             "clean the staging directory before retrying.");
       },
       false,
       {"data.checkout-partial/notes.txt"}},
      {"a data folder created during the checkout",
       [&](Svn_Repository_Fixture& repo, const Temporary_Game_Root& game) {
         data_repository_address = repo.file_url();
         staged_write_file(game.path("data/theirs.txt"), "keep me\n");
         return repo.checkout_directly(staging_of(game));
       },
       Staged_Action::PROMOTE,
       [](Svn_Repository_Fixture&, const Temporary_Game_Root&) {
         return std::string("The data path appeared during checkout. Restart the game to use it.");
       },
       true,
       {"data/theirs.txt"}},
      {"nothing at the staging path at promotion",
       [&](Svn_Repository_Fixture& repo, const Temporary_Game_Root& game) {
         data_repository_address = repo.file_url();
         return remove_data(game);
       },
       Staged_Action::PROMOTE,
       [](Svn_Repository_Fixture&, const Temporary_Game_Root&) {
         return std::string("SVN reported success but did not create the staged data directory.");
       },
       false},
      {"a file at the staging path at promotion",
       [&](Svn_Repository_Fixture& repo, const Temporary_Game_Root& game) {
         data_repository_address = repo.file_url();
         // A plain file gets the same message as an empty staging path, and it must survive the
         // refusal.
         staged_write_file(staging_of(game), "keep me\n");
         return remove_data(game);
       },
       Staged_Action::PROMOTE,
       [](Svn_Repository_Fixture&, const Temporary_Game_Root&) {
         return std::string("SVN reported success but did not create the staged data directory.");
       },
       false,
       {"data.checkout-partial"}},
  };
  for (const Staged_Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Constructed anew for each row, so the message starts empty and the address set by one setup
    // doesn't reach the next.
    Staged_Globals globals;
    Temporary_Game_Root game;
    ASSERT_TRUE(row.setup(repository, game));
    const std::string staging = staging_of(game);
    // Taken after the setup and before the step; afterwards these values would describe what the
    // step left behind.
    const bool staging_existed = staged_exists(staging);
    const bool staging_was_directory = staged_is_directory(staging);
    const bool staging_had_svn = staged_is_directory(staging + "/.svn");
    if (row.action == Staged_Action::PREPARE) {
      const Staging_Preparation preparation = checkout_prepare_staging_path(staging);
      EXPECT_FALSE(preparation.ok);
      EXPECT_FALSE(preparation.resume);
    } else {
      // 2 is the refused result; the successful move further down returns 1.
      EXPECT_EQ(checkout_promote_staging(), 2);
    }
    EXPECT_EQ(data_stage.message, row.message(repository, game));
    // Whatever was in the staging place is still there, as it was; data/ neither came nor went.
    EXPECT_EQ(staged_exists(staging), staging_existed);
    EXPECT_EQ(staged_is_directory(staging), staging_was_directory);
    EXPECT_EQ(staged_is_directory(staging + "/.svn"), staging_had_svn);
    EXPECT_EQ(staged_is_directory(game.path("data")), row.data_before);
    for (const std::string& file : row.kept) EXPECT_EQ(staged_read_file(game.path(file)), "keep me\n") << file;
  }
}

TEST(Staged_Checkout, UnsafeBytesInTheGamePathAreRefusedBeforeAnySvnRun) {
  Svn_Repository_Fixture repository;
  ASSERT_TRUE(repository.ok()) << repository.error();
  Staged_Globals globals;
  Temporary_Game_Root game;
  data_repository_address = repository.file_url();
  // The recorder is installed so that the empty call list at the end proves the refusal came
  // before the client was started.
  svn_stage.executable = staged_recording_svn(repository.folder());
  const std::string refused = "The game path contains a tab or quote that this SVN launcher cannot pass safely.";

  // A real game root with a double quote in its name, holding a valid staged copy.
  const std::string quoted_root = game.path("the \"game\"");
  ASSERT_TRUE(fs::create_directory(quoted_root));
  set_game_filesystem_root_for_testing(quoted_root);
  ASSERT_EQ(svn_staging_path(), quoted_root + "/data.checkout-partial");
  // checkout_directly leaves no entry in calls.txt, so this setup doesn't spoil the final check.
  // The copy is valid, which leaves the quote in the path as the reason for refusal.
  ASSERT_TRUE(repository.checkout_directly(svn_staging_path()));
  Staging_Preparation preparation = checkout_prepare_staging_path(svn_staging_path());
  EXPECT_FALSE(preparation.ok);
  EXPECT_FALSE(preparation.resume);
  EXPECT_EQ(data_stage.message, refused);
  EXPECT_TRUE(staged_is_directory(svn_staging_path() + "/.svn"));

  // These paths are never created, so the refusal rests on the string alone. The byte is appended
  // as a char because a std::string then keeps '\0' inside it; for that byte, a check that stopped
  // at the terminator would see only the part ending in "a".
  for (const char byte : {'\0', '\t', '\n', '\r', '"'}) {
    SCOPED_TRACE(int(byte));
    // Without this the message from the previous byte would still be there and the comparison
    // could pass by accident.
    data_stage.message.clear();
    std::string staging = game.path("a");
    staging += byte;
    staging += "b/data.checkout-partial";
    preparation = checkout_prepare_staging_path(staging);
    EXPECT_FALSE(preparation.ok);
    EXPECT_FALSE(preparation.resume);
    EXPECT_EQ(data_stage.message, refused);
  }
  EXPECT_TRUE(staged_recorded_calls(repository.folder()).empty());
}

TEST(Staged_Checkout, FreshOrValidStagedCopyIsPreparedAndResumedAfterCleanup) {
  Svn_Repository_Fixture repository;
  ASSERT_TRUE(repository.ok()) << repository.error();
  {
    SCOPED_TRACE("nothing staged: a fresh checkout, no command run");
    Staged_Globals globals;
    Temporary_Game_Root game;
    svn_stage.executable = staged_recording_svn(repository.folder());
    const Staging_Preparation preparation = checkout_prepare_staging_path(svn_staging_path());
    EXPECT_TRUE(preparation.ok);
    EXPECT_FALSE(preparation.resume);
    EXPECT_EQ(data_stage.message, "");
    EXPECT_TRUE(staged_recorded_calls(repository.folder()).empty());
  }
  for (const bool through_link : {false, true}) {
    SCOPED_TRACE(through_link ? "game root reached through a symbolic link" : "plain game root");
    Staged_Globals globals;
    Temporary_Game_Root game;
    // Both passes use the same repository folder and the script appends, so the second pass would
    // otherwise find six calls instead of three.
    fs::remove(repository.folder() + "/calls.txt");
    data_repository_address = repository.file_url();
    svn_stage.executable = staged_recording_svn(repository.folder());
    if (through_link) {
      // The client prints the root as it reached it; the comparison must not depend on the link.
      fs::create_directory_symlink(game.root(), game.path("link"));
      // From here the staging path runs through "link", a link inside the root that points back to
      // the root, so the same folder has two spellings.
      set_game_filesystem_root_for_testing(game.path("link"));
    }
    const std::string staging = svn_staging_path();
    ASSERT_TRUE(repository.checkout_directly(staging));
    const Staging_Preparation preparation = checkout_prepare_staging_path(staging);
    EXPECT_TRUE(preparation.ok);
    EXPECT_TRUE(preparation.resume);
    EXPECT_EQ(data_stage.message, "");
    // The order matters: the URL and the working copy root are checked before cleanup, the one
    // command here that may change the staged copy. The whole list is compared, so an extra
    // command fails the test as well.
    const std::vector<std::string> expected = {
        "info --show-item url --no-newline --non-interactive -- " + staging,
        "info --show-item wc-root --no-newline --non-interactive -- " + staging,
        "cleanup --quiet --non-interactive -- " + staging,
    };
    EXPECT_EQ(staged_recorded_calls(repository.folder()), expected);
    EXPECT_TRUE(staged_is_directory(staging + "/.svn"));
  }
}

TEST(Staged_Checkout, CleanValidStagedCopyIsMovedIntoPlace) {
  Svn_Repository_Fixture repository;
  ASSERT_TRUE(repository.ok()) << repository.error();
  Staged_Globals globals;
  Temporary_Game_Root game;
  Captured_Log log;
  data_repository_address = repository.file_url();
  svn_stage.executable = staged_recording_svn(repository.folder());
  const std::string staging = svn_staging_path();
  const std::string data = game.path("data");
  // Promotion refuses when data/ exists, so the empty folder that comes with the game root is
  // removed first.
  ASSERT_TRUE(fs::remove(data));
  ASSERT_TRUE(repository.checkout_directly(staging));

  EXPECT_EQ(checkout_promote_staging(), 1);
  EXPECT_EQ(data_stage.message, "");
  // Together with the checks below, this shows the copy was moved with its .svn folder and not
  // duplicated.
  EXPECT_FALSE(staged_exists(staging));
  EXPECT_TRUE(staged_is_directory(data + "/.svn"));
  EXPECT_EQ(staged_read_file(data + "/recipes.json"), "{}\n");
  EXPECT_EQ(log.count_containing("[Info] [Content] Development data checkout complete: " + data + "\n"), 1u);
  // Promotion checks the copy but never cleans it up.
  const std::vector<std::string> expected = {
      "info --show-item url --no-newline --non-interactive -- " + staging,
      "info --show-item wc-root --no-newline --non-interactive -- " + staging,
      "status --no-ignore --ignore-externals --non-interactive -- " + staging,
  };
  EXPECT_EQ(staged_recorded_calls(repository.folder()), expected);
}

// Each row breaks one command and lets the earlier ones through. With "cleanup", for example, both
// info calls reach the real client and only the third call fails. The staged copy must remain, so
// that a later attempt can still use it.
TEST(Staged_Checkout, FailingCommandsStopWithTheirMessageAndKeepTheStagedCopy) {
  Svn_Repository_Fixture repository;
  ASSERT_TRUE(repository.ok()) << repository.error();
  struct Row {
    const char* name;
    const char* fail_on;  // "": the executable cannot be started at all
    Staged_Action action;
    const char* message;
  };
  const Row rows[] = {
      {"info fails", "info", Staged_Action::PREPARE,
       "The staged SVN working copy could not be inspected. Review the message below."},
      {"the executable cannot be started", "", Staged_Action::PREPARE,
       "The staged SVN working copy could not be inspected. Review the message below."},
      {"cleanup fails", "cleanup", Staged_Action::PREPARE,
       "The interrupted staged checkout could not be cleaned up. Review the message below."},
      {"the clean check fails", "status", Staged_Action::PROMOTE,
       "The staged SVN working copy could not be checked for local changes."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Staged_Globals globals;
    Temporary_Game_Root game;
    ASSERT_TRUE(fs::remove(game.path("data")));
    data_repository_address = repository.file_url();
    // An empty fail_on selects a path where no file exists, which tests a failed start rather than
    // a client that ran and returned an error.
    svn_stage.executable =
        *row.fail_on ? staged_recording_svn(repository.folder(), row.fail_on) : repository.folder() + "/missing-svn";
    const std::string staging = svn_staging_path();
    // Works even with the broken executable configured, since checkout_directly doesn't go through
    // svn_stage.executable.
    ASSERT_TRUE(repository.checkout_directly(staging));
    if (row.action == Staged_Action::PREPARE) {
      const Staging_Preparation preparation = checkout_prepare_staging_path(staging);
      EXPECT_FALSE(preparation.ok);
      EXPECT_FALSE(preparation.resume);
    } else {
      EXPECT_EQ(checkout_promote_staging(), 2);
    }
    EXPECT_EQ(data_stage.message, row.message);
    EXPECT_TRUE(staged_is_directory(staging + "/.svn"));
    // A failed check must not leave a half-made data folder behind.
    EXPECT_FALSE(staged_exists(game.path("data")));
  }
}

// The output shown below the message comes from checkout_set_latest_output, which the child-run
// code provides; these checks need its real body.
TEST(Staged_Checkout, CommandOutputIsShownBelowTheMessage) {
  Svn_Repository_Fixture repository;
  ASSERT_TRUE(repository.ok()) << repository.error();
  {
    SCOPED_TRACE("the status listing of an unversioned file");
    Staged_Globals globals;
    Temporary_Game_Root game;
    ASSERT_TRUE(fs::remove(game.path("data")));
    data_repository_address = repository.file_url();
    ASSERT_TRUE(repository.checkout_directly(svn_staging_path()));
    staged_write_file(svn_staging_path() + "/notes.txt", "mine\n");
    EXPECT_EQ(checkout_promote_staging(), 2);
    // An exact match: one status line, with "?" marking an unversioned file, and no line break at
    // the end.
    EXPECT_EQ(data_stage.latest_output, "?       " + svn_staging_path() + "/notes.txt");
  }
  {
    SCOPED_TRACE("the error of a failed info");
    Staged_Globals globals;
    Temporary_Game_Root game;
    data_repository_address = repository.file_url();
    svn_stage.executable = staged_recording_svn(repository.folder(), "info");
    // A valid copy is needed for preparation to get as far as running info; a missing staging path
    // would count as a fresh checkout and run nothing.
    ASSERT_TRUE(repository.checkout_directly(svn_staging_path()));
    EXPECT_FALSE(checkout_prepare_staging_path(svn_staging_path()).ok);
    // The script writes this line to standard error, so that stream must be captured too. The line
    // break added by echo is gone from the stored text.
    EXPECT_EQ(data_stage.latest_output, "svn: E155004: refused for the test");
  }
}

}  // namespace staged_checkout_test
