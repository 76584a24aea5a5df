#pragma once
// The assertion report: a broken invariant is reported with a message naming the object.
// Fatal reports end the process unless a hook (tests) intercepts them. Safe from any thread.
#include <string_view>

#include "engine/format.h"

// Returns true when the hook has handled the report (the process then continues).
using Assert_Hook = bool (*)(std::string_view message, bool fatal);

void set_assert_hook(Assert_Hook hook);
Assert_Hook get_assert_hook();

// Writes "Assertion failed: <message>" to standard error and, when open, the log file, at once.
// A fatal report then aborts, unless the hook returned true.
void assert_report(std::string_view message, bool fatal);

#define quorls_assert(condition, ...)                              \
  do {                                                             \
    if (!(condition)) [[unlikely]] {                               \
      assert_report(tprint(__VA_ARGS__), /*fatal=*/true);          \
    }                                                              \
  } while (0)
