#pragma once
// Dear ImGui's memory through the program's heap, every block zero-filled before it is freed, so
// text typed into a field (a password) leaves no copy in freed memory.
// State: the library's process-wide allocator setting; install on the main thread while no
// context exists.
#include "engine/imguiui/secure_allocator.h"

// Makes the library allocate through secure_allocator_alloc/free over the heap allocator.
void pre_flight_install_secure_allocator();
