/*
 * Substitutes the process clock with one atomic value shared by the whole program. The constructor
 * stores the start time before installing the reader, so timed code never sees a value left by an
 * earlier instance.
 */
#include "fake_clock.h"

#include <atomic>

#include "engine/timing.h"

namespace {
std::atomic<f64> fake_seconds{0};
f64 read_fake_clock() { return fake_seconds.load(); }
}  // namespace

Fake_Process_Clock::Fake_Process_Clock(f64 start_seconds) {
  fake_seconds.store(start_seconds);
  set_process_clock_for_testing(read_fake_clock);
}
Fake_Process_Clock::~Fake_Process_Clock() { set_process_clock_for_testing(nullptr); }
void Fake_Process_Clock::set(f64 seconds) { fake_seconds.store(seconds); }
void Fake_Process_Clock::advance_ms(f64 milliseconds) { fake_seconds.store(fake_seconds.load() + milliseconds / 1000.0); }
f64 Fake_Process_Clock::now() const { return fake_seconds.load(); }
