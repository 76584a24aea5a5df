#pragma once
// Argon2id off the main thread: a pool of worker threads that hash new passwords and verify
// given ones against their stored strings (libsodium's interactive limits), so a login never
// stalls the tick. The main thread submits work and collects finished results once per tick.
// At most one job per user name is in flight and 256 wait; beyond that a submit is refused.
// Password copies are wiped (sodium_memzero) as soon as the work is done.
// State: submit and collect on the main thread; the workers touch only the queues under the
// pool's own lock.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "engine/base.h"

constexpr s64 PASSWORD_POOL_THREADS = 2;
constexpr s64 PASSWORD_POOL_MAX_QUEUED = 256;

enum class Password_Job_Kind : u8 { HASH, VERIFY };

struct Password_Result {
  u64 ticket = 0;           // the submitter's, returned as given
  std::string name;         // the user name the job was for
  Password_Job_Kind kind = Password_Job_Kind::HASH;
  bool ok = false;          // HASH: hashed; VERIFY: the password matches
  std::string hash;         // HASH: the new string; VERIFY with ok: a rehash when the stored
                            // string used weaker limits, else empty
};

enum class Password_Submit : u8 { QUEUED, NAME_BUSY, QUEUE_FULL };

class Password_Pool {
 public:
  explicit Password_Pool(s64 threads = PASSWORD_POOL_THREADS);
  ~Password_Pool();
  Password_Pool(const Password_Pool&) = delete;
  Password_Pool& operator=(const Password_Pool&) = delete;

  // The password is copied; the caller wipes its own buffer.
  Password_Submit submit_hash(u64 ticket, std::string_view name, std::string_view password);
  Password_Submit submit_verify(u64 ticket, std::string_view name, std::string_view password, std::string_view stored);
  // Finished results in completion order; their names are free for new jobs again.
  std::vector<Password_Result> collect();
  s64 in_flight();

 private:
  struct Job {
    u64 ticket = 0;
    std::string name;
    Password_Job_Kind kind = Password_Job_Kind::HASH;
    std::vector<char> password;  // on the heap, so moving the job leaves no stray copy behind
    std::string stored;
  };
  Password_Submit submit(Job job);
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::vector<Password_Result> done_;
  std::unordered_set<std::string> busy_names_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// A password copy held while a login waits on the store: wiped (sodium_memzero) when it goes,
// moved without leaving a copy behind.
class Wiped_Text {
 public:
  Wiped_Text() = default;
  explicit Wiped_Text(std::string_view text) : bytes_(text.begin(), text.end()) {}
  Wiped_Text(Wiped_Text&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  Wiped_Text& operator=(Wiped_Text&& other) noexcept;
  Wiped_Text(const Wiped_Text&) = delete;
  Wiped_Text& operator=(const Wiped_Text&) = delete;
  ~Wiped_Text() { wipe(); }
  std::string_view view() const { return std::string_view(bytes_.data(), bytes_.size()); }
  void wipe();

 private:
  std::vector<char> bytes_;
};

// One Argon2id hash with the interactive limits, and a check whether a stored string should be
// rehashed with them (its limits are weaker or it is not an Argon2id string).
bool password_hash(std::string_view password, std::string* out);
bool password_verify(std::string_view password, std::string_view stored);
bool password_needs_rehash(std::string_view stored);
