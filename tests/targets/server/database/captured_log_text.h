#pragma once
// Reading a Captured_Log in the database tests: matching lines, and the whole log for failure
// messages.
#include <string>
#include <string_view>
#include <vector>

#include "support/log_capture.h"

inline std::vector<std::string> lines_containing(const Captured_Log& log, std::string_view needle) {
  std::vector<std::string> out;
  for (std::string& text : log.texts()) {
    if (text.find(needle) != std::string::npos) out.push_back(std::move(text));
  }
  return out;
}

inline std::string log_dump(const Captured_Log& log) {
  std::string out;
  for (const std::string& text : log.texts()) out += text;
  return out;
}
