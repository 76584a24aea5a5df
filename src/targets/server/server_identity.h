#pragma once
// The server's long-term identity: its key file, read (or, at the default path only, created
// with mode 0600) at start-up and handed to the client host, so clients can pin the server.
// State: none kept; main thread only (start-up).
#include <string>
#include <string_view>

#include "engine/socket/socket.h"

// Relative to the game root.
constexpr std::string_view SERVER_IDENTITY_DEFAULT_FILE = "server_identity.key";

struct Server_Identity_Load {
  bool ok = false;
  bool created = false;  // the default file did not exist and was written now
  std::string path;
  Socket_Identity identity = {};
  std::string error;
};

// The file holds the 64-digit hexadecimal seed of the signing key (a line end may follow).
// `configured_path` empty: the default file, created when missing. A configured file that does
// not exist, a file that is not a regular file, one that group or others may read or write, or
// one that holds no seed is refused with the error text. Needs libsodium initialised.
Server_Identity_Load server_load_identity_key(std::string_view configured_path);
