// Login limits. State: main thread only.
#include "targets/server/adapters/sessions/login_rules.h"

#include <iterator>

#include "engine/utf8.h"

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
  if (password.empty()) return allow_empty;
  return s64(password.size()) <= LOGIN_PASSWORD_MAX_BYTES;
}

s64 Login_Failure_Limiter::recent(Times& times, f64 now) {
  while (!times.empty() && now - times.front() >= LOGIN_FAILURE_WINDOW_SECONDS) times.pop_front();
  return s64(times.size());
}

bool Login_Failure_Limiter::refused(std::string_view name, std::string_view address, f64 now) {
  auto n = by_name_.find(std::string(name));
  if (n != by_name_.end() && recent(n->second, now) >= LOGIN_FAILURES_PER_NAME) return true;
  auto a = by_address_.find(std::string(address));
  return a != by_address_.end() && recent(a->second, now) >= LOGIN_FAILURES_PER_ADDRESS;
}

void Login_Failure_Limiter::record_failure(std::string_view name, std::string_view address, f64 now) {
  // Names and addresses without a recent failure go, so a stream of new names cannot grow it.
  for (auto* map : {&by_name_, &by_address_}) {
    if (map->size() < 4096) continue;
    for (auto it = map->begin(); it != map->end();) it = recent(it->second, now) == 0 ? map->erase(it) : std::next(it);
  }
  Times& n = by_name_[std::string(name)];
  recent(n, now);
  n.push_back(now);
  Times& a = by_address_[std::string(address)];
  recent(a, now);
  a.push_back(now);
}

void Login_Failure_Limiter::clear() {
  by_name_.clear();
  by_address_.clear();
}
