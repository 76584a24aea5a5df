// Login limits. State: main thread only.
#include "targets/server/adapters/sessions/login_rules.h"

#include <algorithm>
#include <iterator>

#include "engine/utf8.h"

// Holds the rules for login names and passwords and two limiters, one for failed logins and one
// for new accounts. Both limiters keep lists of times, oldest first, and forget entries from the
// front, so the times passed in must not run backwards. Asking and recording are separate: admit
// and check decide, and the caller then reports the outcome through record_failure or count. Names
// are limited in bytes, and control characters are refused, which also keeps the zero byte free to
// separate name and address in a key.
bool login_name_acceptable(std::string_view name) {
  if (name.empty() || s64(name.size()) > LOGIN_NAME_MAX_BYTES || !utf8_valid(name)) return false;
  for (char c : name) {
    u8 byte = u8(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  // The world owner's account, whatever the case, is nobody's to log in to.
  if (name.size() == 4) {
    std::string lower(name);
    for (char& c : lower) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "gaia") return false;
  }
  return true;
}

bool login_password_acceptable(std::string_view password, bool allow_empty) {
  // An empty password is settled by the caller's flag alone; the length limit applies to the rest.
  if (password.empty()) return allow_empty;
  return s64(password.size()) <= LOGIN_PASSWORD_MAX_BYTES;
}

namespace {

using Times = std::deque<f64>;

// Counts without removing, for a list that is kept for a longer window than the one asked about. A
// time exactly one window old no longer counts.
s64 within(const Times& times, f64 now, f64 window) {
  return s64(std::count_if(times.begin(), times.end(), [&](f64 t) { return now - t < window; }));
}

// Keys without a time inside the window go once the map is large, so a stream of new names or
// addresses cannot grow it without end.
void prune(std::unordered_map<std::string, Times>& map, f64 now, f64 window) {
  // Below 4096 keys the full walk is skipped and stale keys simply stay.
  if (map.size() < 4096) return;
  for (auto it = map.begin(); it != map.end();) {
    while (!it->second.empty() && now - it->second.front() >= window) it->second.pop_front();
    it = it->second.empty() ? map.erase(it) : std::next(it);
  }
}

}  // namespace

// Drops expired times, then counts what is left. With a window of 60 at time 100, a failure at 40
// is removed and one at 41 stays.
s64 Login_Failure_Limiter::recent(Times& times, f64 now, f64 window) {
  while (!times.empty() && now - times.front() >= window) times.pop_front();
  return s64(times.size());
}

std::string Login_Failure_Limiter::pair_key(std::string_view name, std::string_view address) {
  std::string key(name);
  // Without a separator, name "ab" with address "c" and name "a" with address "bc" would share the
  // key "abc".
  key.push_back('\0');  // no name holds it
  key.append(address);
  return key;
}

Login_Gate_Verdict Login_Failure_Limiter::admit(std::string_view name, std::string_view address, f64 now) {
  s64 pair_minute = 0, pair_hour = 0;
  if (auto p = by_pair_.find(pair_key(name, address)); p != by_pair_.end()) {
    // Trimmed by the name window, not the shorter one, because pair_hour later tells whether this
    // address took part in the name's failures. The shorter count is then taken without removing
    // anything.
    pair_hour = recent(p->second, now, LOGIN_NAME_FAILURE_WINDOW_SECONDS);
    pair_minute = within(p->second, now, LOGIN_FAILURE_WINDOW_SECONDS);
  }
  if (pair_minute >= LOGIN_FAILURES_PER_NAME_AND_ADDRESS) return {Login_Gate::REFUSE, now};
  if (auto a = by_address_.find(std::string(address));
      a != by_address_.end() && recent(a->second, now, LOGIN_FAILURE_WINDOW_SECONDS) >= LOGIN_FAILURES_PER_ADDRESS)
    return {Login_Gate::REFUSE, now};
  auto n = by_name_.find(std::string(name));
  // Below the name's limit the login passes at once; the lines after this handle only names over
  // it.
  if (n == by_name_.end() || recent(n->second, now, LOGIN_NAME_FAILURE_WINDOW_SECONDS) < name_failures_per_hour_)
    return {Login_Gate::ALLOW, now};
  // The name is under attack from many addresses: those that took part are refused, the others
  // wait for a slot, so the guesses stay at one a second however many addresses make them.
  if (pair_hour > 0) return {Login_Gate::REFUSE, now};
  // A name seen for the first time starts at 0, so the max below yields now and it is answered
  // without a wait.
  f64& next = next_answer_[std::string(name)];
  const f64 at = std::max(now, next);
  if (at - now > LOGIN_THROTTLED_MAX_WAIT_SECONDS) return {Login_Gate::BUSY, now};
  // The slot is booked only after the BUSY test, so callers turned away do not lengthen the queue.
  // With a spacing of 1 second, three calls at time 100 are given 100, 101 and 102.
  next = at + LOGIN_THROTTLED_ANSWER_SECONDS;
  return {Login_Gate::DELAY, at};
}

void Login_Failure_Limiter::record_failure(std::string_view name, std::string_view address, f64 now) {
  prune(by_pair_, now, LOGIN_NAME_FAILURE_WINDOW_SECONDS);
  prune(by_address_, now, LOGIN_FAILURE_WINDOW_SECONDS);
  prune(by_name_, now, LOGIN_NAME_FAILURE_WINDOW_SECONDS);
  // A slot already in the past has no effect, since admit takes the later of it and now, so
  // erasing it loses nothing.
  if (next_answer_.size() >= 4096) std::erase_if(next_answer_, [&](const auto& e) { return e.second < now; });
  // One failure is noted under pair, address and name, the three counts that admit reads.
  for (auto [map, key] : {std::pair{&by_pair_, pair_key(name, address)}, std::pair{&by_address_, std::string(address)},
                          std::pair{&by_name_, std::string(name)}})
    (*map)[key].push_back(now);
}

void Login_Failure_Limiter::clear() {
  by_pair_.clear();
  by_address_.clear();
  by_name_.clear();
  next_answer_.clear();
}

void New_Account_Limiter::set_limits(s64 per_address, s64 per_node) {
  per_address_ = per_address;
  per_node_ = per_node;
}

// Only asks; an account that is then created has to be reported with count. The address limit is
// tested before the node's, so it is the one reported when both are reached.
New_Account_Verdict New_Account_Limiter::check(std::string_view address, f64 now) {
  while (!node_.empty() && now - node_.front() >= NEW_ACCOUNT_NODE_WINDOW_SECONDS) node_.pop_front();
  auto mine = by_address_.find(std::string(address));
  if (mine != by_address_.end()) {
    Times& times = mine->second;
    while (!times.empty() && now - times.front() >= NEW_ACCOUNT_ADDRESS_WINDOW_SECONDS) times.pop_front();
    if (s64(times.size()) >= per_address_) return New_Account_Verdict::ADDRESS_LIMIT;
  } else if (per_address_ <= 0) {
    // An address with no entry skips the comparison above, so a limit of 0 or less needs its own
    // test to refuse it.
    return New_Account_Verdict::ADDRESS_LIMIT;
  }
  if (s64(node_.size()) >= per_node_) return New_Account_Verdict::NODE_LIMIT;
  return New_Account_Verdict::ALLOW;
}

// Adds the time under the address and for the whole node. The node's list is trimmed in check, not
// here.
void New_Account_Limiter::count(std::string_view address, f64 now) {
  prune(by_address_, now, NEW_ACCOUNT_ADDRESS_WINDOW_SECONDS);
  by_address_[std::string(address)].push_back(now);
  node_.push_back(now);
}

// Forgets the counted accounts but leaves the limits from set_limits in force.
void New_Account_Limiter::clear() {
  by_address_.clear();
  node_.clear();
}
