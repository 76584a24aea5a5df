#pragma once
// The readiness file a service manager waits for: written in the first frame this node is live
// in the database, removed on every way out through the shutdown sequence, but only by the
// process that wrote it (a file left by a killed run is replaced at the next publication).
// State: main thread only.
#include <string>
#include <string_view>

constexpr std::string_view SERVER_READY_FILE_ENV = "QUORLS_READY_FILE";
constexpr std::string_view SERVER_INVOCATION_ID_ENV = "INVOCATION_ID";

// QUORLS_READY_FILE, or "server.ready" when unset, under the game root when relative; empty
// (disabled) when set but empty.
std::string server_ready_file_path();
bool server_publish_readiness();
// Removes the file when this process wrote it; otherwise does nothing.
void server_clear_readiness();
