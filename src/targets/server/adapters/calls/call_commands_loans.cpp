// The loan calls: apply for a loan and repay one, for the caller. Their results reach the player
// through the command's reply once it has run. State: main thread only.
#include "game/simulation/gameplay_actions.h"
#include "generated/records.h"
#include "targets/server/adapters/calls/call_procedures.h"
#include "targets/server/adapters/sessions/client_context.h"

namespace call_commands_loans {

void rpc_apply_for_loan(const Client_Context& context, const RpcClientApplyForLoanArgs& args) {
  submit_apply_for_loan(context.id, args.amount, args.horizon_days, args.installment);
}

void rpc_repay_loan(const Client_Context& context, const RpcClientRepayLoanArgs& args) {
  submit_repay_loan(context.id, args.loan_id, args.amount);
}

}  // namespace call_commands_loans

void install_loan_call_procedures() {
  using namespace call_commands_loans;
  rpc_client_procedures.apply_for_loan = rpc_apply_for_loan;
  rpc_client_procedures.repay_loan = rpc_repay_loan;
}
