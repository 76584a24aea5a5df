// Thread_Group: work added in order is taken in that order, and every item runs once.
#include "engine/thread_group.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace thread_group_test {

struct Run_Log {
  static inline std::mutex mutex;
  static inline std::vector<s64> started;
  static inline std::atomic<s32> running{0};
  static inline std::atomic<s32> most_at_once{0};

  static void clear() {
    std::lock_guard lock(mutex);
    started.clear();
    running = 0;
    most_at_once = 0;
  }
  static Thread_Continue_Status job(Thread_Group*, Thread_Group_Worker*, void* work) {
    const s32 now = ++running;
    for (s32 seen = most_at_once; now > seen && !most_at_once.compare_exchange_weak(seen, now);) {
    }
    {
      std::lock_guard lock(mutex);
      started.push_back(*static_cast<s64*>(work));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --running;
    return Thread_Continue_Status::CONTINUE;
  }
};

// Waits (bounded) until `count` items were collected.
s64 collect(Thread_Group& group, s64 count) {
  std::vector<void*> done;
  s64 collected = 0;
  for (s32 tries = 0; collected < count && tries < 5000; tries++) {
    collected += group.get_completed_work(done, count - collected);
    if (collected < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return collected;
}

TEST(ThreadGroup, WorkAddedInOrderStartsInThatOrderAndRunsOnceEach) {
  struct Row {
    const char* name;
    s32 threads;
  };
  const Row rows[] = {{"one worker", 1}, {"four workers stealing", 4}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Run_Log::clear();
    std::vector<s64> values(16);
    std::vector<void*> items;
    for (s64 i = 0; i < 16; i++) {
      values[static_cast<size_t>(i)] = i;
      items.push_back(&values[static_cast<size_t>(i)]);
    }
    Thread_Group group;
    Thread_Group_Config config;
    config.thread_count = row.threads;
    config.proc = Run_Log::job;
    ASSERT_TRUE(group.start(config));
    group.add_work_in_order(items.data(), static_cast<s64>(items.size()));
    ASSERT_EQ(collect(group, 16), 16);
    group.shutdown();
    std::vector<s64> started = Run_Log::started;
    ASSERT_EQ(started.size(), 16u);
    if (row.threads == 1) {
      for (s64 i = 0; i < 16; i++) EXPECT_EQ(started[static_cast<size_t>(i)], i);
    } else {
      // Every worker takes from the one queue, so all of them run at once; the first items
      // start first (each job is long beside the taking, so the start log keeps the order
      // within the first wave only up to the workers' race to the log).
      EXPECT_EQ(Run_Log::most_at_once.load(), row.threads);
      std::vector<s64> first_wave(started.begin(), started.begin() + row.threads);
      std::sort(first_wave.begin(), first_wave.end());
      for (s32 i = 0; i < row.threads; i++) EXPECT_EQ(first_wave[static_cast<size_t>(i)], i);
    }
    std::sort(started.begin(), started.end());
    for (s64 i = 0; i < 16; i++) EXPECT_EQ(started[static_cast<size_t>(i)], i);
  }
}

// Waking fewer workers than items still runs every item, on the woken workers only.
TEST(ThreadGroup, WorkersWokenForABatchTakeAllOfIt) {
  Run_Log::clear();
  std::vector<s64> values(8);
  std::vector<void*> items;
  for (s64 i = 0; i < 8; i++) {
    values[static_cast<size_t>(i)] = i;
    items.push_back(&values[static_cast<size_t>(i)]);
  }
  Thread_Group group;
  Thread_Group_Config config;
  config.thread_count = 4;
  config.proc = Run_Log::job;
  ASSERT_TRUE(group.start(config));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // every worker asleep
  group.add_work_in_order(items.data(), static_cast<s64>(items.size()), 1);
  ASSERT_EQ(collect(group, 8), 8);
  group.shutdown();
  EXPECT_EQ(Run_Log::started.size(), 8u);
  EXPECT_EQ(Run_Log::most_at_once.load(), 1);
}

// Each item stops the worker that ran it.
Thread_Continue_Status run_and_stop(Thread_Group*, Thread_Group_Worker*, void*) { return Thread_Continue_Status::STOP; }

// The owner sleeps until enough items are finished, and is let go once no worker is left to
// finish more (a wait for more items than there are workers would otherwise never end).
TEST(ThreadGroup, WaitingForFinishedWorkReturnsWhenEnoughAreInOrNoWorkerIsLeft) {
  Run_Log::clear();
  std::vector<s64> values(6);
  std::vector<void*> items;
  for (s64 i = 0; i < 6; i++) {
    values[static_cast<size_t>(i)] = i;
    items.push_back(&values[static_cast<size_t>(i)]);
  }
  {
    Thread_Group group;
    Thread_Group_Config config;
    config.thread_count = 3;
    config.proc = Run_Log::job;
    ASSERT_TRUE(group.start(config));
    group.add_work_in_order(items.data(), 6);
    std::vector<void*> done;
    EXPECT_GE(group.wait_for_completed_work(done, 4, 6), 4);
    while (done.size() < 6) {
      ASSERT_GT(group.wait_for_completed_work(done, 1, 6), 0);
    }
    std::sort(done.begin(), done.end());
    EXPECT_EQ(done, [&] {
      std::vector<void*> sorted = items;
      std::sort(sorted.begin(), sorted.end());
      return sorted;
    }());
    group.shutdown();
  }
  {
    Thread_Group group;
    Thread_Group_Config config;
    config.thread_count = 2;
    config.proc = run_and_stop;
    ASSERT_TRUE(group.start(config));
    group.add_work_in_order(items.data(), 2);
    std::vector<void*> done;
    // Two workers each finish one item and stop: a wait for five returns with the two.
    EXPECT_EQ(group.wait_for_completed_work(done, 5, 5), 2);
    EXPECT_EQ(group.wait_for_completed_work(done, 1, 5), 0);
    group.shutdown();
  }
}

}  // namespace thread_group_test
