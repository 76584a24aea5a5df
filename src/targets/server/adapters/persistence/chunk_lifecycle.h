#pragma once
// The server's steps in the shared chunk lifecycle. Main thread only.
struct Chunk;

// Releases what the server keeps for a chunk's blocks before the chunk's block storage goes:
// the authoritative runtimes of its workshops and exchanges (orders, custody, craft slots).
// Null does nothing.
void deinit_chunk_contents_for_target(Chunk* chunk);

// Puts the steps above into the world model's chunk release (start-up).
void install_server_chunk_lifecycle_hooks();
