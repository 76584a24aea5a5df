#pragma once
// A scenario whose server runs in a forked child that the test stops with a signal: a private
// directory for the child's files ("child.log" among them), a record the child shares with the
// parent in memory that outlives a kill, and the child killed whatever happens to the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>

#include "scenarios/harness/scenario_harness.h"
#include "targets/server/runtime_state.h"

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <typename Shared>
class Forked_Scenario_Test : public Scenario_Test {
 protected:
  // `name` names the directory; `*shared` points at the shared record while the test runs.
  Forked_Scenario_Test(const char* name, Shared** shared) : Scenario_Test(false), name_(name), shared_(shared) {}

  void SetUp() override {
    Scenario_Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string pattern = std::string("/tmp/quorls-") + name_ + "-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    *shared_ = new (memory) Shared{};
  }

  void TearDown() override {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
      child_ = -1;
    }
    if (HasFailure() && !dir_.empty()) report_child_log(read_text(dir_ + "/child.log"));
    Scenario_Test::TearDown();
    if (*shared_) {
      munmap(*shared_, sizeof(Shared));
      *shared_ = nullptr;
    }
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

  // The child's end: its log into "child.log" for the parent, then an exit that says whether
  // the child's work and checks went well (0) or not (3).
  [[noreturn]] void end_child(bool ok) {
    std::ofstream log(dir_ + "/child.log");
    for (const std::string& line : log_lines_containing("")) log << line;
    for (const std::string& report : assertion_reports()) log << "assertion report: " << report << "\n";
    log.close();
    std::fflush(nullptr);
    std::_Exit(ok && !HasFailure() && assertion_reports().empty() && process_exit_code == 0 ? 0 : 3);
  }

  // Whether the child still runs; its status is kept once it has ended.
  bool child_running() {
    if (child_ <= 0) return false;
    if (waitpid(child_, &child_status_, WNOHANG) == 0) return true;
    child_ = -1;
    return false;
  }

  // Signals the child and waits for it to end, killing it after `seconds`; its wait status.
  int stop_child_with(int signal_number, double seconds) {
    kill(child_, signal_number);
    const auto started = std::chrono::steady_clock::now();
    while (child_running() && seconds_since(started) < seconds) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (child_running()) {
      ADD_FAILURE() << "the child did not stop after signal " << signal_number;
      kill(child_, SIGKILL);
      waitpid(child_, &child_status_, 0);
      child_ = -1;
    }
    return child_status_;
  }

  // What a failed test shows of the child's log: its last part.
  virtual void report_child_log(const std::string& log) {
    if (log.empty()) return;
    ADD_FAILURE() << "last part of the child's log:\n" << log.substr(log.size() > 12000 ? log.size() - 12000 : 0);
  }

  std::string dir_;
  pid_t child_ = -1;
  int child_status_ = 0;

 private:
  const char* name_;
  Shared** shared_;
};
