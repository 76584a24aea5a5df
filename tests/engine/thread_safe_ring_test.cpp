// The fixed ring under the logger's queue, and the checks the writer applies to its entries.
#include "engine/thread_safe_ring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/log/log_file.h"

namespace {

// Shared by the hook and the tests. Each Report_Scope empties it on entry, so a test reads only
// reports made within its own scope.
std::vector<std::string> reports;
bool collect_report(std::string_view message, bool) {
  // Copies the text, since the view need not outlive the call.
  reports.emplace_back(message);
  return true;
}

// Swaps in the collecting hook for a scope and puts the previous one back on exit, also when an
// ASSERT returns early. The old hook is read in the initializer list, before the body replaces it.
struct Report_Scope {
  Report_Scope() : saved(get_assert_hook()) {
    reports.clear();
    set_assert_hook(collect_report);
  }
  ~Report_Scope() { set_assert_hook(saved); }
  Assert_Hook saved;
};

TEST(ThreadSafeRing, KeepsOrderAcrossTheWrapAndRefusesWhenFull) {
  static Thread_Safe_Ring<int, 4> ring;
  thread_safe_ring_init(ring);
  EXPECT_TRUE(ring.initialized);
  int out = 0;
  EXPECT_FALSE(thread_safe_ring_try_pop(ring, out));

  std::vector<int> popped;
  int next = 1;
  for (int round = 0; round < 3; ++round) {  // each round leaves the indexes further along
    // The _locked calls rely on the caller holding this mutex, so it is held for the whole round.
    std::lock_guard lock(ring.mutex);
    Ring_Push_Result first = thread_safe_ring_try_push_locked(ring, next++);
    EXPECT_TRUE(first.pushed);
    EXPECT_TRUE(first.was_empty);
    for (int i = 0; i < 3; ++i) {
      Ring_Push_Result r = thread_safe_ring_try_push_locked(ring, next++);
      EXPECT_TRUE(r.pushed);
      EXPECT_FALSE(r.was_empty);
    }
    // The refused 99 must leave no trace: the count stays 4, and the popped values must be exactly
    // 1 to 12.
    Ring_Push_Result full = thread_safe_ring_try_push_locked(ring, 99);
    EXPECT_FALSE(full.pushed);
    EXPECT_FALSE(full.was_empty);
    EXPECT_EQ(ring.count, 4);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(thread_safe_ring_try_pop_locked(ring, out));
      popped.push_back(out);
    }
    ASSERT_TRUE(thread_safe_ring_try_pop_locked(ring, out));
    popped.push_back(out);
    // read_index has moved one past the last popped slot, and adding 3 modulo 4 steps back to it:
    // from 0 that is slot 3.
    EXPECT_EQ(ring.entries[(ring.read_index + 3) % 4], 0) << "a popped slot is cleared";
  }
  std::vector<int> expected;
  for (int i = 1; i < next; ++i) expected.push_back(i);
  EXPECT_EQ(popped, expected);
}

TEST(ThreadSafeRing, ResettingANonEmptyRingIsABrokenInvariant) {
  static Thread_Safe_Ring<int, 4> ring;
  thread_safe_ring_init(ring);
  {
    std::lock_guard lock(ring.mutex);
    thread_safe_ring_try_push_locked(ring, 5);
  }
  // Opened after the first init and the push, so only the second init can be the source of the
  // report.
  Report_Scope scope;
  thread_safe_ring_init(ring);
  EXPECT_EQ(reports, std::vector<std::string>{"Resetting a non-empty thread-safe ring."});
  EXPECT_EQ(ring.count, 0);
}

TEST(LogEntryChecks, ReportBadCanariesAndLinesWithTheirLabel) {
  // The explicit count of 3 takes in the zero byte, which would end an ordinary C string after
  // 'a'.
  static const char nul_line[] = {'a', 0, '\n'};
  const struct {
    const char* name;
    Log_Entry entry;
    std::vector<std::string> expected_starts;
  } cases[] = {
      {"healthy entry", {{"ok\n", 3}, LOG_TO_FILE, false, LOG_ENTRY_CANARY}, {}},
      {"overwritten canary", {{"ok\n", 3}, LOG_TO_FILE, false, 7},
       {"Invalid log entry canary at log_worker_proc: expected=1363955527 got=7"}},
      {"line with NUL", {{nul_line, 3}, LOG_TO_FILE, false, LOG_ENTRY_CANARY},
       {"Invalid log line at log_worker_proc count=3 data=0x"}},
      {"both", {{nullptr, 4}, LOG_TO_FILE, false, 0},
       {"Invalid log entry canary at log_worker_proc: expected=1363955527 got=0",
        "Invalid log line at log_worker_proc count=4 data=0x0 embedded_nul=false"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Report_Scope scope;
    log_assert_entry_valid(c.entry, "log_worker_proc");
    // Stops on a mismatch, because the loop indexes expected_starts by the number of reports. Only
    // the beginnings are compared, as a message goes on with the line's address, which varies
    // between runs.
    ASSERT_EQ(reports.size(), c.expected_starts.size());
    for (size_t i = 0; i < reports.size(); ++i) EXPECT_TRUE(reports[i].starts_with(c.expected_starts[i])) << reports[i];
  }
}

TEST(LogEntryChecks, LineCopiesAreClampedAndEmptyOnesAllocateNothing) {
  Log_String empty = log_copy_line({nullptr, 0});
  EXPECT_EQ(empty.data, nullptr);
  EXPECT_EQ(empty.count, 0);
  // An empty copy has null data, and freeing it is accepted like any other.
  log_free_line(empty);

  Report_Scope scope;
  std::string long_line(LOG_MAX_LINE_BYTES + 10, 'z');
  Log_String copy = log_copy_line(log_string(long_line));
  // The report carries the input's length, 65546, while the copy is cut to the limit of 65536. The
  // copy has its own storage, so it needs its own log_free_line.
  EXPECT_EQ(copy.count, LOG_MAX_LINE_BYTES);
  EXPECT_NE(copy.data, long_line.data());
  EXPECT_EQ(copy.view(), std::string_view(long_line).substr(0, LOG_MAX_LINE_BYTES));
  log_free_line(copy);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].starts_with("Invalid log line at log_copy_line input count=65546 ")) << reports[0];
}

}  // namespace
