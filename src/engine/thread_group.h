#pragma once
// Thread_Group: a fixed set of worker threads that run work items through one job procedure.
// Each worker has its own queue; an idle worker takes work from the others' queues, so a
// phase's jobs spread over every worker. Each worker owns its temporary storage (sized at
// start). Finished items are collected by the owner with get_completed_work.
// State: add_work, get_completed_work and shutdown belong to the owning thread; the queues
// are guarded by one mutex; job procedures run on the workers.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/base.h"

class Thread_Group;

enum class Thread_Continue_Status : u8 { CONTINUE = 0, STOP = 1 };

struct Thread_Group_Worker {
  s32 index = 0;
  Thread_Group* group = nullptr;
};

using Thread_Group_Proc = Thread_Continue_Status (*)(Thread_Group* group, Thread_Group_Worker* thread, void* work);

struct Thread_Group_Config {
  s32 thread_count = 1;
  Thread_Group_Proc proc = nullptr;
  bool enable_work_stealing = true;
  size_t temporary_storage_size = 0;  // 0: the thread's default
  std::string name;
  bool logging = false;  // log start and stop of the workers
};

class Thread_Group {
 public:
  Thread_Group() = default;
  ~Thread_Group() { shutdown(); }
  Thread_Group(const Thread_Group&) = delete;
  Thread_Group& operator=(const Thread_Group&) = delete;

  // False when already running or the configuration names no procedure or no thread.
  bool start(const Thread_Group_Config& config);
  bool running() const { return !threads_.empty(); }
  s32 thread_count() const { return static_cast<s32>(threads_.size()); }
  void add_work(void* work);
  // Adds the items under one lock and wakes the workers once. The items go in this order to one
  // queue, so with work stealing each free worker takes the next one: put the longest first.
  // At most `wake` sleeping workers are woken (all when 0); the woken ones take every item.
  void add_work_in_order(void* const* items, s64 count, s32 wake = 0);
  // Moves up to `max` finished items into `out` (appended); returns how many.
  s64 get_completed_work(std::vector<void*>& out, s64 max);
  // Waits until at least `min` finished items are there (or every worker has stopped), then
  // moves up to `max` of them into `out`; returns how many. The owner sleeps instead of polling,
  // which would contend the lock the workers hand their finished items in under.
  s64 wait_for_completed_work(std::vector<void*>& out, s64 min, s64 max);
  // Waits for the workers to finish the queued items and joins them.
  void shutdown();
  // Lets each worker finish only the item it holds, joins them, and hands back every item
  // nobody collected: the finished ones in `completed`, the ones never started in `unstarted`.
  // Items own resources the group cannot release, so none is dropped here.
  void shutdown_and_take(std::vector<void*>& completed, std::vector<void*>& unstarted);

 private:
  void worker_main(s32 index);
  bool take_work(s32 index, void** work);

  Thread_Group_Config config_;
  std::vector<std::thread> threads_;
  std::vector<Thread_Group_Worker> workers_;
  std::vector<std::deque<void*>> queues_;  // one per worker
  std::vector<void*> completed_;
  std::mutex mutex_;
  std::condition_variable work_available_;
  std::condition_variable work_completed_;
  s64 queued_ = 0;
  s32 live_workers_ = 0;  // workers not yet returned
  s32 next_queue_ = 0;
  bool stopping_ = false;
  bool abandon_queued_ = false;  // workers leave queued items for shutdown_and_take
};

// The number of processors the system reports (0 when unknown).
s32 processor_count();
