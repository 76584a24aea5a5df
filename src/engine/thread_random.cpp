// Per-thread state; see thread_random.h.
#include "engine/thread_random.h"

namespace {
// Keeps one word of state per thread: a draw adds a fixed step to it and returns a scrambled copy,
// so restoring a saved word replays the draws that followed.
constexpr u64 THREAD_RANDOM_START_STATE = 0x853c49e6748fea9bull;
thread_local u64 random_state = THREAD_RANDOM_START_STATE;
}  // namespace

u64 thread_random_u64() {
  random_state += 0x9e3779b97f4a7c15ull;
  u64 z = random_state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// f32 holds 24-bit integers exactly, so 0xFFFFFF gives exactly 1.
f32 thread_random_unit() { return static_cast<f32>(thread_random_u64() & 0xFFFFFF) / 16777215.0f; }

u64 thread_random_state() { return random_state; }
void set_thread_random_state(u64 state) { random_state = state; }
