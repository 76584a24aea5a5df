// The install of every call procedure of this folder and the start-up check over all declared
// calls. State: main thread only.
#include "targets/server/adapters/calls/call_procedures.h"

#include "engine/format.h"
#include "engine/log/log.h"
#include "generated/records.h"

// Fills the client call table one family at a time and provides the check that walks the declared
// call ids for members still empty. The check logs the missing names in one message and returns
// false, so it has to run after all installs, including install_call_queries, which is not called
// from here.
void install_call_procedures() {
  install_world_call_procedures();
  install_exchange_call_procedures();
  install_contract_call_procedures();
  install_loan_call_procedures();
  install_routing_call_procedures();
}

std::vector<std::string> client_calls_without_procedure() {
  std::vector<std::string> missing;
  // Starts at 1, so id 0 is never reported as missing.
  for (s32 i = 1; i < RPC_CLIENT_ID_COUNT; i++) {
    const RPC_CLIENT_ID id = RPC_CLIENT_ID(i);
    if (!rpc_client_procedure_installed(id)) missing.push_back(tprint("%", id));
  }
  return missing;
}

bool check_client_call_procedures() {
  const std::vector<std::string> missing = client_calls_without_procedure();
  if (missing.empty()) return true;
  std::string names;
  for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
  log_error(Log_Subsystem::NETWORK, "Refusing to start: % client calls have no procedure on this node: %.", missing.size(),
            names);
  return false;
}
