// State: the hook is one atomic pointer, safe from any thread.
#include "engine/assert.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "engine/log/log.h"

namespace {
std::atomic<Assert_Hook> assert_hook{nullptr};
}

void set_assert_hook(Assert_Hook hook) { assert_hook.store(hook, std::memory_order_release); }
Assert_Hook get_assert_hook() { return assert_hook.load(std::memory_order_acquire); }

void assert_report(std::string_view message, bool fatal) {
  // The hook is read once into a local, so a set_assert_hook on another thread between the null
  // test and the call cannot turn the tested pointer into a null one.
  if (Assert_Hook hook = get_assert_hook(); hook && hook(message, fatal)) return;
  project_logger(tprint("Assertion failed: %", message), Log_Flags::ERROR, LOG_SYNC);
  if (fatal) std::abort();
}
