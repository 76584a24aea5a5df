#pragma once
// The calling thread's own pseudo-random generator. Per thread (thread_local), so no locks; it
// starts from a fixed state on every thread and is never seeded from time or entropy, so a
// thread's sequence of draws repeats from run to run.
#include "engine/base.h"

// A fresh 64-bit draw (splitmix64).
u64 thread_random_u64();
// A uniform value in [0, 1]: the low 24 bits of a fresh draw divided by 16777215.
f32 thread_random_unit();

// The generator's state, for code (and tests) that must replay a sequence of draws.
u64 thread_random_state();
void set_thread_random_state(u64 state);
