// The update stage: its tick's decisions over the check's and the installer's states, set
// directly, and the content it draws for each, read and clicked in a headless Dear ImGui window.
#include <gtest/gtest.h>

#include <string>

#include "pre_flight/pre_flight.h"
#include "pre_flight/stage_update.h"
#include "pre_flight/update_check.h"
#include "pre_flight/update_install.h"
#include "support/headless_imgui.h"
#include "support/log_capture.h"

namespace update_stage_test {

// The check and the installer as the stage finds them, put back to a fresh process's after each
// test. No worker runs here: the results are written directly.
struct Stage_Update_Globals {
  // Clearing on entry as well as on exit gives a test the same start whatever earlier code in the
  // process left in these globals.
  Stage_Update_Globals() { clear(); }
  ~Stage_Update_Globals() { clear(); }
  static void clear() {
    update_check_reset();
    update_install_reset();
    update_check.started = false;
    update_check.completed = false;
    update_check.has_update = false;
    update_check.have_manifest = false;
    update_check.archive.clear();
    update_check.archive_bytes = 0;
    update_check.notes.clear();
    update_installer.state = Update_Install_State::IDLE;
    update_installer.running = false;
    update_installer.message.clear();
    update_installer.staged_this_run = false;
    update_installer.relaunch_requested = false;
    update_installer.progress.downloaded = 0;
    update_installer.progress.total = 0;
    update_installer.progress.cancel_requested = 0;
    // The whole struct is replaced, so an exit request made by a click in one test is not seen by
    // the next.
    pre_flight_state = Pre_Flight_State{};
  }
};

// A completed check that found 0.2.0 with an accepted manifest.
void stage_update_offer(std::string notes = {}) {
  // Together with the IDLE installer that clear() leaves, these four flags are the combination for
  // which the tick answers PENDING and waits for the player's choice.
  update_check.started = true;
  update_check.completed = true;
  update_check.has_update = true;
  update_check.have_manifest = true;
  // The stage draws this as "0.2.0", both in the offer's heading and in the staged line, so the
  // expected texts below depend on it.
  update_check.latest = {0, 2, 0};
  update_check.archive = "quorls-0-2-0.tar.gz";
  // The offer test formats the same 5 * 1024 * 1024 for its expected text; change both together.
  update_check.archive_bytes = 5 * 1024 * 1024;
  update_check.notes = std::move(notes);
}

TEST(Update_Stage, TickDecidesInOrder) {
  struct Case {
    const char* name;
    // The rows fill these six flags by position. Two swapped values still compile, so keep the
    // order when adding a row.
    bool exit_requested, started, completed, has_update, have_manifest, staged_this_run;
    Update_Install_State state;
    Pre_Flight_Result expected;
    // Tells the two EXIT results apart: a requested exit ends the program without a relaunch,
    // while an update staged in this process asks for one.
    bool relaunch_requested;
  };
  using S = Update_Install_State;
  using R = Pre_Flight_Result;
  // Neighbouring rows differ in few flags, so each pins one decision. For example, the second row
  // and "staged in this process" differ only in exit_requested: both expect EXIT, but only the
  // latter expects a relaunch, which shows that the exit request is looked at first.
  const Case cases[] = {
      {"Exit while checking", true, true, false, false, false, false, S::IDLE, R::EXIT, false},
      {"Exit comes before a staged update", true, true, true, true, true, true, S::STAGED, R::EXIT, false},
      {"the check could not start", false, false, false, false, false, false, S::IDLE, R::PASSED, false},
      {"still checking", false, true, false, false, false, false, S::IDLE, R::PENDING, false},
      {"no newer release", false, true, true, false, false, false, S::IDLE, R::PASSED, false},
      {"newer release from the listing only", false, true, true, true, false, false, S::IDLE, R::PASSED, false},
      {"staged in this process", false, true, true, true, true, true, S::STAGED, R::EXIT, true},
      {"the offer", false, true, true, true, true, false, S::IDLE, R::PENDING, false},
      {"downloading", false, true, true, true, true, false, S::DOWNLOADING, R::PENDING, false},
      {"unpacking", false, true, true, true, true, false, S::UNPACKING, R::PENDING, false},
      {"failed", false, true, true, true, true, false, S::FAILED, R::PASSED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop so that a relaunch requested by one row's tick is cleared before the
    // next row is checked.
    Stage_Update_Globals globals;
    Captured_Log log;
    pre_flight_state.exit_requested = c.exit_requested;
    update_check.started = c.started;
    update_check.completed = c.completed;
    update_check.has_update = c.has_update;
    update_check.have_manifest = c.have_manifest;
    update_installer.staged_this_run = c.staged_this_run;
    update_installer.state = c.state;
    // Set for every row, not just the failed one, so the log check below also shows that the other
    // states do not report a message that happens to be there.
    update_installer.message = "Download failed (HTTP 404, curl OK).";

    EXPECT_EQ(stage_update_tick(), c.expected);
    EXPECT_EQ(update_installer.relaunch_requested, c.relaunch_requested);
    // A failed install lets the pre-flight pass, and its reason goes to the log. PASSED alone does
    // not identify it, since a missing or unusable update passes too, hence the second condition.
    const bool failed = c.expected == R::PASSED && c.state == S::FAILED;
    EXPECT_EQ(log.count_containing("Update install failed: Download failed (HTTP 404, curl OK)."), failed ? 1u : 0u);
  }
}

// The stage's content in a window of its own.
class Update_Stage_Window : public ::testing::Test {
 protected:
  Stage_Update_Globals globals_;
  // Members are initialised in the order they are declared: the globals are cleared first, and the
  // context exists before the window that draws in it.
  ImGuiContext* context_ = create_headless_imgui_context();
  Headless_Panel_Window window_{"Pre-flight", ImVec2(700, 400), stage_update_ui};
  // The body runs before the members are destroyed, so the context is gone by the time globals_
  // clears the update state.
  ~Update_Stage_Window() override { ImGui::DestroyContext(context_); }
};

TEST_F(Update_Stage_Window, WhileCheckingOffersExit) {
  update_check.started = true;
  const std::string text = window_.frame();
  EXPECT_NE(text.find("Checking for a newer version of Torvane..."), std::string::npos) << text;
  // A false result from click() is how these tests establish that a button is not offered.
  EXPECT_FALSE(window_.click("Download & Install"));
  // Dear ImGui draws only the part before "##"; the rest goes into the id. The full label is
  // therefore needed to click, while the drawn text holds just "Exit".
  EXPECT_TRUE(window_.click("Exit##preflight-update"));
  EXPECT_TRUE(pre_flight_state.exit_requested);
}

TEST_F(Update_Stage_Window, TheOfferNamesBothVersionsTheNotesAndTheSize) {
  stage_update_offer("Faster loading.");
  const std::string text = window_.frame();
  // The running copy's version is spelled out here and must follow what the stage draws for it.
  // The size goes through the stage's own formatter, so this checks the sentence and not the
  // rounding.
  for (const std::string& expected : {
           std::string("A new version of Torvane is available: 0.2.0"),
           std::string("This copy is 0.1.14 r439"),
           std::string("Faster loading."),
           "Downloading it needs " + update_check_megabytes(5 * 1024 * 1024) +
               " MB and a restart. The game will start once it is installed.",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin\n" << text;
  }
  EXPECT_TRUE(window_.click("Exit##preflight-update"));
  EXPECT_TRUE(pre_flight_state.exit_requested);
}

// The button begins the install: here without an accepted manifest, so begin fails at once with
// its message and no worker starts.
TEST_F(Update_Stage_Window, DownloadAndInstallBeginsTheInstall) {
  stage_update_offer();
  // The offer is still drawn without a manifest; it is the tick that passes over such a release.
  // That makes the refusal reachable by a click.
  update_check.have_manifest = false;
  ASSERT_TRUE(window_.click("Download & Install"));
  // Read straight after the click with no polling, because a refused begin sets its state before
  // it returns.
  EXPECT_EQ(update_install_state(), Update_Install_State::FAILED);
  EXPECT_EQ(update_installer.message,
            "This release predates the update manifest, so it cannot be verified. Download it manually.");
  EXPECT_FALSE(pre_flight_state.exit_requested);
}

// During the download only Cancel is offered; it asks the running download to stop.
TEST_F(Update_Stage_Window, DownloadingShowsTheProgressAndOnlyCancel) {
  stage_update_offer();
  update_installer.state = Update_Install_State::DOWNLOADING;
  update_installer.running = true;  // no thread: the stage only reads the flag through cancel
  // 1 MiB of 4 MiB gives the 25% expected below.
  update_installer.progress.total = 4 * 1024 * 1024;
  update_installer.progress.downloaded = 1024 * 1024;
  const std::string text = window_.frame();
  const std::string line = "Downloading " + update_check_megabytes(1024 * 1024) + "  /  " +
                           update_check_megabytes(4 * 1024 * 1024) + " MB";
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_NE(text.find("25%"), std::string::npos) << text;
  EXPECT_EQ(text.find("Downloading it needs"), std::string::npos) << text;
  EXPECT_FALSE(window_.click("Exit##preflight-update"));
  EXPECT_FALSE(window_.click("Download & Install"));
  // Still 0 after the two clicks that found no button, so the 1 read below comes from Cancel.
  EXPECT_EQ(update_installer.progress.cancel_requested.load(), 0);
  EXPECT_TRUE(window_.click("Cancel##preflight-update"));
  EXPECT_EQ(update_installer.progress.cancel_requested.load(), 1);
  EXPECT_FALSE(pre_flight_state.exit_requested);

  // A server that sent no length: the downloaded figure alone.
  update_installer.progress.total = 0;
  const std::string unknown = window_.frame();
  EXPECT_NE(unknown.find("Downloading " + update_check_megabytes(1024 * 1024) + " MB"), std::string::npos) << unknown;
  EXPECT_EQ(unknown.find("  /  "), std::string::npos) << unknown;
  // No thread stands behind this flag, so it is lowered before the fixture's reset runs.
  update_installer.running = false;
}

TEST_F(Update_Stage_Window, LaterPhasesShowTheirLineAndNoButton) {
  struct Case {
    Update_Install_State state;
    bool staged_this_run;
    const char* line;  // nullptr: nothing below the offer's heading
  };
  const Case cases[] = {
      {Update_Install_State::VERIFYING, false, "Verifying the download..."},
      {Update_Install_State::UNPACKING, false, "Unpacking the update..."},
      {Update_Install_State::FAILED, false, nullptr},
      {Update_Install_State::STAGED, true, "Version 0.2.0 installed. Restarting..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(update_install_state_name(c.state));
    stage_update_offer();
    // The rows share one window and one set of globals, so both installer fields are written each
    // time; otherwise a value from the previous row would carry over.
    update_installer.state = c.state;
    update_installer.staged_this_run = c.staged_this_run;
    const std::string text = window_.frame();
    if (c.line) {
      EXPECT_NE(text.find(c.line), std::string::npos) << text;
    }
    // The staged face is that one line alone.
    EXPECT_EQ(text.find("A new version of Torvane") == std::string::npos, c.staged_this_run) << text;
    // The search is case-sensitive and needs the "ing", so "Verifying the download..." does not
    // match. It rules out both the progress line and the offer's "Downloading it needs".
    EXPECT_EQ(text.find("Downloading"), std::string::npos) << text;
    EXPECT_FALSE(window_.click("Exit##preflight-update"));
    EXPECT_FALSE(window_.click("Download & Install"));
    // Cancel belongs to the download alone: once the bytes have arrived, no phase offers it.
    EXPECT_FALSE(window_.click("Cancel##preflight-update"));
  }
}

}  // namespace update_stage_test
