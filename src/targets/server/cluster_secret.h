#pragma once
// The cluster secret: every node of a cluster holds it and proves it to the others in the node
// host's key exchange. Read once at start-up, from a file or QUORLS_CLUSTER_SECRET, into guarded
// memory; handed to the node host; wiped and freed at quit. Its bytes appear in no log line,
// metric or error text. State: the one held secret; main thread only (start-up and quit).
#include <span>
#include <string>
#include <string_view>

#include "engine/base.h"

constexpr std::string_view CLUSTER_SECRET_ENV = "QUORLS_CLUSTER_SECRET";
constexpr std::string_view CLUSTER_SECRET_REQUIRED_MESSAGE =
    "Cluster mode requires a cluster secret of at least 32 bytes (QUORLS_CLUSTER_SECRET or --cluster-secret-file).";
// Longer files or texts are refused rather than read in part.
constexpr s64 CLUSTER_SECRET_MAX_BYTES = 1024;

struct Server_Cluster_Secret_Load {
  bool ok = false;
  // Why the configured file could not be used (names the file, never its contents); empty for a
  // missing, short or malformed secret, which only the required-secret message reports.
  std::string problem;
};

// From the file when file_path is not empty (relative to the game root), else from env_hex
// (nullptr: unset). The text is hexadecimal with white space around it ignored and must decode
// to at least 32 bytes. A file must be a regular file only its owner may read or write; a pipe
// in its place is refused, not waited on. Replaces the secret held. Needs libsodium initialised.
Server_Cluster_Secret_Load server_load_cluster_secret(std::string_view file_path, const char* env_hex);
// The held secret; empty when none.
std::span<const u8> server_cluster_secret();
// Wipes and frees the held secret.
void server_cluster_secret_release();
