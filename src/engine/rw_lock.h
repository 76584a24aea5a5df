#pragma once
// Reader_Writer_Lock: many readers or one writer, for data read on every frame by several threads
// and changed now and then. A shared acquire is one compare-and-swap (the standard shared mutex
// costs about twice that), and a waiting writer stops new readers from entering, so readers that
// keep coming cannot hold it out. Not recursive: a thread that holds it shared and asks for it
// again may wait on a writer forever. Works with std::shared_lock and std::unique_lock.
// State: one atomic word (writer bit and reader count) and a mutex among writers; any thread.
#include <atomic>
#include <mutex>

#include "engine/base.h"

class Reader_Writer_Lock {
 public:
  void lock_shared() {
    u32 state = state_.load(std::memory_order_relaxed);
    if (!(state & WRITER) &&
        state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      return;
    }
    lock_shared_waiting();
  }
  void unlock_shared() {
    u32 before = state_.fetch_sub(1, std::memory_order_release);
    // The last reader out wakes the writer waiting for the readers to drain.
    if ((before & WRITER) && (before & READERS) == 1) state_.notify_all();
  }
  void lock() {
    writers_.lock();
    u32 state = state_.fetch_or(WRITER, std::memory_order_acquire) | WRITER;
    while (state & READERS) {
      state_.wait(state, std::memory_order_acquire);
      state = state_.load(std::memory_order_acquire);
    }
  }
  void unlock() {
    state_.fetch_and(~WRITER, std::memory_order_release);
    state_.notify_all();
    writers_.unlock();
  }

  // True while a writer holds the lock or waits for the readers to leave (tests watch for it).
  bool writer_present() const { return state_.load(std::memory_order_relaxed) & WRITER; }

 private:
  // A writer holds the lock or waits for it (or the quick attempt lost a race): wait until no
  // writer does, then enter.
  [[gnu::noinline]] void lock_shared_waiting() {
    for (;;) {
      u32 state = state_.load(std::memory_order_relaxed);
      if (state & WRITER) {
        state_.wait(state, std::memory_order_relaxed);
        continue;
      }
      if (state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    }
  }

  static constexpr u32 WRITER = 1u << 31;
  static constexpr u32 READERS = WRITER - 1;
  std::atomic<u32> state_{0};
  std::mutex writers_;
};
