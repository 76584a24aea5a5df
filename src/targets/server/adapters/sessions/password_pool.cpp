// The Argon2id pool. State: see the header.
#include "targets/server/adapters/sessions/password_pool.h"

#include <sodium.h>

namespace {

// The bytes are zeroed before clear(), which only sets the size to 0 and would leave the password
// readable in the heap buffer.
void wipe(std::vector<char>& text) {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
  text.clear();
}

std::vector<char> copy_of(std::string_view text) { return std::vector<char>(text.begin(), text.end()); }
std::string_view view_of(const std::vector<char>& text) { return std::string_view(text.data(), text.size()); }
// The library takes no null pointer, not even for an empty password (an empty copy has none).
const char* bytes_of(std::string_view text) { return text.empty() ? "" : text.data(); }

}  // namespace

void Wiped_Text::wipe() {
  if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
  bytes_.clear();
}

Wiped_Text& Wiped_Text::operator=(Wiped_Text&& other) noexcept {
  if (this != &other) {
    // The old bytes are wiped first because the vector's move assignment would free their buffer
    // without zeroing it; the self-check above keeps a self-move from erasing the text.
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

bool password_hash(std::string_view password, std::string* out) {
  char hashed[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(hashed, bytes_of(password), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
    return false;
  *out = hashed;
  return true;
}

bool password_verify(std::string_view password, std::string_view stored) {
  // A stored string of exactly crypto_pwhash_STRBYTES is refused too: the zero-filled array must
  // keep one byte for the terminator, which copy() does not write.
  if (stored.empty() || stored.size() >= crypto_pwhash_STRBYTES) return false;
  char text[crypto_pwhash_STRBYTES] = {};
  stored.copy(text, stored.size());
  return crypto_pwhash_str_verify(text, bytes_of(password), password.size()) == 0;
}

bool password_needs_rehash(std::string_view stored) {
  if (stored.empty() || stored.size() >= crypto_pwhash_STRBYTES) return true;
  char text[crypto_pwhash_STRBYTES] = {};
  stored.copy(text, stored.size());
  // Nonzero covers both weaker limits and a string the library cannot parse, so either one asks
  // for a new hash.
  return crypto_pwhash_str_needs_rehash(text, crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0;
}

Password_Pool::Password_Pool(s64 threads) {
  for (s64 i = 0; i < threads; i++) threads_.emplace_back([this] { work(); });
}

Password_Pool::~Password_Pool() {
  {
    // Jobs still queued are dropped without a result, while a hash already running is finished.
    // The lock is released before the joins because a worker needs it to store that last result.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (Job& job : jobs_) wipe(job.password);
    jobs_.clear();
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

Password_Submit Password_Pool::submit(Job job) {
  std::lock_guard<std::mutex> lock(mutex_);
  Password_Submit verdict = Password_Submit::QUEUED;
  // The name is tested before the queue length, so a repeated name gets NAME_BUSY even when the
  // queue is full. jobs_ holds only waiting jobs: with 2 workers, 256 can wait while 2 more run.
  if (busy_names_.count(job.name)) verdict = Password_Submit::NAME_BUSY;
  else if (s64(jobs_.size()) >= PASSWORD_POOL_MAX_QUEUED) verdict = Password_Submit::QUEUE_FULL;
  if (verdict != Password_Submit::QUEUED) {
    wipe(job.password);
    return verdict;
  }
  // The name is inserted before the job is moved from, and stays busy until collect() takes the
  // result, not merely until the hash is done.
  busy_names_.insert(job.name);
  jobs_.push_back(std::move(job));
  wake_.notify_one();
  return verdict;
}

Password_Submit Password_Pool::submit_hash(u64 ticket, std::string_view name, std::string_view password) {
  return submit({ticket, std::string(name), Password_Job_Kind::HASH, copy_of(password), {}});
}

Password_Submit Password_Pool::submit_verify(u64 ticket, std::string_view name, std::string_view password,
                                             std::string_view stored) {
  return submit({ticket, std::string(name), Password_Job_Kind::VERIFY, copy_of(password), std::string(stored)});
}

std::vector<Password_Result> Password_Pool::collect() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Password_Result> out;
  out.swap(done_);
  for (const Password_Result& r : out) busy_names_.erase(r.name);
  return out;
}

s64 Password_Pool::in_flight() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts queued and running jobs as well as finished ones not yet collected.
  return s64(busy_names_.size());
}

void Password_Pool::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Stopping wins over any work left in the queue.
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Hashing runs outside the lock, so submit() and collect() never wait for it.
    Password_Result result;
    result.ticket = job.ticket;
    result.name = job.name;
    result.kind = job.kind;
    if (job.kind == Password_Job_Kind::HASH) {
      result.ok = password_hash(view_of(job.password), &result.hash);
    } else {
      result.ok = password_verify(view_of(job.password), job.stored);
      // A failed rehash leaves ok true and the hash empty, so the login still succeeds and the
      // stored string stays as it is.
      if (result.ok && password_needs_rehash(job.stored) && !password_hash(view_of(job.password), &result.hash))
        result.hash.clear();
    }
    wipe(job.password);
    std::lock_guard<std::mutex> lock(mutex_);
    done_.push_back(std::move(result));
  }
}
