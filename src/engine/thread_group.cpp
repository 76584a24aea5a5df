// Thread_Group (see thread_group.h).
#include "engine/thread_group.h"

#include <algorithm>

#include "engine/log/log.h"
#include "engine/memory.h"

// Runs queued pointers through one procedure on a fixed set of threads. The owner starts the group
// and adds work, which is spread over per-worker queues; a worker claims an item, runs it unlocked
// and puts it in completed_, from where the owner collects it. One mutex guards the queues, the
// finished list and the stop flags, with one condition variable for new work and another for
// finished items. Work may be added only between start and a shutdown, because the queues exist
// only then.
bool Thread_Group::start(const Thread_Group_Config& config) {
  if (running() || !config.proc || config.thread_count < 1) return false;
  config_ = config;
  stopping_ = false;
  abandon_queued_ = false;
  queued_ = 0;
  next_queue_ = 0;
  // Queues, worker records and the live count are set up before the first thread starts, since a
  // worker uses them at once and keeps a pointer into workers_.
  queues_.assign(static_cast<size_t>(config.thread_count), {});
  workers_.assign(static_cast<size_t>(config.thread_count), {});
  live_workers_ = config.thread_count;
  for (s32 i = 0; i < config.thread_count; i++) {
    workers_[static_cast<size_t>(i)] = {i, this};
    threads_.emplace_back([this, i] { worker_main(i); });
  }
  if (config_.logging) log_verbose(Log_Subsystem::NONE, "thread group % started threads=%", config_.name, config.thread_count);
  return true;
}

void Thread_Group::add_work(void* work) {
  {
    std::lock_guard lock(mutex_);
    queues_[static_cast<size_t>(next_queue_)].push_back(work);
    // Round robin: with 3 workers the queue index runs 0, 1, 2, 0.
    next_queue_ = (next_queue_ + 1) % static_cast<s32>(queues_.size());
    queued_++;
  }
  work_available_.notify_one();
}

void Thread_Group::add_work_in_order(void* const* items, s64 count, s32 wake) {
  if (count <= 0) return;
  {
    std::lock_guard lock(mutex_);
    std::deque<void*>& queue = queues_[static_cast<size_t>(next_queue_)];
    queue.insert(queue.end(), items, items + count);
    next_queue_ = (next_queue_ + 1) % static_cast<s32>(queues_.size());
    queued_ += count;
  }
  // With 4 threads and 10 items, wake 3 signals three workers, while wake 0 gives 10 and so
  // notifies all.
  const s64 woken = wake > 0 ? std::min<s64>(wake, count) : count;
  if (woken >= static_cast<s64>(threads_.size())) {
    work_available_.notify_all();
  } else {
    for (s64 i = 0; i < woken; i++) work_available_.notify_one();
  }
}

s64 Thread_Group::get_completed_work(std::vector<void*>& out, s64 max) {
  std::lock_guard lock(mutex_);
  s64 n = std::min(max, static_cast<s64>(completed_.size()));
  out.insert(out.end(), completed_.begin(), completed_.begin() + n);
  completed_.erase(completed_.begin(), completed_.begin() + n);
  return n;
}

s64 Thread_Group::wait_for_completed_work(std::vector<void*>& out, s64 min, s64 max) {
  std::unique_lock lock(mutex_);
  // Without the live-worker test the owner would sleep forever once every worker had returned;
  // because of it, fewer than min items may come back.
  work_completed_.wait(lock, [&] { return static_cast<s64>(completed_.size()) >= min || live_workers_ == 0; });
  s64 n = std::min(max, static_cast<s64>(completed_.size()));
  out.insert(out.end(), completed_.begin(), completed_.begin() + n);
  completed_.erase(completed_.begin(), completed_.begin() + n);
  return n;
}

void Thread_Group::shutdown() {
  if (!running()) return;
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a worker about to sleep cannot miss both the flag and the
    // notification.
    stopping_ = true;
  }
  work_available_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  workers_.clear();
  queues_.clear();
  // Finished items nobody collected are forgotten here; shutdown_and_take hands them over instead.
  completed_.clear();
  if (config_.logging) log_verbose(Log_Subsystem::NONE, "thread group % stopped", config_.name);
}

void Thread_Group::shutdown_and_take(std::vector<void*>& completed, std::vector<void*>& unstarted) {
  if (!running()) return;
  {
    std::lock_guard lock(mutex_);
    // Both flags change under one lock; a worker seeing only stopping_ would go on to run the
    // queued items.
    stopping_ = true;
    abandon_queued_ = true;
  }
  work_available_.notify_all();
  for (std::thread& t : threads_) t.join();
  // The workers are joined, so the lists can be read without the lock.
  completed.insert(completed.end(), completed_.begin(), completed_.end());
  for (std::deque<void*>& q : queues_) unstarted.insert(unstarted.end(), q.begin(), q.end());
  threads_.clear();
  workers_.clear();
  queues_.clear();
  completed_.clear();
  queued_ = 0;
  if (config_.logging) log_verbose(Log_Subsystem::NONE, "thread group % stopped", config_.name);
}

// The caller holds the mutex. Own queue first, then (when stealing) the others' oldest items.
bool Thread_Group::take_work(s32 index, void** work) {
  auto take_from = [&](std::deque<void*>& q) {
    if (q.empty()) return false;
    *work = q.front();
    q.pop_front();
    queued_--;
    return true;
  };
  if (take_from(queues_[static_cast<size_t>(index)])) return true;
  if (!config_.enable_work_stealing) return false;
  // Starts at the next neighbour and wraps: worker 2 of 4 tries queues 3, 0, 1.
  for (size_t i = 1; i < queues_.size(); i++) {
    if (take_from(queues_[(static_cast<size_t>(index) + i) % queues_.size()])) return true;
  }
  return false;
}

void Thread_Group::worker_main(s32 index) {
  // Has to run on the worker itself, before its first job, as temporary storage belongs to the
  // thread.
  if (config_.temporary_storage_size) set_temporary_storage_size(config_.temporary_storage_size);
  Thread_Group_Worker* self = &workers_[static_cast<size_t>(index)];
  // However the worker returns, an owner waiting for finished items learns that it will hand in
  // no more.
  struct Exit_Notice {
    Thread_Group* group;
    ~Exit_Notice() {
      std::lock_guard lock(group->mutex_);
      group->live_workers_--;
      group->work_completed_.notify_all();
    }
  } exit_notice{this};
  for (;;) {
    void* work = nullptr;
    {
      std::unique_lock lock(mutex_);
      // The predicate claims the item itself, so waking and taking are one step under the lock.
      // When stopping it returns at once with work still null.
      work_available_.wait(lock, [&] { return stopping_ || take_work(index, &work); });
      if (abandon_queued_) {
        // The item just taken goes back for the owner to release.
        if (work) queues_[static_cast<size_t>(index)].push_front(work);
        return;
      }
      // Queued items are still run when stopping, so no work is lost.
      if (!work && !take_work(index, &work)) return;
    }
    Thread_Continue_Status status = config_.proc(this, self, work);
    {
      std::lock_guard lock(mutex_);
      // Handed in before the status is looked at, so the item that returned STOP is delivered too.
      completed_.push_back(work);
    }
    // Told after the unlock: an owner woken while the lock is held would only block on it again
    // and need a second wake-up.
    work_completed_.notify_all();
    if (status == Thread_Continue_Status::STOP) return;
  }
}

s32 processor_count() { return static_cast<s32>(std::thread::hardware_concurrency()); }
