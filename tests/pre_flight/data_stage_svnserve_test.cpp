// The data stage against a real svnserve: a checkout moved into place, a refused password, an
// out-of-date working copy updated, the anonymous check that turns into the credentials request,
// and a cancelled checkout resumed. The password must never reach a command line or a log line.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/memory.h"
#include "imgui.h"
#include "pre_flight/data_repository.h"
#include "pre_flight/data_stage.h"
#include "pre_flight/pre_flight.h"
#include "pre_flight/secure_text.h"
#include "pre_flight/svn_client.h"
#include "pre_flight/data_stage_environment.h"
#include "pre_flight/svn_repository_fixture.h"
#include "support/game_root_fixture.h"
#include "support/headless_imgui.h"
#include "support/log_capture.h"

namespace data_stage_svnserve_test {

using Fixture = Svn_Repository_Fixture;

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// A fresh data stage pointed at the fixture's repository through Debian's client.
class Served_Stage : public Data_Stage_Environment {
 public:
  // The base class has saved the old executable and address by the time this body runs, so both
  // can be overwritten here; its destructor puts them back.
  explicit Served_Stage(const Fixture& repository) {
    svn_stage.executable = "/usr/bin/svn";
    data_repository_address = repository.url();
  }
  std::string data() const { return root().path("data"); }
  // A checkout is built in this folder and becomes data() when it is complete, so the tests expect
  // one of the two to exist and the other to be missing.
  std::string staging() const { return root().path("data.checkout-partial"); }
  void remove_data() const { std::filesystem::remove_all(data()); }
  // Stands in for typing into the fields. The stage empties the password when it uses it, so a
  // test calls this again before the next command that needs an account.
  void type_credentials(const char* password = Fixture::PASSWORD) {
    data_stage.username = Fixture::USER;
    data_stage.password = password;
  }
};

// Ticks the stage as frames would (the frame boundary included), waiting on the child between
// ticks, until it stops being PENDING or `done` holds; bounded in time.
template <typename Done>
Pre_Flight_Result tick_until(Done done, s32 seconds = 20) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  Pre_Flight_Result result = Pre_Flight_Result::PENDING;
  // Running out of time is no failure in itself: the last result is returned, and the caller's
  // expectations have to notice that the work is not finished.
  while (std::chrono::steady_clock::now() < deadline) {
    // The tick comes before the test of `done`. Otherwise tick_until_settled would stop at once,
    // because no child is running until the first tick has picked up the request.
    result = stage_data_tick();
    stage_data_frame_boundary();
    if (result != Pre_Flight_Result::PENDING || done()) break;
    if (data_stage.running) {
      // A pipe at end of file would make poll return at once each time, so it is left out. The
      // pidfd wakes the loop when the child exits. With no descriptor left, poll simply sleeps for
      // its 100 ms, which keeps the loop from spinning.
      pollfd fds[3];
      nfds_t count = 0;
      if (!data_stage.child.stdout_eof) fds[count++] = {data_stage.child.stdout_fd, POLLIN, 0};
      if (!data_stage.child.stderr_eof) fds[count++] = {data_stage.child.stderr_fd, POLLIN, 0};
      if (data_stage.child.pidfd >= 0) fds[count++] = {data_stage.child.pidfd, POLLIN, 0};
      poll(fds, count, 100);
    }
  }
  return result;
}
// Stops after the first tick that leaves no child running, so a command that is followed by
// another within the same tick counts as one piece of work.
Pre_Flight_Result tick_until_settled() {
  return tick_until([] { return !data_stage.running; });
}

// The kernel separates the arguments with NUL bytes, so a search for one argument works but a
// search for two joined by a space does not. Call this before the child is reaped; afterwards the
// file cannot be opened and the result is empty.
std::string read_command_line(s32 pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A working copy of the served address, made by the test itself.
bool served_checkout(const Fixture& repository, const std::string& target) {
  // This run goes round the stage and does carry the password as an argument; it is not one of the
  // commands whose arguments the tests inspect.
  const std::vector<std::string> argv = {"/usr/bin/svn", "checkout", "--non-interactive", "--no-auth-cache",
                                         "--username", Fixture::USER, "--password", Fixture::PASSWORD,
                                         repository.url(), target};
  return child_run_capture(argv, 20000).succeeded();
}

// Sees only what the log has captured, so a test creates its Captured_Log before the first tick.
void expect_no_line_holds(const Captured_Log& log, std::string_view secret) {
  for (const std::string& line : log.texts()) EXPECT_FALSE(contains(line, secret)) << line;
}

TEST(Data_Stage_Svnserve, CheckoutWithTheRightPasswordIsMovedIntoPlace) {
  Fixture repository(false);  // the password is really asked for
  ASSERT_TRUE(repository.ok()) << repository.error();
  Served_Stage stage(repository);
  Captured_Log log;
  stage.remove_data();
  stage.type_credentials();
  data_stage.checkout_requested = true;

  // One tick by hand, so that the child can be looked at while the stage still holds it: the
  // request is consumed, the password field is emptied and the command line can be read.
  EXPECT_EQ(stage_data_tick(), Pre_Flight_Result::PENDING);
  ASSERT_TRUE(data_stage.running);
  EXPECT_EQ(data_stage.operation, Data_Operation::CHECKOUT);
  EXPECT_FALSE(data_stage.checkout_requested);
  EXPECT_TRUE(data_stage.password.empty());  // the field is empty in the next frame
  const std::string command_line = read_command_line(data_stage.child.pid);
  EXPECT_FALSE(contains(command_line, Fixture::PASSWORD));
  EXPECT_EQ(log.count_containing(tprint("Development data checkout started: % -> %", repository.url(), stage.staging())),
            1u);
  // The log gives the length of the user name instead of the name: "ann" is 3 bytes.
  EXPECT_EQ(log.count_containing("mode=checkout, capture_output=true, username_bytes=3"), 1u);

  EXPECT_EQ(tick_until_settled(), Pre_Flight_Result::PASSED);
  EXPECT_FALSE(data_stage.running);
  EXPECT_TRUE(std::filesystem::is_directory(stage.data() + "/.svn"));
  EXPECT_TRUE(std::filesystem::exists(stage.data() + "/textures/readme.txt"));
  EXPECT_FALSE(std::filesystem::exists(stage.staging()));
  EXPECT_EQ(data_stage.message, "");
  expect_no_line_holds(log, Fixture::PASSWORD);
}

TEST(Data_Stage_Svnserve, AWrongPasswordShowsTheServersText) {
  Fixture repository(false);  // with anonymous reading, no password would be asked for
  ASSERT_TRUE(repository.ok()) << repository.error();
  Served_Stage stage(repository);
  Captured_Log log;
  stage.remove_data();
  stage.type_credentials("wrong password");
  data_stage.checkout_requested = true;

  // A refused checkout keeps the stage PENDING so that the user can retry. The user name stays in
  // its field for that, but the password has to be typed again.
  EXPECT_EQ(tick_until_settled(), Pre_Flight_Result::PENDING);
  EXPECT_FALSE(data_stage.running);
  EXPECT_EQ(data_stage.message, "SVN checkout failed. Review the message below and retry.");
  EXPECT_TRUE(contains(data_stage.latest_output, "svn: E")) << data_stage.latest_output;
  EXPECT_TRUE(contains(data_stage.latest_output, "Password incorrect")) << data_stage.latest_output;
  EXPECT_FALSE(std::filesystem::exists(stage.data()));
  EXPECT_EQ(data_stage.username, Fixture::USER);
  EXPECT_TRUE(data_stage.password.empty());
  EXPECT_EQ(log.count_containing("Development data checkout failed:\n"), 1u);
  expect_no_line_holds(log, "wrong password");
}

// The stage's content in a headless window of its own.
class Stage_Panel : public Headless_Panel_Window {
 public:
  // Bases are built before members, so the Headless_Panel_Window constructor runs before this
  // panel's ImGui context exists.
  Stage_Panel()
      : Headless_Panel_Window("Quorls Setup", ImVec2(700, 600), stage_data_ui),
        context_(create_headless_imgui_context(ImVec2(1280, 720))) {}
  // This body runs before the base destructor, which therefore finds the context already destroyed
  // and must not use it.
  ~Stage_Panel() { ImGui::DestroyContext(context_); }

 private:
  ImGuiContext* context_;
};

TEST(Data_Stage_Svnserve, AWorkingCopyBehindTheRepositoryIsOfferedAndUpdated) {
  Fixture repository(false);
  ASSERT_TRUE(repository.ok()) << repository.error();
  Served_Stage stage(repository);
  Captured_Log log;
  stage.remove_data();
  // The order makes the copy out of date: it is checked out first, and the commit then puts the
  // repository one revision ahead.
  ASSERT_TRUE(served_checkout(repository, stage.data()));
  ASSERT_TRUE(repository.commit_new_revision("new-tiles.json"));

  stage.type_credentials();
  data_stage.check_requested = true;
  // Uses the typed account from the start instead of trying an anonymous check first, which this
  // repository would refuse.
  data_stage.check_with_credentials = true;
  EXPECT_EQ(tick_until_settled(), Pre_Flight_Result::PENDING);
  EXPECT_EQ(data_stage.working_copy_state, Working_Copy_State::OUT_OF_DATE) << data_stage.latest_output;
  EXPECT_TRUE(data_stage.password.empty());
  EXPECT_EQ(log.count_containing("SVN data working-copy check complete: out_of_date=true."), 1u);

  Stage_Panel panel;
  EXPECT_TRUE(contains(panel.frame(), "Newer game data is available."));
  // The check has emptied the password, and the update needs it again.
  stage.type_credentials();
  ASSERT_TRUE(panel.click("Update Data"));
  // The click only records the request; the update itself starts in the next tick.
  EXPECT_TRUE(data_stage.update_requested);
  EXPECT_EQ(tick_until_settled(), Pre_Flight_Result::PASSED);
  EXPECT_EQ(data_stage.working_copy_state, Working_Copy_State::UP_TO_DATE);
  EXPECT_TRUE(std::filesystem::exists(stage.data() + "/new-tiles.json"));
  EXPECT_EQ(log.count_containing("SVN data working-copy update completed."), 1u);
  expect_no_line_holds(log, Fixture::PASSWORD);

  // Checked again: nothing newer, the stage passes by itself.
  data_stage = Data_Stage_State{};
  // The reset has dropped the credentials and the known state as well, so the UP_TO_DATE below can
  // come only from this new check.
  stage.type_credentials();
  data_stage.check_requested = true;
  data_stage.check_with_credentials = true;
  EXPECT_EQ(tick_until_settled(), Pre_Flight_Result::PASSED);
  EXPECT_EQ(data_stage.working_copy_state, Working_Copy_State::UP_TO_DATE);
}

TEST(Data_Stage_Svnserve, AnAnonymousCheckOfAProtectedRepositoryAsksForCredentials) {
  Fixture repository(false);
  ASSERT_TRUE(repository.ok()) << repository.error();
  Served_Stage stage(repository);
  stage.remove_data();
  ASSERT_TRUE(served_checkout(repository, stage.data()));

  // Nothing has been typed at this point, so the check that starts on entering is anonymous.
  stage_data_enter();
  EXPECT_EQ(tick_until_settled(), Pre_Flight_Result::PENDING);
  EXPECT_EQ(data_stage.working_copy_state, Working_Copy_State::NEEDS_CREDENTIALS);
  // The server's refusal is not presented as an error: message and output stay empty, and only the
  // state leads to the request for credentials.
  EXPECT_EQ(data_stage.message, "");
  EXPECT_EQ(data_stage.latest_output, "");

  Stage_Panel panel;
  EXPECT_TRUE(contains(panel.frame(), "Enter credentials to check the working copy for repository updates."));
  stage.type_credentials();
  ASSERT_TRUE(panel.click("Check for Updates"));
  EXPECT_EQ(tick_until_settled(), Pre_Flight_Result::PASSED) << data_stage.latest_output;
  EXPECT_TRUE(data_stage.check_used_credentials);
  EXPECT_EQ(data_stage.working_copy_state, Working_Copy_State::UP_TO_DATE);
}

TEST(Data_Stage_Svnserve, ACancelledCheckoutIsReapedAndResumedWithAnUpdate) {
  Fixture repository(false);
  ASSERT_TRUE(repository.ok()) << repository.error();
  Served_Stage stage(repository);
  Captured_Log log;
  stage.remove_data();
  // The client as a child that finishes its checkout and then hangs on, still holding its
  // output open, so the cancel always meets a running child.
  const std::string wrapper = repository.folder() + "/svn-then-hang";
  const std::string marker = repository.folder() + "/checked-out";
  // svn is run without exec, so the shell outlives it, creates the marker once svn has ended and
  // then sleeps. Arguments pass through "$@" unchanged, and svn inherits the shell's standard
  // input, where it reads the password.
  std::ofstream(wrapper) << "#!/bin/sh\n/usr/bin/svn \"$@\"\ntouch '" << marker << "'\nsleep 30\n";
  chmod(wrapper.c_str(), 0755);
  svn_stage.executable = wrapper;
  stage.type_credentials();
  data_stage.checkout_requested = true;
  // Waiting for the marker rather than for the child means that svn is done with the staging
  // folder when the cancel arrives, while the wrapper still counts as running.
  tick_until([&] { return std::filesystem::exists(marker); });
  ASSERT_TRUE(data_stage.running);
  // Kept in a local because the pid is still needed after the cancel has finished with the child.
  const s32 pid = data_stage.child.pid;
  const std::string command_line = read_command_line(pid);
  EXPECT_TRUE(contains(command_line, "--password-from-stdin"));
  EXPECT_FALSE(contains(command_line, Fixture::PASSWORD));

  data_stage.cancel_requested = true;
  // A single tick has to do the whole cancel: end the child, reap it, clear the request and set
  // the message.
  EXPECT_EQ(stage_data_tick(), Pre_Flight_Result::PENDING);
  EXPECT_FALSE(data_stage.running);
  EXPECT_FALSE(data_stage.cancel_requested);
  // Signal 0 delivers nothing and only asks whether the pid exists. A zombie would still answer,
  // so -1 shows that the child was reaped as well as killed.
  EXPECT_EQ(kill(pid, 0), -1);  // ended and reaped
  EXPECT_EQ(data_stage.message,
            "Checkout cancelled. Retry will clean up and resume the verified staged working copy.");
  EXPECT_TRUE(std::filesystem::is_directory(stage.staging() + "/.svn"));
  EXPECT_FALSE(std::filesystem::exists(stage.data()));

  // Every command of the resume recorded, then run by the real client.
  const std::string recorder = repository.folder() + "/svn-recording";
  const std::string record = repository.folder() + "/commands";
  // "$*" joins the arguments of one call into one line, and >> keeps the lines of earlier calls.
  // The script never reads standard input, so the password still reaches svn through exec and
  // could appear in the record only if it were an argument.
  std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << record << "'\nexec /usr/bin/svn \"$@\"\n";
  chmod(recorder.c_str(), 0755);
  svn_stage.executable = recorder;
  Stage_Panel panel;
  stage.type_credentials();
  // The same button serves a fresh checkout and a resume; the working copy left in the staging
  // folder makes the difference.
  ASSERT_TRUE(panel.click("Check Out Data"));
  EXPECT_EQ(tick_until_settled(), Pre_Flight_Result::PASSED);
  EXPECT_EQ(log.count_containing(
                tprint("Development data checkout started: resuming verified staged working copy -> %", stage.staging())),
            1u);
  EXPECT_EQ(log.count_containing("mode=checkout-resume"), 1u);
  std::ifstream commands(record);
  const std::string recorded((std::istreambuf_iterator<char>(commands)), std::istreambuf_iterator<char>());
  // Pins the options and their order. The "--" ends the options before the path, and the newline
  // after the path shows that no argument follows it.
  EXPECT_TRUE(contains(recorded, tprint("update --non-interactive --no-auth-cache --ignore-externals --username ann "
                                        "--password-from-stdin --set-depth infinity -- %\n",
                                        stage.staging())))
      << recorded;
  EXPECT_FALSE(contains(recorded, Fixture::PASSWORD));
  // A resumed copy ends like a fresh one: its files are under data() and the staging folder is
  // gone.
  EXPECT_TRUE(std::filesystem::exists(stage.data() + "/recipes.json"));
  EXPECT_FALSE(std::filesystem::exists(stage.staging()));
  expect_no_line_holds(log, Fixture::PASSWORD);
}

}  // namespace data_stage_svnserve_test
