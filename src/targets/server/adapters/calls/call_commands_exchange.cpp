// The exchange calls: orders, cancellations, deposits and withdrawals at one exchange. A command
// the queue refuses is answered at once; a queued one is answered after it runs.
// State: main thread only.
#include "game/simulation/gameplay_actions.h"
#include "generated/records.h"
#include "generated/rpc_server_send.h"
#include "targets/server/adapters/calls/call_procedures.h"
#include "targets/server/adapters/sessions/client_context.h"

namespace call_commands_exchange {

// Turns each exchange call into a game command submitted for the caller's session player and
// passes the outcome of the submit to this helper. Only a refused submit is answered from here,
// with INVALID_REQUEST and the exchange's tile and id; a queued one returns without sending
// anything. The install function at the end puts the procedures into the shared call table, which
// has to happen before a call is dispatched.
void answer_refusal(bool queued, const Client_Context& context, vec2l pos, u64 exchange_id) {
  if (!queued) send_rpc_exchange_action_result(context.peer, pos, exchange_id, EXCHANGE_ACTION_RESULT::INVALID_REQUEST);
}

void rpc_ask_order(const Client_Context& context, const RpcClientAskOrderArgs& args) {
  // The call carries the item as an index, which is converted to the item type the command takes;
  // price and volume go on as received.
  const bool queued = submit_ask_order(context.id, args.exchangepos, args.exchangeid, item_index_to_type(args.item_type),
                                       args.price, args.volume);
  answer_refusal(queued, context, args.exchangepos, args.exchangeid);
}

void rpc_bid_order(const Client_Context& context, const RpcClientBidOrderArgs& args) {
  const bool queued = submit_bid_order(context.id, args.exchangepos, args.exchangeid, item_index_to_type(args.item_type),
                                       args.price, args.volume);
  answer_refusal(queued, context, args.exchangepos, args.exchangeid);
}

void rpc_cancel_order(const Client_Context& context, const RpcClientCancelOrderArgs& args) {
  // The submit runs while the arguments are evaluated, before the helper is entered. Here args.id
  // is the exchange and args.order_id the order within it, so a refusal names the exchange and not
  // the order.
  answer_refusal(submit_cancel_order(context.id, args.pos, args.id, args.order_type, args.order_id), context, args.pos,
                 args.id);
}

void rpc_exchange_deposit(const Client_Context& context, const RpcClientExchangeDepositArgs& args) {
  const bool queued =
      submit_exchange_deposit(context.id, args.pos, args.id, item_index_to_type(args.item_type), args.amount);
  answer_refusal(queued, context, args.pos, args.id);
}

void rpc_exchange_withdraw(const Client_Context& context, const RpcClientExchangeWithdrawArgs& args) {
  const bool queued =
      submit_exchange_withdraw(context.id, args.pos, args.id, item_index_to_type(args.item_type), args.amount);
  answer_refusal(queued, context, args.pos, args.id);
}

}  // namespace call_commands_exchange

// A member left empty here, and not filled by another installer, makes
// check_client_call_procedures fail at start-up.
void install_exchange_call_procedures() {
  using namespace call_commands_exchange;
  rpc_client_procedures.ask_order = rpc_ask_order;
  rpc_client_procedures.bid_order = rpc_bid_order;
  rpc_client_procedures.cancel_order = rpc_cancel_order;
  rpc_client_procedures.exchange_deposit = rpc_exchange_deposit;
  rpc_client_procedures.exchange_withdraw = rpc_exchange_withdraw;
}
