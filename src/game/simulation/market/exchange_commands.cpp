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
  // Owner id 0 belongs to the world, not to a player, so it is refused before any lookup.
  if (actor_id == 0) return Result::INVALID_REQUEST;
  Player* player = get_player(actor_id);
  Exchange* exchange = get_exchange_from_chunk_raw(payload.exchange_pos, payload.exchange_id);
  // The lookup can still find an exchange whose block is already destroyed, hence the flag test
  // beside the null tests. Past this line the call may use both pointers without checking them.
  if (!player || !exchange || has_flag(exchange->block.state, BLOCK_STATE::DESTROYED)) return Result::INVALID_REQUEST;
  return call(exchange, player);
}

}  // namespace

// The dispatcher's result is built on this test: a new code that means success has to be added
// here, or it would be reported as EXCHANGE_ACTION_REJECTED.
bool exchange_command_succeeded(Result result) { return result == Result::OK || result == Result::TASK_CREATED; }

Result execute_exchange_deposit(u64 actor_id, const ExchangeDepositCommand& p) {
  return run(actor_id, p, [&](Exchange* exchange, Player* player) {
    // run has checked only the actor, the player and the exchange. The kind and the amount go on
    // as the payload holds them, and the operation's code comes back unchanged.
    return exchange_request_deposit(exchange, player, p.item_type, p.amount);
  });
}

Result execute_exchange_withdraw(u64 actor_id, const ExchangeWithdrawCommand& p) {
  return run(actor_id, p, [&](Exchange* exchange, Player* player) {
    return exchange_request_withdraw(exchange, player, p.item_type, p.amount);
  });
}

Result execute_exchange_place_bid(u64 actor_id, const ExchangePlaceOrderCommand& p) {
  // The order operations need only the actor's id, but run still demands a player record, so an id
  // without one cannot place or cancel orders.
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
  // Read before the switch, so the outcome names the exchange even when the executor refuses.
  const u64 exchange_id = game_command_exchange_target(command).id;
  switch (command.type) {
    // Each case must read the payload that belongs to its own command type.
    case GameCommandType::EXCHANGE_DEPOSIT: return {execute_exchange_deposit(actor_id, command.exchange_deposit), exchange_id};
    case GameCommandType::EXCHANGE_WITHDRAW:
      return {execute_exchange_withdraw(actor_id, command.exchange_withdraw), exchange_id};
    case GameCommandType::EXCHANGE_PLACE_BID:
      return {execute_exchange_place_bid(actor_id, command.exchange_place_bid), exchange_id};
    case GameCommandType::EXCHANGE_PLACE_ASK:
      return {execute_exchange_place_ask(actor_id, command.exchange_place_ask), exchange_id};
    case GameCommandType::EXCHANGE_CANCEL_ORDER:
      return {execute_exchange_cancel_order(actor_id, command.exchange_cancel_order), exchange_id};
    // Drops the id read above: the outcome's defaults are INVALID_REQUEST and exchange 0.
    default: return {};
  }
}

AuthoritativeCommandResult authoritative_exchange_command_result(const AuthenticatedGameCommand& command,
                                                                 u64 exchange_id, Result result) {
  AuthoritativeCommandResult out{};
  out.ok = exchange_command_succeeded(result);
  out.type = command.command.type;
  out.actor_id = command.actor_id;
  out.object_id = exchange_id;
  // A queued haul (TASK_CREATED) gives ok, count 1 and error NONE. A refusal gives count 0 and the
  // general error, but object_id still names the exchange and exchange_result keeps the exact
  // code.
  out.object_count = out.ok ? 1 : 0;
  out.exchange_result = result;
  out.error = out.ok ? AuthoritativeCommandError::NONE : AuthoritativeCommandError::EXCHANGE_ACTION_REJECTED;
  return out;
}

AuthoritativeCommandResult execute_authoritative_exchange_command(const AuthenticatedGameCommand& command) {
  // The outcome supplies both the code and the exchange id, so the payload is not decoded a second
  // time for the result.
  const Exchange_Command_Outcome outcome = execute_exchange_command(command.actor_id, command.command);
  return authoritative_exchange_command_result(command, outcome.exchange_id, outcome.result);
}
