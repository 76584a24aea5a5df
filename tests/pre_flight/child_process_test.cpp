/*
 * Runs real commands through the child-process functions and checks what comes back: exit code or
 * signal, both output streams, time-outs and failed starts. The first test drives the blocking
 * child_run_capture from a table. The next two lead one Child_Process by hand through start, read,
 * write, wait and kill, and finish with child_close. The last test uses the blocking run again to
 * show that a served repository lets svn in only with the fixture's account.
 */
#include "pre_flight/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pre_flight/svn_repository_fixture.h"

namespace {

// Passes the script to /bin/sh as a single argument, so quoting, redirection and $$ are the
// shell's work. The path is absolute because a bare program name is expected not to start.
std::vector<std::string> shell(const std::string& script) { return {"/bin/sh", "-c", script}; }

TEST(Child_Process, SynchronousRunsReportExitSignalOutputAndTimeOut) {
  struct Row {
    const char* name;
    std::vector<std::string> argv;
    s32 timeout_ms;
    bool started;
    bool timed_out;
    Child_Result_Type type;
    s32 exit_code;
    s32 signal;
    const char* out;
    const char* err;
  };
  // A field that does not apply is expected at zero, and a run that never started reports RUNNING,
  // so `started` has to be read before `type`. In the time-out row exec replaces the shell with
  // sleep, so SIGKILL hits the sleeper itself.
  const Row rows[] = {
      {"exit 0 with both outputs", shell("printf out; printf err >&2"), 5000, true, false,
       Child_Result_Type::EXITED, 0, 0, "out", "err"},
      {"exit 3", shell("exit 3"), 5000, true, false, Child_Result_Type::EXITED, 3, 0, "", ""},
      {"killed by a signal", shell("kill -TERM $$"), 5000, true, false, Child_Result_Type::SIGNALED, 0, SIGTERM, "",
       ""},
      {"past the time-out", shell("exec sleep 30"), 200, true, true, Child_Result_Type::SIGNALED, 0, SIGKILL, "", ""},
      {"a missing program", {"/nonexistent/svn", "help"}, 5000, false, false, Child_Result_Type::RUNNING, 0, 0, "",
       ""},
      {"a relative program", {"sh", "-c", "true"}, 5000, false, false, Child_Result_Type::RUNNING, 0, 0, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto t0 = std::chrono::steady_clock::now();
    Child_Run run = child_run_capture(row.argv, row.timeout_ms);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(run.started, row.started);
    EXPECT_EQ(run.timed_out, row.timed_out);
    EXPECT_EQ(run.result.type, row.type);
    EXPECT_EQ(run.result.exit_code, row.exit_code);
    EXPECT_EQ(run.result.signal, row.signal);
    EXPECT_EQ(run.out, row.out);
    EXPECT_EQ(run.err, row.err);
  }
}

TEST(Child_Process, InputReachesTheChildAndOutputIsReadWithoutWaiting) {
  Child_Process child;
  // read strips the newline but not the carriage return: the 8 bytes "secret\r\n" come back as
  // "secret\r|".
  ASSERT_TRUE(child_start(&child, shell("read line; printf '%s|' \"$line\"; sleep 0.2; printf done")));
  char out[4096];
  char err[4096];
  // Nothing written yet: the read returns at once with nothing.
  Child_Read first = child_read_available(&child, out, err);
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.stdout_bytes, 0);
  Child_Write write = child_write_input(&child, "secret\r\n");
  EXPECT_TRUE(write.ok);
  EXPECT_EQ(write.written, 8);
  EXPECT_TRUE(child_close_input(&child));
  EXPECT_TRUE(child_close_input(&child));  // already closed
  std::string text;
  // Ends on end of file from both pipes, not on the child's exit, since output may still be unread
  // when the child is gone.
  for (s32 i = 0; i < 500 && !(child.stdout_eof && child.stderr_eof); i++) {
    Child_Read r = child_read_available(&child, out, err);
    ASSERT_TRUE(r.ok);
    text.append(out, static_cast<size_t>(r.stdout_bytes));
    if (r.stdout_bytes == 0) child_wait(&child, 10);
  }
  EXPECT_EQ(text, "secret\r|done");
  Child_Result result = child_wait(&child, 5000);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.type, Child_Result_Type::EXITED);
  // A reaped child answers the same result again, and a kill of it is a no-op.
  EXPECT_EQ(child_query(&child).exit_code, 0);
  EXPECT_TRUE(child_kill(&child));
  child_close(&child);
  EXPECT_EQ(child.pid, 0);
}

TEST(Child_Process, KillEndsTheWholeGroupAndAClosedReaderFailsTheWrite) {
  Child_Process child;
  // The grandchild keeps the pipes open: only a kill of the group ends both.
  ASSERT_TRUE(child_start(&child, shell("exec 0<&-; sleep 30 & wait")));
  EXPECT_EQ(child_query(&child).type, Child_Result_Type::RUNNING);
  // The wait also gives the shell time to close its standard input; a write before that would land
  // in the pipe and succeed.
  EXPECT_EQ(child_wait(&child, 50).type, Child_Result_Type::RUNNING);
  Child_Write write = child_write_input(&child, "x");
  EXPECT_FALSE(write.ok);  // EPIPE, and the test process is still here
  EXPECT_TRUE(child_kill(&child));
  Child_Result result = child_wait(&child, 5000);
  EXPECT_EQ(result.type, Child_Result_Type::SIGNALED);
  EXPECT_EQ(result.signal, SIGKILL);
  char out[64];
  char err[64];
  // A pipe reaches end of file when its last writer is gone. The pauses add up to about one
  // second, far less than the sleep of 30, so end of file here means the grandchild was killed.
  for (s32 i = 0; i < 500 && !(child.stdout_eof && child.stderr_eof); i++) {
    child_read_available(&child, out, err);
    // The child is reaped already; the grandchild's end takes a moment of its own.
    if (!(child.stdout_eof && child.stderr_eof)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(child.stdout_eof && child.stderr_eof) << "the grandchild still holds the pipes";
  child_close(&child);
}

TEST(Svn_Repository_Fixture, ServesTheDataToItsAccountOnly) {
  // Anonymous reading is off, so the first svn run must start and then fail.
  Svn_Repository_Fixture repository(false);
  ASSERT_TRUE(repository.ok()) << repository.error();
  const std::string target = repository.folder() + "/wc";
  Child_Run anonymous = child_run_capture(
      std::vector<std::string>{"/usr/bin/svn", "info", "--non-interactive", "--no-auth-cache", repository.url()},
      10000);
  EXPECT_TRUE(anonymous.started);
  EXPECT_FALSE(anonymous.succeeded());
  Child_Run named = child_run_capture(
      std::vector<std::string>{"/usr/bin/svn", "info", "--non-interactive", "--no-auth-cache", "--username",
                               Svn_Repository_Fixture::USER, "--password", Svn_Repository_Fixture::PASSWORD,
                               repository.url()},
      10000);
  EXPECT_TRUE(named.succeeded()) << named.err;
  EXPECT_NE(named.out.find("Revision: 1"), std::string::npos) << named.out;
  EXPECT_TRUE(repository.commit_new_revision("more.txt")) << repository.error();
  EXPECT_TRUE(repository.checkout_directly(target)) << repository.error();
}

}  // namespace
