#pragma once
// Intercepts assertion reports while alive, for tests of asserted programming errors; restores
// the previous hook when destroyed. Reports may arrive from any thread (kept under a mutex).
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/assert.h"

// Intercepts assertion reports while alive (tests of the asserted programming errors).
class Assert_Capture {
 public:
  Assert_Capture() {
    std::lock_guard<std::mutex> lock(mutex());
    reports().clear();
    saved_ = get_assert_hook();
    set_assert_hook([](std::string_view message, bool) {
      std::lock_guard<std::mutex> lock(mutex());
      reports().emplace_back(message);
      return true;
    });
  }
  ~Assert_Capture() { set_assert_hook(saved_); }
  Assert_Capture(const Assert_Capture&) = delete;
  Assert_Capture& operator=(const Assert_Capture&) = delete;
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> lock(mutex());
    return reports();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& reports() {
    static std::vector<std::string> v;
    return v;
  }
  Assert_Hook saved_ = nullptr;
};
