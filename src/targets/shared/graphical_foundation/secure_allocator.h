#pragma once
// Dear ImGui's memory through the program's heap, every block zero-filled before it is freed, so
// text typed into a field (a password) leaves no copy in freed memory.
// State: the library's process-wide allocator setting; install on the main thread while no
// context exists.
#include <cstddef>

// Makes the library allocate through secure_allocator_alloc/free over the heap allocator.
void pre_flight_install_secure_allocator();
// user_data: the engine Allocator (const Allocator*) the blocks come from; null means the heap.
// Each block carries its size in a small header, so the free can zero all of it.
void* secure_allocator_alloc(size_t size, void* user_data);
void secure_allocator_free(void* block, void* user_data);
