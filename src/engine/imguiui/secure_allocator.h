#pragma once
// Blocks that are zero-filled before they are freed, so a text held in them (a password) leaves no
// copy in freed memory. Dear ImGui allocates through these in the client; the UI toolkit's text
// inputs keep their text in them.
// State: none; thread-safe as the backing allocator is.
#include <cstddef>

#include "engine/base.h"

// Each block starts with a 16-byte header: the requested size (u64), then SECURE_BLOCK_MARKER,
// which tells a block made here from any other. The header also keeps the bytes handed out
// aligned for any type.
inline constexpr size_t SECURE_BLOCK_HEADER_BYTES = 16;
inline constexpr u64 SECURE_BLOCK_MARKER = 0x51554f524c53ec5eull;
// Requests from here up are refused: the header would overflow the size.
inline constexpr size_t SECURE_BLOCK_REQUEST_LIMIT = 0x7FFFFFFFFFFFFFF0ull;

// Writes the header at `base` (size + SECURE_BLOCK_HEADER_BYTES bytes) and returns the address
// handed out, 16 bytes in.
void* secure_block_open(void* base, size_t size);
// For an address handed out by secure_block_open: zero-fills the whole block, header included,
// and returns its base with its total size in *total. Null when the marker is not there (the
// block is not one of these and is left untouched).
void* secure_block_close(void* block, size_t* total);

// user_data: the engine Allocator (const Allocator*) the blocks come from; null means the heap.
// A request of SECURE_BLOCK_REQUEST_LIMIT or more gets null; the free leaves a block without the
// marker alone.
void* secure_allocator_alloc(size_t size, void* user_data);
void secure_allocator_free(void* block, void* user_data);
