#pragma once
// Dear ImGui's memory through the allocator that was current when the secure allocator was
// installed, every block zero-filled before it is freed, so text typed into a field (a password)
// leaves no copy in freed memory.
// State: the library's process-wide allocator setting and the captured allocator; install on the
// main thread while no context exists.
#include "engine/imguiui/secure_allocator.h"

// Captures the library's current allocator and installs the two callbacks below over it. When the
// callbacks are already installed, the allocator captured before stays (capturing them would make
// them call themselves).
void pre_flight_install_secure_allocator();

// The library's callbacks; their user data is unused, memory comes only from the captured
// allocator. A request of SECURE_BLOCK_REQUEST_LIMIT bytes or more gets null without reaching it;
// a block without the marker is left alone.
void* pre_flight_secure_alloc(size_t size, void* user_data);
void pre_flight_secure_free(void* block, void* user_data);
