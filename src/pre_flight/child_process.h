#pragma once
// Child processes of the pre-flight (the version-control client): started from an argument
// array (no shell, no quoting), standard input, output and error on pipes, the parent's read
// ends non-blocking, each child in its own process group and killed when the client dies.
// State: the caller's record; main thread only (the death signal follows the starting thread).
#include <span>
#include <string>
#include <string_view>

#include "engine/base.h"

enum class Child_Result_Type : u8 {
  RUNNING = 0,   // no result yet
  EXITED = 1,    // exit_code holds the status
  SIGNALED = 2,  // signal holds the signal that ended it
};
std::string_view child_result_type_name(Child_Result_Type type);

struct Child_Result {
  bool ok = false;  // the query itself worked
  Child_Result_Type type = Child_Result_Type::RUNNING;
  s32 exit_code = 0;
  s32 signal = 0;
};

struct Child_Process {
  s32 pid = 0;  // 0: no process
  s32 pidfd = -1;
  s32 stdin_fd = -1;
  s32 stdout_fd = -1;
  s32 stderr_fd = -1;
  bool stdout_eof = false;
  bool stderr_eof = false;
  // Set once the process was reaped; later queries answer it again.
  bool reaped = false;
  Child_Result result{};
};

// Starts argv[0] (an absolute path) with the rest as its arguments, in the client's working
// directory. False when the pipes or the process could not be made; the record is then empty.
bool child_start(Child_Process* child, std::span<const std::string> argv);

struct Child_Write {
  bool ok = false;
  s64 written = 0;
};
// One blocking write to the child's standard input. A closed reader is a failure (EPIPE), not a
// signal.
Child_Write child_write_input(Child_Process* child, std::string_view bytes);
// Closes the child's standard input; true when it is closed (also when it was already).
bool child_close_input(Child_Process* child);

struct Child_Read {
  bool ok = true;
  s64 stdout_bytes = 0;
  s64 stderr_bytes = 0;
};
// Reads what is there, without waiting: at most out.size() bytes of standard output and
// err.size() of standard error. Marks each pipe's end of file.
Child_Read child_read_available(Child_Process* child, std::span<char> out, std::span<char> err);

// The child's result without waiting.
Child_Result child_query(Child_Process* child);
// Waits up to timeout_ms for the child to end; RUNNING when it has not.
Child_Result child_wait(Child_Process* child, s32 timeout_ms);
// Sends SIGKILL to the child's process group; true when sent or the child is already gone.
bool child_kill(Child_Process* child);
// Closes every descriptor and empties the record (the process must have been reaped, or is
// left to the system).
void child_close(Child_Process* child);

// A synchronous run that keeps all of standard output and standard error.
struct Child_Run {
  bool started = false;
  bool timed_out = false;  // the child was killed at the time-out
  Child_Result result{};
  std::string out;
  std::string err;
  // Started, ended in time and exited with code 0.
  bool succeeded() const;
};
Child_Run child_run_capture(std::span<const std::string> argv, s32 timeout_ms);
