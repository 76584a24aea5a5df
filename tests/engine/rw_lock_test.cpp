// The reader-writer lock: readers never see a writer's half-done change, and a waiting writer
// keeps new readers out, so a stream of readers cannot starve it.
#include "engine/rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace rw_lock_test {

TEST(Reader_Writer_Lock, ReadersNeverSeeAHalfDoneWrite) {
  Reader_Writer_Lock lock;
  s64 a = 0;
  s64 b = 0;  // always equal to a outside the writers' exclusive sections
  std::atomic<s64> torn{0};
  std::atomic<s64> reads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; i++) {
        std::shared_lock shared(lock);
        if (a != b) torn++;
        reads++;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        std::unique_lock exclusive(lock);
        a++;
        std::this_thread::yield();
        b++;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(reads.load(), 4 * 20000);
  EXPECT_EQ(a, 4 * 2000);
  EXPECT_EQ(b, 4 * 2000);
}

TEST(Reader_Writer_Lock, AWaitingWriterGoesBeforeReadersThatCameAfterIt) {
  Reader_Writer_Lock lock;
  std::atomic<int> step{0};  // 1: the first reader is in; 2: the writer has been in
  std::atomic<int> late_reader_saw{-1};
  lock.lock_shared();
  step = 1;
  std::thread writer([&] {
    lock.lock();
    step = 2;
    lock.unlock();
  });
  for (int i = 0; i < 5000 && !lock.writer_present(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(lock.writer_present());
  std::thread late_reader([&] {
    lock.lock_shared();
    late_reader_saw = step.load();
    lock.unlock_shared();
  });
  // The late reader has had time to get in, if it could.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(late_reader_saw.load(), -1) << "a reader entered past a waiting writer";
  EXPECT_EQ(step.load(), 1) << "the writer entered while a reader held the lock";
  lock.unlock_shared();
  writer.join();
  late_reader.join();
  EXPECT_EQ(late_reader_saw.load(), 2);
}

}  // namespace rw_lock_test
