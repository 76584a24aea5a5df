#pragma once
// What a login may name and how often it may fail or make accounts: user names of 1 to 20 bytes
// of valid UTF-8 without control characters (the world owner's name refused in any case),
// passwords of 1 to 1024 bytes (empty ones only when the operator allows them), a limit on
// recent failures per name and address, and a limit on new accounts per address and per node,
// all checked before any hashing. State: main thread only.
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/base.h"
#include "game/object/server_config.h"

constexpr s64 LOGIN_NAME_MAX_BYTES = 20;
constexpr s64 LOGIN_PASSWORD_MAX_BYTES = 1024;
// One address may guess one name this often a minute, and all names together this often.
constexpr s64 LOGIN_FAILURES_PER_NAME_AND_ADDRESS = 5;
constexpr s64 LOGIN_FAILURES_PER_ADDRESS = 20;
constexpr f64 LOGIN_FAILURE_WINDOW_SECONDS = 60.0;
// Past this many failures of a name within an hour, from all addresses together, the name's
// checks are answered one a second, and only to addresses that did not fail on it in that hour.
constexpr s64 LOGIN_FAILURES_PER_NAME_PER_HOUR = 100;
constexpr f64 LOGIN_NAME_FAILURE_WINDOW_SECONDS = 3600.0;
constexpr f64 LOGIN_THROTTLED_ANSWER_SECONDS = 1.0;
// A throttled name's answers are booked at most this far ahead; a login beyond is busy.
constexpr f64 LOGIN_THROTTLED_MAX_WAIT_SECONDS = 20.0;

// The windows of the new-account limits (their counts are server options, server_config.h).
constexpr f64 NEW_ACCOUNT_ADDRESS_WINDOW_SECONDS = 600.0;
constexpr f64 NEW_ACCOUNT_NODE_WINDOW_SECONDS = 60.0;

bool login_name_acceptable(std::string_view name);
bool login_password_acceptable(std::string_view password, bool allow_empty);

enum class Login_Gate : u8 {
  ALLOW,    // check the password now
  REFUSE,   // this address failed too often, on this name or on all
  DELAY,    // the name is throttled: check now, answer at `answer_at`
  BUSY,     // the name is throttled and its answers are booked too far ahead
};
struct Login_Gate_Verdict {
  Login_Gate gate = Login_Gate::ALLOW;
  f64 answer_at = 0;
};

// Failed logins, by (name, address), by address and by name. One address's failures never
// refuse another address: a victim's right password from its own address is at worst delayed.
class Login_Failure_Limiter {
 public:
  explicit Login_Failure_Limiter(s64 name_failures_per_hour = LOGIN_FAILURES_PER_NAME_PER_HOUR)
      : name_failures_per_hour_(name_failures_per_hour) {}
  // A DELAY books the name's next answer slot.
  Login_Gate_Verdict admit(std::string_view name, std::string_view address, f64 now);
  void record_failure(std::string_view name, std::string_view address, f64 now);
  void clear();

 private:
  using Times = std::deque<f64>;
  static s64 recent(Times& times, f64 now, f64 window);
  static std::string pair_key(std::string_view name, std::string_view address);
  s64 name_failures_per_hour_;
  std::unordered_map<std::string, Times> by_pair_;     // the last hour
  std::unordered_map<std::string, Times> by_address_;  // the last minute
  std::unordered_map<std::string, Times> by_name_;     // the last hour
  std::unordered_map<std::string, f64> next_answer_;   // throttled names' next free slot
};

enum class New_Account_Verdict : u8 { ALLOW, ADDRESS_LIMIT, NODE_LIMIT };

// Sliding windows of the new accounts begun, per address and per node. A begun account counts
// whether or not its row is made in the end: each costs a password hash.
class New_Account_Limiter {
 public:
  void set_limits(s64 per_address, s64 per_node);
  // Whether the address may begin one more account at `now`; `count` books one begun.
  New_Account_Verdict check(std::string_view address, f64 now);
  void count(std::string_view address, f64 now);
  void clear();

 private:
  using Times = std::deque<f64>;
  s64 per_address_ = DEFAULT_NEW_ACCOUNTS_PER_ADDRESS;
  s64 per_node_ = DEFAULT_NEW_ACCOUNTS_PER_NODE;
  std::unordered_map<std::string, Times> by_address_;
  Times node_;
};
