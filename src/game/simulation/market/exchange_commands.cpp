// The exchange command executors (see exchange_commands.h).
#include "game/simulation/market/exchange_commands.h"

#include "game/block/block_getters.h"
#include "game/simulation/market/cart_commands.h"
#include "game/simulation/market/exchange_operations.h"
#include "game/domain/players.h"
#include "game/simulation/authoritative_host.h"

namespace {

using Result = EXCHANGE_ACTION_RESULT;

// Every check comes before the one call that acts.
template <typename Payload, typename Call>
Result run(u64 actor_id, const Payload& payload, Call call) {
  if (actor_id == 0) return Result::INVALID_REQUEST;
  Player* player = get_player(actor_id);
  Exchange* exchange = get_exchange_from_chunk_raw(payload.exchange_pos, payload.exchange_id);
  if (!player || !exchange || has_flag(exchange->block.state, BLOCK_STATE::DESTROYED)) return Result::INVALID_REQUEST;
  return call(exchange, player);
}

struct Exchange_Command_Row {
  GameCommandType type;
  u64 (*exchange_id)(const GameCommand& command);
  Result (*execute)(u64 actor_id, const GameCommand& command);
};

const Exchange_Command_Row EXCHANGE_COMMANDS[] = {
    {GameCommandType::EXCHANGE_DEPOSIT, [](const GameCommand& c) { return c.exchange_deposit.exchange_id; },
     [](u64 actor, const GameCommand& c) { return execute_exchange_deposit(actor, c.exchange_deposit); }},
    {GameCommandType::EXCHANGE_WITHDRAW, [](const GameCommand& c) { return c.exchange_withdraw.exchange_id; },
     [](u64 actor, const GameCommand& c) { return execute_exchange_withdraw(actor, c.exchange_withdraw); }},
    {GameCommandType::EXCHANGE_PLACE_BID, [](const GameCommand& c) { return c.exchange_place_bid.exchange_id; },
     [](u64 actor, const GameCommand& c) { return execute_exchange_place_bid(actor, c.exchange_place_bid); }},
    {GameCommandType::EXCHANGE_PLACE_ASK, [](const GameCommand& c) { return c.exchange_place_ask.exchange_id; },
     [](u64 actor, const GameCommand& c) { return execute_exchange_place_ask(actor, c.exchange_place_ask); }},
    {GameCommandType::EXCHANGE_CANCEL_ORDER, [](const GameCommand& c) { return c.exchange_cancel_order.exchange_id; },
     [](u64 actor, const GameCommand& c) { return execute_exchange_cancel_order(actor, c.exchange_cancel_order); }},
};

}  // namespace

bool exchange_command_succeeded(Result result) { return result == Result::OK || result == Result::TASK_CREATED; }

Result execute_exchange_deposit(u64 actor_id, const ExchangeDepositCommand& p) {
  return run(actor_id, p, [&](Exchange* exchange, Player* player) {
    return exchange_request_deposit(exchange, player, p.item_type, p.amount);
  });
}

Result execute_exchange_withdraw(u64 actor_id, const ExchangeWithdrawCommand& p) {
  return run(actor_id, p, [&](Exchange* exchange, Player* player) {
    return exchange_request_withdraw(exchange, player, p.item_type, p.amount);
  });
}

Result execute_exchange_place_bid(u64 actor_id, const ExchangePlaceOrderCommand& p) {
  return run(actor_id, p, [&](Exchange* exchange, Player*) {
    return exchange_place_bid(exchange, actor_id, p.item_type, p.price, p.volume);
  });
}

Result execute_exchange_place_ask(u64 actor_id, const ExchangePlaceOrderCommand& p) {
  return run(actor_id, p, [&](Exchange* exchange, Player*) {
    return exchange_place_ask(exchange, actor_id, p.item_type, p.price, p.volume);
  });
}

Result execute_exchange_cancel_order(u64 actor_id, const ExchangeCancelOrderCommand& p) {
  return run(actor_id, p, [&](Exchange* exchange, Player*) {
    return exchange_cancel_order(exchange, actor_id, p.order_type, p.order_id);
  });
}

Exchange_Command_Outcome execute_exchange_command(u64 actor_id, const GameCommand& command) {
  for (const Exchange_Command_Row& row : EXCHANGE_COMMANDS) {
    if (row.type == command.type) return {row.execute(actor_id, command), row.exchange_id(command)};
  }
  return {};
}

AuthoritativeCommandResult authoritative_exchange_command_result(const AuthenticatedGameCommand& command,
                                                                 u64 exchange_id, Result result) {
  AuthoritativeCommandResult out{};
  out.ok = exchange_command_succeeded(result);
  out.type = command.command.type;
  out.actor_id = command.actor_id;
  out.object_id = exchange_id;
  out.object_count = out.ok ? 1 : 0;
  out.exchange_result = result;
  out.error = out.ok ? AuthoritativeCommandError::NONE : AuthoritativeCommandError::EXCHANGE_ACTION_REJECTED;
  return out;
}

AuthoritativeCommandResult execute_authoritative_exchange_command(const AuthenticatedGameCommand& command) {
  const Exchange_Command_Outcome outcome = execute_exchange_command(command.actor_id, command.command);
  return authoritative_exchange_command_result(command, outcome.exchange_id, outcome.result);
}

void install_market_command_executors() {
  for (const Exchange_Command_Row& row : EXCHANGE_COMMANDS) {
    install_authoritative_command_executor(row.type, execute_authoritative_exchange_command);
  }
  install_authoritative_command_executor(GameCommandType::DEPLOY_CART, execute_authoritative_deploy_cart);
  install_authoritative_command_executor(GameCommandType::SEND_TRADE_RUN, execute_authoritative_send_trade_run);
}
