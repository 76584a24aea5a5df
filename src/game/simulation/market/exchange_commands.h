#pragma once
// The exchange commands (EXCHANGE_DEPOSIT, _WITHDRAW, _PLACE_BID, _PLACE_ASK, _CANCEL_ORDER)
// turned into one exchange operation each. The executors find the acting player and the live
// exchange the payload names, make one call and report its code; they log nothing.
// State: main thread only (the command phase of the tick).
#include "generated/records.h"

struct Exchange_Command_Outcome {
  EXCHANGE_ACTION_RESULT result = EXCHANGE_ACTION_RESULT::INVALID_REQUEST;
  u64 exchange_id = 0;  // from the payload, whatever the outcome
};

// OK, or TASK_CREATED for a deposit or withdrawal that queued its haul.
bool exchange_command_succeeded(EXCHANGE_ACTION_RESULT result);

// INVALID_REQUEST for actor 0, an actor without a player record, or no live exchange with the
// payload's id at its position (a DESTROYED block counts as none).
EXCHANGE_ACTION_RESULT execute_exchange_deposit(u64 actor_id, const ExchangeDepositCommand& payload);
EXCHANGE_ACTION_RESULT execute_exchange_withdraw(u64 actor_id, const ExchangeWithdrawCommand& payload);
EXCHANGE_ACTION_RESULT execute_exchange_place_bid(u64 actor_id, const ExchangePlaceOrderCommand& payload);
EXCHANGE_ACTION_RESULT execute_exchange_place_ask(u64 actor_id, const ExchangePlaceOrderCommand& payload);
EXCHANGE_ACTION_RESULT execute_exchange_cancel_order(u64 actor_id, const ExchangeCancelOrderCommand& payload);

// The executor for an exchange command; INVALID_REQUEST with exchange id 0 for any other type.
Exchange_Command_Outcome execute_exchange_command(u64 actor_id, const GameCommand& command);

// The dispatcher's form: ok for OK or TASK_CREATED, the exchange as the object (count 1 when
// ok), the code in exchange_result, error EXCHANGE_ACTION_REJECTED otherwise; no log line.
AuthoritativeCommandResult authoritative_exchange_command_result(const AuthenticatedGameCommand& command,
                                                                 u64 exchange_id, EXCHANGE_ACTION_RESULT result);
// The executor of the five exchange rows of the command table.
AuthoritativeCommandResult execute_authoritative_exchange_command(const AuthenticatedGameCommand& command);
