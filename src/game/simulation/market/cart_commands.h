#pragma once
// The cart commands: DEPLOY_CART and SEND_TRADE_RUN checked in order, then one call of the trade
// route scheduler (trade_route.h), whose refusal is HAUL_TASK_CREATION_FAILED. The executors
// answer the first failing check's error, or NONE with the queued task; the dispatcher builds
// the failure (and its rejection line) from that error.
// State: main thread only (the command phase of the tick).
#include "generated/records.h"

struct Cart_Command_Outcome {
  AuthoritativeCommandError error = AuthoritativeCommandError::NONE;
  u64 task_id = 0;  // the cart-deploy or trade-run task on success
};

Cart_Command_Outcome execute_deploy_cart(u64 actor_id, const DeployCartCommand& payload);
Cart_Command_Outcome execute_send_trade_run(u64 actor_id, const SendTradeRunCommand& payload);

// The dispatcher's form: a failure through authoritative_command_failure (with its rejection
// line), success with the task as the object.
AuthoritativeCommandResult execute_authoritative_deploy_cart(const AuthenticatedGameCommand& command);
AuthoritativeCommandResult execute_authoritative_send_trade_run(const AuthenticatedGameCommand& command);
