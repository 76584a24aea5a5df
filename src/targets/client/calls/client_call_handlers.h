#pragma once
// The server's calls on this side: one handler per RPC_SERVER_ID call, installed into the
// generated rpc_server_procedures, each passing its arguments on unchanged to the client
// operation that applies them. State: main thread only.
#include <string>
#include <vector>

// Installs every handler; the client calls it once at start-up (init_client_network does).
void install_client_call_handlers();
// The names of the server calls with no handler installed (empty once installed).
std::vector<std::string> server_calls_without_handler();
// Logs the missing ones as an error; false when any is missing.
bool check_client_call_handlers();
