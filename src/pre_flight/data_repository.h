#pragma once
// The game-data repository's address: the setting QUORLS_DATA_REPOSITORY_URL, or the built-in
// one. svn:// and http:// carry the data unauthenticated, so they are accepted only for a
// loopback host; any other host must use https:// or svn+ssh://.
// State: main thread only.
#include <string>
#include <string_view>

inline constexpr std::string_view DATA_REPOSITORY_DEFAULT_ADDRESS = "https://svn.quorls.net/quorls/run_tree/data";

extern std::string data_repository_address;
// Reads the setting (the environment, on the main thread) into data_repository_address.
void load_data_repository_address();
bool data_repository_address_allowed(std::string_view address);
inline constexpr std::string_view DATA_REPOSITORY_INSECURE_MESSAGE =
    "The game-data repository address must use https:// or svn+ssh://.";
