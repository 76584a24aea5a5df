#include "pre_flight/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

std::string_view child_result_type_name(Child_Result_Type type) {
  switch (type) {
    case Child_Result_Type::RUNNING: return "RUNNING";
    case Child_Result_Type::EXITED: return "EXITED";
    case Child_Result_Type::SIGNALED: return "SIGNALED";
  }
  return "UNKNOWN";
}

bool Child_Run::succeeded() const {
  return started && !timed_out && result.ok && result.type == Child_Result_Type::EXITED && result.exit_code == 0;
}

namespace {

void close_fd(s32* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// A reader that went away must fail the write (EPIPE), not end the client.
void ignore_sigpipe_once() {
  static bool done = false;
  if (done) return;
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
  done = true;
}

Child_Result result_from_status(int status) {
  Child_Result result;
  result.ok = true;
  if (WIFEXITED(status)) {
    result.type = Child_Result_Type::EXITED;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.type = Child_Result_Type::SIGNALED;
    result.signal = WTERMSIG(status);
  }
  return result;
}

f64 monotonic_ms() {
  using namespace std::chrono;
  return duration<f64, std::milli>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

bool child_start(Child_Process* child, std::span<const std::string> argv) {
  *child = {};
  if (argv.empty() || argv[0].empty()) return false;
  ignore_sigpipe_once();
  // Everything the new process needs is made before the fork: after it, only calls that are
  // safe between fork and exec run.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, exec_report[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err, exec_report}) {
      if (p[0] >= 0) close(p[0]);
      if (p[1] >= 0) close(p[1]);
    }
  };
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
      pipe2(exec_report, O_CLOEXEC) != 0) {
    close_all();
    return false;
  }
  const pid_t parent = getpid();
  // fork, not posix_spawn: the death signal must be set inside the child before it runs the
  // program, and spawning offers no step for that.
  const pid_t pid = fork();
  if (pid < 0) {
    close_all();
    return false;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    setpgid(0, 0);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
    if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) _exit(127);
    execv(args[0], args.data());
    const int error = errno;
    ssize_t ignored = write(exec_report[1], &error, sizeof error);
    (void)ignored;
    _exit(127);
  }
  setpgid(pid, pid);  // also here, so a kill of the group never races the child's own call
  close(in[0]);
  close(out[1]);
  close(err[1]);
  close(exec_report[1]);
  // The report pipe closes on a successful exec; bytes on it mean the program did not start.
  int exec_error = 0;
  ssize_t n;
  do {
    n = read(exec_report[0], &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  close(exec_report[0]);
  child->pid = pid;
  child->stdin_fd = in[1];
  child->stdout_fd = out[0];
  child->stderr_fd = err[0];
  if (n > 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_fd(&child->stdin_fd);
    close_fd(&child->stdout_fd);
    close_fd(&child->stderr_fd);
    *child = {};
    return false;
  }
  fcntl(child->stdout_fd, F_SETFL, fcntl(child->stdout_fd, F_GETFL) | O_NONBLOCK);
  fcntl(child->stderr_fd, F_SETFL, fcntl(child->stderr_fd, F_GETFL) | O_NONBLOCK);
  child->pidfd = static_cast<s32>(syscall(SYS_pidfd_open, pid, 0));
  return true;
}

Child_Write child_write_input(Child_Process* child, std::string_view bytes) {
  if (child->stdin_fd < 0) return {};
  ssize_t n;
  do {
    n = write(child->stdin_fd, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return {};
  return {true, static_cast<s64>(n)};
}

bool child_close_input(Child_Process* child) {
  if (child->stdin_fd < 0) return true;
  // Linux releases the descriptor even when close reports an error; only EBADF leaves it
  // unknown, and then it is not ours to close again.
  const int rc = close(child->stdin_fd);
  if (rc != 0 && errno == EBADF) return false;
  child->stdin_fd = -1;
  return true;
}

Child_Read child_read_available(Child_Process* child, std::span<char> out, std::span<char> err) {
  Child_Read read_result;
  auto read_pipe = [&](s32 fd, bool* eof, std::span<char> buffer, s64* count) {
    if (fd < 0 || *eof || buffer.empty()) return;
    ssize_t n;
    do {
      n = read(fd, buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      *count = n;
    } else if (n == 0) {
      *eof = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      read_result.ok = false;
    }
  };
  read_pipe(child->stdout_fd, &child->stdout_eof, out, &read_result.stdout_bytes);
  read_pipe(child->stderr_fd, &child->stderr_eof, err, &read_result.stderr_bytes);
  return read_result;
}

Child_Result child_query(Child_Process* child) {
  if (child->reaped) return child->result;
  if (child->pid <= 0) return {};
  int status = 0;
  pid_t rc;
  do {
    rc = waitpid(child->pid, &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return {};
  if (rc == 0) return {true, Child_Result_Type::RUNNING, 0, 0};
  child->reaped = true;
  child->result = result_from_status(status);
  return child->result;
}

Child_Result child_wait(Child_Process* child, s32 timeout_ms) {
  Child_Result result = child_query(child);
  if (!result.ok || result.type != Child_Result_Type::RUNNING) return result;
  const f64 deadline = monotonic_ms() + timeout_ms;
  for (;;) {
    const f64 left = deadline - monotonic_ms();
    if (left <= 0) return child_query(child);
    if (child->pidfd >= 0) {
      pollfd p{child->pidfd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(left) + 1);
    } else {
      // Without a process descriptor, look again in short steps until the deadline.
      std::this_thread::sleep_for(std::chrono::milliseconds(left < 10 ? 1 : 10));
    }
    result = child_query(child);
    if (!result.ok || result.type != Child_Result_Type::RUNNING) return result;
  }
}

bool child_kill(Child_Process* child) {
  if (child->reaped) return true;
  // kill(-1) would reach every process the client may signal: a record without a real child
  // id is refused, never sent.
  if (child->pid <= 1) return child->pid == 0;
  if (kill(-child->pid, SIGKILL) == 0) return true;
  if (errno == ESRCH) {
    // The group is gone or was never made (the child exited before its own setpgid).
    if (kill(child->pid, SIGKILL) == 0 || errno == ESRCH) return true;
  }
  return false;
}

void child_close(Child_Process* child) {
  close_fd(&child->stdin_fd);
  close_fd(&child->stdout_fd);
  close_fd(&child->stderr_fd);
  close_fd(&child->pidfd);
  *child = {};
}

Child_Run child_run_capture(std::span<const std::string> argv, s32 timeout_ms) {
  Child_Run run;
  Child_Process child;
  if (!child_start(&child, argv)) return run;
  run.started = true;
  child_close_input(&child);
  const f64 deadline = monotonic_ms() + timeout_ms;
  char out[16384];
  char err[16384];
  for (;;) {
    Child_Read r = child_read_available(&child, out, err);
    run.out.append(out, static_cast<size_t>(r.stdout_bytes));
    run.err.append(err, static_cast<size_t>(r.stderr_bytes));
    Child_Result result = child_query(&child);
    const bool drained = child.stdout_eof && child.stderr_eof;
    if (!r.ok || !result.ok || (drained && result.type != Child_Result_Type::RUNNING)) {
      run.result = result;
      break;
    }
    if (r.stdout_bytes > 0 || r.stderr_bytes > 0) continue;
    const f64 left = deadline - monotonic_ms();
    if (left <= 0) {
      run.timed_out = true;
      child_kill(&child);
      run.result = child_wait(&child, 5000);
      break;
    }
    pollfd fds[3];
    nfds_t count = 0;
    if (!child.stdout_eof) fds[count++] = {child.stdout_fd, POLLIN, 0};
    if (!child.stderr_eof) fds[count++] = {child.stderr_fd, POLLIN, 0};
    if (drained && child.pidfd >= 0) fds[count++] = {child.pidfd, POLLIN, 0};
    const int wait_ms = count > 0 ? static_cast<int>(left) + 1 : (left < 10 ? 1 : 10);
    if (count > 0) {
      poll(fds, count, wait_ms);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    }
  }
  child_close(&child);
  return run;
}
