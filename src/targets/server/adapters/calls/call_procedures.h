#pragma once
// The client calls' procedures served by this folder: each family's file fills its members of
// rpc_client_procedures, and the start-up check names every declared call left without one.
// Every procedure acts for the caller's session player, never for an id among its arguments.
// State: main thread only (start-up, and the dispatch of one call).
#include <string>
#include <vector>

// Installs every procedure of this folder into rpc_client_procedures.
void install_call_procedures();

// Each family's part of install_call_procedures.
void install_world_call_procedures();
void install_exchange_call_procedures();
void install_contract_call_procedures();
void install_loan_call_procedures();
void install_routing_call_procedures();

// The declared client calls with no procedure installed, by name in id order.
std::vector<std::string> client_calls_without_procedure();
// False, after logging the calls by name, when any declared call has no procedure: a server that
// decodes a call it cannot serve would drop it silently for every client.
bool check_client_call_procedures();
