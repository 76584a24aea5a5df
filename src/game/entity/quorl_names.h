#pragma once
// Given names of quorls. Safe from any thread: each draws from its own generator.
#include "engine/strings.h"

constexpr u64 QUORL_GIVEN_NAME_COUNT = 27;

// One draw from the thread's generator picks the entry (draw modulo 27); the text is copied
// into heap storage that the caller (the quorl) owns: it outlives any frame.
String generate_quorl_name();
// Frees a name from generate_quorl_name (or any heap copy) and leaves it empty; an empty name
// is left as it is.
void free_quorl_name(String& name);
