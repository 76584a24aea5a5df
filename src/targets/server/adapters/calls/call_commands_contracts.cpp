// The contract calls: propose, accept, reject and break a contract between two players. The
// caller is the acting party; the executor checks that it is one of the contract's. A refusal
// by the queue is only logged: the client hears of a contract's fate through its messages.
// State: main thread only.
#include <span>

#include "engine/log/log.h"
#include "game/simulation/gameplay_actions.h"
#include "generated/records.h"
#include "targets/server/adapters/calls/call_procedures.h"
#include "targets/server/adapters/sessions/client_context.h"

namespace call_commands_contracts {

// Terms past the command's capacity are dropped by the command builder.
void rpc_propose_player_contract(const Client_Context& context, const RpcClientProposePlayerContractArgs& args) {
  const std::span<const PlayerContractTerm> terms(args.terms.data, size_t(args.terms.count));
  if (!submit_propose_player_contract(context.id, args.liege_id, args.vassal_id, terms, args.supersedes_contract_id))
    log_warning(Log_Subsystem::NETWORK, "Rejected player contract proposal actor=% liege=% vassal=% supersedes=%",
                context.id, args.liege_id, args.vassal_id, args.supersedes_contract_id);
}

void rpc_accept_player_contract(const Client_Context& context, const RpcClientAcceptPlayerContractArgs& args) {
  if (!submit_accept_player_contract(context.id, args.contract_id))
    log_warning(Log_Subsystem::NETWORK, "Rejected player contract accept actor=% contract=%", context.id, args.contract_id);
}

void rpc_reject_player_contract(const Client_Context& context, const RpcClientRejectPlayerContractArgs& args) {
  if (!submit_reject_player_contract(context.id, args.contract_id))
    log_warning(Log_Subsystem::NETWORK, "Rejected player contract rejection actor=% contract=%", context.id,
                args.contract_id);
}

void rpc_break_player_contract(const Client_Context& context, const RpcClientBreakPlayerContractArgs& args) {
  if (!submit_break_player_contract(context.id, args.contract_id))
    log_warning(Log_Subsystem::NETWORK, "Rejected player contract break actor=% contract=%", context.id, args.contract_id);
}

}  // namespace call_commands_contracts

void install_contract_call_procedures() {
  using namespace call_commands_contracts;
  rpc_client_procedures.propose_player_contract = rpc_propose_player_contract;
  rpc_client_procedures.accept_player_contract = rpc_accept_player_contract;
  rpc_client_procedures.reject_player_contract = rpc_reject_player_contract;
  rpc_client_procedures.break_player_contract = rpc_break_player_contract;
}
