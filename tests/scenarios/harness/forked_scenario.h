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

#include "scenarios/harness/scenario_harness.h"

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

  // What a failed test shows of the child's log: its last part.
  virtual void report_child_log(const std::string& log) {
    if (log.empty()) return;
    ADD_FAILURE() << "last part of the child's log:\n" << log.substr(log.size() > 12000 ? log.size() - 12000 : 0);
  }

  std::string dir_;
  pid_t child_ = -1;

 private:
  const char* name_;
  Shared** shared_;
};
