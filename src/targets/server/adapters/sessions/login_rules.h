#pragma once
// What a login may name and how often it may fail: user names of 1 to 20 bytes of valid UTF-8
// without control characters (the world owner's name refused in any case), passwords of 1 to
// 1024 bytes (empty ones only when the operator allows them), and a limit on recent failures per
// name and per address, checked before any hashing. State: main thread only.
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/base.h"

constexpr s64 LOGIN_NAME_MAX_BYTES = 20;
constexpr s64 LOGIN_PASSWORD_MAX_BYTES = 1024;
constexpr s64 LOGIN_FAILURES_PER_NAME = 5;
constexpr s64 LOGIN_FAILURES_PER_ADDRESS = 20;
constexpr f64 LOGIN_FAILURE_WINDOW_SECONDS = 60.0;

bool login_name_acceptable(std::string_view name);
bool login_password_acceptable(std::string_view password, bool allow_empty);

// Failed logins of the last minute, by user name and by client address.
class Login_Failure_Limiter {
 public:
  // True when the name or the address has used up its failures within the window at `now`.
  bool refused(std::string_view name, std::string_view address, f64 now);
  void record_failure(std::string_view name, std::string_view address, f64 now);
  void clear();

 private:
  using Times = std::deque<f64>;
  static s64 recent(Times& times, f64 now);
  std::unordered_map<std::string, Times> by_name_;
  std::unordered_map<std::string, Times> by_address_;
};
