#pragma once
// Blocks that are zero-filled before they are freed, so a text held in them (a password) leaves no
// copy in freed memory. Dear ImGui allocates through these in the client; the UI toolkit's text
// inputs keep their text in them.
// State: none; thread-safe as the backing allocator is.
#include <cstddef>

// user_data: the engine Allocator (const Allocator*) the blocks come from; null means the heap.
// Each block carries its size in a small header, so the free can zero all of it.
void* secure_allocator_alloc(size_t size, void* user_data);
void secure_allocator_free(void* block, void* user_data);
