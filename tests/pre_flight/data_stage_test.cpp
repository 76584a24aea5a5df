// The data stage without a repository: the credential rules, the child runs driven by stand-in
// executables (what each outcome turns into, the password on standard input, reads capped per
// call, the heartbeat, a child that cannot be reaped) and the content's faces clicked headless.
#include "pre_flight/data_stage.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/memory.h"
#include "engine/timing.h"
#include "imgui.h"
#include "pre_flight/data_repository.h"
#include "pre_flight/data_stage_environment.h"
#include "pre_flight/pre_flight.h"
#include "pre_flight/secure_text.h"
#include "pre_flight/svn_client.h"
#include "support/game_root_fixture.h"
#include "support/headless_imgui.h"
#include "support/log_capture.h"

namespace data_stage_test {

// Tests the data stage through its global state: a case fills data_stage and svn_stage, calls a
// validate, start, tick, poll or draw function, and reads the outcome back from the same globals.
// Cases with a child write a shell script through Stage_Environment, launch it, then alternate
// wait_for_child and checkout_poll until the poll returns non-zero, when state, message and latest
// output are settled. The face cases draw stage_data_ui in a Stage_Panel and check which request
// flag a click sets, without running the request. Because the state is shared, each test builds a
// Stage_Environment before it touches the globals.
bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// A fresh data stage whose client is a stand-in script.
class Stage_Environment : public Data_Stage_Environment {
 public:
  // A stand-in for the client: a shell script with `body`, made the stage's executable.
  void use_script(const std::string& body) {
    const std::string path = root().path("fake-svn");
    // The temporary stream dies at the end of this statement, so the script is flushed and closed
    // before it can be launched. Truncating lets a second call replace the body in the same file.
    std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
    // A file made by ofstream has no execute bit, and without one the launch would fail.
    chmod(path.c_str(), 0755);
    svn_stage.executable = path;
  }
};

// Waits (bounded) until the running child has something to read or has ended.
void wait_for_child() {
  // With no child there is no descriptor to wait on, and poll would just sleep out its 100 ms.
  if (!data_stage.running) return;
  pollfd fds[3];
  nfds_t count = 0;
  // A pipe at end of file is left out because its hang-up makes poll return at once, which would
  // turn the caller's loop into a busy spin while the child is still alive.
  if (!data_stage.child.stdout_eof) fds[count++] = {data_stage.child.stdout_fd, POLLIN, 0};
  if (!data_stage.child.stderr_eof) fds[count++] = {data_stage.child.stderr_fd, POLLIN, 0};
  // The pidfd becomes readable when the process ends, so an exit wakes the wait even after both
  // pipes have closed. A negative value means there is none to watch.
  if (data_stage.child.pidfd >= 0) fds[count++] = {data_stage.child.pidfd, POLLIN, 0};
  // The result is ignored: after a timeout the caller polls the child anyway and checks its own
  // deadline.
  poll(fds, count, 100);
}

// Polls the running child until it finished; the last poll's result (0 when it never finished).
s32 poll_until_finished() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  s32 result = 0;
  // Zero means still running. The rows below expect 1 for a run that succeeded and 2 for one that
  // failed, so either value ends the loop.
  while (result == 0 && std::chrono::steady_clock::now() < deadline) {
    wait_for_child();
    result = checkout_poll();
  }
  return result;
}

TEST(Data_Stage, CredentialRulesRefuseWithTheirTextsAndDiscardOnlyTheRefusedPassword) {
  struct Row {
    const char* name;
    std::string username;
    std::string password;
    const char* message;  // null: accepted
  };
  const char* const USER_TEXT = "The SVN username cannot contain spaces, control characters, or quotes.";
  // Trimming comes before the other user name rules: 256 bytes inside blanks are 259 raw bytes and
  // still pass, and a line feed at the edge is accepted while one in the middle is refused. The
  // password is not trimmed, so three spaces count as a password. The NUL row gives its length of
  // 7 explicitly, since a plain literal would end at the NUL and test just "sec".
  const Row rows[] = {
      {"plain", "ann", "secret", nullptr},
      {"user of spaces only", "   \t", "secret", "Enter your SVN username."},
      {"user trimmed at both ends", " \r\nann\t ", "secret", nullptr},
      {"empty password", "ann", "", "Enter your SVN password."},
      {"password of spaces only", "ann", "   ", nullptr},
      {"user of 256 bytes", std::string(256, 'u'), "secret", nullptr},
      {"user of 257 bytes", std::string(257, 'u'), "secret", "The username is too long."},
      {"user of 256 bytes inside blanks", "  " + std::string(256, 'u') + " ", "secret", nullptr},
      {"password of 512 bytes", "ann", std::string(512, 'p'), nullptr},
      {"password of 513 bytes", "ann", std::string(513, 'p'), "The password is too long."},
      {"line feed in the user", "an\nn", "secret", "Credentials cannot contain a line break or NUL byte."},
      {"carriage return in the password", "ann", "sec\rret", "Credentials cannot contain a line break or NUL byte."},
      {"NUL in the password", "ann", std::string("sec\0ret", 7), "Credentials cannot contain a line break or NUL byte."},
      {"inner space in the user", "an n", "secret", USER_TEXT},
      {"quote in the user", "an\"n", "secret", USER_TEXT},
      {"tab inside the user", "an\tn", "secret", USER_TEXT},
      {"control byte in the user", "an\x01n", "secret", USER_TEXT},
      {"quote and spaces in the password", "ann", "a \"quoted\" pass", nullptr},
      {"UTF-8 in both", "J\xC3\xB6rg", "p\xC3\xA4ss", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Built anew per row, so a message or purge flag left by a refused row cannot decide the next
    // one.
    Stage_Environment environment;
    data_stage.username = row.username;
    data_stage.password = row.password;
    const bool accepted = stage_data_validate_credentials();
    EXPECT_EQ(accepted, row.message == nullptr);
    EXPECT_EQ(data_stage.message, row.message ? row.message : "");
    EXPECT_EQ(data_stage.username, row.username);  // the user name stays in the form
    // A refusal caused by the user name drops the password as well, while an accepted password
    // stays in place for the launch that follows.
    EXPECT_EQ(data_stage.password, row.message ? "" : row.password);
    // The purge flag goes with the refusal, not with the content: the empty password row expects
    // it too.
    EXPECT_EQ(data_stage.password_purge_pending, row.message != nullptr);
  }
}

TEST(Data_Stage, ChildOutcomesBecomeTheWorkingCopyStatesAndMessages) {
  struct Row {
    const char* name;
    const char* script;
    Data_Operation operation;
    bool with_credentials;
    s32 poll_result;
    Working_Copy_State state;
    const char* message;
    const char* latest_output;
  };
  // The same E170001 refusal appears twice: without credentials it leads to the credentials form
  // with no message, with them it is a failed check with its text. A checkout failure picks
  // between two messages by whether the child printed anything. The signal row has the shell kill
  // itself, so there is no error text to show, yet the poll still answers 2.
  const Row rows[] = {
      {"a check listing a newer revision", "printf '<status><entry><repos-status item=\"modified\"/></entry></status>'",
       Data_Operation::CHECK, false, 1, Working_Copy_State::OUT_OF_DATE, "", ""},
      {"a check with empty output", "exit 0", Data_Operation::CHECK, false, 1, Working_Copy_State::UP_TO_DATE, "", ""},
      {"a check without the element", "printf '<status><entry path=\"x\"/></status>'", Data_Operation::CHECK, true, 1,
       Working_Copy_State::UP_TO_DATE, "", ""},
      {"an anonymous check refused", "echo 'svn: E170001: no access' >&2; exit 1", Data_Operation::CHECK, false, 2,
       Working_Copy_State::NEEDS_CREDENTIALS, "", ""},
      {"a check with credentials refused", "echo 'svn: E170001: no access' >&2; exit 1", Data_Operation::CHECK, true, 2,
       Working_Copy_State::CHECK_FAILED,
       "SVN could not contact the repository. Check your credentials and network connection, then retry.",
       "svn: E170001: no access"},
      {"a check ended by a signal", "kill -KILL $$", Data_Operation::CHECK, true, 2, Working_Copy_State::CHECK_FAILED,
       "SVN could not contact the repository. Check your credentials and network connection, then retry.", ""},
      {"an update", "echo 'Updated to revision 2.'", Data_Operation::UPDATE, true, 1, Working_Copy_State::UP_TO_DATE, "",
       "Updated to revision 2."},
      {"an update with a conflict", "echo 'svn: E155015: conflict' >&2; exit 1", Data_Operation::UPDATE, true, 2,
       Working_Copy_State::UPDATE_FAILED,
       "SVN could not update the data working copy. Review the message below and retry.", "svn: E155015: conflict"},
      {"a checkout that printed its error", "echo '  svn: E170013: unreachable  ' >&2; exit 1",
       Data_Operation::CHECKOUT, true, 2, Working_Copy_State::NOT_CHECKED,
       "SVN checkout failed. Review the message below and retry.", "svn: E170013: unreachable"},
      {"a checkout that printed nothing", "exit 1", Data_Operation::CHECKOUT, true, 2, Working_Copy_State::NOT_CHECKED,
       "SVN checkout failed. Check your credentials and network connection, then retry.", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Stage_Environment environment;
    Captured_Log log;
    // The leading cat reads standard input to its end before the row's script runs, so the child
    // cannot exit while the password is still being written. It also means that a launch which
    // left the input open would hang here until the deadline.
    environment.use_script(std::string("cat >/dev/null\n") + row.script);
    // Set directly because this test skips working_copy_check_start. Together with the password
    // argument it is all that differs between the two refused checks.
    data_stage.check_used_credentials = row.with_credentials;
    const std::vector<std::string> arguments = {svn_stage.executable};
    data_stage.password = "secret";
    // This view points into data_stage.password, which the launch empties, so it must not be read
    // after the start call.
    const std::string_view password = row.with_credentials ? std::string_view(data_stage.password) : "";
    ASSERT_TRUE(stage_data_process_start(arguments, row.operation, "status", "target", "ann", password));
    EXPECT_EQ(data_stage.operation, row.operation);
    EXPECT_EQ(poll_until_finished(), row.poll_result);
    EXPECT_FALSE(data_stage.running);
    EXPECT_EQ(data_stage.operation, Data_Operation::NONE);
    // A pid of 0 marks the child as collected; later code must not signal or wait for the old
    // number.
    EXPECT_EQ(data_stage.child.pid, 0);
    EXPECT_EQ(data_stage.working_copy_state, row.state);
    EXPECT_EQ(data_stage.message, row.message);
    EXPECT_EQ(data_stage.latest_output, row.latest_output);
    // The buffer is emptied once the run is over, after the verdict was taken from it. Text meant
    // for the user is kept apart in latest_output.
    EXPECT_TRUE(data_stage.output.empty());
  }
}

TEST(Data_Stage, ReadsAtMost4096BytesPerPipePerPollAndKeepsTheWholeCheckOutput) {
  Stage_Environment environment;
  // The verdict's element comes last, after more than two reads' worth of output.
  environment.use_script("head -c 10000 /dev/zero | tr '\\0' x; head -c 9000 /dev/zero | tr '\\0' y >&2; "
                         "printf '<repos-status item=\"added\"/>'");
  const std::vector<std::string> arguments = {svn_stage.executable};
  ASSERT_TRUE(stage_data_process_start(arguments, Data_Operation::CHECK, "status", "target", "", ""));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  s32 result = 0;
  s64 polls = 0;
  while (result == 0 && std::chrono::steady_clock::now() < deadline) {
    wait_for_child();
    // The byte counters are running totals, so the difference across one poll is what that poll
    // read from each pipe.
    const s64 out_before = data_stage.stdout_bytes;
    const s64 err_before = data_stage.stderr_bytes;
    result = checkout_poll();
    polls++;
    EXPECT_LE(data_stage.stdout_bytes - out_before, 4096);
    EXPECT_LE(data_stage.stderr_bytes - err_before, 4096);
    // The finishing poll clears the buffer but leaves the counters, so the two sizes can be
    // compared just while the child is unfinished.
    if (result == 0) {
      EXPECT_EQ(data_stage.output.size(), static_cast<size_t>(data_stage.stdout_bytes));
    }
  }
  EXPECT_EQ(result, 1);
  // The 10028 bytes of standard output need at least three reads: 4096, 4096 and 1836. The 9000
  // bytes of error output need three as well: 4096, 4096 and 808.
  EXPECT_GE(polls, 3);
  // The 28 is the length of the closing repos-status element, which the script prints after the
  // 10000 filler bytes.
  EXPECT_EQ(data_stage.stdout_bytes, 10000 + 28);
  EXPECT_EQ(data_stage.stderr_bytes, 9000);
  EXPECT_EQ(data_stage.working_copy_state, Working_Copy_State::OUT_OF_DATE);
}

TEST(Data_Stage, ThePasswordReachesTheChildOnStandardInputAsOneLineAndIsDiscarded) {
  struct Row {
    const char* name;
    std::string password;
    const char* script;  // prints what arrived on standard input
    const char* arrived;
  };
  // The child receives the password plus one line feed: 512 bytes arrive as 513, and the four
  // bytes of the second row are followed by 0a. The blanks that od puts around its output are gone
  // because latest_output is trimmed.
  const Row rows[] = {
      {"a password of 512 bytes", std::string(512, 'p'), "wc -c", "513"},
      {"the bytes themselves", "a \"b", "od -An -tx1", "61 20 22 62 0a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Stage_Environment environment;
    Captured_Log log;
    environment.use_script(row.script);
    data_stage.password = row.password;
    const std::vector<std::string> arguments = {svn_stage.executable};
    ASSERT_TRUE(stage_data_process_start(arguments, Data_Operation::CHECKOUT, "checkout", "target", "ann",
                                         data_stage.password));
    // Checked before the child is polled: the password is dropped by the launch itself, not when
    // the run ends.
    EXPECT_TRUE(data_stage.password.empty());
    EXPECT_TRUE(data_stage.password_purge_pending);
    // Both scripts read to the end of their input, so they would print nothing if this descriptor
    // stayed open.
    EXPECT_EQ(data_stage.child.stdin_fd, -1);  // closed after the password
    // The line feed is counted, giving 513 and 5. The same number fills both places in the log
    // line, written and total, which shows that nothing was left unsent.
    const std::string payload = std::to_string(row.password.size() + 1);
    EXPECT_EQ(log.count_containing(tprint("SVN: password written (% of % byte(s) across 1 call(s)); child stdin "
                                          "closed=true.",
                                          payload, payload)),
              1u);
    EXPECT_EQ(log.count_containing("SVN child launched: pid="), 1u);
    EXPECT_EQ(log.count_containing("mode=checkout, capture_output=true, username_bytes=3, target=target."), 1u);
    poll_until_finished();
    EXPECT_EQ(data_stage.latest_output, row.arrived);
    // The log may give lengths, such as username_bytes=3 for "ann", but no captured line may hold
    // the password itself.
    for (const std::string& line : log.texts()) EXPECT_FALSE(contains(line, row.password)) << line;
  }
}

TEST(Data_Stage, AChildThatCannotBeLaunchedLeavesTheStateOfItsStart) {
  struct Row {
    const char* name;
    // Captureless lambdas convert to this plain function pointer, so each row can carry its own
    // start call and arguments.
    bool (*start)();
    Working_Copy_State state;
  };
  const Row rows[] = {
      {"check with credentials", [] { return working_copy_check_start(true); }, Working_Copy_State::CHECK_FAILED},
      {"check without credentials", [] { return working_copy_check_start(false); },
       Working_Copy_State::NEEDS_CREDENTIALS},
      {"update", [] { return working_copy_update_start(); }, Working_Copy_State::UPDATE_FAILED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Stage_Environment environment;
    // The folder "missing" is not created, so the path cannot be executed and the start fails at
    // the launch.
    svn_stage.executable = environment.root().path("missing/svn");
    data_stage.username = "ann";
    data_stage.password = "secret";
    // Leftover text from an earlier run; the failed start has to clear it, or it would appear
    // beside the new message as if it belonged to it.
    data_stage.latest_output = "old output";
    EXPECT_FALSE(row.start());
    EXPECT_FALSE(data_stage.running);
    EXPECT_EQ(data_stage.working_copy_state, row.state);
    EXPECT_EQ(data_stage.message,
              "The resolved SVN executable could not be launched. Check the installation, then retry.");
    EXPECT_EQ(data_stage.latest_output, "");
  }
}

TEST(Data_Stage, AnInsecureRepositoryAddressStartsNoCheckout) {
  Stage_Environment environment;
  std::filesystem::remove_all(environment.root().path("data"));
  // In the script $0 is its own path, so running it would leave a file named like the executable
  // with ".ran" appended. The absence of that file at the end shows that no child was launched.
  environment.use_script("touch \"$0.ran\"");
  data_repository_address = "svn://svn.example.org/quorls/run_tree/data";
  data_stage.username = "ann";
  data_stage.password = "secret";
  EXPECT_FALSE(checkout_start());
  EXPECT_FALSE(data_stage.running);
  EXPECT_EQ(data_stage.message, DATA_REPOSITORY_INSECURE_MESSAGE);
  // The password is discarded although it was never handed to a child.
  EXPECT_TRUE(data_stage.password.empty());
  EXPECT_FALSE(std::filesystem::exists(svn_stage.executable + ".ran"));
}

TEST(Data_Stage, LatestOutputIsTheTrimmedErrorElseOutputCappedAt2048Bytes) {
  Stage_Environment environment;
  std::string long_text(3000, 'a');
  // Marks index 3000 - 2048 = 952, the first byte that survives the cap. A cut one byte too early
  // or too late would not leave B in front.
  long_text.replace(long_text.size() - 2048, 1, "B");
  struct Step {
    const char* name;
    std::string out;
    std::string err;
    std::string latest;
  };
  // The steps build on one another, as the stage is not reset between them: the two that bring no
  // visible text expect the result of the first, and the last expects the long text's tail.
  const Step steps[] = {
      {"output alone", " \r\nChecked out revision 3.\n", "", "Checked out revision 3."},
      {"an empty pair keeps it", "", "", "Checked out revision 3."},
      {"blank chunks keep it", " \t\n", "\r\n", "Checked out revision 3."},
      {"error wins", "A    recipes.json", "\tsvn: E1\n", "svn: E1"},
      {"long output keeps its end", long_text, "", long_text.substr(long_text.size() - 2048)},
      {"a later empty read keeps it", "", "", long_text.substr(long_text.size() - 2048)},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    checkout_set_latest_output(step.out, step.err);
    EXPECT_EQ(data_stage.latest_output, step.latest);
  }
  EXPECT_EQ(data_stage.latest_output.front(), 'B');
}

TEST(Data_Stage, HeartbeatEveryTenSecondsAndAReapThatEndsTheChild) {
  Stage_Environment environment;
  Captured_Log log;
  // With exec the sleep takes over the shell's process, so the kill below reaches it directly and
  // no orphan keeps the pipes open.
  environment.use_script("exec sleep 30");
  const std::vector<std::string> arguments = {svn_stage.executable};
  ASSERT_TRUE(stage_data_process_start(arguments, Data_Operation::UPDATE, "update", "target", "", ""));
  // Saved now because reaping sets the stage's pid to 0.
  const s32 pid = data_stage.child.pid;
  EXPECT_EQ(checkout_poll(), 0);
  EXPECT_EQ(log.count_containing("SVN checkout heartbeat"), 0u);
  // Ten seconds pass without a line from the child.
  data_stage.started_at -= 12.0;
  // Moving the stored times back makes the heartbeat due without waiting. The next poll logs it
  // with polls=2, counting the one before the shift, and the poll after that stays silent because
  // the interval has started again.
  data_stage.last_heartbeat_at -= 10.0;
  EXPECT_EQ(checkout_poll(), 0);
  EXPECT_EQ(checkout_poll(), 0);
  ASSERT_EQ(log.count_containing("SVN checkout heartbeat: elapsed_s=12.0, polls=2, child_query_ok=true, "
                                 "child_type=RUNNING, child_exit_code=0, stdout_bytes=0, stderr_bytes=0, "
                                 "stdout_eof=false, stderr_eof=false, stage_exists=false, stage_wc_exists=false."),
            1u);
  EXPECT_EQ(log.count_containing("SVN checkout heartbeat"), 1u);

  EXPECT_TRUE(checkout_reap(true));
  EXPECT_FALSE(data_stage.running);
  EXPECT_EQ(data_stage.operation, Data_Operation::NONE);
  EXPECT_EQ(data_stage.child.pid, 0);
  EXPECT_EQ(kill(pid, 0), -1);  // reaped: no zombie left behind
  // The match stops after "12." because the tenths depend on how long the test has really run.
  EXPECT_EQ(log.count_containing("SVN child teardown requested: kill_first=true, elapsed_s=12."), 1u);
  EXPECT_EQ(log.count_containing("SVN child termination request returned true."), 1u);
  EXPECT_EQ(log.count_containing(
                "SVN child teardown complete: result_ok=true, result_type=SIGNALED, exit_code=0, signal=9."),
            1u);
  EXPECT_TRUE(checkout_reap(true));  // nothing running: nothing to do
}

// A process that is not this process's child: its result can never be collected.
struct Unreapable_Process {
  Child_Process parent;
  s32 pid = 0;
  Unreapable_Process() {
    // The sleep is a child of the shell and thus a grandchild of the test, and a process can wait
    // only for its own children. The shell prints the sleep's pid and then waits, which keeps it
    // alive as the parent.
    const std::vector<std::string> argv = {"/bin/sh", "-c", "sleep 30 & echo $!; wait"};
    if (!child_start(&parent, argv)) return;
    child_close_input(&parent);
    std::string text;
    char out[64], err[64];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Reads on until the line feed, since a pid split over two reads would otherwise be taken as a
    // shorter, different number.
    while (!contains(text, "\n") && std::chrono::steady_clock::now() < deadline) {
      pollfd p{parent.stdout_fd, POLLIN, 0};
      poll(&p, 1, 100);
      const Child_Read read = child_read_available(&parent, out, err);
      text.append(out, static_cast<size_t>(read.stdout_bytes));
    }
    // Text that never arrived converts to 0, which the test rejects before it uses the pid.
    pid = std::atoi(text.c_str());
  }
  ~Unreapable_Process() {
    // The guard matters: kill with pid 0 would signal the test's whole process group, and pid 1 is
    // init. The sleep goes first because it would outlive a killed shell.
    if (pid > 1) kill(pid, SIGKILL);
    child_kill(&parent);
    child_wait(&parent, 5000);
    child_close(&parent);
  }
};

TEST(Data_Stage, AChildThatCannotBeReapedKeepsTheStagePending) {
  Stage_Environment environment;
  Captured_Log log;
  std::filesystem::remove_all(environment.root().path("data"));
  Unreapable_Process stranger;
  ASSERT_GT(stranger.pid, 1);
  data_stage.running = true;
  data_stage.operation = Data_Operation::CHECKOUT;
  // Poses as a running checkout: the stage can signal this pid but cannot collect its result, so
  // every attempt to reap it fails.
  data_stage.child.pid = stranger.pid;
  data_stage.password = "secret";

  data_stage.cancel_requested = true;
  EXPECT_EQ(stage_data_tick(), Pre_Flight_Result::PENDING);
  EXPECT_TRUE(data_stage.cancel_requested);  // tried again next frame
  EXPECT_TRUE(data_stage.running);
  // The pid is kept, so the next attempt still addresses the same process.
  EXPECT_EQ(data_stage.child.pid, stranger.pid);
  EXPECT_EQ(data_stage.message, "Waiting for the SVN process to terminate...");
  EXPECT_TRUE(data_stage.password.empty());
  EXPECT_EQ(log.count_containing("SVN child did not terminate cleanly during preflight teardown."), 1u);

  pre_flight_state.exit_requested = true;
  // Exit does not get past the unreaped child either: the tick stays PENDING instead of answering
  // EXIT.
  EXPECT_EQ(stage_data_tick(), Pre_Flight_Result::PENDING);
  data_stage.username = "ann";
  stage_data_deinit();  // stops before touching the state
  EXPECT_TRUE(data_stage.running);
  EXPECT_EQ(data_stage.username, "ann");

  // Forgets the process by hand. The exit request from above still stands, so the next tick can
  // answer EXIT at once, and Unreapable_Process ends the real processes.
  data_stage.child = {};
  data_stage.running = false;
  EXPECT_EQ(stage_data_tick(), Pre_Flight_Result::EXIT);
}

TEST(Data_Stage, APlainDataFolderPassesAndExitEndsTheStage) {
  Stage_Environment environment;
  stage_data_enter();
  EXPECT_TRUE(data_stage.check_requested);
  EXPECT_FALSE(data_stage.check_with_credentials);
  // The folder has no .svn, so there is no working copy to check and the stage passes despite the
  // requested check.
  EXPECT_EQ(stage_data_tick(), Pre_Flight_Result::PASSED);

  std::filesystem::remove_all(environment.root().path("data"));
  EXPECT_EQ(stage_data_tick(), Pre_Flight_Result::PENDING);  // the checkout form
  pre_flight_state.exit_requested = true;
  data_stage.password = "secret";
  EXPECT_EQ(stage_data_tick(), Pre_Flight_Result::EXIT);
  EXPECT_TRUE(data_stage.password.empty());

  // Made by another program while the form is shown, and not a working copy: passes.
  pre_flight_state.exit_requested = false;
  std::filesystem::create_directories(environment.root().path("data"));
  EXPECT_EQ(stage_data_tick(), Pre_Flight_Result::PASSED);
}

// The stage's content in a headless window of its own.
class Stage_Panel : public Headless_Panel_Window {
 public:
  // The base is constructed before context_, so its constructor runs while this panel's ImGui
  // context does not exist yet; drawing has to wait for frame or click.
  Stage_Panel() : Headless_Panel_Window("Quorls Setup", ImVec2(700, 600), stage_data_ui),
                  context_(create_headless_imgui_context(ImVec2(1280, 720))) {}
  ~Stage_Panel() { ImGui::DestroyContext(context_); }

 private:
  ImGuiContext* context_;
};

TEST(Data_Stage, TheCheckoutFormShowsItsTextsAndItsButtonsSetTheRequests) {
  Stage_Environment environment;
  std::filesystem::remove_all(environment.root().path("data"));
  // This path is merely shown. The clicks set flags, and no tick follows that would act on them
  // and start the program.
  svn_stage.executable = "/usr/bin/svn";
  Stage_Panel panel;
  data_stage.message = "Enter your SVN password.";
  data_stage.latest_output = "svn: E170001: refused";
  const std::string text = panel.frame();
  EXPECT_TRUE(contains(text, "Torvane needs its game data before it can start. It will check out a local SVN "
                             "working copy into:"));
  EXPECT_TRUE(contains(text, environment.root().path("data")));
  EXPECT_TRUE(contains(text, "Using /usr/bin/svn"));
  EXPECT_TRUE(contains(text, "Enter your SVN password."));
  EXPECT_TRUE(contains(text, "svn: E170001: refused"));

  ASSERT_TRUE(panel.click("Check Out Data"));
  EXPECT_TRUE(data_stage.checkout_requested);
  EXPECT_FALSE(pre_flight_state.exit_requested);
  // ImGui hides everything from ## on, but it is part of the button's identity, so the click must
  // give the full label.
  ASSERT_TRUE(panel.click("Exit##preflight-data"));
  EXPECT_TRUE(pre_flight_state.exit_requested);

  // While a child runs: the progress face with its own Cancel.
  data_stage.running = true;
  data_stage.operation = Data_Operation::CHECKOUT;
  const std::string running_text = panel.frame();
  EXPECT_TRUE(contains(running_text, "Checking out development data..."));
  EXPECT_TRUE(contains(running_text, "The password was passed only through SVN's stdin."));
  EXPECT_FALSE(contains(running_text, "SVN Username"));
  ASSERT_TRUE(panel.click("Cancel Checkout"));
  EXPECT_TRUE(data_stage.cancel_requested);
  // No child stands behind this flag, so it is cleared before the environment is torn down.
  data_stage.running = false;
}

TEST(Data_Stage, TheWorkingCopyFacesFollowTheState) {
  Stage_Environment environment;
  // The .svn folder is what makes the stage treat the data folder as a working copy and show these
  // faces instead of the checkout form.
  std::filesystem::create_directories(environment.root().path("data/.svn"));
  Stage_Panel panel;
  struct Row {
    const char* name;
    Working_Copy_State state;
    const char* shown;
    const char* button;
    // A pointer to member, so that each row can name the flag its button must set.
    bool Data_Stage_State::*request;
    bool with_credentials;
  };
  // Five states share three faces: NEEDS_CREDENTIALS and NOT_CHECKED show the form, OUT_OF_DATE
  // and UPDATE_FAILED the offer, CHECK_FAILED its own view. Both check buttons ask for a check
  // with credentials; the others leave that flag false.
  const Row rows[] = {
      {"credentials request", Working_Copy_State::NEEDS_CREDENTIALS,
       "Enter credentials to check the working copy for repository updates.", "Check for Updates",
       &Data_Stage_State::check_requested, true},
      {"credentials request, continue", Working_Copy_State::NOT_CHECKED,
       "Enter credentials to check the working copy for repository updates.", "Continue Without Checking",
       &Data_Stage_State::continue_requested, false},
      {"update offer", Working_Copy_State::OUT_OF_DATE, "Newer game data is available.", "Update Data",
       &Data_Stage_State::update_requested, false},
      {"update offer after a failure", Working_Copy_State::UPDATE_FAILED, "Newer game data is available.", "Not Now",
       &Data_Stage_State::continue_requested, false},
      {"failure view", Working_Copy_State::CHECK_FAILED, "The repository check failed.", "Check Again",
       &Data_Stage_State::check_requested, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Resets everything, because continue_requested is expected by two rows and a flag left from
    // the first click would let the second pass without its button working.
    data_stage = Data_Stage_State{};
    data_stage.working_copy_state = row.state;
    const std::string text = panel.frame();
    EXPECT_TRUE(contains(text, "Checking the game-data working copy for repository updates:"));
    EXPECT_TRUE(contains(text, row.shown));
    ASSERT_TRUE(panel.click(row.button));
    EXPECT_TRUE(data_stage.*row.request);
    EXPECT_EQ(data_stage.check_with_credentials, row.with_credentials);
  }
  data_stage = Data_Stage_State{};
  data_stage.working_copy_state = Working_Copy_State::CHECKING;
  data_stage.running = true;
  data_stage.operation = Data_Operation::UPDATE;
  EXPECT_TRUE(contains(panel.frame(), "Updating game data..."));
  ASSERT_TRUE(panel.click("Cancel##preflight-data-working-copy"));
  EXPECT_TRUE(data_stage.cancel_requested);
  data_stage.running = false;
}

}  // namespace data_stage_test
