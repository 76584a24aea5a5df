#pragma once
// Injectable process clock: while alive, seconds_since_init() returns the value set here.
// One at a time; the value is atomic, so timed code on other threads may read it.
#include "engine/base.h"

class Fake_Process_Clock {
 public:
  explicit Fake_Process_Clock(f64 start_seconds = 0);
  ~Fake_Process_Clock();
  Fake_Process_Clock(const Fake_Process_Clock&) = delete;
  Fake_Process_Clock& operator=(const Fake_Process_Clock&) = delete;

  void set(f64 seconds);
  void advance_ms(f64 milliseconds);
  f64 now() const;
};
